// The Gaussian-splat renderer as a module: `mountSplatViewer` puts a model on a canvas with our
// own WebGL2 splat passes (splat/: the tile compositor for a software GL, the quad pass for a
// GPU, the faster kept after timing both on the first frame; the splats are sorted and their
// view-dependent colour worked out in a worker, off the main thread) and answers a handle that
// orbits the camera about the model's up, moves the model, hides deleted splats and projects the centres for
// picking. The viewer screen, the video export, the offline page's runtime and the browser
// editor all mount it the same way. A frame is drawn only when something changed; a caller may
// have the frames drawn at a lower resolution while the camera moves, and a full-resolution
// frame follows when it stops.
import { Mat4, Quat, Vec3 } from "playcanvas";
import type { GaussianTransform } from "../../ipc/commands";
import { keptIndices } from "./selection";
import { PassView, SplatPass, TilePass } from "./splat/pass";
import { QuadPass } from "./splat/quads";
import { parseGaussianPly, SplatData } from "./splat/ply";
import { startSortWorker } from "./splat/sort";
import { uprightAxis } from "./upright";

export interface OrbitState {
  yaw: number; // degrees
  pitch: number; // degrees
  distance: number;
}

export interface Lens {
  fov?: number; // vertical, degrees
  nearClip?: number;
  farClip?: number;
  orthographic?: boolean;
  orthoHeight?: number; // half the view's height
  // The principal point's offset from the view's centre, x and y, each over the view's height
  // (image axes: y down), and the ratio of the horizontal to the vertical focal length: a
  // training photograph's lens.
  projectionOffset?: [number, number];
  projectionScaleX?: number;
}

// An orbit about a target, and its roll (degrees about the view axis).
export interface OrbitView {
  target: [number, number, number];
  yaw: number;
  pitch: number;
  distance: number;
  roll?: number;
}

export interface SplatViewer {
  readonly gl: WebGL2RenderingContext;
  readonly count: number;
  // The pass that draws: "tiles" or "quads" (until the first frame has chosen, "tiles").
  readonly passKind: string;
  // The splat centres in model space (x, y, z per splat).
  readonly centers: Float32Array;
  // The centre of the model's dense part in world space: the orbit target.
  readonly target: [number, number, number];
  // The model's up in world space (`modelUp` as the model is placed): yaw turns about it.
  readonly up: [number, number, number];
  // In the axes about `up`; `setView` takes a view in the world's axes and rewrites it so.
  orbit: OrbitState;
  lens: Lens;
  placeCamera(): void;
  turn(dYaw: number, dPitch: number): void;
  // Moves the camera towards the target (factor < 1) or away from it (factor > 1).
  dolly(factor: number): void;
  // Puts the camera on `view` (and the lens on `lens`, when given).
  setView(view: OrbitView, lens?: Lens): void;
  // The orbit the camera is on now.
  currentView(): OrbitView;
  // A camera at `eye` looking at `at` (the orbit is left as it is).
  lookAt(eye: [number, number, number], at: [number, number, number]): void;
  setTransform(t: GaussianTransform): void;
  // Splats whose bit is set are neither sorted nor drawn.
  setDeleted(bits: Uint8Array): void;
  // Splats whose bit is set are drawn tinted (null: none is).
  setSelected(bits: Uint8Array | null): void;
  // Screen positions (CSS pixels) of every centre; NaN for centres behind the camera.
  project(): Float32Array;
  // Draws the current view at full resolution once its sort is done (the video's frames).
  frame(): Promise<void>;
  // Follows a change of the canvas's size or the lens.
  redraw(): void;
  // No frames are drawn while paused.
  pause(): void;
  resume(): void;
  destroy(): void;
}

