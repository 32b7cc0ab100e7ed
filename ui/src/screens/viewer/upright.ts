// Which way is up in a model that comes without a camera to open it from. A model made in a
// reconstruction's frame has its y axis pointing down (the first photograph's image axes), one
// made elsewhere may have y or z up: the model itself says which. Most captured scenes stand on
// a ground, the largest flat part of the model's dense part, and what stands on it (and what
// floats above it) lies on its upper side. The ground is found among (a sample of) the splat
// centres near the model's core; its normal, turned towards the side that holds more of the
// rest, is up. A model without such a ground (a lone object, a flat board, a sparse cloud) is
// taken to be in a reconstruction's frame.

export type Axis = [number, number, number];

// A reconstruction's up: its y axis points down.
export const reconstructionUp: Axis = [0, -1, 0];

const dot = (a: Axis, b: Axis) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];

// A small generator of its own, so that every mount of the same model finds the same ground.
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The unit eigenvector of the smallest eigenvalue of a symmetric 3 × 3 matrix (cyclic Jacobi).
export function leastAxis(m: number[][]): Axis {
  const a = m.map((row) => row.slice());
  const v = [
    [1, 0, 0],
    [0, 1, 0],
    [0, 0, 1],
  ];
  for (let sweep = 0; sweep < 50; sweep++) {
    const off = a[0][1] ** 2 + a[0][2] ** 2 + a[1][2] ** 2;
    if (off < 1e-30) break;
    for (const [p, q] of [
      [0, 1],
      [0, 2],
      [1, 2],
    ]) {
      if (Math.abs(a[p][q]) < 1e-300) continue;
      const theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
      const t = Math.sign(theta || 1) / (Math.abs(theta) + Math.sqrt(theta * theta + 1));
      const c = 1 / Math.sqrt(t * t + 1), s = t * c;
      for (let k = 0; k < 3; k++) {
        const akp = a[k][p], akq = a[k][q];
        a[k][p] = c * akp - s * akq;
        a[k][q] = s * akp + c * akq;
      }
      for (let k = 0; k < 3; k++) {
        const apk = a[p][k], aqk = a[q][k];
        a[p][k] = c * apk - s * aqk;
        a[q][k] = s * apk + c * aqk;
      }
      for (let k = 0; k < 3; k++) {
        const vkp = v[k][p], vkq = v[k][q];
        v[k][p] = c * vkp - s * vkq;
        v[k][q] = s * vkp + c * vkq;
      }
    }
  }
  let least = 0;
  for (let k = 1; k < 3; k++) if (a[k][k] < a[least][least]) least = k;
  const axis: Axis = [v[0][least], v[1][least], v[2][least]];
  const n = Math.hypot(...axis);
  return [axis[0] / n, axis[1] / n, axis[2] / n];
}

// The model's up in its own coordinates (a unit vector). `center` and `reach` are its core (the
// median centre and the distance within which half the centres lie).
export function uprightAxis(centers: Float32Array, count: number, center: Axis, reach: number): Axis {
  const step = Math.max(1, Math.floor(count / 20000));
  const points: Axis[] = [];
  for (let i = 0; i < count; i += step) {
    const p: Axis = [centers[3 * i], centers[3 * i + 1], centers[3 * i + 2]];
    if (!p.every(Number.isFinite)) continue;
    if (Math.hypot(p[0] - center[0], p[1] - center[1], p[2] - center[2]) <= 2 * reach) points.push(p);
  }
  if (points.length < 20) return reconstructionUp;
  // The ground: the plane through three of the points that most of the others lie on.
  const tolerance = 0.03 * reach;
  const next = random(0x5eed);
  let best: { normal: Axis; offset: number; inliers: number } | null = null;
  for (let round = 0; round < 256; round++) {
    const a = points[Math.floor(next() * points.length)];
    const b = points[Math.floor(next() * points.length)];
    const c = points[Math.floor(next() * points.length)];
    const u: Axis = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
    const w: Axis = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
    const n: Axis = [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]];
    const length = Math.hypot(...n);
    if (!(length > 1e-12 * reach * reach)) continue;
    const normal: Axis = [n[0] / length, n[1] / length, n[2] / length];
    const offset = dot(normal, a);
    let inliers = 0;
    for (const p of points) if (Math.abs(dot(normal, p) - offset) < tolerance) inliers++;
    if (!best || inliers > best.inliers) best = { normal, offset, inliers };
  }
  if (!best || best.inliers < 0.2 * points.length) return reconstructionUp;
  // The plane fitted to its points, then the sides counted.
  const on = points.filter((p) => Math.abs(dot(best!.normal, p) - best!.offset) < tolerance);
  const mean: Axis = [0, 0, 0];
  for (const p of on) for (let k = 0; k < 3; k++) mean[k] += p[k] / on.length;
  const covariance = [0, 1, 2].map((r) => [0, 1, 2].map((c) => on.reduce((s, p) => s + (p[r] - mean[r]) * (p[c] - mean[c]), 0)));
  const normal = leastAxis(covariance);
  const offset = dot(normal, mean);
  let above = 0, below = 0;
  for (const p of points) {
    const d = dot(normal, p) - offset;
    if (d > 3 * tolerance) above++;
    else if (d < -3 * tolerance) below++;
  }
  // A flat model has no upper side to tell.
  if (above + below < 0.05 * points.length) return reconstructionUp;
  let sign: number;
  if (above >= 1.5 * below) sign = 1;
  else if (below >= 1.5 * above) sign = -1;
  else sign = dot(normal, reconstructionUp) >= 0 ? 1 : -1;
  return [sign * normal[0], sign * normal[1], sign * normal[2]];
}
