import { describe, expect, it } from "vitest";
import { parseGaussianPly } from "./ply";
import { shadeSplats, sortByDepth, sortWorkerSource } from "./sort";
import { pinchFactor, wheelFactor } from "../zoom";
import { SPLAT_WORDS, TILE, TileBinner } from "./tiles";

const NAMES = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];

// A PLY with an extra element before the vertices and an unused uchar property among them;
// `rest` f_rest_* properties follow the standard ones (their values from the row's tail).
function ply(rows: number[][], { format = "binary_little_endian", count = rows.length, cut = 0, rest = 0 } = {}): Uint8Array {
  const names = [...NAMES, ...Array.from({ length: rest }, (_, k) => `f_rest_${k}`)];
  const header =
    `ply\nformat ${format} 1.0\ncomment made by the test\nelement camera 1\nproperty double f\n` +
    `element vertex ${count}\nproperty float nx\n` +
    names.map((n) => `property ${n === "opacity" ? "double" : "float"} ${n}\n`).join("") +
    "property uchar flag\nend_header\n";
  const head = new TextEncoder().encode(header);
  const stride = 4 + (13 + rest) * 4 + 8 + 1;
  const out = new Uint8Array(head.length + 8 + rows.length * stride);
  out.set(head);
  const v = new DataView(out.buffer, head.length);
  v.setFloat64(0, 42, true);
  rows.forEach((row, i) => {
    let at = 8 + i * stride + 4;
    row.forEach((value, k) => {
      if (k === 6) (v.setFloat64(at, value, true), (at += 8));
      else (v.setFloat32(at, value, true), (at += 4));
    });
    v.setUint8(at, 7);
  });
  return cut ? out.subarray(0, out.length - cut) : out;
}

