// The per-frame half of the splat pass, on the CPU: every sorted splat is projected to the screen
// (its centre and the 2D covariance of the EWA projection, plus 0.3 px² as the reference
// rasterizer adds, inverted to the conic), cut where its alpha falls below 1/255 (at most 3σ),
// and entered into every 8×8-pixel tile its cut ellipse's bounding box touches. The splats are
// walked nearest first, so every tile's list is already in front-to-back order and the fragment
// pass (pass.ts) composites each pixel over its own tile's list, stopping once it is opaque.
// Nothing is allocated per frame once the buffers have grown to the model.

export const TILE = 8;
const INV_TILE = 1 / TILE;
// Words per binned splat: x, y, conic A, conic B, conic C (float bits), rgba8, ln(opacity), 0.
export const SPLAT_WORDS = 8;

export interface SplatSource {
  count: number;
  centers: Float32Array; // x, y, z per splat
  covariances: Float32Array; // c00, c01, c02, c11, c12, c22 per splat
  colors: Uint32Array; // rgba8 per splat (alpha: the opacity)
}

export interface TileCamera {
  modelView: Float32Array; // view * model, column-major
  projection: Float32Array; // column-major, a frustum (or an orthographic box)
  orthographic: boolean;
  width: number; // the target's pixels
  height: number;
}

export interface BinnedFrame {
  slots: number; // splats that reach the screen, nearest first
  splats: Uint32Array; // SPLAT_WORDS words per slot
  entries: number;
  list: Uint32Array; // slot numbers, tile after tile, each tile's nearest first
  tiles: Uint32Array; // first and one-past-last entry per tile, row after row
  tilesX: number;
  tilesY: number;
}

// 2 ln(255 α) for the opacity byte, capped at 9 (3σ): the squared Mahalanobis radius where the
// splat's alpha reaches 1/255.
const REACH = new Float32Array(256).map((_, a) => (a < 2 ? 0 : Math.min(9, 2 * Math.log(a))));
const LN_OPACITY = new Float32Array(256).map((_, a) => Math.log(Math.max(a, 1) / 255));

export class TileBinner {
  private splats: Uint32Array;
  private floats: Float32Array;
  private boxes: Uint16Array; // first and last tile column, first and last row, per slot
  private shapes: Uint8Array; // 1: entered row by row (a tilted ellipse)
  private list: Uint32Array;
  private tiles = new Uint32Array(0);
  private counts = new Uint32Array(0);
  private colors: Uint32Array;

  // `maxEntries` bounds the tile lists: once a frame would need more, the farther splats are
  // left out (they are the ones the nearer ones cover).
  constructor(private readonly source: SplatSource, private readonly maxEntries = 1 << 24) {
    this.colors = source.colors;
    this.splats = new Uint32Array(SPLAT_WORDS * source.count);
    this.floats = new Float32Array(this.splats.buffer);
    this.boxes = new Uint16Array(4 * source.count);
    this.shapes = new Uint8Array(source.count);
    this.list = new Uint32Array(Math.min(maxEntries, 4 * source.count + 4096));
  }

  // Colours in place of the source's (rgba8 per splat).
  setColors(colors: Uint32Array) {
    if (colors.length !== this.source.count) throw new Error("a colour per splat is needed");
    this.colors = colors;
  }

