// Frame rate of the window's Gaussian viewer (`mountSplatViewer`) against an
// independent WebGL splat viewer (@mkkellogg/gaussian-splats-3d on three.js, CPU sort in
// workers): the same generated model, the same 800x600 view and the same orbit path, taking
// turns in one page. The results go to the runner as JSON (POST /result).
import * as THREE from "three";
import * as GS3D from "@mkkellogg/gaussian-splats-3d";
import { mountSplatViewer } from "../../ui/src/screens/viewer/renderer";

const params = new URLSearchParams(location.search);
const COUNT = Number(params.get("splats") ?? 100_000);
const WARMUP_MS = Number(params.get("warmup") ?? 1500); // per segment
const MEASURE_MS = Number(params.get("measure") ?? 12_000); // per viewer, over all rounds
const SIZE = Number(params.get("size") ?? 1);
const NEEDLES = params.get("needles") === "1";
// sh=1..3: the model carries spherical harmonics of that degree (their higher bands).
const SH_REST = 3 * ((Number(params.get("sh") ?? 0) + 1) ** 2 - 1);
const W = 800, H = 600, FOV = 45, DISTANCE = 3.2, PITCH = 20, DEG_PER_S = 36;

const log = (s: string) => (document.getElementById("log")!.textContent += s + "\n");

// A deterministic scene: a shell of coloured splats around a ground disc, standard 3DGS layout
// (position, normal, colour DC terms, opacity logit, log scales, rotation quaternion).
function makePly(count: number): Uint8Array {
  const names = ["x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
    "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3",
    ...Array.from({ length: SH_REST }, (_, k) => `f_rest_${k}`)];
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
    // needles=1: long thin splats turned 45 degrees about z (they show as "/" from the camera).
    if (NEEDLES) row.splice(10, 7, Math.log(0.08), Math.log(0.004), Math.log(0.004), Math.cos(Math.PI / 8), 0, 0, Math.sin(Math.PI / 8));
    for (let k = 0; k < SH_REST; k++) row.push(0.3 * (rnd() - 0.5));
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

// One measured segment: drives the camera from requestAnimationFrame (one callback per presented
// frame) and records the frame intervals after the warm-up.
function segment(place: (p: [number, number, number]) => void, warmup: number, length: number): Promise<{ gaps: number[]; seconds: number }> {
  return new Promise((resolve) => {
    const start = performance.now();
    const stamps: number[] = [];
    const tick = (now: number) => {
      place(cameraAt(now - start));
      if (now - start >= warmup) stamps.push(now);
      if (now - start < warmup + length) return requestAnimationFrame(tick);
      resolve({ gaps: stamps.slice(1).map((s, i) => s - stamps[i]), seconds: (stamps[stamps.length - 1] - stamps[0]) / 1000 });
    };
    requestAnimationFrame(tick);
  });
}

function summary(viewer: string, gaps: number[], seconds: number): Run {
  const sorted = [...gaps].sort((a, b) => a - b);
  return {
    viewer,
    frames: gaps.length,
    seconds,
    fps: gaps.length / seconds,
    medianMs: sorted[Math.floor(sorted.length / 2)],
    p95Ms: sorted[Math.floor(sorted.length * 0.95)],
    longestMs: sorted[sorted.length - 1],
  };
}

interface Contender {
  name: string;
  place: (p: [number, number, number]) => void;
  pause: () => void;
  resume: () => void;
  element: HTMLElement;
}

const ourTimes: Record<string, number[]> = {};
let ourViewer: { passKind: string } | null = null;
const median = (t: number[]) => (t.length ? [...t].sort((a, b) => a - b)[Math.floor(t.length / 2)] : NaN);

async function ours(url: string): Promise<Contender> {
  const canvas = document.createElement("canvas");
  canvas.width = W; canvas.height = H;
  document.getElementById("stage")!.appendChild(canvas);
  // movingscale=0.5: moving frames at half resolution (the window draws every frame at full).
  const movingScale = params.get("movingscale") ? Number(params.get("movingscale")) : undefined;
  const v = await mountSplatViewer(canvas, url, {
    preserveDrawingBuffer: params.get("pdb") !== "0",
    size: { width: W, height: H },
    lens: { fov: FOV },
    movingScale,
    pass: (params.get("pass") ?? undefined) as "tiles" | "quads" | undefined,
  });
  ourViewer = v;
  // Where our frames' time goes on the page's thread: the binning, and the whole draw call.
  const anyV = v as any;
  for (const [name, owner, method] of [["bin", anyV.pass.binner, "bin"], ["draw", anyV.pass, "draw"]] as const) {
    if (!owner) continue;
    const f = owner[method].bind(owner);
    const times: number[] = (ourTimes[name] = []);
    owner[method] = (...a: unknown[]) => { const s = performance.now(); const r = f(...a); times.push(performance.now() - s); return r; };
  }
  return {
    name: "quintavor (own WebGL2 splat pass)",
    element: canvas,
    place: (p) => v.lookAt(p, [0, 0, 0]),
    pause: () => v.pause(),
    resume: () => v.resume(),
  };
}

async function independent(url: string): Promise<Contender> {
  const root = document.createElement("div");
  document.getElementById("stage")!.appendChild(root);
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
  return {
    name: "@mkkellogg/gaussian-splats-3d (three.js)",
    element: root,
    place: (p) => {
      camera.position.set(p[0], p[1], p[2]);
      camera.lookAt(0, 0, 0);
    },
    pause: () => viewer.stop(),
    resume: () => viewer.start(),
  };
}

// Both viewers stay loaded in the same place; they take turns in short segments, so that a
// change of the machine's load falls on both alike.
async function probe(url: string) {
  const canvas = document.createElement("canvas");
  canvas.width = W; canvas.height = H;
  document.getElementById("stage")!.appendChild(canvas);
  const v: any = await mountSplatViewer(canvas, url, { size: { width: W, height: H }, lens: { fov: FOV }, pass: (params.get("pass") ?? "tiles") as "tiles" | "quads" });
  v.lookAt(cameraAt(0), [0, 0, 0]);
  await v.frame();
  const gl = v.gl as WebGL2RenderingContext;
  const px = new Uint8Array(4);
  const time = (f: () => void) => { const t: number[] = []; for (let i = 0; i < 8; i++) { const s = performance.now(); f(); gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px); t.push(performance.now() - s); } t.sort((a, b) => a - b); return t[4]; };
  const out: Record<string, number> = {};
  // The CPU's share of a frame: the binning of the sorted splats into tiles.
  const binner = v.pass.binner ?? { bin: () => undefined }, bin = binner.bin.bind(binner), binMs: number[] = [];
  binner.bin = (...a: unknown[]) => { const s = performance.now(); const r = bin(...a); binMs.push(performance.now() - s); return r; };
  const full = v.pass.drawn;
  for (const n of [10000, full]) {
    v.pass.drawn = n;
    out[`full_${n}`] = time(() => v.drawNow(1));
    out[`half_${n}`] = time(() => v.drawNow(0.5));
  }
  v.pass.drawn = full;
  binMs.length = 0;
  time(() => v.drawNow(1));
  out.bin_full = [...binMs].sort((a, b) => a - b)[4];
  v.drawNow(1);
  const png = canvas.toDataURL();
  v.drawNow(0.5);
  await fetch("/result", { method: "POST", body: JSON.stringify({ ...out, png, half: canvas.toDataURL() }) });
}

