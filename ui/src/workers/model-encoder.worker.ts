// Encodes the edited model (a Gaussian PLY) into a compressed format with PlayCanvas'
// splat-transform, then reads the result back with the same library and reports what it holds,
// so the native side can check the encoding before it publishes it.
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
import { encodedName, EncodeRequest, EncodeResult } from "./model-encoder";

WebPCodec.wasmUrl = new URL(webpWasm, self.location.href).href;

const options = { iterations: 10, lodSelect: [0], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 };

async function read(name: string, bytes: Uint8Array) {
  const fs = new MemoryReadFileSystem();
  fs.set(name, bytes);
  const tables = await readFile({ filename: name, inputFormat: getInputFormat(name), options, params: [], fileSystem: fs });
  return tables[0];
}

self.onmessage = async (e: MessageEvent<EncodeRequest>) => {
  try {
    const table = await read("model.ply", new Uint8Array(e.data.ply));
    const name = encodedName(e.data.format);
    const out = new MemoryFileSystem();
    await writeFile({ filename: name, outputFormat: getOutputFormat(name, options), dataTable: table, options }, out);
    const bytes = out.results.get(name);
    if (!bytes) throw new Error(`the encoder wrote no ${name}`);
    const back = await read(name, bytes);
    const result: EncodeResult = {
      ok: true,
      output: bytes.slice().buffer,
      validation: { splatCount: back.numRows, shBands: getSHBands(back) },
    };
    (self as unknown as Worker).postMessage(result, [result.output]);
  } catch (err) {
    (self as unknown as Worker).postMessage({ ok: false, error: String(err) } satisfies EncodeResult);
  }
};