export interface MountOptions {
  transform?: GaussianTransform;
  onProgress?: (fraction: number) => void;
  clearColor?: [number, number, number];
  // Keep the drawn frame readable after it was shown (screenshots, pixel checks).
  preserveDrawingBuffer?: boolean;
  // How long the camera must stay still before the full-resolution frame (ms).
  stillMs?: number;
  // The resolution of the frames drawn while the camera moves (1, the default: always full; a
  // smaller frame is stretched onto the canvas, which costs a software GL about as much as it
  // saves).
  movingScale?: number;
  // The camera's lens; the viewer's own otherwise.
  lens?: Lens;
  // A chosen orbit in place of the one fitted to the model's bounds (roll: degrees about the
  // view axis).
  view?: OrbitView;
  // A drawing buffer of this fixed size; otherwise it follows the canvas (or the window, with
  // fillWindow).
  size?: { width: number; height: number };
  fillWindow?: boolean;
  // The splat pass: "auto" (the default) times both on the first frame and keeps the faster.
  pass?: "auto" | "tiles" | "quads";
}

const identity: GaussianTransform = { position: [0, 0, 0], rotation: [0, 0, 0], scale: 1 };

// The axes the orbit turns in, in world space: yaw turns about `up`, pitch lifts the eye towards
// it, and yaw 0 puts the eye on the `front` side of the target (`side` at yaw 90).
export interface OrbitFrame {
  up: Vec3;
  side: Vec3;
  front: Vec3;
}

// The world's own axes, in which every orbit given from outside (a photograph's camera, a saved
// view) is written.
export const worldFrame: OrbitFrame = { up: new Vec3(0, 1, 0), side: new Vec3(1, 0, 0), front: new Vec3(0, 0, 1) };

// The orbit's axes about `up`. The front side is the world's +z turned with it (the side the
// world's own orbit starts on; for a reconstruction's frame, whose y points down, its -z, where
// the first photograph was taken from).
export function frameAbout(up: Vec3): OrbitFrame {
  const u = new Vec3().copy(up).normalize();
  for (const along of [new Vec3(0, 0, u.y >= 0 ? 1 : -1), new Vec3(0, u.z >= 0 ? -1 : 1, 0), new Vec3(1, 0, 0)]) {
    const front = new Vec3().copy(u).mulScalar(-u.dot(along)).add(along);
    if (front.length() < 0.3) continue;
    front.normalize();
    return { up: u, side: new Vec3().cross(u, front), front };
  }
  return worldFrame;
}

// The eye of an orbit in `frame`'s axes: target + distance · (cos p sin y · side + sin p · up +
// cos p cos y · front).
function orbitEye(target: [number, number, number], orbit: OrbitState, frame: OrbitFrame): Vec3 {
  const y = (orbit.yaw * Math.PI) / 180, p = (orbit.pitch * Math.PI) / 180, d = orbit.distance;
  return new Vec3(target[0], target[1], target[2])
    .add(new Vec3().copy(frame.side).mulScalar(d * Math.cos(p) * Math.sin(y)))
    .add(new Vec3().copy(frame.up).mulScalar(d * Math.sin(p)))
    .add(new Vec3().copy(frame.front).mulScalar(d * Math.cos(p) * Math.cos(y)));
}

// The camera of an orbit in `frame`'s axes as the viewer places it: at the orbit's eye looking
// at its target with the frame's up, then turned by its roll about the view axis.
export function orbitCameraIn(view: OrbitView, frame: OrbitFrame): Mat4 {
  const m = new Mat4().setLookAt(orbitEye(view.target, view, frame), new Vec3(...view.target), frame.up);
  if (view.roll) m.mul(new Mat4().setFromAxisAngle(Vec3.BACK, view.roll));
  return m;
}

