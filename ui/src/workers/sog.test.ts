import { Column, convertToSpace, DataTable, getSHBands, MemoryReadFileSystem, readFile } from "@playcanvas/splat-transform";
import { describe, expect, it } from "vitest";
import { kmeansPalette, paletteError, paletteSize, quantize1d } from "./palette";
import { encodeSog } from "./sog";

// A deterministic pseudo-random sequence in [0, 1).
function random(seed: number) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32);
}

// n vectors of `dims` around `clusters` centres, with a little noise.
function clustered(n: number, dims: number, clusters: number, seed = 7) {
  const r = random(seed);
  const centres = Float32Array.from({ length: clusters * dims }, () => r() * 10);
  const points = new Float32Array(n * dims);
  for (let i = 0; i < n; i++) {
    const c = Math.floor(r() * clusters);
    for (let d = 0; d < dims; d++) points[i * dims + d] = centres[c * dims + d] + (r() - 0.5) * 0.01;
  }
  return points;
}

describe("the harmonics' palette", () => {
  it("lowers the error each round and ends as low as an exhaustive search would", () => {
    const dims = 45;
    const points = clustered(6000, dims, 400);
    const error = (iterations: number, checks?: number) =>
      paletteError(points, dims, kmeansPalette(points, dims, 1024, { iterations, checks }));
    const start = error(0), one = error(1), done = error(8);
    expect(one).toBeLessThan(start);
    expect(done).toBeLessThanOrEqual(one);
    // the bounded search gives up little against looking at every centroid
    expect(done).toBeLessThanOrEqual(error(8, 1 << 30) * 1.05);
    const palette = kmeansPalette(points, dims, 1024, { iterations: 8 });
    expect(palette.count).toBe(1024);
    expect(palette.labels.every((l) => l < 1024)).toBe(true);
  });

  it("keeps to the sizes and reports progress that only moves forward", () => {
    const cases: [number, number][] = [
      [0, 0],
      [1, 1],
      [500, 256],
      [1024, 1024],
      [3000, 2048],
      [100000, 65536],
      [5000000, 65536],
    ];
    for (const [n, k] of cases) expect(paletteSize(n)).toBe(k);
    const seen: number[] = [];
    const points = clustered(20000, 9, 300);
    kmeansPalette(points, 9, 2048, { iterations: 3, onProgress: (done, total) => seen.push(done / total) });
    expect(seen.length).toBeGreaterThan(4);
    for (let i = 1; i < seen.length; i++) expect(seen[i]).toBeGreaterThanOrEqual(seen[i - 1]);
    expect(seen[seen.length - 1]).toBe(1);
    // fewer vectors than centroids: one centroid each
    const few = kmeansPalette(Float32Array.of(1, 2, 3, 4, 5, 6), 3, 8, { iterations: 2 });
    expect(few.count).toBe(2);
    expect(paletteError(Float32Array.of(1, 2, 3, 4, 5, 6), 3, few)).toBe(0);
  });

  it("quantises numbers to an ordered codebook, each to its nearest entry", () => {
    const r = random(3);
    const values = Float32Array.from({ length: 50000 }, () => (r() - 0.5) ** 3 * 8);
    const { codebook, labels } = quantize1d(values, 256);
    for (let c = 1; c < 256; c++) expect(codebook[c]).toBeGreaterThanOrEqual(codebook[c - 1]);
    let worse = 0;
    for (let i = 0; i < values.length; i += 97) {
      const mine = Math.abs(values[i] - codebook[labels[i]]);
      for (let c = 0; c < 256; c++) if (mine > Math.abs(values[i] - codebook[c]) + 1e-7) worse++;
    }
    expect(worse).toBe(0);
  });
});

// A Gaussian table of n rows with degree-3 harmonics.
function gaussians(n: number): DataTable {
  const r = random(11);
  const patterns = Float32Array.from({ length: 300 * 45 }, () => (r() - 0.5) * 0.4);
  const pattern = Uint32Array.from({ length: n }, () => Math.floor(r() * 300));
  const names = ["x", "y", "z", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3", "f_dc_0", "f_dc_1", "f_dc_2", "opacity"];
  for (let i = 0; i < 45; i++) names.push(`f_rest_${i}`);
  return new DataTable(
    names.map((name) => {
      const data = new Float32Array(n);
      for (let i = 0; i < n; i++)
        data[i] = name.startsWith("scale") ? -3 - r() : name === "rot_0" ? 1 : name.startsWith("rot") ? 0 : name.startsWith("f_rest") ? patterns[pattern[i] * 45 + Number(name.slice(7))] : (r() - 0.5) * 4;
      return new Column(name, data);
    }),
  );
}

describe("the SOG bundle", () => {
  it("is read back by splat-transform with every row and the harmonics close to the source", async () => {
    const n = 3000;
    const table = gaussians(n);
    const bytes = await encodeSog(table, { iterations: 4 });
    expect(String.fromCharCode(bytes[0], bytes[1])).toBe("PK");
    const fs = new MemoryReadFileSystem();
    fs.set("model.sog", bytes);
    const options = { iterations: 4, lodSelect: [0], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 };
    const [read] = await readFile({ filename: "model.sog", inputFormat: "sog", options, params: [], fileSystem: fs } as never);
    expect(read.numRows).toBe(n);
    const back = convertToSpace(read, table.transform);
    expect(getSHBands(back)).toBe(3);
    // Rows come back in the bundle's texel order: compare positions to pair them up.
    const key = (t: DataTable, i: number) => ["x", "y", "z"].map((c) => t.getColumnByName(c)!.data[i].toFixed(2)).join(",");
    const source = new Map<string, number>();
    for (let i = 0; i < n; i++) source.set(key(table, i), i);
    let compared = 0, error = 0;
    for (let i = 0; i < n; i++) {
      const j = source.get(key(back, i));
      if (j === undefined) continue;
      compared++;
      for (let c = 0; c < 45; c++)
        error += Math.abs(back.getColumnByName(`f_rest_${c}`)!.data[i] - table.getColumnByName(`f_rest_${c}`)!.data[j]);
    }
    expect(compared).toBeGreaterThan(n / 2);
    // The rows share a few hundred harmonics, which the palette holds: only the codebook's
    // rounding is left.
    expect(error / (compared * 45)).toBeLessThan(0.005);
  });
});
