// Renders the preview video's frames: the model on an orbit around the preview's target, one
// full turn over the video, drawn by PlayCanvas into a canvas of the video's size and read back
// frame by frame for the encoder worker.
import * as pc from "playcanvas";
import type { GaussianTransform } from "../../ipc/commands";
import type { HtmlView } from "../../ipc/exports";
import { flipRows, VideoEncoderWorker, videoFormat, videoSize } from "../../workers/video-encoder";

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export async function renderOrbitVideo(
  modelUrl: string,
  transform: GaussianTransform,
  view: HtmlView,
  landscape: boolean,
  onProgress: (percent: number) => void,
): Promise<Uint8Array> {
  const { width, height } = videoSize(landscape);
  const frames = Math.round((videoFormat.fps * videoFormat.durationMs) / 1000);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  canvas.style.cssText = `position:fixed;left:-${width + 100}px;top:0;width:${width}px;height:${height}px`;
  document.body.append(canvas);
  const app = new pc.Application(canvas, {
    graphicsDeviceOptions: { deviceTypes: [pc.DEVICETYPE_WEBGL2], antialias: false, preserveDrawingBuffer: true },
  });
  const encoder = new VideoEncoderWorker();
  try {
    app.setCanvasFillMode(pc.FILLMODE_NONE);
    app.setCanvasResolution(pc.RESOLUTION_FIXED, width, height);
    const camera = new pc.Entity("camera");
    camera.addComponent("camera", {
      clearColor: new pc.Color(0.08, 0.09, 0.11),
      fov: view.fov,
      nearClip: view.nearClip,
      farClip: view.farClip,
    });
    app.root.addChild(camera);
    const asset = new pc.Asset("video-model", "gsplat", { url: modelUrl, filename: "model.ply" });
    await new Promise<void>((resolve, reject) => {
      asset.ready(() => resolve());
      asset.on("error", (e: unknown) => reject(e));
      app.assets.add(asset);
      app.assets.load(asset);
    });
    const model = new pc.Entity("model");
    model.addComponent("gsplat", { asset });
    model.setLocalPosition(...transform.position);
    model.setLocalEulerAngles(...transform.rotation);
    model.setLocalScale(transform.scale, transform.scale, transform.scale);
    app.root.addChild(model);
    app.start();
    await encoder.start(width, height, videoFormat.fps);
    const target = new pc.Vec3(...view.target);
    const gl = (app.graphicsDevice as pc.WebglGraphicsDevice).gl;
    const pitch = (view.pitch * Math.PI) / 180;
    for (let i = 0; i < frames; i++) {
      const yaw = ((view.yaw + (360 * i) / frames) * Math.PI) / 180;
      camera.setPosition(
        target.x + view.distance * Math.cos(pitch) * Math.sin(yaw),
        target.y + view.distance * Math.sin(pitch),
        target.z + view.distance * Math.cos(pitch) * Math.cos(yaw),
      );
      camera.lookAt(target);
      await nextFrame();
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
    app.destroy();
    canvas.remove();
  }
}
