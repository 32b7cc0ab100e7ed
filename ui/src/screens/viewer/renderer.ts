// The Gaussian-splat renderer as a module: `mountSplatViewer` puts a model on a canvas with
// PlayCanvas (the splats are sorted in a worker, off the main thread) and answers a handle that
// orbits the camera, moves the model, hides deleted splats and projects the centres for picking.
// The viewer screen, the video export, the offline page's runtime and the browser editor all
// mount it the same way.
import * as pc from "playcanvas";
import type { GaussianTransform } from "../../ipc/commands";
import { keptIndices } from "./selection";

export interface OrbitState {
  yaw: number; // degrees
  pitch: number; // degrees
  distance: number;
}

export interface SplatViewer {
  readonly app: pc.Application;
  readonly camera: pc.Entity;
  readonly model: pc.Entity;
  readonly count: number;
  // The splat centres in model space (x, y, z per splat), or null when the resource keeps none.
  readonly centers: Float32Array | null;
  // The centre of the model's bounds in world space: the orbit target.
  readonly target: pc.Vec3;
  orbit: OrbitState;
  placeCamera(): void;
  turn(dYaw: number, dPitch: number): void;
  setTransform(t: GaussianTransform): void;
  // Splats whose bit is set are neither sorted nor drawn.
  setDeleted(bits: Uint8Array): void;
  // Screen positions (CSS pixels) of every centre; NaN for centres behind the camera.
  project(): Float32Array;
  destroy(): void;
}

export interface MountOptions {
  transform?: GaussianTransform;
  onProgress?: (fraction: number) => void;
  clearColor?: [number, number, number];
  // Keep the drawn frame readable after it was shown (screenshots, pixel checks).
  preserveDrawingBuffer?: boolean;
  stillMs?: number;
  // PlayCanvas' unified splat renderer (deleted splats stay drawn there); for measurements.
  unified?: boolean;
  // The camera's lens; the viewer's own otherwise.
  lens?: { fov?: number; nearClip?: number; farClip?: number; orthographic?: boolean; orthoHeight?: number };
  // A chosen orbit in place of the one fitted to the model's bounds (roll: degrees about the
  // view axis).
  view?: { target: [number, number, number]; yaw: number; pitch: number; distance: number; roll?: number };
  // A drawing buffer of this fixed size; otherwise it follows the canvas (or the window, with
  // fillWindow).
  size?: { width: number; height: number };
  fillWindow?: boolean;
}

const identity: GaussianTransform = { position: [0, 0, 0], rotation: [0, 0, 0], scale: 1 };

function applyTransform(entity: pc.Entity, t: GaussianTransform) {
  entity.setLocalPosition(t.position[0], t.position[1], t.position[2]);
  entity.setLocalEulerAngles(t.rotation[0], t.rotation[1], t.rotation[2]);
  entity.setLocalScale(t.scale, t.scale, t.scale);
}

