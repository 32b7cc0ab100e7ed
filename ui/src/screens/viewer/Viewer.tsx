// The model in the window: the project's finished model drawn by our splat renderer (its sort
// runs in a worker, off the main thread), opened from the camera of the project's reference
// photograph when there is one; orbit with the mouse, zoom with the wheel or a pinch, rectangle
// and brush selection (the selected splats drawn tinted), delete with undo and redo, the floater
// cleanup, the model transform, and saving the edits (deletion bitmap and transform) through the
// native commands.
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n";
import { MessageKey } from "../../i18n/messages";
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
  readGaussianPreviewChunk,
  releaseGaussianPreview,
  resetGaussianEdits,
  saveGaussianTransform,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { chunkedModelUrl, mountSplatViewer, SplatViewer } from "./renderer";
import { ExportsPanel } from "../exports/ExportsPanel";
import { readReferenceView, referenceCamera, TrainingReferenceView } from "../../editor/reference-camera";
import { PublishedPlyExport } from "./PublishedPlyExport";
import { pinchFactor, wheelFactor } from "./zoom";
import { bitmapBytes, brushAdd, countBits, EditHistory, invertSelection, Rect, selectRect } from "./selection";

type Tool = "orbit" | "select" | "brush";

export function Viewer({ projectId }: { projectId: string }) {
  const { t, native } = useI18n();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const sceneRef = useRef<SplatViewer | null>(null);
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
  // The edit state as the project stores it: the deletion bitmap as last loaded or saved and the
  // stored transform. The preview video shows this, not the unsaved edits on view.
  const stored = useRef<{ deleted: Uint8Array; transform: GaussianTransform }>({
    deleted: new Uint8Array(0),
    transform: { position: [0, 0, 0], rotation: [0, 0, 0], scale: 1 },
  });
  // The last action's outcome: a message of the interface (shown in its current language) or an
  // error's text.
  const [status, setStatus] = useState<{ key: MessageKey; n?: number } | { text: string } | null>(null);
  const [drag, setDrag] = useState<Rect | null>(null);
  const [reference, setReference] = useState<TrainingReferenceView | null>(null);
  // Where the page reads the model the viewer shows (the preview video renders it again).
  const [modelUrl, setModelUrl] = useState<string | null>(null);
  // The touch points on the canvas (a pinch is two of them).
  const touches = useRef(new Map<number, { x: number; y: number }>());

  const count = preview?.splatCount ?? 0;

  useEffect(() => {
    let disposed = false;
    let blobUrl: string | null = null;
    (async () => {
      const d = await prepareGaussianPreview(projectId);
      if (disposed) return;
      setPreview(d);
      setEditing(d.editing);
      setTransform(d.transform);
      history.current = new EditHistory(new Uint8Array(bitmapBytes(d.splatCount)));
      setSelection(new Uint8Array(bitmapBytes(d.splatCount)));
      const mask = d.editMaskAssetPath
        ? new Uint8Array(await (await fetch(assetUrl(d.editMaskAssetPath))).arrayBuffer())
        : new Uint8Array(bitmapBytes(d.splatCount));
      if (mask.length !== bitmapBytes(d.splatCount)) throw new Error("edit bitmap does not fit the model");
      history.current = new EditHistory(mask);
      stored.current = { deleted: mask, transform: d.transform };
      setVersion((v) => v + 1);
      // An imported model that is still the outside file comes through chunk reads.
      let url = assetUrl(d.assetPath);
      if (d.readToken) {
        const token = d.readToken;
        blobUrl = await chunkedModelUrl(d.fileSize, (offset) => readGaussianPreviewChunk(token, offset), setProgress);
        url = blobUrl;
      }
      if (disposed) return;
      setModelUrl(url);
      // ?splatPass=tiles|quads in the page's address fixes the splat pass (else it is timed).
      const forced = new URLSearchParams(location.search).get("splatPass");
      const viewer = await mountSplatViewer(canvasRef.current!, url, {
        transform: d.transform,
        onProgress: setProgress,
        pass: forced === "tiles" || forced === "quads" ? forced : undefined,
      });
      if (disposed) return viewer.destroy();
      viewer.setDeleted(history.current.deleted);
      // The first frame is drawn from the reference photograph's camera when there is one.
      const ref = readReferenceView(d.referenceView);
      if (ref) showReference(viewer, ref, d.transform);
      setReference(ref);
      sceneRef.current = viewer;
      setLoaded(true);
    })().catch((e) => !disposed && setError(errorText(e)));
    return () => {
      disposed = true;
      // Leaving the viewer ends the preview: its files leave the asset scope and the disk.
      releaseGaussianPreview(projectId).catch(() => undefined);
      sceneRef.current?.destroy();
      sceneRef.current = null;
      if (blobUrl) URL.revokeObjectURL(blobUrl);
    };
  }, [projectId]);

  // Selected splats are drawn tinted while they are selected.
  useEffect(() => {
    if (loaded) sceneRef.current?.setSelected(countBits(selection, count) > 0 ? selection : null);
  }, [loaded, selection, count]);

  // The wheel zooms (a listener of its own: the page must not scroll while it does).
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !loaded) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      sceneRef.current?.dolly(wheelFactor(e.deltaY, e.deltaMode));
    };
    canvas.addEventListener("wheel", onWheel, { passive: false });
    return () => canvas.removeEventListener("wheel", onWheel);
  }, [loaded]);

  // Deleted splats are not drawn: the renderer follows every change of the deletion bitmap.
  useEffect(() => {
    if (loaded) sceneRef.current?.setDeleted(history.current.deleted);
  }, [loaded, version]);

  const deleted = history.current.deleted;
  void version;

  const pointer = (e: React.PointerEvent<HTMLCanvasElement>, phase: "down" | "move" | "up") => {
    const s = sceneRef.current;
    if (!s || !loaded) return;
    const box = e.currentTarget.getBoundingClientRect();
    const x = e.clientX - box.left, y = e.clientY - box.top;
    // Two touch points pinch: the camera follows the change of their distance.
    if (e.pointerType === "touch") {
      const points = touches.current;
      const before = points.size === 2 ? [...points.values()] : null;
      if (phase === "up") points.delete(e.pointerId);
      else if (phase === "down" || points.has(e.pointerId)) points.set(e.pointerId, { x, y });
      const after = points.size === 2 ? [...points.values()] : null;
      if (before && after && phase === "move") s.dolly(pinchFactor(before, after));
      if (points.size >= 2) {
        setDrag(null);
        return;
      }
    }
    if (tool === "orbit") {
      if (phase === "down") setDrag({ x0: x, y0: y, x1: x, y1: y });
      else if (phase === "move" && drag) {
        s.turn((x - drag.x1) * 0.4, (y - drag.y1) * 0.4);
        setDrag({ ...drag, x1: x, y1: y });
      } else if (phase === "up") setDrag(null);
      return;
    }
    if (!s.centers) return;
    if (tool === "select") {
      if (phase === "down") setDrag({ x0: x, y0: y, x1: x, y1: y });
      else if (phase === "move" && drag) setDrag({ ...drag, x1: x, y1: y });
      else if (phase === "up" && drag) {
        setSelection(selectRect(s.project(), deleted, { ...drag, x1: x, y1: y }, count));
        setDrag(null);
      }
      return;
    }
    // brush
    if (phase === "down") {
      setDrag({ x0: x, y0: y, x1: x, y1: y });
      const next = selection.slice();
      brushAdd(s.project(), deleted, next, x, y, 20, count);
      setSelection(next);
    } else if (phase === "move" && drag) {
      const next = selection.slice();
      brushAdd(s.project(), deleted, next, x, y, 20, count);
      setSelection(next);
    } else if (phase === "up") setDrag(null);
  };

  const clearSelection = () => setSelection(new Uint8Array(bitmapBytes(count)));
  const run = (job: () => Promise<void>) => job().catch((e) => setStatus({ text: errorText(e) }));

  const save = () =>
    run(async () => {
      if (!preview || !editing) return;
      const reservation = await beginGaussianEditSave(preview.projectId, editing.revision, editing.crop ?? null);
      const bitmap = history.current.deleted;
      const saved = await commitGaussianEditSave(reservation.editId, bitmap);
      stored.current = { ...stored.current, deleted: bitmap };
      setEditing(saved);
      setStatus({ key: "viewer.saved" });
    });
  const cleanup = (strength: CleanupStrength) =>
    run(async () => {
      if (!preview) return;
      const outcome = await applyGaussianCleanup(preview.projectId, strength);
      setEditing(outcome.editing);
      // The cleanup's mask replaces the earlier deletions and crop.
      const mask = Uint8Array.from(outcome.mask);
      history.current.replace(mask);
      stored.current = { ...stored.current, deleted: mask };
      clearSelection();
      setVersion((v) => v + 1);
      // What the cleanup did: the splats it removed, and that the edit is saved.
      setStatus({ key: "viewer.cleaned", n: outcome.editing.deletedCount });
    });
  const reset = () =>
    run(async () => {
      if (!preview) return;
      const cleared = await resetGaussianEdits(preview.projectId);
      setEditing(cleared);
      history.current = new EditHistory(new Uint8Array(bitmapBytes(count)));
      stored.current = { ...stored.current, deleted: history.current.deleted };
      clearSelection();
      setVersion((v) => v + 1);
    });
  const storeTransform = () =>
    run(async () => {
      if (!preview) return;
      const kept = await saveGaussianTransform(preview.projectId, transform);
      stored.current = { ...stored.current, transform: kept };
      setTransform(kept);
      setStatus({ key: "viewer.saved" });
    });
  const changeTransform = (next: GaussianTransform) => {
    setTransform(next);
    const valid = [...next.position, ...next.rotation, next.scale].every(Number.isFinite) && next.scale > 0;
    if (valid) sceneRef.current?.setTransform(next);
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
        {native(error)}
      </section>
    );
  return (
    <section className="viewer">
      <div className="viewer-stage" data-testid="viewer-stage">
        <canvas
          ref={canvasRef}
          className="viewer-canvas"
          data-testid="viewer-canvas"
          width={800}
          height={600}
          onPointerDown={(e) => pointer(e, "down")}
          onPointerMove={(e) => pointer(e, "move")}
          onPointerUp={(e) => pointer(e, "up")}
          onPointerCancel={(e) => pointer(e, "up")}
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
        <div className="viewer-column">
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
            {reference && (
              <button
                data-testid="viewer-reference-view"
                title={reference.imageName}
                onClick={() => preview && sceneRef.current && showReference(sceneRef.current, reference, transform)}
              >
                {t("viewer.referenceView")}
              </button>
            )}
          </div>
          <div className="tool-row">
            <div className="tool-switch" role="group" aria-label={t("viewer.tools")} data-testid="viewer-tool-switch">
              {(["orbit", "select", "brush"] as Tool[]).map((k) => (
                <button
                  key={k}
                  data-testid={`tool-${k}`}
                  className={tool === k ? "tool active" : "tool"}
                  aria-pressed={tool === k}
                  onClick={() => setTool(k)}
                >
                  {t(`viewer.${k}`)}
                </button>
              ))}
            </div>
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
            <div className="tool-row">
              <input
                type="number"
                step="0.1"
                data-testid="transform-scale"
                value={transform.scale}
                onChange={(e) => changeTransform({ ...transform, scale: Number(e.target.value) })}
              />
            </div>
            <button data-testid="transform-save" onClick={storeTransform}>
              {t("viewer.saveTransform")}
            </button>
          </fieldset>
          <div data-testid="viewer-message">
            {status && ("text" in status ? native(status.text) : t(status.key).replace("{n}", String(status.n ?? 0)))}
          </div>
        </div>
        <div className="viewer-column" data-testid="viewer-exports">
          {preview && loaded && !preview.readToken && <PublishedPlyExport modelPath={preview.modelPath} />}
          {preview && loaded && (
            <ExportsPanel
              projectId={preview.projectId}
              editRevision={editing?.revision ?? 0}
              transform={transform}
              modelUrl={modelUrl}
              stored={() => stored.current}
              view={() => {
                const s = sceneRef.current!;
                const v = s.currentView();
                return {
                  target: v.target,
                  yaw: v.yaw,
                  pitch: v.pitch,
                  distance: v.distance,
                  roll: v.roll ?? 0,
                  horizontalFrameOffset: 0,
                  projection: 0,
                  orthoHeight: 2,
                  projectionOffset: s.lens.projectionOffset ?? [0, 0],
                  projectionScaleX: s.lens.projectionScaleX ?? 1,
                  fov: s.lens.fov ?? 45,
                  nearClip: s.lens.nearClip ?? 0.01,
                  farClip: s.lens.farClip ?? 1000,
                };
              }}
            />
          )}
        </div>
      </aside>
    </section>
  );
}

// Puts the viewer on the reference photograph's camera, in the world of the model as `transform`
// places it, with the photograph's lens.
function showReference(viewer: SplatViewer, view: TrainingReferenceView, transform: GaussianTransform) {
  const camera = referenceCamera(view, transform, viewer.target);
  viewer.setView(camera, {
    ...viewer.lens,
    fov: camera.fov,
    projectionOffset: camera.projectionOffset,
    projectionScaleX: camera.projectionScaleX,
  });
}
