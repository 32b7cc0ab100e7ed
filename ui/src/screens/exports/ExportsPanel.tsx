// The exports of the model on view: the transformed PLY ("edit.ply"), the offline HTML page from
// the current camera (moved into the frame of the page's transformed model), and the compressed formats (compressed PLY, SPZ, SOG) that a worker
// encodes from the edited model the native side serves in chunks. Each shows a progress bar and,
// at the end, where the file went.
import { useCallback, useRef, useState } from "react";
import { useI18n } from "../../i18n";
import type { GaussianTransform } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useEvent } from "../../ipc/events";
import {
  beginHtmlExport,
  beginModelExport,
  beginVideoExport,
  cancelModelExport,
  cancelVideoExport,
  commitVideoExport,
  commitHtmlExport,
  completeModelExport,
  exportTransformedGaussian,
  HtmlView,
  maxExportChunk,
  prepareModelExport,
  readModelExportChunk,
  startModelEncoding,
  writeModelExportChunk,
} from "../../ipc/exports";
import { CompressedFormat, encodeInWorker, encodingCancelled } from "../../workers/model-encoder";
import { renderOrbitVideo } from "./videoRender";
import { viewOfPlacedModel } from "../../editor/reference-camera";

export interface ExportsPanelProps {
  projectId: string;
  editRevision: number;
  transform: GaussianTransform;
  // The preview's current camera, for the offline page and the video's orbit.
  view: () => HtmlView;
  // The edit state the project stores (the saved deletion bitmap, a bit per splat, and the stored
  // transform), which the native side fixes for the video and the offline page; unsaved edits on
  // view are not in it.
  stored: () => { deleted: Uint8Array; transform: GaussianTransform };
  // Where the page reads the model the preview shows (null: not read yet).
  modelUrl: string | null;
}

type Job = "ply" | "html" | "video" | "videoLandscape" | CompressedFormat;

