// The Gaussian model import commands: pick a source, probe it, begin an import session, read
// the source and write the PLY back in pieces of at most 1,024,000 bytes, then complete or cancel.
import { pageApi } from "./bridge";

export const maxImportPiece = 1_024_000;

export type ImportedFormat = "ply" | "compressedPly" | "sog" | "spz" | "splat" | "ksplat";

export interface ImportSelection {
  selectionId: string;
  displayName: string;
}

export interface ImportCandidate {
  id: string;
  name: string;
  format: ImportedFormat;
  fileSize: number;
  directPly: boolean;
  splatCount: number | null;
}

export interface ImportProbe {
  probeId: string;
  suggestedName: string;
  models: ImportCandidate[];
  defaultModelId: string | null;
}

export interface ImportSessionInfo {
  importId: string;
  sourceName: string;
  sourceSize: number;
  sourceTotalSize: number;
  sourceFormat: ImportedFormat;
  needsConversion: boolean;
  outputName: string;
}

// Without `path` the native dialog asks; with one (typed or dropped) it stands for the answer.
export function selectImportSource(kind: "file" | "folder", path?: string): Promise<ImportSelection | null> {
  const args = path === undefined ? { kind } : { kind, path };
  return pageApi().invoke("select_gaussian_import_source", args) as Promise<ImportSelection | null>;
}

// What a typed or dropped path names: a model file when its name ends as the dialog's filter
// allows, otherwise a folder to look through.
export function typedSourceKind(path: string): "file" | "folder" {
  return /\.(ply|sog|spz|splat|ksplat|json)$/i.test(path.trim()) ? "file" : "folder";
}

export function probeImport(selectionId: string): Promise<ImportProbe> {
  return pageApi().invoke("probe_gaussian_import", { selectionId }) as Promise<ImportProbe>;
}

export function beginImport(probeId: string, modelId: string, projectName: string): Promise<ImportSessionInfo> {
  return pageApi().invoke("begin_gaussian_import", {
    request: { probeId, modelId, colmapId: null, projectName },
  }) as Promise<ImportSessionInfo>;
}

export async function readImportChunk(importId: string, file: string, offset: number): Promise<Uint8Array> {
  const headers: Record<string, string> = {
    "x-tremozin-import-id": importId,
    "x-tremozin-offset": String(offset),
    "x-tremozin-length": String(maxImportPiece),
  };
  if (file) headers["x-tremozin-import-file"] = file;
  const bytes = await pageApi().invokeRaw("read_gaussian_import_chunk", new Uint8Array(0), headers);
  return new Uint8Array(bytes as ArrayBuffer);
}

export async function writeImportChunk(importId: string, offset: number, piece: Uint8Array): Promise<number> {
  return (await pageApi().invokeRaw("write_gaussian_import_chunk", piece, {
    "x-tremozin-import-id": importId,
    "x-tremozin-offset": String(offset),
  })) as number;
}

export function completeImport(importId: string, splatCount: number, shBands: number, model: string | null): Promise<{ id: string; name: string }> {
  return pageApi().invoke("complete_gaussian_import", {
    request: { importId, splatCount, shBands, model },
  }) as Promise<{ id: string; name: string }>;
}

export function cancelImport(importId: string): Promise<null> {
  return pageApi().invoke("cancel_gaussian_import", { importId }) as Promise<null>;
}
