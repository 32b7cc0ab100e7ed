// The model in the window: the project's finished model drawn by PlayCanvas' Gaussian-splat
// renderer (its sort runs in a worker, off the main thread), orbit with the mouse, rectangle and
// brush selection, delete with undo and redo, the floater cleanup, the model transform, and
// saving the edits (deletion bitmap and transform) through the native commands.
import { useEffect, useRef, useState } from "react";
import * as pc from "playcanvas";
import { useI18n } from "../../i18n";
import {
  applyGaussianCleanup,
  assetUrl,
  beginGaussianEditSave,
  CleanupStrength,
  commitGaussianEditSave,
  GaussianEditing,
  GaussianPreviewDescriptor,
  GaussianTransform,
  prepareGaussianPreview,
  resetGaussianEdits,
  saveGaussianTransform,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { ExportsPanel } from "../exports/ExportsPanel";
import { bitmapBytes, brushAdd, countBits, EditHistory, invertSelection, Rect, selectRect } from "./selection";

type Tool = "orbit" | "select" | "brush";

interface Scene {
  app: pc.Application;
  camera: pc.Entity;
  model: pc.Entity | null;
  centers: Float32Array | null;
  target: pc.Vec3;
  yaw: number;
  pitch: number;
  distance: number;
}

function placeCamera(s: Scene) {
  const yaw = (s.yaw * Math.PI) / 180, pitch = (s.pitch * Math.PI) / 180;
  s.camera.setPosition(
    s.target.x + s.distance * Math.cos(pitch) * Math.sin(yaw),
    s.target.y + s.distance * Math.sin(pitch),
    s.target.z + s.distance * Math.cos(pitch) * Math.cos(yaw),
  );
  s.camera.lookAt(s.target);
}

function applyTransform(entity: pc.Entity, t: GaussianTransform) {
  entity.setLocalPosition(t.position[0], t.position[1], t.position[2]);
  entity.setLocalEulerAngles(t.rotation[0], t.rotation[1], t.rotation[2]);
  entity.setLocalScale(t.scale, t.scale, t.scale);
}

// Screen positions (CSS pixels) of every centre under the current camera and transform.
function project(s: Scene, count: number): Float32Array {
  const out = new Float32Array(2 * count);
  const world = s.model!.getWorldTransform();
  const p = new pc.Vec3(), q = new pc.Vec3();
  const cam = s.camera.camera!;
  const canvas = s.app.graphicsDevice.canvas as HTMLCanvasElement;
  const forward = s.camera.forward.clone();
  const eye = s.camera.getPosition();
  for (let i = 0; i < count; i++) {
    p.set(s.centers![3 * i], s.centers![3 * i + 1], s.centers![3 * i + 2]);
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
}

export function Viewer({ projectId }: { projectId: string }) {
  const { t } = useI18n();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const sceneRef = useRef<Scene | null>(null);
  const [preview, setPreview] = useState<GaussianPreviewDescriptor | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [progress, setProgress] = useState(0);
  const [tool, setTool] = useState<Tool>("orbit");
  const [editing, setEditing] = useState<GaussianEditing | null>(null);
  const history = useRef<EditHistory>(new EditHistory(new Uint8Array(0)));
  const [selection, setSelection] = useState<Uint8Array>(new Uint8Array(0));
  const [version, setVersion] = useState(0); // bumps when the history changes
  const [transform, setTransform] = useState<GaussianTransform>({ position: [0, 0, 0], rotation: [0, 0, 0], scale: 1 });
  const [status, setStatus] = useState("");
  const [drag, setDrag] = useState<Rect | null>(null);

  const count = preview?.splatCount ?? 0;

  useEffect(() => {
    let disposed = false;
    const canvas = canvasRef.current!;
    const app = new pc.Application(canvas, {
      graphicsDeviceOptions: { deviceTypes: [pc.DEVICETYPE_WEBGL2], antialias: false, preserveDrawingBuffer: true },
    });
    app.setCanvasFillMode(pc.FILLMODE_NONE);
    app.setCanvasResolution(pc.RESOLUTION_AUTO);
    const camera = new pc.Entity("camera");
    camera.addComponent("camera", { clearColor: new pc.Color(0.08, 0.09, 0.11), nearClip: 0.01, farClip: 1000 });
    app.root.addChild(camera);
    app.start();
    const scene: Scene = { app, camera, model: null, centers: null, target: new pc.Vec3(), yaw: 30, pitch: 20, distance: 5 };
    sceneRef.current = scene;
    placeCamera(scene);

    prepareGaussianPreview(projectId)
      .then((d) => {
        if (disposed) return;
        setPreview(d);
        setEditing(d.editing);
        setTransform(d.transform);
        history.current = new EditHistory(new Uint8Array(bitmapBytes(d.splatCount)));
        setSelection(new Uint8Array(bitmapBytes(d.splatCount)));
        const loadMask = d.editMaskAssetPath
          ? fetch(assetUrl(d.editMaskAssetPath)).then((r) => r.arrayBuffer()).then((b) => new Uint8Array(b))
          : Promise.resolve(new Uint8Array(bitmapBytes(d.splatCount)));
        loadMask.then((mask) => {
          history.current = new EditHistory(mask);
          setVersion((v) => v + 1);
        });
        const asset = new pc.Asset("model", "gsplat", { url: assetUrl(d.assetPath), filename: "model.ply" });
        asset.on("progress", (received: number, total: number) => total > 0 && setProgress(received / total));
        asset.ready(() => {
          if (disposed) return;
          const entity = new pc.Entity("model");
          entity.addComponent("gsplat", { asset });
          applyTransform(entity, d.transform);
          app.root.addChild(entity);
          scene.model = entity;
          const resource = asset.resource as { centers?: Float32Array };
          scene.centers = resource.centers ?? null;
          const aabb = new pc.BoundingBox();
          if (scene.centers && d.splatCount > 0) {
            const c = scene.centers;
            const min = new pc.Vec3(c[0], c[1], c[2]), max = min.clone();
            for (let i = 0; i < d.splatCount; i++) {
              min.set(Math.min(min.x, c[3 * i]), Math.min(min.y, c[3 * i + 1]), Math.min(min.z, c[3 * i + 2]));
              max.set(Math.max(max.x, c[3 * i]), Math.max(max.y, c[3 * i + 1]), Math.max(max.z, c[3 * i + 2]));
            }
            aabb.setMinMax(min, max);
            entity.getWorldTransform().transformPoint(aabb.center, scene.target);
            scene.distance = Math.max(0.5, 2.2 * aabb.halfExtents.length() * d.transform.scale);
          }
          placeCamera(scene);
          setProgress(1);
          setLoaded(true);
        });
        asset.on("error", (e: unknown) => setError(String(e)));
        app.assets.add(asset);
        app.assets.load(asset);
      })
      .catch((e) => !disposed && setError(errorText(e)));
    return () => {
      disposed = true;
      app.destroy();
      sceneRef.current = null;
    };
  }, [projectId]);

  const deleted = history.current.deleted;
  void version;

  const pointer = (e: React.PointerEvent<HTMLCanvasElement>, phase: "down" | "move" | "up") => {
    const s = sceneRef.current;
    if (!s || !loaded) return;
    const box = e.currentTarget.getBoundingClientRect();
    const x = e.clientX - box.left, y = e.clientY - box.top;
    if (tool === "orbit") {
      if (phase === "down") setDrag({ x0: x, y0: y, x1: x, y1: y });
      else if (phase === "move" && drag) {
        s.yaw -= (x - drag.x1) * 0.4;
        s.pitch = Math.max(-85, Math.min(85, s.pitch + (y - drag.y1) * 0.4));
        placeCamera(s);
        setDrag({ ...drag, x1: x, y1: y });
      } else if (phase === "up") setDrag(null);
      return;
    }
    if (!s.centers) return;
    if (tool === "select") {
      if (phase === "down") setDrag({ x0: x, y0: y, x1: x, y1: y });
      else if (phase === "move" && drag) setDrag({ ...drag, x1: x, y1: y });
      else if (phase === "up" && drag) {
        setSelection(selectRect(project(s, count), deleted, { ...drag, x1: x, y1: y }, count));
        setDrag(null);
      }
      return;
    }
    // brush
    if (phase === "down") {
      setDrag({ x0: x, y0: y, x1: x, y1: y });
      const next = selection.slice();
      brushAdd(project(s, count), deleted, next, x, y, 20, count);
      setSelection(next);
    } else if (phase === "move" && drag) {
      const next = selection.slice();
      brushAdd(project(s, count), deleted, next, x, y, 20, count);
      setSelection(next);
    } else if (phase === "up") setDrag(null);
  };

  const clearSelection = () => setSelection(new Uint8Array(bitmapBytes(count)));
  const run = (job: () => Promise<void>) => job().catch((e) => setStatus(errorText(e)));

  const save = () =>
    run(async () => {
      if (!preview || !editing) return;
      const reservation = await beginGaussianEditSave(preview.projectId, editing.revision, editing.crop ?? null);
      const saved = await commitGaussianEditSave(reservation.editId, history.current.deleted);
      setEditing(saved);
      setStatus(t("viewer.saved"));
    });
  const cleanup = (strength: CleanupStrength) =>
    run(async () => {
      if (!preview) return;
      const outcome = await applyGaussianCleanup(preview.projectId, strength);
      setEditing(outcome.editing);
      history.current.replace(Uint8Array.from(outcome.mask));
      clearSelection();
      setVersion((v) => v + 1);
      setStatus(t("viewer.saved"));
    });
  const reset = () =>
    run(async () => {
      if (!preview) return;
      const cleared = await resetGaussianEdits(preview.projectId);
      setEditing(cleared);
      history.current = new EditHistory(new Uint8Array(bitmapBytes(count)));
      clearSelection();
      setVersion((v) => v + 1);
    });
  const storeTransform = () =>
    run(async () => {
      if (!preview) return;
      const stored = await saveGaussianTransform(preview.projectId, transform);
      setTransform(stored);
      setStatus(t("viewer.saved"));
    });
  const changeTransform = (next: GaussianTransform) => {
    setTransform(next);
    const model = sceneRef.current?.model;
    if (model && Number.isFinite(next.scale) && next.scale > 0) applyTransform(model, next);
  };

  const vecField = (key: "position" | "rotation", axis: number) => (
    <input
      key={`${key}-${axis}`}
      type="number"
      step="0.1"
      data-testid={`transform-${key}-${axis}`}
      value={transform[key][axis]}
      onChange={(e) => {
        const v = [...transform[key]] as [number, number, number];
        v[axis] = Number(e.target.value);
        changeTransform({ ...transform, [key]: v });
      }}
    />
  );

  const selectedCount = countBits(selection, count);
  const deletedCount = countBits(deleted, count);
  if (error)
    return (
      <section className="card" data-testid="viewer-error">
        {t("viewer.failed")}
        {error}
      </section>
    );
  return (
    <section className="viewer">
      <div className="viewer-stage">
        <canvas
          ref={canvasRef}
          data-testid="viewer-canvas"
          width={800}
          height={600}
          style={{ width: 800, height: 600, touchAction: "none" }}
          onPointerDown={(e) => pointer(e, "down")}
          onPointerMove={(e) => pointer(e, "move")}
          onPointerUp={(e) => pointer(e, "up")}
        />
        {drag && tool === "select" && (
          <div
            className="viewer-rect"
            style={{
              left: Math.min(drag.x0, drag.x1),
              top: Math.min(drag.y0, drag.y1),
              width: Math.abs(drag.x1 - drag.x0),
              height: Math.abs(drag.y1 - drag.y0),
            }}
          />
        )}
        {!loaded && (
          <div className="viewer-loading">
            {t("viewer.loading")}
            <progress max={1} value={progress} />
          </div>
        )}
      </div>
      <aside className="viewer-tools">
        <div
          data-testid="viewer-status"
          data-loaded={loaded ? "true" : "false"}
          data-selected={selectedCount}
          data-deleted={deletedCount}
          data-revision={editing?.revision ?? 0}
        >
          {count} {t("viewer.splats")} · {t("viewer.selected")} {selectedCount} · {t("viewer.deleted")} {deletedCount}
        </div>
        <div className="tool-row">
          {(["orbit", "select", "brush"] as Tool[]).map((k) => (
            <button key={k} data-testid={`tool-${k}`} className={tool === k ? "active" : ""} onClick={() => setTool(k)}>
              {t(`viewer.${k}`)}
            </button>
          ))}
        </div>
        <div className="tool-row">
          <button data-testid="viewer-invert" onClick={() => setSelection(invertSelection(selection, deleted, count))}>
            {t("viewer.invert")}
          </button>
          <button
            data-testid="viewer-delete"
            onClick={() => {
              history.current.deleteSelected(selection);
              clearSelection();
              setVersion((v) => v + 1);
            }}
          >
            {t("viewer.delete")}
          </button>
          <button data-testid="viewer-undo" onClick={() => history.current.undo() && setVersion((v) => v + 1)}>
            {t("viewer.undo")}
          </button>
          <button data-testid="viewer-redo" onClick={() => history.current.redo() && setVersion((v) => v + 1)}>
            {t("viewer.redo")}
          </button>
        </div>
        <div className="tool-row">
          <button data-testid="viewer-save" onClick={save}>
            {t("viewer.save")}
          </button>
          <button data-testid="viewer-reset" onClick={reset}>
            {t("viewer.reset")}
          </button>
        </div>
        <div className="tool-row">
          <span>{t("viewer.cleanup")}</span>
          {(["light", "normal", "strong"] as CleanupStrength[]).map((k) => (
            <button key={k} data-testid={`cleanup-${k}`} onClick={() => cleanup(k)}>
              {t(`viewer.cleanup.${k}`)}
            </button>
          ))}
        </div>
        <fieldset>
          <legend>{t("viewer.transform")}</legend>
          <label>{t("viewer.position")}</label>
          <div className="tool-row">{[0, 1, 2].map((a) => vecField("position", a))}</div>
          <label>{t("viewer.rotation")}</label>
          <div className="tool-row">{[0, 1, 2].map((a) => vecField("rotation", a))}</div>
          <label>{t("viewer.scale")}</label>
          <input
            type="number"
            step="0.1"
            data-testid="transform-scale"
            value={transform.scale}
            onChange={(e) => changeTransform({ ...transform, scale: Number(e.target.value) })}
          />
          <button data-testid="transform-save" onClick={storeTransform}>
            {t("viewer.saveTransform")}
          </button>
        </fieldset>
        <div data-testid="viewer-message">{status}</div>
        {preview && loaded && (
          <ExportsPanel
            projectId={preview.projectId}
            editRevision={editing?.revision ?? 0}
            transform={transform}
            modelUrl={preview.readToken ? null : assetUrl(preview.assetPath)}
            view={() => {
              const s = sceneRef.current!;
              const cam = s.camera.camera!;
              return {
                target: [s.target.x, s.target.y, s.target.z],
                yaw: s.yaw,
                pitch: s.pitch,
                distance: s.distance,
                horizontalFrameOffset: 0,
                projection: 0,
                orthoHeight: 2,
                fov: cam.fov,
                nearClip: cam.nearClip,
                farClip: cam.farClip,
              };
            }}
          />
        )}
      </aside>
    </section>
  );
}