export function ExportsPanel({ projectId, editRevision, transform, view, stored, modelUrl }: ExportsPanelProps) {
  const { t, language, native } = useI18n();
  const [running, setRunning] = useState<Job | null>(null);
  const [progress, setProgress] = useState(0);
  const [result, setResult] = useState<{ job: Job; path: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [cancelled, setCancelled] = useState(false);
  // The running export's abort: it stops the page's work, and the job's own clean-up then ends
  // the native session, which frees the export slot and removes its temporary files.
  const abort = useRef<AbortController | null>(null);

  useEvent<{ projectId: string; progress: number }>(
    "gaussian-export-progress",
    useCallback((p) => p.projectId === projectId && setProgress(p.progress), [projectId]),
  );
  useEvent<{ progress: number }>("gaussian-html-export-progress", useCallback((p) => setProgress(p.progress), []));

  const run = (job: Job, work: (signal: AbortSignal) => Promise<string>) => {
    const controller = new AbortController();
    abort.current = controller;
    setRunning(job);
    setProgress(0);
    setResult(null);
    setError(null);
    setCancelled(false);
    work(controller.signal)
      .then((path) => {
        setProgress(100);
        setResult({ job, path });
      })
      .catch((e) => (controller.signal.aborted ? setCancelled(true) : setError(errorText(e))))
      .finally(() => {
        if (abort.current === controller) abort.current = null;
        setRunning(null);
      });
  };

  const ply = () => run("ply", async () => (await exportTransformedGaussian(projectId, transform, editRevision)).path);
  const html = () =>
    run("html", async () => {
      // The page's model has the stored transform written into it; its camera is moved to match.
      const camera = view();
      const placed = viewOfPlacedModel(camera, stored().transform);
      const reservation = await beginHtmlExport(projectId, editRevision, { ...camera, ...placed }, language);
      return (await commitHtmlExport(reservation.exportId)).path;
    });
  const video = (landscape: boolean) =>
    run(landscape ? "videoLandscape" : "video", async (signal) => {
      const reservation = await beginVideoExport(projectId, landscape ? "landscape" : "portrait", editRevision);
      signal.addEventListener("abort", () => void cancelVideoExport(reservation.exportId).catch(() => null), { once: true });
      try {
        // The video is of the saved edit whose revision it was begun with, from the viewer's camera.
        const saved = stored();
        const mp4 = await renderOrbitVideo(modelUrl!, saved.transform, view(), saved.deleted.slice(), landscape, setProgress, signal);
        if (signal.aborted) throw signal.reason;
        return (await commitVideoExport(reservation.exportId, mp4)).path;
      } catch (e) {
        await cancelVideoExport(reservation.exportId).catch(() => null);
        throw e;
      }
    });
  const compressed = (format: CompressedFormat) =>
    run(format, async (signal) => {
      const exportId = await beginModelExport(projectId, transform, editRevision, format);
      const stopped = () => {
        if (signal.aborted) throw signal.reason;
      };
      // A cancel reaches the native session at once, even while it prepares the model.
      signal.addEventListener("abort", () => void cancelModelExport(exportId).catch(() => null), { once: true });
      try {
        const prepared = await prepareModelExport(exportId);
        stopped();
        await startModelEncoding(exportId, format);
        const source = new Uint8Array(prepared.fileSize);
        for (let offset = 0; offset < prepared.fileSize; ) {
          const chunk = await readModelExportChunk(exportId, "source", offset);
          if (chunk.length === 0) throw new Error("the edited model ended early");
          source.set(chunk, offset);
          offset += chunk.length;
          setProgress((40 * offset) / prepared.fileSize);
          stopped();
        }
        const encoded = await encodeInWorker(source.buffer, format, (f) => setProgress(40 + 30 * f), signal);
        setProgress(70);
        for (let offset = 0; offset < encoded.output.length; offset += maxExportChunk) {
          stopped();
          await writeModelExportChunk(exportId, offset, encoded.output.subarray(offset, offset + maxExportChunk));
          setProgress(70 + (25 * Math.min(encoded.output.length, offset + maxExportChunk)) / encoded.output.length);
        }
        return (await completeModelExport(exportId, encoded.validation)).path;
      } catch (e) {
        await cancelModelExport(exportId).catch(() => null);
        throw e;
      }
    });

  const button = (job: Job, label: string, onClick: () => void) => (
    <button data-testid={`export-${job}`} disabled={running !== null} onClick={onClick}>
      {label}
    </button>
  );
  return (
    <fieldset className="exports" data-testid="exports-panel">
      <legend>{t("exports.title")}</legend>
      <div className="tool-row">
        {button("ply", t("exports.ply"), ply)}
        {button("html", t("exports.html"), html)}
      </div>
      {modelUrl && (
        <div className="tool-row">
          {button("video", t("exports.video"), () => video(false))}
          {button("videoLandscape", t("exports.videoLandscape"), () => video(true))}
        </div>
      )}
      <div className="tool-row">
        {button("compressedPly", t("exports.compressedPly"), () => compressed("compressedPly"))}
        {button("spz", t("exports.spz"), () => compressed("spz"))}
        {button("sog", t("exports.sog"), () => compressed("sog"))}
      </div>
      {running && (
        <div>
          {t("exports.running")}
          <progress data-testid="export-progress" max={100} value={progress} />
          {running !== "ply" && running !== "html" && (
            <button data-testid="export-cancel" onClick={() => abort.current?.abort(encodingCancelled)}>
              {t("exports.cancel")}
            </button>
          )}
        </div>
      )}
      {result && (
        <div data-testid="export-result" data-job={result.job} data-path={result.path}>
          {t("exports.done")}
          <span className="path">{result.path}</span>
        </div>
      )}
      {cancelled && <div data-testid="export-cancelled">{t("exports.cancelled")}</div>}
      {error && (
        <div data-testid="export-error" className="error">
          {t("exports.failed")}
          {native(error)} {t("exports.retry")}
        </div>
      )}
    </fieldset>
  );
}