// The orbit in `frame`'s axes whose camera stands at `eye` looking along `forward` (unit) with
// `up` (unit) as its up direction, about the point `distance` ahead. A camera looking straight
// along the frame's up is lifted off it a little: no upright camera looks that way.
export function orbitInFrame(eye: Vec3, forward: Vec3, up: Vec3, distance: number, frame: OrbitFrame): OrbitView & { roll: number } {
  const at = new Vec3().copy(forward).mulScalar(distance).add(eye);
  const target: [number, number, number] = [at.x, at.y, at.z];
  const back = new Vec3().copy(forward).mulScalar(-1);
  const pitch = Math.max(-89.9, Math.min(89.9, (Math.asin(Math.max(-1, Math.min(1, back.dot(frame.up)))) * 180) / Math.PI));
  const yaw = (Math.atan2(back.dot(frame.side), back.dot(frame.front)) * 180) / Math.PI;
  // The roll that turns the orbit's upright camera onto the wanted up direction.
  const upright = orbitCameraIn({ target, yaw, pitch, distance }, frame);
  const right = new Vec3(), up0 = new Vec3();
  upright.getX(right);
  upright.getY(up0);
  const roll = (Math.atan2(-up.dot(right), up.dot(up0)) * 180) / Math.PI;
  return { target, yaw, pitch, distance, roll };
}

// The orbit, in the world's axes, whose camera stands at `eye` looking along `forward` (unit)
// with `up` (unit) as its up direction, about the point `distance` ahead.
export function orbitOfPose(eye: Vec3, forward: Vec3, up: Vec3, distance: number): OrbitView & { roll: number } {
  return orbitInFrame(eye, forward, up, distance, worldFrame);
}

// The model's placement in the world.
export function modelMatrix(t: GaussianTransform): Mat4 {
  const q = new Quat().setFromEulerAngles(t.rotation[0], t.rotation[1], t.rotation[2]);
  return new Mat4().setTRS(new Vec3(t.position[0], t.position[1], t.position[2]), q, new Vec3(t.scale, t.scale, t.scale));
}

// The model's bytes, reporting the fraction received when the size is known.
async function fetchModel(url: string, onProgress?: (fraction: number) => void): Promise<Uint8Array> {
  const answer = await fetch(url);
  if (!answer.ok) throw new Error(`the model cannot be read (HTTP ${answer.status})`);
  const total = Number(answer.headers.get("content-length") ?? 0);
  if (!answer.body || !(total > 0)) return new Uint8Array(await answer.arrayBuffer());
  const reader = answer.body.getReader();
  const parts: Uint8Array[] = [];
  let received = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    received += value.length;
    onProgress?.(Math.min(1, received / total));
  }
  const bytes = new Uint8Array(received);
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.length;
  }
  return bytes;
}

// The orbit target and radius from the bulk of the model: per axis, the 2nd to 98th percentile
// of (a sample of) the centres, so that a few stray splats far away do not shrink the model to
// a speck.
function bulk(centers: Float32Array, count: number): { center: Vec3; radius: number } {
  const step = Math.max(1, Math.floor(count / 20000));
  const lo = [0, 0, 0], hi = [0, 0, 0];
  for (let a = 0; a < 3; a++) {
    const values: number[] = [];
    for (let i = 0; i < count; i += step) values.push(centers[3 * i + a]);
    values.sort((x, y) => x - y);
    lo[a] = values[Math.floor((values.length - 1) * 0.02)];
    hi[a] = values[Math.ceil((values.length - 1) * 0.98)];
  }
  return {
    center: new Vec3((lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2),
    radius: Math.max(1e-3, Math.hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]) / 2),
  };
}

