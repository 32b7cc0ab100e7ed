// How far the camera moves for a turn of the wheel or a pinch: a factor on its distance to the
// orbit's target (below 1: closer).

// One notch of a wheel (100 pixels of deltaY) moves the camera 15% closer or farther.
export function wheelFactor(deltaY: number, deltaMode: number): number {
  if (!Number.isFinite(deltaY)) return 1;
  const pixels = deltaMode === 1 ? deltaY * 33 : deltaMode === 2 ? deltaY * 800 : deltaY;
  return Math.exp(Math.max(-5, Math.min(5, pixels * 0.0016)));
}

// Two fingers moving apart bring the camera closer by the ratio of their distances.
export function pinchFactor(before: { x: number; y: number }[], after: { x: number; y: number }[]): number {
  const span = (p: { x: number; y: number }[]) => Math.hypot(p[0].x - p[1].x, p[0].y - p[1].y);
  const a = span(before), b = span(after);
  if (!(a > 1) || !(b > 1)) return 1;
  return a / b;
}
