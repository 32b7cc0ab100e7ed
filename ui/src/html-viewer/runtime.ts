// The offline page's viewer: reads the configuration and the model that the exported page
// carries, draws the model with PlayCanvas' Gaussian-splat renderer from the camera the user
// chose in the preview, and lets the visitor orbit it. Everything it needs is in the page; the
// model is drawn by the window viewer's own renderer.
import { mountSplatViewer, SplatViewer } from "../screens/viewer/renderer";
import { decodeChunks, OfflineConfig } from "./config";

const texts = {
  "zh-CN": { loading: "正在加载模型…", failed: "模型无法显示：", splats: "个高斯点" },
  en: { loading: "Loading the model…", failed: "The model cannot be shown: ", splats: "Gaussians" },
};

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
    lens: { fov: v.fov, nearClip: v.nearClip, farClip: v.farClip, orthographic: v.projection === 1, orthoHeight: v.orthoHeight },
    view: { target: v.target, yaw: v.yaw, pitch: v.pitch, distance: v.distance, roll: v.roll },
  }).then(
    (viewer) => {
      document.getElementById("loading")!.hidden = true;
      status.textContent = `${config.splatCount} ${t.splats}`;
      document.body.dataset.loaded = "true";
      orbitControls(canvas, viewer, v);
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
// reset button goes back to the chosen view.
function orbitControls(canvas: HTMLCanvasElement, viewer: SplatViewer, v: OfflineConfig["view"]) {
  let drag: { x: number; y: number } | null = null;
  canvas.addEventListener("pointerdown", (e) => (drag = { x: e.clientX, y: e.clientY }));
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
  const reset = document.getElementById("reset") as HTMLButtonElement;
  reset.disabled = false;
  reset.textContent = "⟲";
  reset.addEventListener("click", () => {
    viewer.orbit = { yaw: v.yaw, pitch: v.pitch, distance: v.distance };
    viewer.placeCamera();
  });
}

start();
