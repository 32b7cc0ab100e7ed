import { Mat4, Vec3 } from "playcanvas";
import { describe, expect, it } from "vitest";
import { frameAbout, orbitCameraIn, orbitInFrame, orbitOfPose, worldFrame, type OrbitView } from "./renderer";

// A camera's eye, viewing direction and up.
function pose(m: Mat4) {
  const eye = new Vec3(), forward = new Vec3(), up = new Vec3(), right = new Vec3();
  m.getTranslation(eye);
  m.getZ(forward).mulScalar(-1);
  m.getY(up);
  m.getX(right);
  return { eye, forward: forward.normalize(), up: up.normalize(), right: right.normalize() };
}

const close = (a: Vec3, b: Vec3) => expect(new Vec3().sub2(a, b).length()).toBeLessThan(1e-5);

// A model whose up is tilted 30° off the world's axis (a reconstruction's frame, y down, whose
// first photograph looked down at the scene), seen as the viewer opens it: upright, from 30°
// above its ground. The exports get that camera in the world's axes (with the roll it needs).
const degrees = Math.PI / 180;
const up = new Vec3(0, -Math.cos(30 * degrees), -Math.sin(30 * degrees));
const target: [number, number, number] = [0.2, -0.1, 0.3];
const opened = orbitCameraIn({ target, yaw: 30, pitch: 30, distance: 4 }, frameAbout(up));
const seen = pose(opened);
const exported = orbitOfPose(seen.eye, seen.forward, seen.up, 4);

// How far above the ground (along the model's up, over the distance) the eye stands, and how
// much of the camera's own up is the model's.
function measure(m: Mat4) {
  const p = pose(m);
  return { height: new Vec3().sub2(p.eye, new Vec3(...target)).dot(up) / 4, upright: p.up.dot(up), level: p.right.dot(up) };
}

describe("the orbit about the model's up", () => {
  it("keeps the exported camera where it is and turns it with the ground below from every side", () => {
    const o = orbitInFrame(seen.eye, seen.forward, seen.up, 4, frameAbout(up));
    close(pose(orbitCameraIn(o, frameAbout(up))).eye, seen.eye);
    close(pose(orbitCameraIn(o, frameAbout(up))).up, seen.up);
    for (const turn of [0, 90, 180, 270]) {
      const m = measure(orbitCameraIn({ ...o, yaw: o.yaw + turn }, frameAbout(up)));
      expect(m.height).toBeCloseTo(Math.sin(30 * degrees), 5);
      expect(m.upright).toBeCloseTo(Math.cos(30 * degrees), 5);
      expect(Math.abs(m.level)).toBeLessThan(1e-5);
    }
  });

  it("is what the world's own orbit is not for such a model: half a turn about the world's y looks from beneath", () => {
    const turned: OrbitView = { ...exported, yaw: exported.yaw + 180 };
    expect(measure(orbitCameraIn(turned, worldFrame)).height).toBeLessThan(0);
  });

  it("writes a camera looking straight down the up a little off it, never as a broken camera", () => {
    const o = orbitInFrame(new Vec3(0, 5, 0), new Vec3(0, -1, 0), new Vec3(0, 0, -1), 5, worldFrame);
    expect(o.pitch).toBeCloseTo(89.9, 5);
    const p = pose(orbitCameraIn(o, worldFrame));
    for (const v of [p.eye, p.forward, p.up]) expect([v.x, v.y, v.z].every(Number.isFinite)).toBe(true);
    expect(p.up.dot(new Vec3(0, 0, -1))).toBeGreaterThan(0.99);
  });
});