  // Bins the first `length` splats of `order` (farthest first, as the sort worker answers).
  bin(order: Uint32Array, length: number, cam: TileCamera): BinnedFrame {
    const { centers, covariances } = this.source, colors = this.colors;
    const m = cam.modelView, p = cam.projection, ortho = cam.orthographic;
    const w = cam.width, h = cam.height, hw = w / 2, hh = h / 2;
    const fx = p[0] * hw, fy = p[5] * hh;
    // The principal point (a photograph's lens may put it off the centre).
    const ox = ortho ? hw : hw * (1 - p[8]), oy = ortho ? hh : hh * (1 - p[9]);
    const p10 = p[10], p14 = p[14];
    // The Jacobian is taken no farther out than 1.3 times the view's half-angle, as the
    // reference rasterizer does, so that splats far off to the side do not blow up.
    const limX = (1.3 * hw) / fx, limY = (1.3 * hh) / fy;
    const tilesX = Math.ceil(w / TILE), tilesY = Math.ceil(h / TILE), tileCount = tilesX * tilesY;
    if (this.counts.length < tileCount) {
      this.counts = new Uint32Array(tileCount);
      this.tiles = new Uint32Array(2 * tileCount);
    }
    const counts = this.counts;
    counts.fill(0, 0, tileCount);
    const splats = this.splats, floats = this.floats, boxes = this.boxes, shapes = this.shapes;
    const m0 = m[0], m1 = m[1], m2 = m[2], m4 = m[4], m5 = m[5], m6 = m[6];
    const m8 = m[8], m9 = m[9], m10 = m[10], m12 = m[12], m13 = m[13], m14 = m[14];
    let slots = 0, entries = 0;
    const maxEntries = this.maxEntries;
    for (let k = length - 1; k >= 0; k--) {
      const i = order[k];
      const rgba = colors[i], alphaByte = rgba >>> 24;
      const reach = REACH[alphaByte];
      if (reach <= 0) continue;
      const cx = centers[3 * i], cy = centers[3 * i + 1], cz = centers[3 * i + 2];
      const tx = m0 * cx + m4 * cy + m8 * cz + m12;
      const ty = m1 * cx + m5 * cy + m9 * cz + m13;
      const tz = m2 * cx + m6 * cy + m10 * cz + m14;
      const wc = ortho ? 1 : -tz, zc = p10 * tz + p14;
      if (!(wc > 0) || zc > wc || zc < -wc) continue; // behind the eye or outside near/far
      let px = 0, py = 0, j00 = 0, j02 = 0, j11 = 0, j12 = 0;
      if (ortho) {
        px = ox + fx * tx;
        py = oy + fy * ty;
        j00 = fx; j02 = 0; j11 = fy; j12 = 0;
      } else {
        const inv = 1 / wc, X = tx * inv, Y = ty * inv;
        px = ox + fx * X;
        py = oy + fy * Y;
        const Xc = X < -limX ? -limX : X > limX ? limX : X;
        const Yc = Y < -limY ? -limY : Y > limY ? limY : Y;
        j00 = fx * inv; j02 = fx * Xc * inv; j11 = fy * inv; j12 = fy * Yc * inv;
      }
      // T = J W: the screen offset (two rows) per offset in model space.
      const a0 = j00 * m0 + j02 * m2, a1 = j00 * m4 + j02 * m6, a2 = j00 * m8 + j02 * m10;
      const b0 = j11 * m1 + j12 * m2, b1 = j11 * m5 + j12 * m6, b2 = j11 * m9 + j12 * m10;
      const c = 6 * i;
      const s00 = covariances[c], s01 = covariances[c + 1], s02 = covariances[c + 2];
      const s11 = covariances[c + 3], s12 = covariances[c + 4], s22 = covariances[c + 5];
      const u0 = s00 * a0 + s01 * a1 + s02 * a2, u1 = s01 * a0 + s11 * a1 + s12 * a2, u2 = s02 * a0 + s12 * a1 + s22 * a2;
      const v0 = s00 * b0 + s01 * b1 + s02 * b2, v1 = s01 * b0 + s11 * b1 + s12 * b2, v2 = s02 * b0 + s12 * b1 + s22 * b2;
      const sa = a0 * u0 + a1 * u1 + a2 * u2 + 0.3;
      const sb = b0 * u0 + b1 * u1 + b2 * u2;
      const sc = b0 * v0 + b1 * v1 + b2 * v2 + 0.3;
      const det = sa * sc - sb * sb;
      if (!(det > 0)) continue;
      const rx = Math.sqrt(reach * sa), ry = Math.sqrt(reach * sc);
      // The tile box, clamped to the screen before it is truncated (so |0 floors).
      const left = (px - rx) * INV_TILE, right = (px + rx) * INV_TILE;
      const bottom = (py - ry) * INV_TILE, top = (py + ry) * INV_TILE;
      if (!(right >= 0 && left < tilesX && top >= 0 && bottom < tilesY)) continue; // off screen, or NaN
      const x0 = left > 0 ? left | 0 : 0, x1 = right < tilesX ? right | 0 : tilesX - 1;
      const y0 = bottom > 0 ? bottom | 0 : 0, y1 = top < tilesY ? top | 0 : tilesY - 1;
      const o = SPLAT_WORDS * slots;
      floats[o] = px;
      floats[o + 1] = py;
      floats[o + 2] = sc / det;
      floats[o + 3] = -sb / det;
      floats[o + 4] = sa / det;
      splats[o + 5] = rgba;
      floats[o + 6] = LN_OPACITY[alphaByte];
      // A tilted, long ellipse leaves most of its box empty: it is entered row by row, into
      // the tiles it reaches. A round or upright one fills its box nearly, and takes it whole.
      const tilted = sb * sb > 0.25 * sa * sc && (x1 > x0 + 1 || y1 > y0 + 1);
      let n = 0;
      if (tilted) for (let y = y0; y <= y1; y++) n += rowSpan(floats, o, reach, y, x0, x1);
      else n = (x1 - x0 + 1) * (y1 - y0 + 1);
      if (n === 0) continue;
      if (entries + n > maxEntries) break;
      entries += n;
      const q = 4 * slots;
      boxes[q] = x0; boxes[q + 1] = x1; boxes[q + 2] = y0; boxes[q + 3] = y1;
      shapes[slots] = tilted ? 1 : 0;
      for (let y = y0; y <= y1; y++) {
        if (tilted && rowSpan(floats, o, reach, y, x0, x1) === 0) continue;
        const a = tilted ? span[0] : x0, b = tilted ? span[1] : x1;
        for (let t = y * tilesX + a, e = y * tilesX + b; t <= e; t++) counts[t]++;
      }
      slots++;
    }
    const tiles = this.tiles;
    for (let t = 0, start = 0; t < tileCount; t++) {
      tiles[2 * t] = tiles[2 * t + 1] = start;
      start += counts[t];
    }
    if (this.list.length < entries) this.list = new Uint32Array(Math.min(maxEntries, Math.max(entries, 2 * this.list.length)));
    // Slots are nearest first, so each tile's list comes out in that order.
    const list = this.list;
    for (let s = 0; s < slots; s++) {
      const q = 4 * s, x0 = boxes[q], x1 = boxes[q + 1], y1 = boxes[q + 3];
      const tilted = shapes[s] === 1, reach = tilted ? REACH[splats[SPLAT_WORDS * s + 5] >>> 24] : 0;
      for (let y = boxes[q + 2]; y <= y1; y++) {
        if (tilted && rowSpan(floats, SPLAT_WORDS * s, reach, y, x0, x1) === 0) continue;
        const a = tilted ? span[0] : x0, b = tilted ? span[1] : x1;
        for (let t = y * tilesX + a, e = y * tilesX + b; t <= e; t++) list[tiles[2 * t + 1]++] = s;
      }
    }
    return { slots, splats, entries, list, tiles, tilesX, tilesY };
  }
}

