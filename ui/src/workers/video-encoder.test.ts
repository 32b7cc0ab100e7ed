import { describe, expect, it } from "vitest";
import { flipRows, videoSize } from "./video-encoder";

describe("video frames", () => {
  it("turns WebGL's bottom-up rows into top-down ones", () => {
    const px = Uint8Array.from([1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3]);
    expect(Array.from(flipRows(px, 1, 3))).toEqual([3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1]);
  });
  it("uses the fixed portrait and landscape sizes", () => {
    expect(videoSize(false)).toEqual({ width: 1080, height: 1920 });
    expect(videoSize(true)).toEqual({ width: 1920, height: 1080 });
  });
});
