// Frame rate of the window's Gaussian viewer (PlayCanvas, `mountSplatViewer`) against an
// independent WebGL splat viewer (@mkkellogg/gaussian-splats-3d on three.js, CPU sort in
// workers): the same generated model, the same 800x600 view and the same orbit path, one after
// the other in one page. The results go to the runner as JSON (POST /result).
import * as THREE from "three";
import * as GS3D from "@mkkellogg/gaussian-splats-3d";
import { mountSplatViewer } from "../../ui/src/screens/viewer/renderer";

const params = new URLSearchParams(location.search);
const COUNT = Number(params.get("splats") ?? 100_000);
const WARMUP_MS = Number(params.get("warmup") ?? 3000);
const MEASURE_MS = Number(params.get("measure") ?? 10_000);
const SIZE = Number(params.get("size") ?? 1);
const W = 800, H = 600, FOV = 45, DISTANCE = 3.2, PITCH = 20, DEG_PER_S = 36;

const log = (s: string) => (document.getElementById("log")!.textContent += s + "\n");

// A deterministic scene: a shell of coloured splats around a ground disc, standard 3DGS layout
// (position, normal, colour DC terms, opacity logit, log scales, rotation quaternion).
function makePly(count: number): Uint8Array {
  const names = ["x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
    "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
  const header = `ply\nformat binary_little_endian 1.0\nelement vertex ${count}\n` +
    names.map((n) => `property float ${n}\n`).join("") + "end_header\n";
  const head = new TextEncoder().encode(header);
  const out = new Uint8Array(head.length + count * names.length * 4);
  out.set(head);
  const view = new DataView(out.buffer, head.length);
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 4294967296);
  for (let i = 0; i < count; i++) {
    let x, y, z;
    if (i % 3 === 0) {
      const r = Math.sqrt(rnd()) * 1.4, a = rnd() * 2 * Math.PI;
      x = r * Math.cos(a); y = -0.6; z = r * Math.sin(a);
    } else {
      const u = rnd() * 2 - 1, a = rnd() * 2 * Math.PI, s = Math.sqrt(1 - u * u), r = 0.55 + 0.05 * rnd();
      x = r * s * Math.cos(a); y = r * u; z = r * s * Math.sin(a);
    }
    const row = [x, y, z, 0, 0, 0,
      (x + 1) * 1.2 - 1, (y + 1) * 1.2 - 1, (z + 1) * 1.2 - 1, 2.5,
      Math.log(SIZE * (0.012 + 0.01 * rnd())), Math.log(SIZE * (0.012 + 0.01 * rnd())), Math.log(SIZE * 0.006), 1, 0, 0, 0];
    for (let k = 0; k < row.length; k++) view.setFloat32((i * row.length + k) * 4, row[k], true);
  }
  return out;
}

const STILL = params.get("still") === "1"; // a fixed camera: no sort after the first

function cameraAt(t: number): [number, number, number] {
  if (STILL) t = 0;
  const yaw = ((t / 1000) * DEG_PER_S * Math.PI) / 180, pitch = (PITCH * Math.PI) / 180;
  return [DISTANCE * Math.cos(pitch) * Math.sin(yaw), DISTANCE * Math.sin(pitch), DISTANCE * Math.cos(pitch) * Math.cos(yaw)];
}

interface Run { viewer: string; frames: number; seconds: number; fps: number; medianMs: number; p95Ms: number; longestMs: number }

// Drives the camera from requestAnimationFrame (one callback per presented frame) and records the
// frame intervals after the warm-up.
function measure(name: string, place: (p: [number, number, number]) => void): Promise<Run> {
  return new Promise((resolve) => {
    const start = performance.now();
    const stamps: number[] = [];
    const tick = (now: number) => {
      place(cameraAt(now - start));
      if (now - start >= WARMUP_MS) stamps.push(now);
      if (now - start < WARMUP_MS + MEASURE_MS) return requestAnimationFrame(tick);
      const gaps = stamps.slice(1).map((s, i) => s - stamps[i]).sort((a, b) => a - b);
      const seconds = (stamps[stamps.length - 1] - stamps[0]) / 1000;
      resolve({
        viewer: name,
        frames: gaps.length,
        seconds,
        fps: gaps.length / seconds,
        medianMs: gaps[Math.floor(gaps.length / 2)],
        p95Ms: gaps[Math.floor(gaps.length * 0.95)],
        longestMs: gaps[gaps.length - 1],
      });
    };
    requestAnimationFrame(tick);
  });
}

async function ours(url: string): Promise<Run> {
  const stage = document.getElementById("stage")!;
  const canvas = document.createElement("canvas");
  canvas.width = W; canvas.height = H;
  stage.appendChild(canvas);
  const v = await mountSplatViewer(canvas, url, { unified: params.get("unified") === "1", preserveDrawingBuffer: params.get("pdb") !== "0" });
  v.camera.camera!.fov = FOV;
  const run = await measure("quintavor (PlayCanvas)", (p) => {
    v.camera.setPosition(p[0], p[1], p[2]);
    v.camera.lookAt(0, 0, 0);
  });
  v.destroy();
  canvas.remove();
  return run;
}

async function independent(url: string): Promise<Run> {
  const stage = document.getElementById("stage")!;
  const root = document.createElement("div");
  stage.appendChild(root);
  const camera = new THREE.PerspectiveCamera(FOV, W / H, 0.01, 1000);
  const viewer = new GS3D.Viewer({
    rootElement: root,
    camera,
    selfDrivenMode: true,
    useBuiltInControls: false,
    sharedMemoryForWorkers: false,
    gpuAcceleratedSort: false,
    ignoreDevicePixelRatio: true,
    renderMode: GS3D.RenderMode.Always,
  });
  await viewer.addSplatScene(url, { format: GS3D.SceneFormat.Ply, showLoadingUI: false, progressiveLoad: false });
  viewer.start();
  const run = await measure("@mkkellogg/gaussian-splats-3d (three.js)", (p) => {
    camera.position.set(p[0], p[1], p[2]);
    camera.lookAt(0, 0, 0);
  });
  // Its dispose can trip over its own loading overlay; the measurement is already taken.
  await Promise.resolve(viewer.dispose()).catch(() => undefined);
  root.remove();
  return run;
}

async function main() {
  const ply = makePly(COUNT);
  const url = URL.createObjectURL(new Blob([ply], { type: "application/octet-stream" }));
  const runs: Run[] = [];
  const order = params.get("order") === "independent-first" ? [independent, ours] : [ours, independent];
  for (const viewer of order) {
    const r = await viewer(url);
    log(JSON.stringify(r));
    runs.push(r);
  }
  const [a, b] = [runs.find((r) => r.viewer.startsWith("quintavor"))!, runs.find((r) => !r.viewer.startsWith("quintavor"))!];
  const result = { splats: COUNT, view: `${W}x${H}`, userAgent: navigator.userAgent, runs, ratio: a.fps / b.fps };
  log(JSON.stringify(result));
  await fetch("/result", { method: "POST", body: JSON.stringify(result) });
}

main().catch(async (e) => {
  log(String(e?.stack ?? e));
  await fetch("/result", { method: "POST", body: JSON.stringify({ error: String(e?.stack ?? e) }) });
});
