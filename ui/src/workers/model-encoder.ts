// The messages of the model encoder worker, and a promise-shaped way to run it.
import type { ModelFormat, ModelValidation } from "../ipc/exports";

export type CompressedFormat = Exclude<ModelFormat, "ply">;

export interface EncodeRequest {
  ply: ArrayBuffer;
  format: CompressedFormat;
}

export type EncodeMessage =
  | { type: "progress"; fraction: number }
  | { type: "done"; ok: true; output: ArrayBuffer; validation: ModelValidation }
  | { type: "done"; ok: false; error: string };

export function encodedName(format: CompressedFormat): string {
  return { compressedPly: "model.compressed.ply", spz: "model.spz", sog: "model.sog" }[format];
}

// The error an encoding ended by its signal rejects with.
export const encodingCancelled = "the encoding was cancelled";

// Runs one encoding in its own worker. `onProgress` gets the encoder's own progress (0 to 1) where
// it reports one; an abort of `signal` ends the worker at once.
export function encodeInWorker(
  ply: ArrayBuffer,
  format: CompressedFormat,
  onProgress?: (fraction: number) => void,
  signal?: AbortSignal,
): Promise<{ output: Uint8Array; validation: ModelValidation }> {
  if (signal?.aborted) return Promise.reject(encodingCancelled);
  const worker = new Worker(new URL("./model-encoder.worker.ts", import.meta.url), { type: "module" });
  return new Promise((resolve, reject) => {
    const abort = () => {
      worker.terminate();
      reject(encodingCancelled);
    };
    signal?.addEventListener("abort", abort, { once: true });
    const end = () => {
      signal?.removeEventListener("abort", abort);
      worker.terminate();
    };
    worker.onmessage = (e: MessageEvent<EncodeMessage>) => {
      const m = e.data;
      if (m.type === "progress") {
        onProgress?.(m.fraction);
        return;
      }
      end();
      if (m.ok) resolve({ output: new Uint8Array(m.output), validation: m.validation });
      else reject(m.error);
    };
    worker.onerror = (e) => {
      end();
      reject(e.message || "the encoder worker failed");
    };
    worker.postMessage({ ply, format } satisfies EncodeRequest, [ply]);
  });
}
