// The editor page for an ordinary browser window: opens the model the desktop registered (its
// address in the "load" query value), orbits it, selects splats with a rectangle, deletes them
// with undo and redo, moves the model with numeric fields and saves the result as a PLY that the
// browser downloads. The model is drawn by the viewer's own renderer.
import "./editor.css";
import type { GaussianTransform } from "../ipc/commands";
import { mountSplatViewer, SplatViewer } from "../screens/viewer/renderer";
import { bitmapBytes, countBits, EditHistory, Rect, selectRect } from "../screens/viewer/selection";
import { editorQuery, savedName } from "./query";

const texts = {
  "zh-CN": {
    orbit: "环绕", select: "框选", delete: "删除", undo: "撤销", redo: "重做", save: "保存 PLY",
    transform: "变换", position: "位置", rotation: "旋转", scale: "缩放",
    noModel: "未打开模型：请从 Quintavor 打开编辑器。", loading: "正在加载模型…", failed: "模型无法打开：",
    saving: "正在保存…", saved: "已保存：", counts: (n: number, s: number, d: number) => `${n} 个 Splat · 已选 ${s} · 已删 ${d}`,
  },
  en: {
    orbit: "Orbit", select: "Select", delete: "Delete", undo: "Undo", redo: "Redo", save: "Save PLY",
    transform: "Transform", position: "Position", rotation: "Rotation", scale: "Scale",
    noModel: "No model is open: open the editor from Quintavor.", loading: "Loading the model…", failed: "The model cannot be opened: ",
    saving: "Saving…", saved: "Saved: ", counts: (n: number, s: number, d: number) => `${n} splats · ${s} selected · ${d} deleted`,
  },
};
const t = navigator.language.toLowerCase().startsWith("zh") ? texts["zh-CN"] : texts.en;
document.documentElement.lang = t === texts.en ? "en" : "zh-CN";

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const canvas = $<HTMLCanvasElement>("scene");
const marquee = $("marquee");
const status = $("status");
const buttons = {
  orbit: $<HTMLButtonElement>("tool-orbit"),
  select: $<HTMLButtonElement>("tool-select"),
  delete: $<HTMLButtonElement>("delete"),
  undo: $<HTMLButtonElement>("undo"),
  redo: $<HTMLButtonElement>("redo"),
  save: $<HTMLButtonElement>("save"),
};
for (const [name, button] of Object.entries(buttons)) button.textContent = t[name as keyof typeof buttons];
$("transform-title").textContent = t.transform;
for (const e of document.querySelectorAll<HTMLElement>("[data-text]")) e.textContent = t[e.dataset.text as "position"];

const query = editorQuery(location.search);
if (query.filename) document.title = `${query.filename} · Quintavor`;

let viewer: SplatViewer | null = null;

// The drawing buffer follows the window's size.
function fitCanvas() {
  const scale = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(window.innerWidth * scale));
  canvas.height = Math.max(1, Math.round(window.innerHeight * scale));
}
window.addEventListener("resize", () => {
  fitCanvas();
  viewer?.redraw();
});
let source: Uint8Array | null = null;
let tool: "orbit" | "select" = "orbit";
let history = new EditHistory(new Uint8Array(0));
let selection = new Uint8Array(0);
let transform: GaussianTransform = { position: [0, 0, 0], rotation: [0, 0, 0], scale: 1 };

function refresh() {
  const v = viewer;
  const selected = v ? countBits(selection, v.count) : 0;
  buttons.delete.disabled = selected === 0;
  buttons.save.disabled = !v;
  buttons.orbit.setAttribute("aria-pressed", String(tool === "orbit"));
  buttons.select.setAttribute("aria-pressed", String(tool === "select"));
  $("counts").textContent = v ? t.counts(v.count, selected, countBits(history.deleted, v.count)) : "";
}

function showDeleted() {
  viewer?.setDeleted(history.deleted);
  selection = new Uint8Array(selection.length);
  refresh();
}

