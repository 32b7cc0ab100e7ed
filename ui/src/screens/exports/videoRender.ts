// Renders the preview video's frames: the model with the given transform and its deleted splats
// left out (the caller hands the saved edit) on an orbit around the preview's target, from the viewer's own camera (its roll and lens
// included), one full turn about the model's up over the video (the viewer's own orbit, so the
// ground stays below from every side), drawn by the viewer's renderer into a canvas of the
// video's size and read back frame by frame for the encoder worker.
import type { GaussianTransform } from "../../ipc/commands";
import type { HtmlView } from "../../ipc/exports";
import { flipRows, VideoEncoderWorker, videoFormat, videoSize } from "../../workers/video-encoder";
import { mountSplatViewer, SplatViewer } from "../viewer/renderer";

export async function renderOrbitVideo(
  modelUrl: string,
  transform: GaussianTransform,
  view: HtmlView,
  deleted: Uint8Array,
  landscape: boolean,
  onProgress: (percent: number) => void,
  signal?: AbortSignal,
): Promise<Uint8Array> {
  const { width, height } = videoSize(landscape);
  const frames = Math.round((videoFormat.fps * videoFormat.durationMs) / 1000);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  canvas.style.cssText = `position:fixed;left:-${width + 100}px;top:0;width:${width}px;height:${height}px`;
  document.body.append(canvas);
  const encoder = new VideoEncoderWorker();
  let viewer: SplatViewer | null = null;
  try {
    viewer = await mountSplatViewer(canvas, modelUrl, {
      transform,
      size: { width, height },
      lens: {
        fov: view.fov,
        nearClip: view.nearClip,
        farClip: view.farClip,
        projectionOffset: view.projectionOffset,
        projectionScaleX: view.projectionScaleX,
      },
      view: { target: view.target, yaw: view.yaw, pitch: view.pitch, distance: view.distance, roll: view.roll ?? 0 },
    });
    viewer.setDeleted(deleted);
    await encoder.start(width, height, videoFormat.fps);
    const gl = viewer.gl;
    // The mounted viewer has the view's camera on its orbit about the model's up.
    const start = viewer.orbit.yaw;
    for (let i = 0; i < frames; i++) {
      if (signal?.aborted) throw signal.reason;
      viewer.orbit.yaw = start + (360 * i) / frames;
      viewer.placeCamera();
      await viewer.frame();
      const pixels = new Uint8Array(width * height * 4);
      gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
      await encoder.frame(flipRows(pixels, width, height));
      onProgress((95 * (i + 1)) / frames);
    }
    return await encoder.finish();
  } catch (e) {
    encoder.stop();
    throw e;
  } finally {
    viewer?.destroy();
    canvas.remove();
  }
}
