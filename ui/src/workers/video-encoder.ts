// The messages of the video encoder worker, and a small driver that feeds it frame by frame.
export type VideoRequest =
  | { kind: "start"; width: number; height: number; fps: number }
  | { kind: "frame"; rgba: ArrayBuffer }
  | { kind: "finish" };

export type VideoResult =
  | { kind: "ready" }
  | { kind: "done"; mp4: ArrayBuffer }
  | { kind: "error"; error: string };

export class VideoEncoderWorker {
  private worker = new Worker(new URL("./video-encoder.worker.ts", import.meta.url), { type: "module" });
  private pending: { resolve: (r: VideoResult) => void; reject: (e: unknown) => void } | null = null;

  constructor() {
    this.worker.onmessage = (e: MessageEvent<VideoResult>) => {
      const p = this.pending;
      this.pending = null;
      if (!p) return;
      if (e.data.kind === "error") p.reject(e.data.error);
      else p.resolve(e.data);
    };
    this.worker.onerror = (e) => this.pending?.reject(e.message || "the video encoder failed");
  }

  private send(m: VideoRequest, transfer: Transferable[] = []): Promise<VideoResult> {
    return new Promise((resolve, reject) => {
      this.pending = { resolve, reject };
      this.worker.postMessage(m, transfer);
    });
  }

  start(width: number, height: number, fps: number) {
    return this.send({ kind: "start", width, height, fps });
  }
  frame(rgba: Uint8Array) {
    return this.send({ kind: "frame", rgba: rgba.buffer as ArrayBuffer }, [rgba.buffer as ArrayBuffer]);
  }
  async finish(): Promise<Uint8Array> {
    const r = await this.send({ kind: "finish" });
    this.worker.terminate();
    if (r.kind !== "done") throw new Error("the video encoder gave no file");
    return new Uint8Array(r.mp4);
  }
  stop() {
    this.worker.terminate();
  }
}

// The fixed format of the preview video.
export const videoFormat = { fps: 30, durationMs: 23000 };
export function videoSize(landscape: boolean) {
  return landscape ? { width: 1920, height: 1080 } : { width: 1080, height: 1920 };
}

// Bottom-up rows (as WebGL reads them) to top-down.
export function flipRows(pixels: Uint8Array, width: number, height: number): Uint8Array {
  const out = new Uint8Array(pixels.length);
  const row = width * 4;
  for (let y = 0; y < height; y++) out.set(pixels.subarray((height - 1 - y) * row, (height - y) * row), y * row);
  return out;
}
