import { describe, expect, it } from "vitest";
import { MemoryFileSystem, MemoryReadFileSystem, readFile, writeFile, writeSpz } from "@playcanvas/splat-transform";
import { convertToPly, safeBundleName } from "./convert";
import { companionFiles } from "./companions";
import { plyHeaderFacts } from "./plyHeader";
import { SourceLengthError } from "./sourceLength";

const names = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
const options = { iterations: 1, lodSelect: [], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 };

function gaussianPly(rows: number): Uint8Array {
  const header = `ply\nformat binary_little_endian 1.0\nelement vertex ${rows}\n${names.map((n) => `property float ${n}\n`).join("")}end_header\n`;
  const head = new TextEncoder().encode(header);
  const body = new Float32Array(rows * names.length);
  for (let i = 0; i < rows; ++i) {
    body[i * names.length] = i * 0.1;
    body[i * names.length + 10] = 1;
  }
  const out = new Uint8Array(head.length + body.byteLength);
  out.set(head);
  out.set(new Uint8Array(body.buffer), head.length);
  return out;
}

describe("convertToPly", () => {
  it("turns a compressed PLY back into a Gaussian PLY with every splat", async () => {
    const source = new MemoryReadFileSystem();
    source.set("in.ply", gaussianPly(300));
    const [table] = await readFile({ filename: "in.ply", inputFormat: "ply", options, params: [], fileSystem: source });
    const compressed = new MemoryFileSystem();
    await writeFile({ filename: "c.compressed.ply", outputFormat: "compressed-ply", dataTable: table, options }, compressed);
    const bytes = compressed.results.get("c.compressed.ply")!;

    const converted = await convertToPly("compressedPly", "c.ply", new Map([["c.ply", bytes]]));
    expect(converted.splatCount).toBe(300);
    expect(converted.shBands).toBe(0);
    expect(plyHeaderFacts(converted.ply)).toEqual({ splatCount: 300, shBands: 0 });
  });

  it("reads a single-file SOG as the zip it is, and a meta.json with the images it names", async () => {
    const source = new MemoryReadFileSystem();
    source.set("in.ply", gaussianPly(300));
    const [table] = await readFile({ filename: "in.ply", inputFormat: "ply", options, params: [], fileSystem: source });
    const written = new MemoryFileSystem();
    await writeFile({ filename: "garden.sog", outputFormat: "sog-bundle", dataTable: table, options }, written);
    const archive = written.results.get("garden.sog")!;
    expect(String.fromCharCode(archive[0], archive[1])).toBe("PK");

    expect(companionFiles("sog", "garden.sog", archive)).toEqual([]);
    const converted = await convertToPly("sog", "garden.sog", new Map([["garden.sog", archive]]));
    expect(converted.splatCount).toBe(300);
    expect(plyHeaderFacts(converted.ply)).toEqual({ splatCount: 300, shBands: 0 });

    const meta = new TextEncoder().encode(JSON.stringify({ means: { files: ["m_l.webp", "m_u.webp"] }, sh0: { files: ["img/s.webp", "m_l.webp"] } }));
    expect(companionFiles("sog", "meta.json", meta)).toEqual(["m_l.webp", "m_u.webp", "img/s.webp"]);
    expect(companionFiles("spz", "x.spz", archive)).toEqual([]);
  }, 60_000); // encoding the SOG images takes a while on a loaded machine

  it("refuses a compressed PLY or an SPZ cut short or padded, with the lengths", async () => {
    const source = new MemoryReadFileSystem();
    source.set("in.ply", gaussianPly(300));
    const [table] = await readFile({ filename: "in.ply", inputFormat: "ply", options, params: [], fileSystem: source });
    const written = new MemoryFileSystem();
    await writeFile({ filename: "c.ply", outputFormat: "compressed-ply", dataTable: table, options }, written);
    await writeSpz({ filename: "m.spz", dataTable: table, version: 3 }, written);
    const compressed = written.results.get("c.ply")!;
    const spz = written.results.get("m.spz")!;
    const gzip = async (b: Uint8Array) =>
      new Uint8Array(await new Response(new Blob([b]).stream().pipeThrough(new CompressionStream("gzip"))).arrayBuffer());
    const inflate = async (b: Uint8Array) =>
      new Uint8Array(await new Response(new Blob([b]).stream().pipeThrough(new DecompressionStream("gzip"))).arrayBuffer());
    const spzBody = await inflate(spz);
    const padded = (b: Uint8Array) => {
      const out = new Uint8Array(b.length + 500);
      out.set(b);
      return out;
    };

    expect((await convertToPly("spz", "m.spz", new Map([["m.spz", spz]]))).splatCount).toBe(300);
    const cases: [string, "compressedPly" | "spz", Uint8Array, number, number][] = [
      ["padded compressed PLY", "compressedPly", padded(compressed), compressed.length + 500, compressed.length],
      ["short compressed PLY", "compressedPly", compressed.subarray(0, compressed.length - 1), compressed.length - 1, compressed.length],
      ["padded SPZ", "spz", await gzip(padded(spzBody)), spzBody.length + 500, spzBody.length],
      ["short SPZ", "spz", await gzip(spzBody.subarray(0, spzBody.length - 7)), spzBody.length - 7, spzBody.length],
    ];
    for (const [name, format, bytes, actual, expected] of cases) {
      const file = format === "spz" ? "m.spz" : "c.ply";
      const refused = await convertToPly(format, file, new Map([[file, bytes]])).then(
        () => null,
        (e: unknown) => e,
      );
      expect(refused, name).toBeInstanceOf(SourceLengthError);
      expect((refused as SourceLengthError).mismatch, name).toEqual({ actual, expected });
    }
  });

  it("refuses bundle names that leave the model's folder", async () => {
    for (const name of ["../x.webp", "/etc/x.webp", "a/../../x.webp", "C:x.webp", "a\\..\\x.webp", ""])
      expect(safeBundleName(name)).toBe(false);
    for (const name of ["x.webp", "img/x.webp", "..x.webp"]) expect(safeBundleName(name)).toBe(true);
    await expect(convertToPly("sog", "meta.json", new Map([["../x.webp", new Uint8Array(1)]]))).rejects.toThrow();
  });
});
