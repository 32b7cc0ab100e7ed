// Encodes the preview video: RGBA frames in, one H.264 MP4 out, with the WebAssembly build of
// x264 and its MP4 writer (h264-mp4-encoder). The page's WebCodecs encoder cannot be used in
// the window (asking it for a configuration stalls the web process), so this runs here.
import hmeSource from "h264-mp4-encoder/embuild/dist/h264-mp4-encoder.web.js?raw";
import type { H264MP4Encoder } from "h264-mp4-encoder";
import type { VideoRequest, VideoResult } from "./video-encoder";

type Hme = { createH264MP4Encoder(): Promise<H264MP4Encoder> };
// The library is a classic script that defines one global; it is evaluated in this worker only.
const hme = new Function(`${hmeSource};\nreturn HME;`)() as Hme;

let encoder: H264MP4Encoder | null = null;
const post = (m: VideoResult, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(m, transfer);

self.onmessage = async (e: MessageEvent<VideoRequest>) => {
  try {
    const m = e.data;
    if (m.kind === "start") {
      encoder = await hme.createH264MP4Encoder();
      encoder.width = m.width;
      encoder.height = m.height;
      encoder.frameRate = m.fps;
      encoder.speed = 10;
      encoder.quantizationParameter = 30;
      encoder.groupOfPictures = m.fps * 2;
      encoder.initialize();
      post({ kind: "ready" });
    } else if (m.kind === "frame") {
      encoder!.addFrameRgba(new Uint8Array(m.rgba));
      post({ kind: "ready" });
    } else {
      encoder!.finalize();
      const mp4 = encoder!.FS.readFile(encoder!.outputFilename);
      encoder!.delete();
      encoder = null;
      const out = mp4.slice().buffer;
      post({ kind: "done", mp4: out }, [out]);
    }
  } catch (err) {
    post({ kind: "error", error: String(err) });
  }
};