async function main() {
  const ply = makePly(COUNT);
  const url = URL.createObjectURL(new Blob([ply], { type: "application/octet-stream" }));
  if (params.get("probe")) return probe(url);
  const contenders = [await ours(url), await independent(url)];
  for (const c of contenders) {
    c.pause();
    c.element.style.display = "none";
  }
  const rounds = Number(params.get("rounds") ?? 4);
  const pooled = contenders.map(() => ({ gaps: [] as number[], seconds: 0 }));
  for (let round = 0; round < rounds; round++)
    for (let k = 0; k < contenders.length; k++) {
      const c = contenders[k];
      c.element.style.display = "block";
      c.resume();
      const seg = await segment(c.place, WARMUP_MS, MEASURE_MS / rounds);
      c.pause();
      c.element.style.display = "none";
      pooled[k].gaps.push(...seg.gaps);
      pooled[k].seconds += seg.seconds;
    }
  const runs = contenders.map((c, k) => summary(c.name, pooled[k].gaps, pooled[k].seconds));
  for (const r of runs) log(JSON.stringify(r));
  const result = { splats: COUNT, drawingBuffer: `${(contenders[0].element as HTMLCanvasElement).width}x${(contenders[0].element as HTMLCanvasElement).height}`, view: `${W}x${H}`, userAgent: navigator.userAgent, rounds, runs, ratio: runs[0].fps / runs[1].fps,
    ourPass: ourViewer?.passKind, oursMedianMs: Object.fromEntries(Object.entries(ourTimes).map(([k, t]) => [k, median(t)])) };
  log(JSON.stringify(result));
  await fetch("/result", { method: "POST", body: JSON.stringify(result) });
}

main().catch(async (e) => {
  log(String(e?.stack ?? e));
  await fetch("/result", { method: "POST", body: JSON.stringify({ error: String(e?.stack ?? e) }) });
});
