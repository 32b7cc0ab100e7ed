// Several dropped paths as one materials request: a file with a video extension is a video,
// anything else an image folder; the task service checks both again.
import { GenerationInputs } from "../../ipc/commands";

const videoExtensions = new Set(["mp4", "mov", "m4v", "mkv", "avi", "webm", "mts", "m2ts", "insv"]);

export function isVideoPath(path: string): boolean {
  const name = path.split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 && videoExtensions.has(name.slice(dot + 1).toLowerCase());
}

export function materialsRequest(paths: string[]): GenerationInputs {
  return {
    mode: "materials",
    items: paths.map((path, i) => ({
      id: `m${i + 1}`,
      source: isVideoPath(path) ? { kind: "video", path } : { kind: "imageFolder", path },
    })),
  };
}

// The paths of a drop: a text/uri-list (comments skipped, file:// URIs decoded) or plain lines.
export function droppedPaths(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith("#"))
    .map((line) => (line.startsWith("file://") ? decodeURIComponent(line.slice(7)) : line));
}

// A version 4 UUID for the task id the window chooses (crypto.randomUUID needs a secure context).
export function newTaskId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