describe("Gaussian PLY reader", () => {
  it("reads centres, colour, opacity and the covariance of a rotated splat", () => {
    // A 90-degree turn about z swaps the x and y scales.
    const q = Math.SQRT1_2;
    const data = parseGaussianPly(ply([[1, 2, 3, 0, 1, -1, 0, Math.log(0.2), Math.log(0.1), Math.log(0.05), q, 0, 0, q]]));
    expect(data.count).toBe(1);
    expect(Array.from(data.centers)).toEqual([1, 2, 3]);
    const rgba = data.colors[0];
    expect([rgba & 255, (rgba >> 8) & 255, (rgba >> 16) & 255, rgba >>> 24]).toEqual([128, 199, 56, 128]);
    const want = [0.01, 0, 0, 0.04, 0, 0.0025];
    Array.from(data.covariances).forEach((c, k) => expect(c).toBeCloseTo(want[k], 7));
    expect(data.sh).toBeNull();
  });

  it.each([
    [9, 1, 3],
    [24, 2, 8],
    [45, 3, 15],
    [30, 2, 8], // ten a channel: the first eight of each are drawn
  ])("reads %i higher coefficients as degree %i", (rest, degree, bands) => {
    // The coefficient k of the file holds the value 100 + k; channel c starts at c * rest / 3.
    const row = [0, 0, -1, 0.5, 0, -0.5, 0, 0, 0, 0, 1, 0, 0, 0, ...Array.from({ length: rest }, (_, k) => 100 + k)];
    const sh = parseGaussianPly(ply([row], { rest })).sh!;
    expect(sh).not.toBeNull();
    expect([sh.degree, sh.bands]).toEqual([degree, bands]);
    const per = rest / 3;
    const want = [0, 1, 2].flatMap((c) => Array.from({ length: bands }, (_, j) => 100 + c * per + j));
    expect(Array.from(sh.coefficients)).toEqual(want);
    expect(Array.from(sh.base)).toEqual([0.5 + 0.28209479177387814 * 0.5, 0.5, 0.5 - 0.28209479177387814 * 0.5].map(Math.fround));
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

  it("keeps its worker source self-contained, and shades for the sort's eye", async () => {
    // The worker is built from these functions' text alone: run that text with a stand-in self.
    const posted: { order: Uint32Array; length: number; colors?: Uint32Array }[] = [];
    const self = { onmessage: (_: unknown) => undefined, postMessage: (m: (typeof posted)[0]) => posted.push(m) };
    new Function("self", sortWorkerSource())(self);
    self.onmessage({ data: { type: "data", centers, count: 6, sh: null, colors: new Uint32Array(6) } });
    self.onmessage({ data: { type: "kept", kept: new Uint32Array([1, 2]) } });
    self.onmessage({ data: { type: "sort", id: 1, row: ahead, eye: [0, 0, 0] } });
    expect(Array.from(posted[0].order.subarray(0, posted[0].length))).toEqual([1, 2]);
    expect(posted[0].colors).toBeUndefined();

    // With harmonics the answer carries the colours, the opacity byte kept.
    const sh = { degree: 1, bands: 3, coefficients: new Float32Array(18 * 1).fill(0), base: new Float32Array(18).fill(0.5) };
    self.onmessage({ data: { type: "data", centers, count: 6, sh, colors: new Uint32Array(6).fill(0x7f000000) } });
    self.onmessage({ data: { type: "sort", id: 2, row: ahead, eye: [0, 0, 0] } });
    expect(posted[1].colors![1]).toBe(0x7f808080);
    expect(posted[1].colors![0]).toBe(0x7f000000); // not kept, so not shaded
  });

  it("tints the selected splats while they are selected, then shows their own colours again", () => {
    const posted: { colors?: Uint32Array }[] = [];
    const self = { onmessage: (_: unknown) => undefined, postMessage: (m: (typeof posted)[0]) => posted.push(m) };
    new Function("self", sortWorkerSource())(self);
    const base = new Uint32Array(6).fill(0x80102030);
    self.onmessage({ data: { type: "data", centers, count: 6, sh: null, colors: base } });
    self.onmessage({ data: { type: "selected", selected: new Uint8Array([0b10]) } }); // splat 1
    self.onmessage({ data: { type: "sort", id: 1, row: ahead, eye: [0, 0, 0] } });
    const tinted = posted[0].colors!;
    expect(tinted[1]).not.toBe(base[1]);
    expect(tinted[1] >>> 24).toBe(0x80); // the opacity stays
    expect(tinted[1] & 255).toBeGreaterThan(base[1] & 255); // towards the selection's colour
    expect(Array.from(tinted).filter((c, i) => i !== 1 && c !== base[i])).toEqual([]);
    // Once nothing is selected, the next order brings the own colours back, then none are sent.
    self.onmessage({ data: { type: "selected", selected: null } });
    self.onmessage({ data: { type: "sort", id: 2, row: ahead, eye: [0, 0, 0] } });
    expect(Array.from(posted[1].colors!)).toEqual(Array.from(base));
    self.onmessage({ data: { type: "sort", id: 3, row: ahead, eye: [0, 0, 0] } });
    expect(posted[2].colors).toBeUndefined();
  });
});

describe("zoom", () => {
  it.each([
    ["a wheel notch away from the user comes closer", () => wheelFactor(-100, 0) < 1],
    ["a notch towards the user goes farther", () => wheelFactor(100, 0) > 1],
    ["a notch there and back again is no move", () => Math.abs(wheelFactor(100, 0) * wheelFactor(-100, 0) - 1) < 1e-12],
    ["lines count like pixels", () => Math.abs(wheelFactor(3, 1) - wheelFactor(99, 0)) < 1e-12],
    ["a runaway delta is bounded", () => wheelFactor(1e9, 0) < 200 && wheelFactor(Number.NaN, 0) === 1],
    ["fingers apart come closer", () => pinchFactor([{ x: 0, y: 0 }, { x: 100, y: 0 }], [{ x: 0, y: 0 }, { x: 200, y: 0 }]) === 0.5],
    ["fingers on one spot do nothing", () => pinchFactor([{ x: 0, y: 0 }, { x: 0, y: 0 }], [{ x: 0, y: 0 }, { x: 5, y: 0 }]) === 1],
  ])("%s", (_, holds) => expect(holds()).toBe(true));
});

describe("spherical harmonics", () => {
  it("adds the first band along the view direction and clamps at zero", () => {
    // One splat straight ahead of the eye, seen along -z: the first band's weights are
    // (-C1 y, C1 z, -C1 x) = (0, -C1, 0).
    const C1 = 0.4886025119029199;
    const sh = { degree: 1, bands: 3, coefficients: new Float32Array([0, 0.2, 0, 0, -0.2, 0, 0, 5, 0]), base: new Float32Array([0.5, 0.5, 0.5]) };
    const out = new Uint32Array([0xff000000]);
    shadeSplats(new Float32Array([0, 0, -3]), sh, new Uint32Array([0]), 1, [0, 0, 0], out);
    const byte = (v: number) => Math.max(0, Math.min(255, Math.floor(v * 255 + 0.5)));
    expect(out[0]).toBe((0xff000000 | byte(0.5 - C1 * 0.2) | (byte(0.5 + C1 * 0.2) << 8) | (0 << 16)) >>> 0);
  });
});

// A camera at the origin looking down -z (the identity view), 45° vertical field, 80×64 pixels.
function camera(width = 80, height = 64, orthographic = false) {
  const f = 1 / Math.tan(Math.PI / 8), near = 0.1, far = 100, aspect = width / height;
  const projection = orthographic
    ? new Float32Array([1 / (2 * aspect), 0, 0, 0, 0, 1 / 2, 0, 0, 0, 0, -2 / (far - near), 0, 0, 0, -(far + near) / (far - near), 1])
    : new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, (2 * far * near) / (near - far), 0]);
  return { modelView: new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]), projection, orthographic, width, height };
}

