// Encodes the edited model (a Gaussian PLY) into a compressed format with PlayCanvas'
// splat-transform (SOG with harmonics through our own palette, see sog.ts), then reads the result
// back with the same library and reports what it holds, so the native side can check the encoding
// before it publishes it.
import {
  getInputFormat,
  getOutputFormat,
  getSHBands,
  MemoryFileSystem,
  MemoryReadFileSystem,
  readFile,
  WebPCodec,
  writeFile,
} from "@playcanvas/splat-transform";
import webpWasm from "@playcanvas/splat-transform/lib/webp.wasm?url";
import { encodedName, EncodeMessage, EncodeRequest } from "./model-encoder";
import { encodeSog } from "./sog";

WebPCodec.wasmUrl = new URL(webpWasm, self.location.href).href;

const options = { iterations: 10, lodSelect: [0], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 };

async function read(name: string, bytes: Uint8Array) {
  const fs = new MemoryReadFileSystem();
  fs.set(name, bytes);
  const tables = await readFile({ filename: name, inputFormat: getInputFormat(name), options, params: [], fileSystem: fs });
  return tables[0];
}

const post = (m: EncodeMessage, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(m, transfer);

// A trap inside splat-transform's WebP module ("Out of bounds memory access", seen now and then
// while many web processes share the machine) leaves that module unusable; the encoding is run
// once more on a fresh module before it counts as failed.
async function withFreshWebPOnTrap<T>(encode: () => Promise<T>): Promise<T> {
  try {
    return await encode();
  } catch (err) {
    if (!(err instanceof WebAssembly.RuntimeError)) throw err;
    (WebPCodec as unknown as { modulePromise: unknown }).modulePromise = null;
    return await encode();
  }
}

self.onmessage = async (e: MessageEvent<EncodeRequest>) => {
  try {
    const table = await read("model.ply", new Uint8Array(e.data.ply));
    const name = encodedName(e.data.format);
    let bytes: Uint8Array | undefined;
    if (e.data.format === "sog" && getSHBands(table) > 0) {
      // At most ten progress messages a second, and never a lower figure than one already sent
      // (a second attempt starts again from nothing).
      let last = 0;
      let shown = 0;
      bytes = await withFreshWebPOnTrap(() =>
        encodeSog(table, {
          iterations: options.iterations,
          onProgress: (fraction) => {
            const now = performance.now();
            if (fraction <= shown || (now - last < 100 && fraction < 1)) return;
            last = now;
            shown = fraction;
            post({ type: "progress", fraction });
          },
        }),
      );
    } else {
      bytes = await withFreshWebPOnTrap(async () => {
        const out = new MemoryFileSystem();
        await writeFile({ filename: name, outputFormat: getOutputFormat(name, options), dataTable: table, options }, out);
        return out.results.get(name);
      });
    }
    if (!bytes) throw new Error(`the encoder wrote no ${name}`);
    const back = await read(name, bytes);
    const output = bytes.slice().buffer;
    post({ type: "done", ok: true, output, validation: { splatCount: back.numRows, shBands: getSHBands(back) } }, [output]);
  } catch (err) {
    post({ type: "done", ok: false, error: String(err) });
  }
};
