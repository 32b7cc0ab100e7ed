import { describe, expect, it } from "vitest";
import { bitmapBytes, brushAdd, countBits, EditHistory, getBit, invertSelection, keptIndices, selectRect } from "./selection";

// Five centres on a line, 10 px apart.
const projected = new Float32Array([0, 0, 10, 0, 20, 0, 30, 0, 40, 0]);

describe("viewer selection", () => {
  it("picks by rectangle in the saved bit order and skips deleted Gaussians", () => {
    const deleted = new Uint8Array(bitmapBytes(5));
    deleted[0] = 0b00100; // Gaussian 2 already gone
    const sel = selectRect(projected, deleted, { x0: 25, y0: 5, x1: 5, y1: -5 }, 5);
    expect([0, 1, 2, 3, 4].map((i) => getBit(sel, i))).toEqual([false, true, false, false, false]);
    const brushed = new Uint8Array(1);
    brushAdd(projected, deleted, brushed, 30, 0, 10, 5);
    expect(brushed[0]).toBe(0b11000);
    expect(invertSelection(sel, deleted, 5)[0]).toBe(0b11001);
  });

  it("deletes, undoes and redoes whole steps", () => {
    const h = new EditHistory(new Uint8Array(2));
    h.deleteSelected(new Uint8Array([0b1, 0b1]));
    h.deleteSelected(new Uint8Array([0b10, 0]));
    expect(countBits(h.deleted, 9)).toBe(3);
    expect(h.undo()).toBe(true);
    expect(Array.from(h.deleted)).toEqual([1, 1]);
    expect(h.redo()).toBe(true);
    expect(Array.from(h.deleted)).toEqual([3, 1]);
    h.undo();
    h.undo();
    expect(h.undo()).toBe(false);
    expect(countBits(h.deleted, 9)).toBe(0);
  });

  it("draws only the splats not deleted, in file order", () => {
    expect(keptIndices(new Uint8Array(2), 9)).toBeNull();
    expect(Array.from(keptIndices(new Uint8Array([0b10100101, 0b0]), 9)!)).toEqual([1, 3, 4, 6, 8]);
    expect(keptIndices(new Uint8Array([0xff, 0x01]), 9)!.length).toBe(0);
  });
});
