// The offline page's viewer: reads the configuration and the model that the exported page
// carries, draws the model with PlayCanvas' Gaussian-splat renderer from the camera the user
// chose in the preview, and lets the visitor orbit it. Everything it needs is in the page.
import * as pc from "playcanvas";
import { decodeChunks, orbitPosition, OfflineConfig } from "./config";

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
  const app = new pc.Application(canvas, {
    graphicsDeviceOptions: { deviceTypes: [pc.DEVICETYPE_WEBGL2], antialias: false, preserveDrawingBuffer: true },
    mouse: new pc.Mouse(canvas),
  });
  app.setCanvasFillMode(pc.FILLMODE_FILL_WINDOW);
  app.setCanvasResolution(pc.RESOLUTION_AUTO);
  window.addEventListener("resize", () => app.resizeCanvas());
  const v = config.view;
  const camera = new pc.Entity("camera");
  camera.addComponent("camera", {
    clearColor: new pc.Color(0.055, 0.067, 0.09),
    fov: v.fov,
    nearClip: v.nearClip,
    farClip: v.farClip,
    projection: v.projection === 1 ? pc.PROJECTION_ORTHOGRAPHIC : pc.PROJECTION_PERSPECTIVE,
    orthoHeight: v.orthoHeight,
  });
  app.root.addChild(camera);
  const view = { yaw: v.yaw, pitch: v.pitch, distance: v.distance };
  const target = new pc.Vec3(v.target[0], v.target[1], v.target[2]);
  const place = () => {
    const p = orbitPosition(v.target, view.yaw, view.pitch, view.distance);
    camera.setPosition(p[0], p[1], p[2]);
    camera.lookAt(target);
    if (v.roll) camera.rotateLocal(0, 0, v.roll);
  };
  place();
  app.start();

  let drag: { x: number; y: number } | null = null;
  canvas.addEventListener("pointerdown", (e) => (drag = { x: e.clientX, y: e.clientY }));
  window.addEventListener("pointerup", () => (drag = null));
  canvas.addEventListener("pointermove", (e) => {
    if (!drag) return;
    view.yaw -= (e.clientX - drag.x) * 0.4;
    view.pitch = Math.max(-85, Math.min(85, view.pitch + (e.clientY - drag.y) * 0.4));
    drag = { x: e.clientX, y: e.clientY };
    place();
  });
  canvas.addEventListener("wheel", (e) => {
    view.distance = Math.max(0.05, view.distance * (e.deltaY > 0 ? 1.1 : 0.9));
    place();
  });
  const reset = document.getElementById("reset") as HTMLButtonElement;
  reset.disabled = false;
  reset.textContent = "⟲";
  reset.addEventListener("click", () => {
    Object.assign(view, { yaw: v.yaw, pitch: v.pitch, distance: v.distance });
    place();
  });

  const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
  const asset = new pc.Asset("model", "gsplat", { url, filename: "model.ply" });
  asset.ready(() => {
    const entity = new pc.Entity("model");
    entity.addComponent("gsplat", { asset });
    app.root.addChild(entity);
    document.getElementById("loading")!.hidden = true;
    status.textContent = `${config.splatCount} ${t.splats}`;
    document.body.dataset.loaded = "true";
  });
  asset.on("error", (e: unknown) => {
    detail.textContent = t.failed + String(e);
    document.body.dataset.loaded = "error";
  });
  app.assets.add(asset);
  app.assets.load(asset);
}

start();
