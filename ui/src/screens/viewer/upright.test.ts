import { describe, expect, it } from "vitest";
import { core } from "./renderer";
import { Axis, reconstructionUp, uprightAxis } from "./upright";

// A jittered ground of 3 × 3 with boxes standing on it and a few floaters above it, in a frame
// whose up is +y, then turned by `turn` (a rotation of the points).
function scene(turn: (p: Axis) => Axis, groundOnly = false): Float32Array {
  let seed = 7;
  const noise = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648 - 0.5;
  };
  const points: Axis[] = [];
  for (let i = 0; i < 60; i++) for (let k = 0; k < 60; k++) points.push([-1.5 + i * 0.05, 0.005 * noise(), -1.5 + k * 0.05]);
  if (!groundOnly) {
    for (const [cx, cz, h] of [
      [-0.5, 0.2, 0.8],
      [0.6, -0.4, 0.5],
      [0.1, 0.7, 0.4],
    ])
      for (let n = 0; n < 700; n++) points.push([cx + 0.3 * noise(), 0.02 + h * (noise() + 0.5), cz + 0.3 * noise()]);
    for (let n = 0; n < 150; n++) points.push([2 * noise(), 0.8 + noise(), 2 * noise()]);
    // Some of the ground's splats sink a little below it.
    for (let n = 0; n < 150; n++) points.push([3 * noise(), -0.05 - 0.1 * (noise() + 0.5), 3 * noise()]);
  }
  return new Float32Array(points.flatMap((p) => turn(p)));
}

function upOf(centers: Float32Array): Axis {
  const count = centers.length / 3;
  const { center, reach } = core(centers, count);
  return uprightAxis(centers, count, [center.x, center.y, center.z], reach);
}

const degrees = (a: Axis, b: Axis) => (Math.acos(Math.min(1, a[0] * b[0] + a[1] * b[1] + a[2] * b[2])) * 180) / Math.PI;
const tilt = (angle: number) => (p: Axis): Axis => {
  const c = Math.cos(angle), s = Math.sin(angle);
  return [p[0], c * p[1] - s * p[2], s * p[1] + c * p[2]];
};

describe("the model's up", () => {
  it.each([
    // A reconstruction's frame: y down.
    ["y down", (p: Axis): Axis => [p[0], -p[1], -p[2]], [0, -1, 0] as Axis],
    ["y up", (p: Axis): Axis => p, [0, 1, 0] as Axis],
    ["z up", (p: Axis): Axis => [p[0], -p[2], p[1]], [0, 0, 1] as Axis],
    // The first photograph looked down at the scene: the frame's y is tilted off the vertical.
    ["y down, tilted by 30°", (p: Axis) => tilt((30 * Math.PI) / 180)([p[0], -p[1], -p[2]]), [0, -Math.cos(Math.PI / 6), -Math.sin(Math.PI / 6)] as Axis],
  ])("is found from the ground and what stands on it: %s", (_, turn, up) => {
    expect(degrees(upOf(scene(turn)), up)).toBeLessThan(3);
  });

  it("is the reconstruction's up where nothing tells it: a flat board, a ball, too few splats", () => {
    const board = scene((p) => p, true);
    const ball = new Float32Array(
      Array.from({ length: 2000 }, (_, i) => {
        const t = Math.acos(1 - (2 * (i + 0.5)) / 2000), f = i * 2.399963;
        return [Math.sin(t) * Math.cos(f), Math.cos(t), Math.sin(t) * Math.sin(f)];
      }).flat(),
    );
    for (const centers of [board, ball, new Float32Array([0, 0, 0, 1, 0, 0, 0, 1, 0])]) expect(upOf(centers)).toEqual(reconstructionUp);
  });
});
