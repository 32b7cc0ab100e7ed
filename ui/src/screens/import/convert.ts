// Converts an imported model that the program cannot use directly (a compressed PLY, a SOG
// bundle, SPZ, splat or ksplat) into the Gaussian PLY it stores, with PlayCanvas' splat-transform.
// The source files are given by their names relative to the model file's folder.
import {
  getSHBands,
  MemoryFileSystem,
  MemoryReadFileSystem,
  readFile,
  writeFile,
} from "@playcanvas/splat-transform";
import type { ImportedFormat } from "../../ipc/imports";
import { checkSourceLength } from "./sourceLength";

export interface ConvertedModel {
  ply: Uint8Array;
  splatCount: number;
  shBands: number;
}

const readers: Record<Exclude<ImportedFormat, "ply">, "ply" | "sog" | "spz" | "splat" | "ksplat"> = {
  compressedPly: "ply",
  sog: "sog",
  spz: "spz",
  splat: "splat",
  ksplat: "ksplat",
};

// A bundle's names stay inside its folder: the desktop side already refuses others, and the
// page does not trust a name it did not check.
export function safeBundleName(name: string): boolean {
  return name !== "" && !name.startsWith("/") && !/^[a-zA-Z]:/.test(name) && !name.split(/[\\/]/).includes("..");
}

export async function convertToPly(
  format: Exclude<ImportedFormat, "ply">,
  modelName: string,
  files: Map<string, Uint8Array>,
): Promise<ConvertedModel> {
  const source = new MemoryReadFileSystem();
  for (const [name, bytes] of files) {
    if (!safeBundleName(name)) throw new Error(`refused file name ${name}`);
    source.set(name, bytes);
  }
  const model = files.get(modelName);
  if (model) await checkSourceLength(format, model);
  const options = { iterations: 10, lodSelect: [], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 };
  const tables = await readFile({ filename: modelName, inputFormat: readers[format], options, params: [], fileSystem: source });
  if (tables.length !== 1) throw new Error(`expected one model, found ${tables.length}`);
  const out = new MemoryFileSystem();
  await writeFile({ filename: "model.ply", outputFormat: "ply", dataTable: tables[0], options }, out);
  const ply = out.results.get("model.ply");
  if (!ply) throw new Error("the converter wrote no PLY");
  return { ply, splatCount: tables[0].numRows, shBands: getSHBands(tables[0]) };
}
