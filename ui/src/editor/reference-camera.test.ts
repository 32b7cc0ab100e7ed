import { Mat4, Quat, Vec3 } from "playcanvas";
import { describe, expect, it } from "vitest";
import type { GaussianTransform } from "../ipc/commands";
import { modelMatrix, type OrbitView } from "../screens/viewer/renderer";
import { orbitCamera, readReferenceView, referenceCamera, TrainingReferenceView, viewOfPlacedModel } from "./reference-camera";

const still: GaussianTransform = { position: [0, 0, 0], rotation: [0, 0, 0], scale: 1 };

// The camera the viewer places for an orbit (as renderer.ts does): eye, looking at the target,
// world up, then the roll about the view axis.
function cameraOf(c: ReturnType<typeof referenceCamera>) {
  const y = (c.yaw * Math.PI) / 180, p = (c.pitch * Math.PI) / 180, t = c.target;
  const eye = new Vec3(t[0] + c.distance * Math.cos(p) * Math.sin(y), t[1] + c.distance * Math.sin(p), t[2] + c.distance * Math.cos(p) * Math.cos(y));
  const m = new Mat4().setLookAt(eye, new Vec3(...t), Vec3.UP);
  m.mul(new Mat4().setFromAxisAngle(Vec3.BACK, c.roll));
  const forward = new Vec3(), up = new Vec3();
  m.getZ(forward).mulScalar(-1);
  m.getY(up);
  return { eye, forward, up };
}

type V3 = [number, number, number];
function view(position: V3, forward: V3, up: V3): TrainingReferenceView {
  return { imageName: "a.png", position, forward, up, fov: 50, projectionOffset: [0.01, -0.02], projectionScaleX: 1.1 };
}

const near = (a: Vec3, b: number[]) => [a.x - b[0], a.y - b[1], a.z - b[2]].forEach((d) => expect(Math.abs(d)).toBeLessThan(1e-5));

describe("referenceCamera", () => {
  // A COLMAP camera looks along +z with -y up; these are a camera upright in that frame, one
  // turned and rolled, and one looking along the world's up axis's side.
  const s = Math.SQRT1_2;
  it.each([
    ["upright COLMAP camera", view([0, 0, 0], [0, 0, 1], [0, -1, 0]), still],
    ["turned and rolled", view([1, 2, -3], [s, 0, s], [0.5, 0.5 * Math.SQRT2, -0.5]), still],
    ["world-upright, looking down a little", view([0, 1, 4], [0, -0.6, -0.8], [0, 0.8, -0.6]), still],
    ["a moved, turned and scaled model", view([0, 0, -2], [0, 0, 1], [0, -1, 0]), { position: [1, 0, 0], rotation: [0, 90, 0], scale: 2 } as GaussianTransform],
  ] as [string, TrainingReferenceView, GaussianTransform][])("%s: the orbit's camera is the photograph's", (_, v, transform) => {
    const c = referenceCamera(v, transform, [0.3, 0.2, 10]);
    const placed = cameraOf(c);
    // The photograph's pose, moved by the model's transform.
    const model = new Mat4().setTRS(
      new Vec3(...transform.position),
      new Quat().setFromEulerAngles(...transform.rotation),
      new Vec3(transform.scale, transform.scale, transform.scale),
    );
    const eye = new Vec3(), fwd = new Vec3(), up = new Vec3();
    model.transformPoint(new Vec3(...v.position), eye);
    model.transformVector(new Vec3(...v.forward), fwd).normalize();
    model.transformVector(new Vec3(...v.up), up).normalize();
    near(placed.eye, [eye.x, eye.y, eye.z]);
    near(placed.forward, [fwd.x, fwd.y, fwd.z]);
    near(placed.up, [up.x, up.y, up.z]);
    expect(c.fov).toBe(50);
    expect(c.projectionOffset).toEqual([0.01, -0.02]);
    expect(c.projectionScaleX).toBe(1.1);
  });

  it("orbits about the point ahead as far as the model's centre, or one unit ahead", () => {
    const v = view([0, 0, 0], [0, 0, 1], [0, -1, 0]);
    expect(referenceCamera(v, still, [1, 1, 5]).distance).toBeCloseTo(5);
    expect(referenceCamera(v, still, [0, 0, -5]).distance).toBe(1);
    expect(referenceCamera(v, still).distance).toBe(1);
  });
});

describe("readReferenceView", () => {
  const good = { imageName: "a.png", position: [0, 0, 0], forward: [0, 0, 1], up: [0, -1, 0], fov: 50, projectionOffset: [0, 0], projectionScaleX: 1 };
  it.each([
    [null, false],
    ["imported", false],
    [good, true],
    [{ ...good, fov: 0 }, false],
    [{ ...good, fov: 180 }, false],
    [{ ...good, position: [0, 0] }, false],
    [{ ...good, forward: [0, Number.NaN, 1] }, false],
    [{ ...good, projectionOffset: [0] }, false],
  ])("%o reads: %s", (value, ok) => expect(readReferenceView(value) !== null).toBe(ok));
});

describe("viewOfPlacedModel", () => {
  // The file's rows as the native export writes them: the row scaled, turned by the placement's
  // rotation seen from the file's frame (half a turn about z from the editor's), then moved by
  // the placement's translation turned the same way.
  const half = new Quat().setFromAxisAngle(Vec3.BACK, 180);
  const written = (t: GaussianTransform, p: Vec3) => {
    const q = new Quat().setFromEulerAngles(...t.rotation);
    const inFile = new Quat().copy(half).mul(q).mul(new Quat().copy(half).invert());
    const moved = inFile.transformVector(new Vec3().copy(p).mulScalar(t.scale));
    return moved.add(half.transformVector(new Vec3(...t.position)));
  };
  const seen = (camera: Mat4, w: Vec3) => new Mat4().copy(camera).invert().transformPoint(w);
  const points = [new Vec3(0, 0, 0), new Vec3(1, 0.5, -0.3), new Vec3(-0.7, 1.2, 0.4), new Vec3(0.2, -1, 1)];

  it.each([
    ["no transform", still, { target: [0.1, 0.2, 0.3], yaw: 30, pitch: 20, distance: 4, roll: 0 }],
    ["the saved transform", { position: [0, 0.2, 0], rotation: [0, 20, 0], scale: 1.2 }, { target: [0, 0.2, 0], yaw: 30, pitch: 20, distance: 4, roll: 0 }],
    ["turned every way, a rolled-over camera", { position: [0.5, -1, 2], rotation: [10, -35, 70], scale: 0.8 }, { target: [1, 0, -1], yaw: -120, pitch: -15, distance: 2.5, roll: 180 }],
  ] as [string, GaussianTransform, OrbitView][])("%s: the page's camera sees the written rows as the window sees the model", (_, t, v) => {
    const window = orbitCamera(v);
    const page = orbitCamera(viewOfPlacedModel(v, t));
    const m = modelMatrix(t);
    for (const p of points) {
      const a = seen(window, m.transformPoint(p, new Vec3()));
      near(seen(page, written(t, p)), [a.x, a.y, a.z]);
    }
  });
});
