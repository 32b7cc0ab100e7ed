// The exports of the model on view: the transformed PLY ("edit.ply"), the offline HTML page from
// the current camera, and the compressed formats (compressed PLY, SPZ, SOG) that a worker
// encodes from the edited model the native side serves in chunks. Each shows a progress bar and,
// at the end, where the file went.
import { useCallback, useState } from "react";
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
import { CompressedFormat, encodeInWorker } from "../../workers/model-encoder";
import { renderOrbitVideo } from "./videoRender";

export interface ExportsPanelProps {
  projectId: string;
  editRevision: number;
  transform: GaussianTransform;
  // The preview's current camera, for the offline page and the video's orbit.
  view: () => HtmlView;
  // Where the window serves the model the preview shows (null: not served as a file).
  modelUrl: string | null;
}

type Job = "ply" | "html" | "video" | "videoLandscape" | CompressedFormat;

export function ExportsPanel({ projectId, editRevision, transform, view, modelUrl }: ExportsPanelProps) {
  const { t, language } = useI18n();
  const [running, setRunning] = useState<Job | null>(null);
  const [progress, setProgress] = useState(0);
  const [result, setResult] = useState<{ job: Job; path: string } | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEvent<{ projectId: string; progress: number }>(
    "gaussian-export-progress",
    useCallback((p) => p.projectId === projectId && setProgress(p.progress), [projectId]),
  );
  useEvent<{ progress: number }>("gaussian-html-export-progress", useCallback((p) => setProgress(p.progress), []));

  const run = (job: Job, work: () => Promise<string>) => {
    setRunning(job);
    setProgress(0);
    setResult(null);
    setError(null);
    work()
      .then((path) => {
        setProgress(100);
        setResult({ job, path });
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => setRunning(null));
  };

  const ply = () => run("ply", async () => (await exportTransformedGaussian(projectId, transform, editRevision)).path);
  const html = () =>
    run("html", async () => {
      const reservation = await beginHtmlExport(projectId, editRevision, view(), language);
      return (await commitHtmlExport(reservation.exportId)).path;
    });
  const video = (landscape: boolean) =>
    run(landscape ? "videoLandscape" : "video", async () => {
      const reservation = await beginVideoExport(projectId, landscape ? "landscape" : "portrait", editRevision);
      try {
        const mp4 = await renderOrbitVideo(modelUrl!, transform, view(), landscape, setProgress);
        return (await commitVideoExport(reservation.exportId, mp4)).path;
      } catch (e) {
        await cancelVideoExport(reservation.exportId).catch(() => null);
        throw e;
      }
    });
  const compressed = (format: CompressedFormat) =>
    run(format, async () => {
      const exportId = await beginModelExport(projectId, transform, editRevision, format);
      try {
        const prepared = await prepareModelExport(exportId);
        await startModelEncoding(exportId, format);
        const source = new Uint8Array(prepared.fileSize);
        for (let offset = 0; offset < prepared.fileSize; ) {
          const chunk = await readModelExportChunk(exportId, "source", offset);
          if (chunk.length === 0) throw new Error("the edited model ended early");
          source.set(chunk, offset);
          offset += chunk.length;
          setProgress((40 * offset) / prepared.fileSize);
        }
        const encoded = await encodeInWorker(source.buffer, format);
        setProgress(70);
        for (let offset = 0; offset < encoded.output.length; offset += maxExportChunk) {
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
        </div>
      )}
      {result && (
        <div data-testid="export-result" data-job={result.job} data-path={result.path}>
          {t("exports.done")}
          {result.path}
        </div>
      )}
      {error && (
        <div data-testid="export-error" className="error">
          {t("exports.failed")}
          {error} {t("exports.retry")}
        </div>
      )}
    </fieldset>
  );
}
