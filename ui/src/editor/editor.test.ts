import { describe, expect, it } from "vitest";
import { getInputFormat, MemoryReadFileSystem, readFile } from "@playcanvas/splat-transform";
import { editorQuery, savedName } from "./query";
import { editedPly } from "./save";

// A PLY of `n` splats on the x axis at x = 0, 1, 2, ...
function linePly(n: number): Uint8Array {
  const names = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
  const header = `ply\nformat binary_little_endian 1.0\nelement vertex ${n}\n${names.map((p) => `property float ${p}\n`).join("")}end_header\n`;
  const head = new TextEncoder().encode(header);
  const body = new Float32Array(n * names.length);
  for (let i = 0; i < n; i++) body.set([i, 0, 0, 1, 1, 1, 3, -2, -2, -2, 1, 0, 0, 0], i * names.length);
  const out = new Uint8Array(head.length + body.byteLength);
  out.set(head);
  out.set(new Uint8Array(body.buffer), head.length);
  return out;
}

async function column(ply: Uint8Array, name: string): Promise<number[]> {
  const fs = new MemoryReadFileSystem();
  fs.set("m.ply", ply);
  const [table] = await readFile({ filename: "m.ply", inputFormat: getInputFormat("m.ply"), options: { iterations: 1, lodSelect: [0], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 }, params: [], fileSystem: fs });
  return Array.from(table.getColumnByName(name)!.data as Float32Array, (v) => Math.round(v * 1e4) / 1e4);
}

describe("editor address", () => {
  it("takes off the second encoding of the load and filename values", () => {
    // As the desktop builds it for "a b.ply": the name stands encoded three times in "load".
    const q = editorQuery("?load=http%253A%252F%252F127.0.0.1%253A4242%252Fk%252Ffile%252Fid%252Fa%252520b.ply&filename=a%2520b.ply");
    expect(q).toEqual({ load: "http://127.0.0.1:4242/k/file/id/a%20b.ply", filename: "a b.ply" });
    expect(editorQuery("").load).toBeNull();
    expect(editorQuery("?load=%25E0%25A4").load).toBeNull(); // not UTF-8 once decoded
    expect(editorQuery("?load=http%253A%252F%252Fh%252Fx%252F%2525E6%2525A8%2525A1.ply").filename).toBe("模.ply");
  });
  it("saves under the file's name", () => {
    expect(savedName("scan.PLY")).toBe("scan-edited.ply");
    expect(savedName("../x/scan.ply")).toBe("scan-edited.ply");
    expect(savedName(null)).toBe("model-edited.ply");
  });
});

describe("saved PLY", () => {
  it("keeps the splats not deleted, in order, with the transform baked in", async () => {
    const deleted = new Uint8Array([0b0000_0101]); // splats 0 and 2
    const out = await editedPly(linePly(5), deleted, { position: [10, 0, 0], rotation: [0, 0, 0], scale: 2 });
    expect(await column(out, "x")).toEqual([12, 16, 18]);
    expect(await column(out, "y")).toEqual([0, 0, 0]);
    // A quarter turn about Z takes (1, 0, 0) to (0, 1, 0) in the file's own coordinates.
    const turned = await editedPly(linePly(2), new Uint8Array([1]), { position: [0, 0, 5], rotation: [0, 0, 90], scale: 1 });
    expect([await column(turned, "x"), await column(turned, "y"), await column(turned, "z")]).toEqual([[0], [1], [5]]);
    // Nothing deleted and no transform: the same splats back.
    expect(await column(await editedPly(linePly(3), new Uint8Array(1), { position: [0, 0, 0], rotation: [0, 0, 0], scale: 1 }), "x")).toEqual([0, 1, 2]);
  });
});
