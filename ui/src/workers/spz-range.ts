// The coordinate range SPZ can hold (24-bit fixed-point positions with 12 fractional bits) and
// the adjustment that brings a model into it: moved so its bounding box is centred on the
// origin, then scaled down uniformly when it is still too large. The adjustment is applied to
// this export's copy of the model only.

export interface Adjustment {
  center: [number, number, number];
  scale: number;
}

// A little inside the 2^23 / 2^12 = 2048 that the format can represent.
export const spzLimit = 2000;

interface Layout {
  count: number;
  stride: number;
  dataStart: number;
  offsets: Map<string, number>; // float properties by name
}

function layout(ply: Uint8Array): Layout | null {
  const head = new TextDecoder().decode(ply.subarray(0, Math.min(ply.length, 65536)));
  const end = head.indexOf("end_header\n");
  if (end < 0 || !head.includes("format binary_little_endian")) return null;
  const sizes: Record<string, number> = { float: 4, float32: 4, double: 8, uchar: 1, uint8: 1, int: 4, uint: 4, short: 2, ushort: 2 };
  let count = 0;
  let stride = 0;
  let inVertex = false;
  const offsets = new Map<string, number>();
  for (const line of head.slice(0, end).split("\n")) {
    const parts = line.trim().split(/\s+/);
    if (parts[0] === "element") {
      inVertex = parts[1] === "vertex";
      if (inVertex) count = Number(parts[2]);
    } else if (parts[0] === "property" && inVertex) {
      const size = sizes[parts[1]];
      if (!size) return null;
      if (size === 4 && parts[1].startsWith("float")) offsets.set(parts[2], stride);
      stride += size;
    }
  }
  return { count, stride, dataStart: end + "end_header\n".length, offsets };
}

// The adjustment the model needs, or null when it already fits (or is not a PLY we can read).
export function spzAdjustment(ply: Uint8Array): Adjustment | null {
  const l = layout(ply);
  if (!l || !["x", "y", "z"].every((k) => l.offsets.has(k)) || l.count === 0) return null;
  const view = new DataView(ply.buffer, ply.byteOffset, ply.byteLength);
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  let outside = false;
  ["x", "y", "z"].forEach((k, axis) => {
    const at = l.offsets.get(k)!;
    for (let i = 0; i < l.count; i++) {
      const v = view.getFloat32(l.dataStart + i * l.stride + at, true);
      if (!Number.isFinite(v)) continue;
      if (Math.abs(v) >= spzLimit) outside = true;
      min[axis] = Math.min(min[axis], v);
      max[axis] = Math.max(max[axis], v);
    }
  });
  if (!outside) return null;
  const center = [0, 1, 2].map((a) => (min[a] + max[a]) / 2) as [number, number, number];
  const half = Math.max(...[0, 1, 2].map((a) => (max[a] - min[a]) / 2));
  const scale = half < spzLimit ? 1 : spzLimit / half;
  return { center, scale: Math.min(1, scale) };
}

// Moves and scales the copy in place: positions, and the log-scales of the splats.
export function applyAdjustment(ply: Uint8Array, adjustment: Adjustment): void {
  const l = layout(ply);
  if (!l) return;
  const view = new DataView(ply.buffer, ply.byteOffset, ply.byteLength);
  const logScale = Math.log(adjustment.scale);
  for (let i = 0; i < l.count; i++) {
    const row = l.dataStart + i * l.stride;
    ["x", "y", "z"].forEach((k, axis) => {
      const at = row + l.offsets.get(k)!;
      view.setFloat32(at, (view.getFloat32(at, true) - adjustment.center[axis]) * adjustment.scale, true);
    });
    if (adjustment.scale !== 1)
      for (const k of ["scale_0", "scale_1", "scale_2"]) {
        const o = l.offsets.get(k);
        if (o !== undefined) view.setFloat32(row + o, view.getFloat32(row + o, true) + logScale, true);
      }
  }
}
