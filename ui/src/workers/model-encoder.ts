// The messages of the model encoder worker, and a promise-shaped way to run it.
import type { ModelFormat, ModelValidation } from "../ipc/exports";

export type CompressedFormat = Exclude<ModelFormat, "ply">;

export interface EncodeRequest {
  ply: ArrayBuffer;
  format: CompressedFormat;
}

export type EncodeResult =
  | { ok: true; output: ArrayBuffer; validation: ModelValidation }
  | { ok: false; error: string };

export function encodedName(format: CompressedFormat): string {
  return { compressedPly: "model.compressed.ply", spz: "model.spz", sog: "model.sog" }[format];
}

export function encodeInWorker(ply: ArrayBuffer, format: CompressedFormat): Promise<{ output: Uint8Array; validation: ModelValidation }> {
  const worker = new Worker(new URL("./model-encoder.worker.ts", import.meta.url), { type: "module" });
  return new Promise((resolve, reject) => {
    worker.onmessage = (e: MessageEvent<EncodeResult>) => {
      worker.terminate();
      if (e.data.ok) resolve({ output: new Uint8Array(e.data.output), validation: e.data.validation });
      else reject(e.data.error);
    };
    worker.onerror = (e) => {
      worker.terminate();
      reject(e.message || "the encoder worker failed");
    };
    worker.postMessage({ ply, format } satisfies EncodeRequest, [ply]);
  });
}
