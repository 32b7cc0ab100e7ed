import { describe, expect, it } from "vitest";
import { MemoryFileSystem, MemoryReadFileSystem, readFile, writeFile } from "@playcanvas/splat-transform";
import { convertToPly, safeBundleName } from "./convert";
import { plyHeaderFacts } from "./plyHeader";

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

  it("refuses bundle names that leave the model's folder", async () => {
    for (const name of ["../x.webp", "/etc/x.webp", "a/../../x.webp", "C:x.webp", "a\\..\\x.webp", ""])
      expect(safeBundleName(name)).toBe(false);
    for (const name of ["x.webp", "img/x.webp", "..x.webp"]) expect(safeBundleName(name)).toBe(true);
    await expect(convertToPly("sog", "meta.json", new Map([["../x.webp", new Uint8Array(1)]]))).rejects.toThrow();
  });
});