// Where a model is looked at from when nothing better is known: its dense part. The centre is
// the per-axis median of (a sample of) the centres and the reach the distance from it within
// which half of them lie, so that floaters and a far background neither pull the view off the
// model nor put the camera out beyond them.
export function core(centers: Float32Array, count: number): { center: Vec3; reach: number } {
  const step = Math.max(1, Math.floor(count / 20000));
  const median = [0, 0, 0];
  for (let a = 0; a < 3; a++) {
    const values: number[] = [];
    for (let i = 0; i < count; i += step) values.push(centers[3 * i + a]);
    values.sort((x, y) => x - y);
    median[a] = values.length ? values[Math.floor((values.length - 1) / 2)] : 0;
  }
  const distances: number[] = [];
  for (let i = 0; i < count; i += step)
    distances.push(Math.hypot(centers[3 * i] - median[0], centers[3 * i + 1] - median[1], centers[3 * i + 2] - median[2]));
  distances.sort((x, y) => x - y);
  const reach = distances.length ? distances[Math.floor((distances.length - 1) / 2)] : 0;
  return { center: new Vec3(median[0], median[1], median[2]), reach: Math.max(1e-3, reach) };
}

// The model's up in its own coordinates (a unit vector): the up its splats show (upright.ts).
// The viewer turns its orbit about it, placed with the model, and so do the preview video and
// the offline page, which mount the viewer: each shows the model upright from every side.
export function modelUp(centers: Float32Array, count: number): [number, number, number] {
  const { center, reach } = core(centers, count);
  return uprightAxis(centers, count, [center.x, center.y, center.z], reach);
}

// Loads a Gaussian PLY from `url` (an asset URL or a blob: URL) onto the canvas.
export async function mountSplatViewer(canvas: HTMLCanvasElement, url: string, options: MountOptions = {}): Promise<SplatViewer> {
  const gl = canvas.getContext("webgl2", {
    alpha: false,
    antialias: false,
    depth: false,
    stencil: false,
    premultipliedAlpha: true,
    preserveDrawingBuffer: options.preserveDrawingBuffer ?? true,
  });
  if (!gl) throw new Error("WebGL2 is not available");
  const data: SplatData = parseGaussianPly(await fetchModel(url, options.onProgress));
  return new Viewer(canvas, gl, data, options);
}

class Viewer implements SplatViewer {
  readonly count: number;
  readonly centers: Float32Array;
  readonly target: [number, number, number];
  orbit: OrbitState;
  lens: Lens;
  private roll: number;
  // The axes the orbit turns in: about the model's up (until the constructor has placed the
  // camera of a chosen view, the world's).
  private axes: OrbitFrame = worldFrame;
  // The model's up in its own coordinates.
  private readonly ownUp: Vec3;
  private pass: SplatPass;
  // Both passes, until the first frame has timed them.
  private trial: SplatPass[] = [];
  private readonly worker: Worker;
  private readonly workerUrl: string;
  private readonly clear: [number, number, number];
  private readonly stillMs: number;
  private readonly movingScale: number;
  private readonly radius: number;
  private model: Mat4;
  private cameraWorld = new Mat4();
  private eye = new Vec3();
  // The sort: the row asked for last, the one in flight, and the one the drawn order has.
  private sortId = 0;
  private inFlight: number[] | null = null;
  private sorted: number[] | null = null;
  private forceSort = true;
  private framed: (() => void)[] = [];
  private dirty = true;
  private raf = 0;
  private paused = false;
  private destroyed = false;
  private movedAt = -Infinity;
  private lowShown = false;
  private stillTimer = 0;
  private readonly resizeObserver: ResizeObserver | null = null;
  private readonly onWindowResize = () => this.redraw();

