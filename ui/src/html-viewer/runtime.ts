// The offline page's viewer: reads the configuration and the model that the exported page
// carries, draws the model with PlayCanvas' Gaussian-splat renderer from the camera the user
// chose in the preview, and lets the visitor orbit it. Everything it needs is in the page; the
// model is drawn by the window viewer's own renderer, which finds the model's up from the model
// the page carries as the window finds it, and turns the orbit (dragged or played) about it.
import { mountSplatViewer, SplatViewer } from "../screens/viewer/renderer";
import { decodeChunks, OfflineConfig } from "./config";

const texts = {
  "zh-CN": {
    loading: "正在加载模型…",
    failed: "模型无法显示：",
    splats: "个 Splat",
    play: "播放环绕",
    pause: "暂停环绕",
    replay: "从头环绕",
    reset: "回到初始视角",
  },
  en: {
    loading: "Loading the model…",
    failed: "The model cannot be shown: ",
    splats: "splats",
    play: "Play the orbit",
    pause: "Pause the orbit",
    replay: "Replay the orbit",
    reset: "Back to the starting view",
  },
};
type Texts = (typeof texts)["en"];

function start() {
  const config = JSON.parse(document.getElementById("viewer-config")!.textContent!) as OfflineConfig;
  const t = texts[config.locale] ?? texts.en;
  const detail = document.getElementById("loading-detail")!;
  const status = document.getElementById("status")!;
  detail.textContent = t.loading;
  (document.getElementById("logo") as HTMLImageElement).src =
    "data:image/svg+xml," +
    encodeURIComponent(
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9" fill="#1e5cff"/><circle cx="12" cy="12" r="4" fill="#e8edf6"/></svg>',
    );
  const chunks = Array.from(document.querySelectorAll("script[data-ply-chunk]")).map((e) => e.textContent ?? "");
  const bytes = decodeChunks(chunks, atob);
  const canvas = document.getElementById("scene") as HTMLCanvasElement;
  const v = config.view;
  const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
  mountSplatViewer(canvas, url, {
    clearColor: [0.055, 0.067, 0.09],
    fillWindow: true,
    lens: {
      fov: v.fov,
      nearClip: v.nearClip,
      farClip: v.farClip,
      orthographic: v.projection === 1,
      orthoHeight: v.orthoHeight,
      projectionOffset: v.projectionOffset,
      projectionScaleX: v.projectionScaleX,
    },
    view: { target: v.target, yaw: v.yaw, pitch: v.pitch, distance: v.distance, roll: v.roll },
  }).then(
    (viewer) => {
      document.getElementById("loading")!.hidden = true;
      status.textContent = `${config.splatCount} ${t.splats}`;
      document.body.dataset.loaded = "true";
      orbitControls(canvas, viewer, v, t);
      // The page's own "drawn" signal: set once a frame drawn from a sorted order is on screen,
      // so a look at the page (a screenshot, a test) knows the model is really there.
      viewer.frame().then(() => {
        document.body.dataset.drawn = "true";
      });
    },
    (e: unknown) => {
      detail.textContent = t.failed + String(e);
      document.body.dataset.loaded = "error";
    },
  );
}

// Drag turns the camera around the chosen target, the wheel moves it nearer or farther, and the
// reset button goes back to the chosen view. Play turns the camera around the target (one turn in
// ten seconds) until paused; replay starts the turn again from the chosen view.
function orbitControls(canvas: HTMLCanvasElement, viewer: SplatViewer, v: OfflineConfig["view"], t: Texts) {
  const orbit = new Orbit(viewer);
  let drag: { x: number; y: number } | null = null;
  canvas.addEventListener("pointerdown", (e) => {
    drag = { x: e.clientX, y: e.clientY };
    orbit.stop();
  });
  window.addEventListener("pointerup", () => (drag = null));
  canvas.addEventListener("pointermove", (e) => {
    if (!drag) return;
    viewer.turn((e.clientX - drag.x) * 0.4, (e.clientY - drag.y) * 0.4);
    drag = { x: e.clientX, y: e.clientY };
  });
  canvas.addEventListener("wheel", (e) => {
    viewer.orbit.distance = Math.max(0.05, viewer.orbit.distance * (e.deltaY > 0 ? 1.1 : 0.9));
    viewer.placeCamera();
  });
  // The chosen view, on the orbit about the model's up that drag and play turn.
  const startingView = () => viewer.setView({ target: v.target, yaw: v.yaw, pitch: v.pitch, distance: v.distance, roll: v.roll });
  const button = (id: string, symbol: string, label: string, onClick: () => void) => {
    const b = document.getElementById(id) as HTMLButtonElement;
    b.disabled = false;
    b.textContent = symbol;
    b.title = label;
    b.setAttribute("aria-label", label);
    b.addEventListener("click", onClick);
    return b;
  };
  const play = button("play", "▶", t.play, () => (orbit.running ? orbit.stop() : orbit.start()));
  orbit.onChange = (running) => {
    play.textContent = running ? "⏸" : "▶";
    play.title = running ? t.pause : t.play;
    play.setAttribute("aria-label", play.title);
    play.setAttribute("aria-pressed", String(running));
  };
  button("replay", "↻", t.replay, () => {
    startingView();
    orbit.start();
  });
  button("reset", "⟲", t.reset, () => {
    orbit.stop();
    startingView();
  });
}

// The played orbit: the camera's yaw (about the model's up) turns at a steady rate, one
// animation frame at a time.
class Orbit {
  running = false;
  onChange: (running: boolean) => void = () => {};
  private frame = 0;
  private last = 0;
  constructor(private readonly viewer: SplatViewer) {}

  start() {
    if (this.running) return;
    this.running = true;
    this.last = performance.now();
    this.frame = requestAnimationFrame((now) => this.step(now));
    this.onChange(true);
  }

  stop() {
    if (!this.running) return;
    this.running = false;
    cancelAnimationFrame(this.frame);
    this.onChange(false);
  }

  private step(now: number) {
    if (!this.running) return;
    this.viewer.orbit.yaw += (36 * Math.min(100, now - this.last)) / 1000;
    this.last = now;
    this.viewer.placeCamera();
    this.frame = requestAnimationFrame((n) => this.step(n));
  }
}

start();
