// The SOG bundle of a model with harmonics. splat-transform writes the base textures (positions,
// rotations, scales, colours and opacity) in their texel order; the harmonics' palette, whose
// k-means is the whole cost of the format, is built here (see palette.ts) with a bounded cost and
// progress from inside it, and the two are packed into the one zip the format reads.
import {
  Column,
  convertToSpace,
  DataTable,
  getSHBands,
  MemoryFileSystem,
  sortMortonOrder,
  Transform,
  WebPCodec,
  writeSog,
  ZipFileSystem,
} from "@playcanvas/splat-transform";
import { kmeansPalette, paletteSize, quantize1d } from "./palette";

export interface SogOptions {
  iterations: number;
  // Progress of the whole encoding, 0 to 1.
  onProgress?: (fraction: number) => void;
}

const restName = (i: number) => `f_rest_${i}`;

export async function encodeSog(input: DataTable, options: SogOptions): Promise<Uint8Array> {
  const table = convertToSpace(input, Transform.PLY);
  const n = table.numRows;
  const bands = getSHBands(table);
  const coeffs = [0, 3, 8, 15][bands];
  const report = options.onProgress ?? (() => {});

  // The texel order: texel i holds row indices[i].
  const indices = new Uint32Array(n);
  for (let i = 0; i < n; i++) indices[i] = i;
  sortMortonOrder(table, indices);

  const base = new DataTable(
    table.columns.filter((c: Column) => !c.name.startsWith("f_rest_")),
    table.transform,
  );
  const files = new MemoryFileSystem();
  await writeSog(
    { filename: "meta.json", dataTable: base, indices, bundle: false, iterations: options.iterations, logging: "silent" } as never,
    files,
  );
  report(0.1);
  const entries = new Map<string, Uint8Array>();
  for (const [name, bytes] of files.results) entries.set(name.split("/").pop()!, bytes);
  const metaBytes = entries.get("meta.json");
  if (!metaBytes) throw new Error("the SOG writer wrote no meta.json");
  const meta = JSON.parse(new TextDecoder().decode(metaBytes));

  if (coeffs > 0) {
    const dims = coeffs * 3;
    const columns = Array.from({ length: dims }, (_, j) => table.getColumnByName(restName(j))!.data);
    const points = new Float32Array(n * dims);
    for (let i = 0; i < n; i++) for (let j = 0; j < dims; j++) points[i * dims + j] = columns[j][i];
    const palette = kmeansPalette(points, dims, paletteSize(n), {
      iterations: options.iterations,
      onProgress: (done, total) => report(0.1 + (0.8 * done) / total),
    });
    const codebook = quantize1d(palette.centroids);
    const width = Math.ceil(Math.sqrt(n) / 4) * 4;
    const height = Math.ceil(n / width / 4) * 4;
    const labels = new Uint8Array(width * height * 4);
    for (let i = 0; i < n; i++) {
      const label = palette.labels[indices[i]];
      labels[i * 4] = label & 0xff;
      labels[i * 4 + 1] = (label >> 8) & 0xff;
      labels[i * 4 + 3] = 0xff;
    }
    // Each centroid is a run of `coeffs` texels, 64 centroids to a row; a texel holds the
    // codebook entries of one coefficient for red, green and blue.
    const rows = Math.ceil(palette.count / 64);
    const centroids = new Uint8Array(64 * coeffs * rows * 4);
    for (let c = 0; c < palette.count; c++) {
      for (let j = 0; j < coeffs; j++) {
        const t = (c * coeffs + j) * 4;
        for (let channel = 0; channel < 3; channel++) centroids[t + channel] = codebook.labels[c * dims + channel * coeffs + j];
        centroids[t + 3] = 0xff;
      }
    }
    const webp = await WebPCodec.create();
    entries.set("shN_centroids.webp", webp.encodeLosslessRGBA(centroids, 64 * coeffs, rows));
    entries.set("shN_labels.webp", webp.encodeLosslessRGBA(labels, width, height));
    meta.shN = {
      count: palette.count,
      bands,
      codebook: Array.from(codebook.codebook),
      files: ["shN_centroids.webp", "shN_labels.webp"],
    };
  }
  entries.set("meta.json", new TextEncoder().encode(JSON.stringify(meta)));

  const out = new MemoryFileSystem();
  const zip = new ZipFileSystem(await out.createWriter("model.sog"));
  for (const [name, bytes] of entries) {
    const writer = await zip.createWriter(name);
    await writer.write(bytes);
    await writer.close();
  }
  await zip.close();
  const bytes = out.results.get("model.sog");
  if (!bytes) throw new Error("the SOG bundle was not written");
  report(1);
  return bytes;
}