  constructor(
    private readonly canvas: HTMLCanvasElement,
    readonly gl: WebGL2RenderingContext,
    data: SplatData,
    private readonly options: MountOptions,
  ) {
    this.count = data.count;
    this.centers = data.centers;
    this.clear = options.clearColor ?? [0.08, 0.09, 0.11];
    this.stillMs = options.stillMs ?? 150;
    this.movingScale = Math.min(1, Math.max(0.1, options.movingScale ?? 1));
    this.lens = { ...(options.lens ?? {}) };
    this.model = modelMatrix(options.transform ?? identity);
    const choice = options.pass ?? "auto";
    if (choice === "quads") this.pass = new QuadPass(gl, data);
    else if (choice === "tiles") this.pass = new TilePass(gl, data);
    else {
      this.pass = new TilePass(gl, data);
      // A model too large for the quad pass's corner texture on this GPU is left to the tiles.
      let quads: QuadPass | null = null;
      try {
        quads = new QuadPass(gl, data);
      } catch (e) {
        console.warn("the quad pass is not available:", e);
      }
      if (quads) this.trial = [quads, this.pass];
    }
    // The canvas says which pass draws it once that is settled (for the tests and the curious).
    if (!this.trial.length) canvas.dataset.splatPass = this.pass.kind;
    const { worker, url } = startSortWorker();
    this.worker = worker;
    this.workerUrl = url;
    worker.onmessage = (e) => this.onOrder(e.data);
    worker.onerror = (e) => console.error("the splat sort worker failed:", e.message);
    // The harmonics are the worker's alone: it shades the splats for each sort's eye.
    worker.postMessage(
      { type: "data", centers: data.centers.slice(), count: data.count, sh: data.sh, colors: data.colors },
      data.sh ? [data.sh.coefficients.buffer] : [],
    );

    const { radius } = bulk(data.centers, data.count);
    const scale = (options.transform ?? identity).scale;
    this.radius = Math.max(1e-3, radius * scale);
    const { center, reach } = core(data.centers, data.count);
    const world = new Vec3();
    this.model.transformPoint(center, world);
    this.ownUp = new Vec3(...modelUp(data.centers, data.count));
    const view = options.view;
    this.target = view ? [view.target[0], view.target[1], view.target[2]] : [world.x, world.y, world.z];
    this.roll = view?.roll ?? 0;
    // Far enough that the core fills the height of the view with a margin.
    const halfFov = ((this.lens.fov ?? 45) * Math.PI) / 360;
    if (view) this.orbit = { yaw: view.yaw, pitch: view.pitch, distance: view.distance };
    else {
      // Without a view the model is seen upright, from above its ground, a little to its side.
      this.axes = frameAbout(this.worldUp());
      this.orbit = { yaw: 30, pitch: 30, distance: Math.max(1e-3, (1.3 * reach * scale) / Math.sin(halfFov)) };
    }

    if (options.fillWindow) window.addEventListener("resize", this.onWindowResize);
    else if (!options.size && typeof ResizeObserver !== "undefined") {
      this.resizeObserver = new ResizeObserver(() => this.redraw());
      this.resizeObserver.observe(canvas);
    }
    this.fit();
    this.placeCamera();
    // A chosen view (in the world's axes) is kept, and the orbit goes on from it about the up.
    if (view) this.orbitAboutUp();
    options.onProgress?.(1);
  }

  // The model's up in the world, as it is placed now.
  get up(): [number, number, number] {
    const u = this.worldUp();
    return [u.x, u.y, u.z];
  }

  private worldUp(): Vec3 {
    const u = new Vec3();
    this.model.transformVector(this.ownUp, u);
    return u.length() > 0 ? u.normalize() : new Vec3(0, 1, 0);
  }

  // The camera where it is, on an orbit about the target whose axes turn about the model's up:
  // the orbit's yaw, pitch and roll are written in those axes from here on.
  private orbitAboutUp() {
    const frame = frameAbout(this.worldUp());
    const at = new Vec3(this.target[0], this.target[1], this.target[2]);
    const forward = new Vec3().sub2(at, this.eye);
    if (!(forward.length() > 0)) {
      this.axes = frame;
      return;
    }
    forward.normalize();
    const up = new Vec3();
    this.cameraWorld.getY(up);
    const orbit = orbitInFrame(this.eye, forward, up.normalize(), this.orbit.distance, frame);
    this.axes = frame;
    this.orbit = { yaw: orbit.yaw, pitch: orbit.pitch, distance: this.orbit.distance };
    this.roll = orbit.roll;
    this.placeCamera();
  }

  get passKind(): string {
    return this.pass.kind;
  }

