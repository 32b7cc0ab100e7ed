// The export commands: the PLY exports, the offline HTML page and the model export sessions
// whose compressed formats the page encodes.
import { pageApi } from "./bridge";
import type { GaussianTransform } from "./commands";

export type ModelFormat = "ply" | "compressedPly" | "spz" | "sog";

export interface GaussianExportResult {
  path: string;
  fileSize: number;
  splatCount: number;
}

export interface ExportReservation {
  exportId: string;
  destinationPath: string;
}

export interface HtmlView {
  target: [number, number, number];
  yaw: number;
  pitch: number;
  distance: number;
  horizontalFrameOffset: number;
  projection: number;
  orthoHeight: number;
  orthographicView?: "top" | "front" | "side" | null;
  roll?: number;
  projectionOffset?: [number, number];
  projectionScaleX?: number;
  fov: number;
  nearClip: number;
  farClip: number;
}

export interface PreparedModelExport {
  exportId: string;
  fileSize: number;
  splatCount: number;
  shBands: number;
}

export interface ModelExportResult extends GaussianExportResult {
  format: ModelFormat;
}

export interface ModelValidation {
  splatCount: number;
  shBands: number;
}

export const maxExportChunk = 1_024_000;

export function exportTransformedGaussian(
  projectId: string,
  transform: GaussianTransform,
  editRevision: number | null,
): Promise<GaussianExportResult> {
  return pageApi().invoke("export_transformed_gaussian", { projectId, transform, editRevision }) as Promise<GaussianExportResult>;
}

export function exportPly(sourcePath: string, destinationPath: string): Promise<number> {
  return pageApi().invoke("export_ply", { sourcePath, destinationPath }) as Promise<number>;
}

export function beginHtmlExport(
  projectId: string,
  editRevision: number,
  view: HtmlView,
  locale: "zh-CN" | "en",
): Promise<ExportReservation> {
  return pageApi().invoke("begin_gaussian_html_export", { projectId, editRevision, view, locale }) as Promise<ExportReservation>;
}

export function commitHtmlExport(exportId: string): Promise<GaussianExportResult> {
  return pageApi().invoke("commit_gaussian_html_export", { exportId }) as Promise<GaussianExportResult>;
}

export function cancelHtmlExport(exportId: string): Promise<null> {
  return pageApi().invoke("cancel_gaussian_html_export", { exportId }) as Promise<null>;
}

export function beginModelExport(
  projectId: string,
  transform: GaussianTransform,
  editRevision: number,
  format: ModelFormat,
): Promise<string> {
  return pageApi().invoke("begin_gaussian_model_export", { projectId, transform, editRevision, format }) as Promise<string>;
}

export function prepareModelExport(exportId: string): Promise<PreparedModelExport> {
  return pageApi().invoke("prepare_gaussian_model_export", { exportId }) as Promise<PreparedModelExport>;
}

export function startModelEncoding(exportId: string, format: ModelFormat): Promise<string> {
  return pageApi().invoke("start_gaussian_model_encoding", { exportId, format }) as Promise<string>;
}

export async function readModelExportChunk(
  exportId: string,
  file: "source" | "output",
  offset: number,
  length = maxExportChunk,
): Promise<Uint8Array> {
  const bytes = await pageApi().invokeRaw("read_gaussian_model_export_chunk", new Uint8Array(0), {
    "x-tremozin-export-id": exportId,
    "x-tremozin-export-file": file,
    "x-tremozin-offset": String(offset),
    "x-tremozin-length": String(length),
  });
  return new Uint8Array(bytes as ArrayBuffer);
}

export function writeModelExportChunk(exportId: string, offset: number, chunk: Uint8Array): Promise<number> {
  return pageApi().invokeRaw("write_gaussian_model_export_chunk", chunk, {
    "x-tremozin-export-id": exportId,
    "x-tremozin-offset": String(offset),
  }) as Promise<number>;
}

export function completeModelExport(exportId: string, validation: ModelValidation | null): Promise<ModelExportResult> {
  return pageApi().invoke("complete_gaussian_model_export", { exportId, validation }) as Promise<ModelExportResult>;
}

export function cancelModelExport(exportId: string): Promise<null> {
  return pageApi().invoke("cancel_gaussian_model_export", { exportId }) as Promise<null>;
}

export function beginVideoExport(
  projectId: string,
  orientation: "portrait" | "landscape",
  editRevision: number | null,
): Promise<ExportReservation> {
  return pageApi().invoke("begin_gaussian_video_export", { projectId, orientation, editRevision }) as Promise<ExportReservation>;
}

export interface VideoExportResult {
  path: string;
  fileSize: number;
  width: number;
  height: number;
  fps: number;
  durationMs: number;
}

export function commitVideoExport(exportId: string, mp4: Uint8Array): Promise<VideoExportResult> {
  return pageApi().invokeRaw("commit_gaussian_video_export", mp4, {
    "x-tremozin-export-id": exportId,
  }) as Promise<VideoExportResult>;
}

export function cancelVideoExport(exportId: string): Promise<null> {
  return pageApi().invoke("cancel_gaussian_video_export", { exportId }) as Promise<null>;
}
