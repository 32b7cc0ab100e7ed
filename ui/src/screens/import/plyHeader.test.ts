import { describe, expect, it } from "vitest";
import { plyHeaderFacts } from "./plyHeader";

const header = (rest: number, count = 12) =>
  new TextEncoder().encode(
    `ply\nformat binary_little_endian 1.0\nelement vertex ${count}\nproperty float x\n` +
      Array.from({ length: rest }, (_, i) => `property float f_rest_${i}\n`).join("") +
      "element other 1\nproperty float f_rest_99\nend_header\n",
  );

describe("plyHeaderFacts", () => {
  it("counts the vertices and the degree of the vertex element's harmonics only", () => {
    const cases: [number, number][] = [[0, 0], [9, 1], [24, 2], [45, 3], [10, 4]];
    for (const [rest, bands] of cases) expect(plyHeaderFacts(header(rest))).toEqual({ splatCount: 12, shBands: bands });
  });
  it("refuses what is not a PLY header", () => {
    expect(plyHeaderFacts(new TextEncoder().encode("ply\nelement vertex 3\n"))).toBeNull();
    expect(plyHeaderFacts(new TextEncoder().encode("PK\u0003\u0004"))).toBeNull();
  });
});