  placeCamera() {
    const eye = orbitEye(this.target, this.orbit, this.axes);
    this.setCamera([eye.x, eye.y, eye.z], this.target, this.roll, this.axes.up);
    this.exposeCamera();
  }

  // The camera as the page can read it (tests, and whoever looks): its eye, target and up.
  private exposeCamera() {
    const up = new Vec3();
    this.cameraWorld.getY(up);
    const text = (v: ArrayLike<number>) => Array.from(v, (x) => Number(x.toFixed(4))).join(",");
    this.canvas.dataset.cameraEye = text([this.eye.x, this.eye.y, this.eye.z]);
    this.canvas.dataset.cameraTarget = text(this.target);
    this.canvas.dataset.cameraUp = text([up.x, up.y, up.z]);
  }

  turn(dYaw: number, dPitch: number) {
    // A camera rolled over (a photograph's frame whose up is the world's down) turns the way the
    // picture shows it.
    const sign = Math.cos((this.roll * Math.PI) / 180) < 0 ? -1 : 1;
    this.orbit.yaw -= sign * dYaw;
    this.orbit.pitch = Math.max(-85, Math.min(85, this.orbit.pitch + sign * dPitch));
    this.placeCamera();
  }

  dolly(factor: number) {
    if (!(factor > 0) || !Number.isFinite(factor)) return;
    this.orbit.distance = Math.min(1000 * this.radius, Math.max(1e-3 * this.radius, this.orbit.distance * factor));
    this.placeCamera();
  }

  setView(view: OrbitView, lens?: Lens) {
    this.target[0] = view.target[0];
    this.target[1] = view.target[1];
    this.target[2] = view.target[2];
    this.orbit = { yaw: view.yaw, pitch: view.pitch, distance: view.distance };
    this.roll = view.roll ?? 0;
    this.axes = worldFrame;
    if (lens) this.lens = { ...lens };
    this.placeCamera();
    this.orbitAboutUp();
  }

  // In the world's axes, whatever axes the orbit turns in.
  currentView(): OrbitView {
    const at = new Vec3(this.target[0], this.target[1], this.target[2]);
    const forward = new Vec3().sub2(at, this.eye).normalize();
    const up = new Vec3();
    this.cameraWorld.getY(up);
    return orbitOfPose(this.eye, forward, up.normalize(), this.orbit.distance);
  }

  lookAt(eye: [number, number, number], at: [number, number, number]) {
    this.setCamera(eye, at, 0);
    this.exposeCamera();
  }

  private setCamera(eye: [number, number, number], at: [number, number, number], roll: number, up: Vec3 = Vec3.UP) {
    this.eye.set(eye[0], eye[1], eye[2]);
    this.cameraWorld.setLookAt(this.eye, new Vec3(at[0], at[1], at[2]), up);
    if (roll) this.cameraWorld.mul(new Mat4().setFromAxisAngle(Vec3.BACK, roll));
    this.moved();
  }

  // The camera looks down its -z axis; setLookAt gives its world matrix.
  private viewMatrix(): Mat4 {
    return new Mat4().copy(this.cameraWorld).invert();
  }

  private projection(width: number, height: number): Mat4 {
    const l = this.lens, aspect = width / Math.max(1, height);
    const near = l.nearClip ?? 0.01, far = l.farClip ?? 1000;
    if (l.orthographic) {
      const h = l.orthoHeight ?? 10;
      return new Mat4().setOrtho(-h * aspect, h * aspect, -h, h, near, far);
    }
    const m = new Mat4().setPerspective(l.fov ?? 45, aspect, near, far);
    // A photograph's lens: its focal ratio, and its principal point off the view's centre (NDC x
    // by 2·offset/aspect, NDC y, which points up, by -2·offset), through the z column.
    const d = m.data, [ox, oy] = l.projectionOffset ?? [0, 0];
    d[0] *= l.projectionScaleX ?? 1;
    d[8] = (-2 * ox) / aspect;
    d[9] = 2 * oy;
    return m;
  }