// Loads a Gaussian PLY from `url` (an asset URL or a blob: URL) onto the canvas.
export function mountSplatViewer(canvas: HTMLCanvasElement, url: string, options: MountOptions = {}): Promise<SplatViewer> {
  const app = new pc.Application(canvas, {
    graphicsDeviceOptions: { deviceTypes: [pc.DEVICETYPE_WEBGL2], antialias: false, preserveDrawingBuffer: options.preserveDrawingBuffer ?? true },
  });
  app.setCanvasFillMode(options.fillWindow ? pc.FILLMODE_FILL_WINDOW : pc.FILLMODE_NONE);
  if (options.size) app.setCanvasResolution(pc.RESOLUTION_FIXED, options.size.width, options.size.height);
  else app.setCanvasResolution(pc.RESOLUTION_AUTO);
  const onResize = () => app.resizeCanvas();
  if (options.fillWindow) window.addEventListener("resize", onResize);
  const [r, g, b] = options.clearColor ?? [0.08, 0.09, 0.11];
  const lens = options.lens ?? {};
  const camera = new pc.Entity("camera");
  camera.addComponent("camera", {
    clearColor: new pc.Color(r, g, b),
    fov: lens.fov ?? 45,
    nearClip: lens.nearClip ?? 0.01,
    farClip: lens.farClip ?? 1000,
    projection: lens.orthographic ? pc.PROJECTION_ORTHOGRAPHIC : pc.PROJECTION_PERSPECTIVE,
    orthoHeight: lens.orthoHeight ?? 10,
  });
  app.root.addChild(camera);
  app.start();

  return new Promise<SplatViewer>((resolve, reject) => {
    const asset = new pc.Asset("model", "gsplat", { url, filename: "model.ply" });
    asset.on("progress", (received: number, total: number) => total > 0 && options.onProgress?.(received / total));
    asset.on("error", (e: unknown) => {
      window.removeEventListener("resize", onResize);
      app.destroy();
      reject(new Error(String(e)));
    });
    asset.ready(() => {
      const entity = new pc.Entity("model");
      // The per-instance path: its sorter takes the list of splats to draw.
      entity.addComponent("gsplat", { asset, unified: options.unified ?? false });
      applyTransform(entity, options.transform ?? identity);
      app.root.addChild(entity);
      const resource = asset.resource as { centers?: Float32Array; numSplats?: number; gsplatData?: { numSplats: number } };
      const centers = resource.centers ?? null;
      const count = resource.numSplats ?? resource.gsplatData?.numSplats ?? (centers ? centers.length / 3 : 0);

      // The orbit target and distance from the bulk of the model: per axis, the 2nd to 98th
      // percentile of (a sample of) the centres, so that a few stray splats far away do not
      // shrink the model to a speck.
      const local = new pc.Vec3();
      let radius = 1;
      if (centers && count > 0) {
        const step = Math.max(1, Math.floor(count / 20000));
        const lo = [0, 0, 0], hi = [0, 0, 0];
        for (let a = 0; a < 3; a++) {
          const values: number[] = [];
          for (let i = 0; i < count; i += step) values.push(centers[3 * i + a]);
          values.sort((x, y) => x - y);
          lo[a] = values[Math.floor((values.length - 1) * 0.02)];
          hi[a] = values[Math.ceil((values.length - 1) * 0.98)];
        }
        local.set((lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2);
        radius = Math.max(1e-3, Math.hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]) / 2);
      }
      const target = new pc.Vec3();
      const scale = (options.transform ?? identity).scale;
      entity.getWorldTransform().transformPoint(local, target);
      const view = options.view;
      if (view) target.set(view.target[0], view.target[1], view.target[2]);

      // A change of the deleted set waits until the instance and its sorter exist.
      let pendingKept: Uint32Array | null | undefined;
      let hidden = false;
      const applyKept = () => {
        const sorter = entity.gsplat?.instance?.sorter;
        if (pendingKept === undefined || !sorter) return;
        const kept = pendingKept;
        pendingKept = undefined;
        if (kept && kept.length === 0) {
          if (!hidden) entity.gsplat!.hide();
          hidden = true;
          return;
        }
        if (hidden) entity.gsplat!.show();
        hidden = false;
        sorter.setMapping(kept ? kept.slice() : null);
      };
      app.on("update", applyKept);


      const viewer: SplatViewer = {
        app,
        camera,
        model: entity,
        count,
        centers,
        target,
        orbit: view
          ? { yaw: view.yaw, pitch: view.pitch, distance: view.distance }
          : { yaw: 30, pitch: 20, distance: Math.max(0.5, 2.2 * radius * scale) },
        placeCamera() {
          const yaw = (this.orbit.yaw * Math.PI) / 180, pitch = (this.orbit.pitch * Math.PI) / 180;
          const d = this.orbit.distance;
          camera.setPosition(
            target.x + d * Math.cos(pitch) * Math.sin(yaw),
            target.y + d * Math.sin(pitch),
            target.z + d * Math.cos(pitch) * Math.cos(yaw),
          );
          camera.lookAt(target);
          if (view?.roll) camera.rotateLocal(0, 0, view.roll);
        },
        turn(dYaw, dPitch) {
          this.orbit.yaw -= dYaw;
          this.orbit.pitch = Math.max(-85, Math.min(85, this.orbit.pitch + dPitch));
          this.placeCamera();
        },
        // The camera stays where it is, so the model is seen to move.
        setTransform(t) {
          applyTransform(entity, t);
        },
        setDeleted(bits) {
          pendingKept = keptIndices(bits, count);
          applyKept();
        },
        project() {
          const out = new Float32Array(2 * count);
          if (!centers) return out.fill(NaN);
          const world = entity.getWorldTransform();
          const p = new pc.Vec3(), q = new pc.Vec3();
          const cam = camera.camera!;
          const forward = camera.forward.clone();
          const eye = camera.getPosition();
          for (let i = 0; i < count; i++) {
            p.set(centers[3 * i], centers[3 * i + 1], centers[3 * i + 2]);
            world.transformPoint(p, p);
            const ahead = (p.x - eye.x) * forward.x + (p.y - eye.y) * forward.y + (p.z - eye.z) * forward.z;
            if (ahead <= 0) {
              out[2 * i] = out[2 * i + 1] = NaN;
              continue;
            }
            cam.worldToScreen(p, q);
            out[2 * i] = (q.x * canvas.clientWidth) / canvas.width;
            out[2 * i + 1] = (q.y * canvas.clientHeight) / canvas.height;
          }
          return out;
        },
        destroy() {
          window.removeEventListener("resize", onResize);
          app.off("update", applyKept);
          app.destroy();
        },
      };
      viewer.placeCamera();
      options.onProgress?.(1);
      resolve(viewer);
    });
    app.assets.add(asset);
    app.assets.load(asset);
  });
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
