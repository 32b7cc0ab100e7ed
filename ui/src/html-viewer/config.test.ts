import { describe, expect, it } from "vitest";
import { decodeChunks, orbitPosition } from "./config";

describe("offline page input", () => {
  it("joins the decoded pieces in page order, the last one padded", () => {
    const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
    const out = decodeChunks([b64([1, 2, 3]), ` ${b64([4])}\n`], atob);
    expect(Array.from(out)).toEqual([1, 2, 3, 4]);
  });
  it("places the camera on the orbit the preview used", () => {
    const [x, y, z] = orbitPosition([1, 0, 0], 90, 0, 2);
    expect(x).toBeCloseTo(3);
    expect(y).toBeCloseTo(0);
    expect(z).toBeCloseTo(0);
  });
});
