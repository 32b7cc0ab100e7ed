import { describe, expect, it } from "vitest";
import { decodeChunks, orbitPosition } from "./config";

describe("offline page input", () => {
  it("joins the decoded pieces in page order, the last one padded", () => {
    const b64 = (bytes: number[]) => Buffer.from(bytes).toString("base64");
    const out = decodeChunks([b64([1, 2, 3]), ` ${b64([4])}\n`], (s) => Buffer.from(s, "base64").toString("latin1"));
    expect(Array.from(out)).toEqual([1, 2, 3, 4]);
  });
  it("places the camera on the orbit the preview used", () => {
    const [x, y, z] = orbitPosition([1, 0, 0], 90, 0, 2);
    expect(x).toBeCloseTo(3);
    expect(y).toBeCloseTo(0);
    expect(z).toBeCloseTo(0);
  });
});