  // The camera stays; the orbit goes on about the model's up as the model is placed now.
  setTransform(t: GaussianTransform) {
    this.model = modelMatrix(t);
    this.forceSort = true;
    this.orbitAboutUp();
    this.moved();
  }

  setSelected(bits: Uint8Array | null) {
    this.worker.postMessage({ type: "selected", selected: bits ? bits.slice() : null });
    this.forceSort = true;
    this.schedule();
  }

  setDeleted(bits: Uint8Array) {
    this.worker.postMessage({ type: "kept", kept: keptIndices(bits, this.count) });
    this.forceSort = true;
    this.schedule();
  }

  project(): Float32Array {
    const out = new Float32Array(2 * this.count);
    const w = this.canvas.width, h = this.canvas.height;
    const m = new Mat4().mul2(this.projection(w, h), new Mat4().mul2(this.viewMatrix(), this.model)).data;
    const mv = new Mat4().mul2(this.viewMatrix(), this.model).data;
    const cw = this.canvas.clientWidth, ch = this.canvas.clientHeight;
    const c = this.centers;
    for (let i = 0; i < this.count; i++) {
      const x = c[3 * i], y = c[3 * i + 1], z = c[3 * i + 2];
      const depth = mv[2] * x + mv[6] * y + mv[10] * z + mv[14];
      if (!(depth < 0)) {
        out[2 * i] = out[2 * i + 1] = NaN;
        continue;
      }
      const cx = m[0] * x + m[4] * y + m[8] * z + m[12];
      const cy = m[1] * x + m[5] * y + m[9] * z + m[13];
      const cw4 = m[3] * x + m[7] * y + m[11] * z + m[15];
      out[2 * i] = ((cx / cw4 + 1) / 2) * cw;
      out[2 * i + 1] = ((1 - cy / cw4) / 2) * ch;
    }
    return out;
  }

  frame(): Promise<void> {
    return new Promise((resolve) => {
      this.framed.push(resolve);
      this.forceSort = true;
      this.schedule();
    });
  }

  redraw() {
    this.fit();
    this.schedule();
  }

  pause() {
    this.paused = true;
  }

  resume() {
    this.paused = false;
    this.dirty = true;
    this.schedule();
  }

  destroy() {
    this.destroyed = true;
    cancelAnimationFrame(this.raf);
    clearTimeout(this.stillTimer);
    window.removeEventListener("resize", this.onWindowResize);
    this.resizeObserver?.disconnect();
    this.worker.terminate();
    URL.revokeObjectURL(this.workerUrl);
    for (const pass of this.passes()) pass.destroy();
    for (const f of this.framed.splice(0)) f();
  }

  // The drawing buffer's size: fixed, the window's, or the canvas's own on the page.
  private fit() {
    const o = this.options, c = this.canvas;
    let w = c.width, h = c.height;
    if (o.size) [w, h] = [o.size.width, o.size.height];
    else if (o.fillWindow) {
      c.style.width = "100%";
      c.style.height = "100%";
      [w, h] = [window.innerWidth, window.innerHeight];
    } else if (c.clientWidth > 0 && c.clientHeight > 0) [w, h] = [c.clientWidth, c.clientHeight];
    w = Math.max(1, Math.round(w));
    h = Math.max(1, Math.round(h));
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
    this.dirty = true;
  }

  private moved() {
    this.movedAt = performance.now();
    clearTimeout(this.stillTimer);
    this.stillTimer = window.setTimeout(() => this.schedule(), this.stillMs + 10);
    this.dirty = true;
    this.schedule();
  }

  private schedule() {
    if (!this.raf && !this.destroyed) this.raf = requestAnimationFrame(() => this.tick());
  }

