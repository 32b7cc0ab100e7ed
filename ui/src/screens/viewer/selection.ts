// The viewer's edit state without the DOM: deletion and selection bitmaps in the saved bit order
// (bit n % 8 of byte n / 8 stands for Gaussian n), rectangle and brush picks over projected
// centres, and the undo/redo history of deletions.

export function bitmapBytes(count: number): number {
  return Math.ceil(count / 8);
}

export function getBit(bits: Uint8Array, i: number): boolean {
  return ((bits[i >> 3] >> (i & 7)) & 1) === 1;
}

export function setBit(bits: Uint8Array, i: number, on: boolean): void {
  if (on) bits[i >> 3] |= 1 << (i & 7);
  else bits[i >> 3] &= ~(1 << (i & 7));
}

export function countBits(bits: Uint8Array, count: number): number {
  let n = 0;
  for (let i = 0; i < count; i++) if (getBit(bits, i)) n++;
  return n;
}

// The kept splats in file order, or null when none is deleted.
export function keptIndices(bits: Uint8Array, count: number): Uint32Array | null {
  let deleted = 0;
  for (let i = 0; i < count; i++) if (getBit(bits, i)) deleted++;
  if (deleted === 0) return null;
  const kept = new Uint32Array(count - deleted);
  let k = 0;
  for (let i = 0; i < count; i++) if (!getBit(bits, i)) kept[k++] = i;
  return kept;
}

export interface Rect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// Screen positions of the centres (x, y pairs in CSS pixels; NaN for a centre behind the camera).
export type Projected = Float32Array;

// The Gaussians not deleted whose centre falls inside the rectangle.
export function selectRect(projected: Projected, deleted: Uint8Array, rect: Rect, count: number): Uint8Array {
  const out = new Uint8Array(bitmapBytes(count));
  const xa = Math.min(rect.x0, rect.x1), xb = Math.max(rect.x0, rect.x1);
  const ya = Math.min(rect.y0, rect.y1), yb = Math.max(rect.y0, rect.y1);
  for (let i = 0; i < count; i++) {
    const x = projected[2 * i], y = projected[2 * i + 1];
    if (x >= xa && x <= xb && y >= ya && y <= yb && !getBit(deleted, i)) setBit(out, i, true);
  }
  return out;
}

// Adds the Gaussians within `radius` of the brush point to the selection.
export function brushAdd(projected: Projected, deleted: Uint8Array, selection: Uint8Array,
                         x: number, y: number, radius: number, count: number): void {
  const r2 = radius * radius;
  for (let i = 0; i < count; i++) {
    const dx = projected[2 * i] - x, dy = projected[2 * i + 1] - y;
    if (dx * dx + dy * dy <= r2 && !getBit(deleted, i)) setBit(selection, i, true);
  }
}

// Every Gaussian not deleted and not selected becomes selected, and the other way round.
export function invertSelection(selection: Uint8Array, deleted: Uint8Array, count: number): Uint8Array {
  const out = new Uint8Array(bitmapBytes(count));
  for (let i = 0; i < count; i++) if (!getBit(deleted, i) && !getBit(selection, i)) setBit(out, i, true);
  return out;
}

// Deletions with undo and redo; each step is a whole bitmap (one bit per Gaussian is small).
export class EditHistory {
  private past: Uint8Array[] = [];
  private future: Uint8Array[] = [];
  constructor(public deleted: Uint8Array) {}

  deleteSelected(selection: Uint8Array): void {
    this.past.push(this.deleted.slice());
    this.future = [];
    const next = this.deleted.slice();
    for (let b = 0; b < next.length; b++) next[b] |= selection[b];
    this.deleted = next;
  }
  replace(deleted: Uint8Array): void {
    this.past.push(this.deleted);
    this.future = [];
    this.deleted = deleted;
  }
  undo(): boolean {
    const prev = this.past.pop();
    if (!prev) return false;
    this.future.push(this.deleted);
    this.deleted = prev;
    return true;
  }
  redo(): boolean {
    const next = this.future.pop();
    if (!next) return false;
    this.past.push(this.deleted);
    this.deleted = next;
    return true;
  }
}