// Round splats of standard deviation `sigma` at `centres`, opaque unless `alpha` says otherwise.
function source(centres: number[][], sigma = 0.01, alpha = 255) {
  const count = centres.length;
  const covariances = new Float32Array(6 * count);
  for (let i = 0; i < count; i++) covariances.set([sigma ** 2, 0, 0, sigma ** 2, 0, sigma ** 2], 6 * i);
  return { count, centers: new Float32Array(centres.flat()), covariances, colors: new Uint32Array(count).fill((alpha << 24) >>> 0) };
}

const farthestFirst = (n: number) => new Uint32Array(Array.from({ length: n }, (_, k) => k));

describe("tile binning", () => {
  it("projects a splat to its pixel and conic and enters it into the tiles its cut reaches", () => {
    const cam = camera();
    const fy = (cam.projection[5] * cam.height) / 2; // pixels per unit at depth 1
    const frame = new TileBinner(source([[0, 0, -2]], 0.01)).bin(farthestFirst(1), 1, cam);
    expect(frame.slots).toBe(1);
    const f = new Float32Array(frame.splats.buffer);
    expect([f[0], f[1]]).toEqual([40, 32]);
    const variance = (0.01 * fy / 2) ** 2 + 0.3; // σ in pixels at depth 2, plus the dilation
    expect(f[2]).toBeCloseTo(1 / variance, 5);
    expect(f[3]).toBeCloseTo(0, 6);
    expect(f[4]).toBeCloseTo(1 / variance, 5);
    // Opaque: cut at 3σ, so the box is 40 ± 3σ on each axis.
    const r = 3 * Math.sqrt(variance);
    const tiles = [];
    for (let ty = 0; ty < frame.tilesY; ty++)
      for (let tx = 0; tx < frame.tilesX; tx++) {
        const t = ty * frame.tilesX + tx;
        if (frame.tiles[2 * t + 1] > frame.tiles[2 * t]) tiles.push([tx, ty]);
      }
    const span = (c: number) => [Math.floor((c - r) / TILE), Math.floor((c + r) / TILE)];
    const [x0, x1] = span(40), [y0, y1] = span(32);
    expect(tiles.length).toBe((x1 - x0 + 1) * (y1 - y0 + 1));
    expect(tiles[0]).toEqual([x0, y0]);
    expect(frame.entries).toBe(tiles.length);
  });

  it("enters a turned needle into the tiles its ellipse reaches, not its whole box", () => {
    // A long thin splat turned 45° in the view plane: σ = 0.2 along (1, 1), 0.004 across.
    const cam = camera(160, 128);
    const [l, t] = [0.2 ** 2, 0.004 ** 2];
    const needle = source([[0, 0, -2]]);
    needle.covariances.set([(l + t) / 2, (l - t) / 2, 0, (l + t) / 2, 0, t], 0);
    const frame = new TileBinner(needle).bin(farthestFirst(1), 1, cam);
    const f = new Float32Array(frame.splats.buffer);
    const [px, py, A, B, C] = [f[0], f[1], f[2], f[3], f[4]];
    const entered = new Set<number>();
    for (let t = 0; t < frame.tilesX * frame.tilesY; t++) if (frame.tiles[2 * t + 1] > frame.tiles[2 * t]) entered.add(t);
    // Every tile with a pixel inside the cut (Q ≤ 9) is entered; the box has many more.
    const reached = new Set<number>();
    let box = [Infinity, -Infinity, Infinity, -Infinity];
    for (let y = 0.5; y < cam.height; y++)
      for (let x = 0.5; x < cam.width; x++) {
        const dx = x - px, dy = y - py;
        if (A * dx * dx + 2 * B * dx * dy + C * dy * dy > 9) continue;
        const tile = Math.floor(y / TILE) * frame.tilesX + Math.floor(x / TILE);
        reached.add(tile);
        box = [Math.min(box[0], x), Math.max(box[1], x), Math.min(box[2], y), Math.max(box[3], y)];
      }
    for (const tile of reached) expect(entered.has(tile)).toBe(true);
    const boxTiles = (Math.floor(box[1] / TILE) - Math.floor(box[0] / TILE) + 1) * (Math.floor(box[3] / TILE) - Math.floor(box[2] / TILE) + 1);
    expect(entered.size).toBeLessThan(boxTiles / 2);
    expect(entered.size).toBeLessThanOrEqual(reached.size + 2 * Math.sqrt(boxTiles) + 2);
  });

  it("keeps every tile's list nearest first", () => {
    // Splat 0 at depth 6, 1 at depth 3, 2 at depth 4, all on the axis, given farthest first.
    const frame = new TileBinner(source([[0, 0, -6], [0, 0, -3], [0, 0, -4]])).bin(new Uint32Array([0, 2, 1]), 3, camera());
    expect(frame.slots).toBe(3);
    const f = new Float32Array(frame.splats.buffer);
    const t = 4 * frame.tilesX + 5; // the tile of pixel (40, 32)
    const slots = Array.from(frame.list.subarray(frame.tiles[2 * t], frame.tiles[2 * t + 1]));
    expect(slots).toEqual([0, 1, 2]);
    // Slot 0 is the nearest, so the largest on screen: the smallest conic, then ever larger.
    const conicA = slots.map((s) => f[SPLAT_WORDS * s + 2]);
    expect(conicA[0]).toBeLessThan(conicA[1]);
    expect(conicA[1]).toBeLessThan(conicA[2]);
  });

  it.each([
    ["behind the eye", [[0, 0, 2]], 255],
    ["beyond the far plane", [[0, 0, -200]], 255],
    ["off to the side", [[50, 0, -2]], 255],
    ["transparent", [[0, 0, -2]], 1],
  ])("leaves out a splat %s", (_, centres, alpha) => {
    const frame = new TileBinner(source(centres, 0.01, alpha)).bin(farthestFirst(1), 1, camera());
    expect([frame.slots, frame.entries]).toEqual([0, 0]);
  });

  it("drops the farther splats once the lists are full", () => {
    // Each splat needs the same number of entries; room for two of the three.
    const one = new TileBinner(source([[0, 0, -2]])).bin(farthestFirst(1), 1, camera()).entries;
    const frame = new TileBinner(source([[0, 0, -2.02], [0, 0, -2], [0, 0, -2.01]]), 2 * one + 1).bin(farthestFirst(3), 3, camera());
    expect(frame.slots).toBe(2);
    expect(frame.entries).toBeLessThanOrEqual(2 * one + 1);
  });

  it("projects orthographically without perspective", () => {
    const cam = camera(80, 64, true);
    const frame = new TileBinner(source([[0.5, -0.25, -3], [0.5, -0.25, -30]])).bin(farthestFirst(2), 2, cam);
    const f = new Float32Array(frame.splats.buffer);
    const sx = (cam.projection[0] * 80) / 2, sy = (cam.projection[5] * 64) / 2;
    expect([f[0], f[1]]).toEqual([40 + 0.5 * sx, 32 - 0.25 * sy].map(Math.fround));
    // The same size at any depth.
    expect(f[2]).toBeCloseTo(f[SPLAT_WORDS + 2], 6);
  });
});
