// What a phone capture gives a generation: its one input (a video, its folder or its cut-out
// folder), or the capture folder when it holds several.
import type { CaptureView } from "../../ipc/commands";

export function generationInput(capture: CaptureView): string {
  return capture.inputPaths.length === 1 ? capture.inputPaths[0] : capture.folder;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}
