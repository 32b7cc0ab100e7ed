// The page worker that converts an imported model to PLY away from the window's thread.
import { convertToPly } from "./convert";
import { SourceLengthError } from "./sourceLength";
import type { ImportedFormat } from "../../ipc/imports";

export interface ConvertRequest {
  format: Exclude<ImportedFormat, "ply">;
  modelName: string;
  files: [string, Uint8Array][];
}

self.onmessage = async (event: MessageEvent<ConvertRequest>) => {
  try {
    const { format, modelName, files } = event.data;
    const converted = await convertToPly(format, modelName, new Map(files));
    (self as unknown as Worker).postMessage({ ok: converted }, [converted.ply.buffer]);
  } catch (e) {
    const mismatch = e instanceof SourceLengthError ? e.mismatch : undefined;
    (self as unknown as Worker).postMessage({ error: e instanceof Error ? e.message : String(e), mismatch });
  }
};