async function open() {
  if (!query.load) {
    status.textContent = t.noModel;
    document.body.dataset.loaded = "none";
    return;
  }
  status.textContent = t.loading;
  try {
    const answer = await fetch(query.load, { cache: "no-store" });
    if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
    source = new Uint8Array(await answer.arrayBuffer());
    const url = URL.createObjectURL(new Blob([source], { type: "application/octet-stream" }));
    fitCanvas();
    viewer = await mountSplatViewer(canvas, url, {
      onProgress: (f) => (status.textContent = `${t.loading} ${Math.round(f * 100)}%`),
    });
    history = new EditHistory(new Uint8Array(bitmapBytes(viewer.count)));
    selection = new Uint8Array(bitmapBytes(viewer.count));
    status.textContent = query.filename ?? "";
    document.body.dataset.loaded = "true";
    refresh();
  } catch (e) {
    status.textContent = t.failed + (e instanceof Error ? e.message : String(e));
    document.body.dataset.loaded = "error";
  }
}

for (const name of ["orbit", "select"] as const)
  buttons[name].addEventListener("click", () => {
    tool = name;
    refresh();
  });
buttons.delete.addEventListener("click", () => {
  history.deleteSelected(selection);
  showDeleted();
  buttons.undo.disabled = false;
  buttons.redo.disabled = true;
});
buttons.undo.addEventListener("click", () => {
  if (history.undo()) showDeleted();
  buttons.redo.disabled = false;
});
buttons.redo.addEventListener("click", () => {
  if (history.redo()) showDeleted();
});
window.addEventListener("keydown", (e) => {
  if (e.target instanceof HTMLInputElement) return;
  if (e.key === "Delete" && !buttons.delete.disabled) buttons.delete.click();
  else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "z") buttons.undo.click();
  else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "y") buttons.redo.click();
});

// Orbit drags the camera around the model; select draws a rectangle (Shift adds to the selection).
let drag: { x: number; y: number; x0: number; y0: number } | null = null;
canvas.addEventListener("pointerdown", (e) => {
  if (!viewer) return;
  canvas.setPointerCapture(e.pointerId);
  drag = { x: e.clientX, y: e.clientY, x0: e.clientX, y0: e.clientY };
});
canvas.addEventListener("pointermove", (e) => {
  if (!drag || !viewer) return;
  if (tool === "orbit") {
    viewer.turn((e.clientX - drag.x) * 0.4, (e.clientY - drag.y) * 0.4);
  } else {
    Object.assign(marquee.style, {
      left: `${Math.min(drag.x0, e.clientX)}px`, top: `${Math.min(drag.y0, e.clientY)}px`,
      width: `${Math.abs(e.clientX - drag.x0)}px`, height: `${Math.abs(e.clientY - drag.y0)}px`,
    });
    marquee.hidden = false;
  }
  drag.x = e.clientX;
  drag.y = e.clientY;
});
canvas.addEventListener("pointerup", (e) => {
  const d = drag;
  drag = null;
  marquee.hidden = true;
  if (!d || !viewer || tool !== "select") return;
  const box = canvas.getBoundingClientRect();
  const rect: Rect = { x0: d.x0 - box.left, y0: d.y0 - box.top, x1: e.clientX - box.left, y1: e.clientY - box.top };
  const picked = selectRect(viewer.project(), history.deleted, rect, viewer.count);
  if (e.shiftKey) for (let b = 0; b < picked.length; b++) picked[b] |= selection[b];
  selection = picked;
  refresh();
});
canvas.addEventListener("wheel", (e) => {
  if (!viewer) return;
  e.preventDefault();
  viewer.orbit.distance = Math.max(0.05, viewer.orbit.distance * (e.deltaY > 0 ? 1.1 : 0.9));
  viewer.placeCamera();
}, { passive: false });

// The numeric fields move the model; a field that is not a number (or a scale not above 0)
// leaves the model where it is.
const field = (id: string) => Number($<HTMLInputElement>(id).value);
for (const input of document.querySelectorAll<HTMLInputElement>("#transform input"))
  input.addEventListener("input", () => {
    const next: GaussianTransform = {
      position: [field("px"), field("py"), field("pz")],
      rotation: [field("rx"), field("ry"), field("rz")],
      scale: field("s"),
    };
    if (![...next.position, ...next.rotation, next.scale].every(Number.isFinite) || next.scale <= 0) return;
    transform = next;
    viewer?.setTransform(transform);
  });

buttons.save.addEventListener("click", async () => {
  if (!viewer || !source) return;
  buttons.save.disabled = true;
  status.textContent = t.saving;
  try {
    const { editedPly } = await import("./save");
    const bytes = await editedPly(source, history.deleted, transform);
    const name = savedName(query.filename);
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
    status.textContent = t.saved + name;
  } catch (e) {
    status.textContent = t.failed + String(e);
  } finally {
    buttons.save.disabled = false;
  }
});

refresh();
void open();