  // The view's depth row in model space, then the eye in model space (the harmonics' view).
  private sortKey(): number[] {
    const mv = new Mat4().mul2(this.viewMatrix(), this.model).data;
    const eye = new Vec3();
    new Mat4().copy(this.model).invert().transformPoint(this.eye, eye);
    return [mv[2], mv[6], mv[10], mv[14], eye.x, eye.y, eye.z];
  }

  private requestSort() {
    const key = this.sortKey();
    const same = (a: number[] | null) => a !== null && a.every((v, k) => v === key[k]);
    if (this.inFlight || (!this.forceSort && same(this.sorted))) return;
    this.forceSort = false;
    this.inFlight = key;
    this.worker.postMessage({ type: "sort", id: ++this.sortId, row: key.slice(0, 4), eye: key.slice(4) });
  }

  private onOrder(m: { order: Uint32Array; length: number; colors?: Uint32Array }) {
    if (this.destroyed) return;
    for (const pass of this.passes()) pass.setOrder(m.order, m.length, m.colors);
    this.sorted = this.inFlight;
    this.inFlight = null;
    this.dirty = true;
    this.schedule();
  }

  private tick() {
    this.raf = 0;
    if (this.destroyed) return;
    this.requestSort();
    // A frame waiting for its own sort is drawn once the order for this camera is in.
    const current = !this.inFlight && !this.forceSort && this.sorted !== null;
    if (this.framed.length && current) {
      this.drawNow(1);
      for (const f of this.framed.splice(0)) f();
      return;
    }
    if (this.paused) return;
    const moving = performance.now() - this.movedAt < this.stillMs;
    if (this.dirty || (!moving && this.lowShown)) this.drawNow(moving ? this.movingScale : 1);
  }

  // The passes alive: both while on trial, else the one that draws.
  private passes(): SplatPass[] {
    return this.trial.length ? this.trial : [this.pass];
  }

  // Times a full-resolution frame of each pass (after a warm-up frame that compiles its shaders
  // and uploads its data) and keeps the faster: on a GPU the quad pass, which leaves the CPU
  // nothing per splat; on a software GL, whose vertex stage runs on one thread, the tile
  // compositor.
  private pickPass(view: PassView) {
    const gl = this.gl, pixel = new Uint8Array(4);
    const times = this.trial.map((pass) => {
      pass.draw(view, this.clear, 1 / Math.max(gl.drawingBufferWidth, gl.drawingBufferHeight));
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
      const start = performance.now();
      pass.draw(view, this.clear, 1);
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
      return performance.now() - start;
    });
    const best = times.indexOf(Math.min(...times));
    this.pass = this.trial[best];
    this.trial.forEach((pass, k) => k !== best && pass.destroy());
    this.trial = [];
    this.canvas.dataset.splatPass = this.pass.kind;
  }

  private drawNow(scale: number) {
    const mv = new Mat4().mul2(this.viewMatrix(), this.model);
    const w = this.gl.drawingBufferWidth, h = this.gl.drawingBufferHeight;
    const view = { modelView: mv.data, projection: this.projection(w, h).data, orthographic: !!this.lens.orthographic };
    if (this.trial.length && this.pass.drawn > 0) this.pickPass(view);
    this.pass.draw(view, this.clear, scale);
    this.lowShown = scale < 1;
    this.dirty = false;
  }
}

// Reads a model through a chunk reader (the native side's read token) into a blob: URL that
// `mountSplatViewer` loads; `onProgress` sees the fraction read.
export async function chunkedModelUrl(
  size: number,
  read: (offset: number) => Promise<Uint8Array>,
  onProgress?: (fraction: number) => void,
): Promise<string> {
  const bytes = new Uint8Array(size);
  let offset = 0;
  while (offset < size) {
    const chunk = await read(offset);
    if (chunk.length === 0 || offset + chunk.length > size) throw new Error("short or oversized model chunk");
    bytes.set(chunk, offset);
    offset += chunk.length;
    onProgress?.(offset / size);
  }
  return URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
}
