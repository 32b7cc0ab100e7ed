// The camera of a training photograph (the preview's "referenceView") as a view of the model:
// an orbit whose eye is the photograph's camera centre, looking along its viewing direction
// with its up direction (the roll), and the photograph's lens (vertical field of view,
// principal-point offset, focal ratio). The viewer opens the model from it; the offline page
// and the video start from it the same way.
import { Mat4, Vec3 } from "playcanvas";
import type { GaussianTransform } from "../ipc/commands";
import { modelMatrix, orbitCameraIn, orbitOfPose, worldFrame, type OrbitView } from "../screens/viewer/renderer";

export interface TrainingReferenceView {
  imageName: string;
  position: [number, number, number]; // camera centre, model coordinates
  forward: [number, number, number]; // unit viewing direction (the camera's +z)
  up: [number, number, number]; // unit up direction (the camera's -y)
  fov: number; // vertical, degrees
  projectionOffset: [number, number];
  projectionScaleX: number;
}

export interface ReferenceCamera {
  target: [number, number, number];
  yaw: number; // degrees
  pitch: number; // degrees
  distance: number;
  roll: number; // degrees about the view axis
  fov: number;
  projectionOffset: [number, number];
  projectionScaleX: number;
}

const vec = (v: unknown): v is [number, number, number] =>
  Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === "number" && Number.isFinite(x));

// The preview's "referenceView" when it is a usable view, else null.
export function readReferenceView(value: unknown): TrainingReferenceView | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const offset = v.projectionOffset;
  if (!vec(v.position) || !vec(v.forward) || !vec(v.up)) return null;
  if (typeof v.fov !== "number" || !(v.fov > 0 && v.fov < 180)) return null;
  if (!Array.isArray(offset) || offset.length !== 2 || !offset.every((x) => typeof x === "number" && Number.isFinite(x))) return null;
  const scaleX = typeof v.projectionScaleX === "number" && v.projectionScaleX > 0 && Number.isFinite(v.projectionScaleX) ? v.projectionScaleX : 1;
  return {
    imageName: typeof v.imageName === "string" ? v.imageName : "",
    position: v.position,
    forward: v.forward,
    up: v.up,
    fov: v.fov,
    projectionOffset: [offset[0], offset[1]],
    projectionScaleX: scaleX,
  };
}

// The reference camera in the world of a model placed by `transform`. The orbit's target lies
// on the viewing direction, as far ahead as `focus` (the model's centre, world coordinates) is,
// or one unit ahead when `focus` is not in front of the camera; orbiting and zooming then move
// about what the photograph looked at.
export function referenceCamera(
  view: TrainingReferenceView,
  transform: GaussianTransform,
  focus?: [number, number, number],
): ReferenceCamera {
  const m = modelMatrix(transform);
  const eye = new Vec3();
  m.transformPoint(new Vec3(...view.position), eye);
  const forward = new Vec3();
  m.transformVector(new Vec3(...view.forward), forward).normalize();
  const up = new Vec3();
  m.transformVector(new Vec3(...view.up), up).normalize();
  let distance = 1;
  if (focus) {
    const ahead = new Vec3(focus[0], focus[1], focus[2]).sub(eye).dot(forward);
    if (ahead > 1e-3) distance = ahead;
  }
  return {
    ...orbitOfPose(eye, forward, up, distance),
    fov: view.fov,
    projectionOffset: [view.projectionOffset[0], view.projectionOffset[1]],
    projectionScaleX: view.projectionScaleX,
  };
}

// The camera of an orbit as the viewer places it: at the orbit's eye looking at its target with
// the world's up, then turned by its roll about the view axis.
export function orbitCamera(view: OrbitView): Mat4 {
  return orbitCameraIn(view, worldFrame);
}

// The window's orbit `view` of a model placed by `transform`, as a view of the model file that
// has the transform written into it: the file's rows are the model turned into the editor frame
// (half a turn about z), placed, and turned back, so the same picture needs the camera moved by
// that difference. Without a transform the view stays as it is.
export function viewOfPlacedModel(view: OrbitView, transform: GaussianTransform): OrbitView & { roll: number } {
  const m = modelMatrix(transform);
  const half = new Mat4().setScale(-1, -1, 1);
  const move = new Mat4().copy(half).mul(m).mul(half).mul(new Mat4().copy(m).invert());
  const camera = orbitCamera(view);
  const eye = new Vec3(), forward = new Vec3(), up = new Vec3();
  camera.getTranslation(eye);
  camera.getZ(forward).mulScalar(-1);
  camera.getY(up);
  const movedEye = new Vec3(), movedForward = new Vec3(), movedUp = new Vec3();
  move.transformPoint(eye, movedEye);
  move.transformVector(forward, movedForward).normalize();
  move.transformVector(up, movedUp).normalize();
  return orbitOfPose(movedEye, movedForward, movedUp, view.distance);
}
