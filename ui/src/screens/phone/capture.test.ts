import { describe, expect, it } from "vitest";
import { formatBytes, generationInput } from "./capture";
import type { CaptureView } from "../../ipc/commands";

const capture = (inputPaths: string[]): CaptureView => ({
  sessionId: "s",
  title: "t",
  mode: "walkaround",
  deviceName: "Phone",
  createdAt: 0,
  fileCount: inputPaths.length,
  totalBytes: 0,
  folder: "/c",
  inputPaths,
  photoCount: 0,
  cutoutFolder: null,
});

describe("phone captures", () => {
  it("generates from the one input, or from the folder when there are several", () => {
    expect(generationInput(capture(["/c/a.mp4"]))).toBe("/c/a.mp4");
    expect(generationInput(capture(["/c/cutout"]))).toBe("/c/cutout");
    expect(generationInput(capture(["/c/a.mp4", "/c"]))).toBe("/c");
  });
  it("formats sizes", () => {
    expect(formatBytes(5)).toBe("5 B");
    expect(formatBytes(1536)).toBe("1.5 KiB");
    expect(formatBytes(3 * 1024 * 1024 * 1024)).toBe("3.0 GiB");
  });
});