// The columns of tile row `y` (within x0..x1) that the cut ellipse of the slot at `o` reaches,
// into span[0]..span[1]; answers how many. With the conic (A, B, C) and the cut r² = `reach`,
// the pixel row at offset dy spans dx = (-B dy ± sqrt(A r² - (AC - B²) dy²)) / A, and over a
// band of rows the ellipse reaches farthest right where dy = -r B / sqrt(C (AC - B²)) (farthest
// left at its opposite), or at the band's nearer edge.
const span = new Int32Array(2);
function rowSpan(floats: Float32Array, o: number, reach: number, y: number, x0: number, x1: number): number {
  const px = floats[o], py = floats[o + 1], A = floats[o + 2], B = floats[o + 3], C = floats[o + 4];
  const D = A * C - B * B;
  const ry = Math.sqrt((reach * A) / D);
  let d0 = y * TILE - py, d1 = d0 + TILE;
  if (d0 < -ry) d0 = -ry;
  if (d1 > ry) d1 = ry;
  if (d0 > d1) return 0;
  const turn = (-Math.sqrt(reach) * B) / Math.sqrt(C * D);
  const dr = turn < d0 ? d0 : turn > d1 ? d1 : turn;
  const dl = -turn < d0 ? d0 : -turn > d1 ? d1 : -turn;
  const r2 = reach * A;
  const xr = px + (-B * dr + Math.sqrt(Math.max(0, r2 - D * dr * dr))) / A;
  const xl = px + (-B * dl - Math.sqrt(Math.max(0, r2 - D * dl * dl))) / A;
  const lo = xl * INV_TILE, hi = xr * INV_TILE;
  const a = lo > x0 ? lo | 0 : x0, b = hi < x1 ? hi | 0 : x1;
  span[0] = a;
  span[1] = b;
  return a > b ? 0 : b - a + 1;
}
