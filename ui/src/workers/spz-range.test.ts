import { describe, expect, it } from "vitest";
import { applyAdjustment, spzAdjustment, spzLimit } from "./spz-range";

// A binary PLY of splats with x, y, z, scale_0..2 at the given positions (log-scale -2).
function ply(points: [number, number, number][]): Uint8Array {
  const names = ["x", "y", "z", "scale_0", "scale_1", "scale_2"];
  const header =
    `ply\nformat binary_little_endian 1.0\nelement vertex ${points.length}\n` +
    names.map((n) => `property float ${n}\n`).join("") +
    "end_header\n";
  const head = new TextEncoder().encode(header);
  const out = new Uint8Array(head.length + points.length * names.length * 4);
  out.set(head);
  const view = new DataView(out.buffer);
  points.forEach((p, i) =>
    [...p, -2, -2, -2].forEach((v, k) => view.setFloat32(head.length + (i * names.length + k) * 4, v, true)),
  );
  return out;
}

function rows(model: Uint8Array, count: number): number[][] {
  const start = new TextDecoder().decode(model).indexOf("end_header\n") + "end_header\n".length;
  const view = new DataView(model.buffer);
  return Array.from({ length: count }, (_, i) => Array.from({ length: 6 }, (_, k) => view.getFloat32(start + (i * 6 + k) * 4, true)));
}

describe("the SPZ range", () => {
  it("leaves a model inside the range alone", () => {
    expect(spzAdjustment(ply([[0, 0, 0], [1999, -1999, 10]]))).toBeNull();
  });

  it("centres a far model and scales a large one into the range", () => {
    const far = ply([[5000, 0, 0], [5010, 2, 2]]);
    const moved = spzAdjustment(far)!;
    expect(moved.scale).toBe(1);
    expect(moved.center[0]).toBeCloseTo(5005);
    applyAdjustment(far, moved);
    for (const r of rows(far, 2)) expect(Math.abs(r[0])).toBeLessThan(spzLimit);

    const large = ply([[-6000, 0, 0], [6000, 0, 0]]);
    const scaled = spzAdjustment(large)!;
    expect(scaled.scale).toBeCloseTo(spzLimit / 6000);
    expect(scaled.scale).toBeGreaterThan(0);
    applyAdjustment(large, scaled);
    const [a, b] = rows(large, 2);
    expect(Math.abs(a[0])).toBeLessThanOrEqual(spzLimit + 1e-3);
    expect(Math.abs(b[0])).toBeLessThanOrEqual(spzLimit + 1e-3);
    expect(a[3]).toBeCloseTo(-2 + Math.log(scaled.scale));
  });
});
