import { describe, expect, it } from "vitest";
import { parseGaussianPly, toHalf } from "./ply";
import { sortByDepth, sortWorkerMain } from "./sort";

const NAMES = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];

// A PLY with an extra element before the vertices and an unused uchar property among them.
function ply(rows: number[][], { format = "binary_little_endian", count = rows.length, cut = 0 } = {}): Uint8Array {
  const header =
    `ply\nformat ${format} 1.0\ncomment made by the test\nelement camera 1\nproperty double f\n` +
    `element vertex ${count}\nproperty float nx\n` +
    NAMES.map((n) => `property ${n === "opacity" ? "double" : "float"} ${n}\n`).join("") +
    "property uchar flag\nend_header\n";
  const head = new TextEncoder().encode(header);
  const stride = 4 + 13 * 4 + 8 + 1;
  const out = new Uint8Array(head.length + 8 + rows.length * stride);
  out.set(head);
  const v = new DataView(out.buffer, head.length);
  v.setFloat64(0, 42, true);
  rows.forEach((row, i) => {
    let at = 8 + i * stride + 4;
    row.forEach((value, k) => {
      if (NAMES[k] === "opacity") (v.setFloat64(at, value, true), (at += 8));
      else (v.setFloat32(at, value, true), (at += 4));
    });
    v.setUint8(at, 7);
  });
  return cut ? out.subarray(0, out.length - cut) : out;
}

const half = (h: number) => {
  const e = (h >> 10) & 31, m = h & 1023, s = h & 0x8000 ? -1 : 1;
  return e === 0 ? s * m * 2 ** -24 : s * (1 + m / 1024) * 2 ** (e - 15);
};

describe("Gaussian PLY reader", () => {
  it("reads centres, colour, opacity and the covariance of a rotated splat", () => {
    // A 90-degree turn about z swaps the x and y scales.
    const q = Math.SQRT1_2;
    const data = parseGaussianPly(ply([[1, 2, 3, 0, 1, -1, 0, Math.log(0.2), Math.log(0.1), Math.log(0.05), q, 0, 0, q]]));
    expect(data.count).toBe(1);
    expect(Array.from(data.centers)).toEqual([1, 2, 3]);
    const f = new Float32Array(data.texels.buffer);
    expect([f[0], f[1], f[2]]).toEqual([1, 2, 3]);
    const rgba = data.texels[3];
    expect([rgba & 255, (rgba >> 8) & 255, (rgba >> 16) & 255, rgba >>> 24]).toEqual([128, 199, 56, 128]);
    const scale = f[7];
    const [c00, c01] = [half(data.texels[4] & 0xffff), half(data.texels[4] >>> 16)];
    const [c02, c11] = [half(data.texels[5] & 0xffff), half(data.texels[5] >>> 16)];
    const [c12, c22] = [half(data.texels[6] & 0xffff), half(data.texels[6] >>> 16)];
    const cov = [c00, c01, c02, c11, c12, c22].map((c) => c * scale);
    const want = [0.01, 0, 0, 0.04, 0, 0.0025];
    cov.forEach((c, k) => expect(c).toBeCloseTo(want[k], 5));
  });

  it.each([
    ["an ASCII file", ply([[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]], { format: "ascii" }), /format "ascii"/],
    ["a file shorter than its count", ply([[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]], { count: 1000 }), /shorter/],
    ["a cut last row", ply([[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]], { cut: 3 }), /shorter/],
    ["no vertices", ply([], {}), /no Gaussians/],
    ["a list property", new TextEncoder().encode("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty list uchar int i\nend_header\n"), /list/],
    ["no header", new TextEncoder().encode("not a ply at all"), /no PLY header/],
  ])("refuses %s", (_, bytes, why) => {
    expect(() => parseGaussianPly(bytes)).toThrow(why);
  });

  it("rounds floats to halves", () => {
    expect([1, -2, 0.5, 65504, 1e-7].map(toHalf)).toEqual([0x3c00, 0xc000, 0x3800, 0x7bff, 0x0002]);
  });
});

// Five centres along -z in front of a camera at the origin looking down -z, one behind it.
const centers = new Float32Array([0, 0, -1, 0, 0, -5, 0, 0, -3, 0, 0, 2, 0, 0, -4, 0, 0, -2]);
const ahead: [number, number, number, number] = [0, 0, 1, 0];

function sorted(kept: Uint32Array | null, row = ahead): number[] {
  const n = centers.length / 3;
  const out = new Uint32Array(n);
  const m = sortByDepth(centers, kept, n, row, out, new Uint16Array(n), new Float32Array(n));
  return Array.from(out.subarray(0, m));
}

describe("depth sort", () => {
  it.each([
    ["every splat, farthest first, none behind the eye", null, ahead, [1, 4, 2, 5, 0]],
    ["the kept splats only", new Uint32Array([0, 2, 3, 4]), ahead, [4, 2, 0]],
    ["a camera turned round", null, [0, 0, -1, 0] as typeof ahead, [3]],
    ["nothing kept", new Uint32Array(0), ahead, []],
  ])("orders %s", (_, kept, row, want) => {
    expect(sorted(kept, row)).toEqual(want);
  });

  it("keeps its worker source self-contained", async () => {
    // The worker is built from these functions' text alone: run that text with a stand-in self.
    const posted: { order: Uint32Array; length: number }[] = [];
    const self = { onmessage: (_: unknown) => undefined, postMessage: (m: { order: Uint32Array; length: number }) => posted.push(m) };
    new Function("self", `(${sortWorkerMain.toString()})(${sortByDepth.toString()});`)(self);
    self.onmessage({ data: { type: "data", centers, count: 6 } });
    self.onmessage({ data: { type: "kept", kept: new Uint32Array([1, 2]) } });
    self.onmessage({ data: { type: "sort", id: 1, row: ahead } });
    expect(Array.from(posted[0].order.subarray(0, posted[0].length))).toEqual([1, 2]);
  });
});
