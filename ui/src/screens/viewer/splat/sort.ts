// The back-to-front order of the splats for one view, computed in a worker so that the page
// keeps drawing (with the previous order) while it runs. The worker is made from the source of
// the functions below (a blob: worker, so the offline page's single script carries it too):
// they must not refer to anything outside themselves.

// Orders `kept` (splat indices) by view depth, farthest first: depth = dot(row, centre) + w in
// view space, where the camera looks down -z, so the most negative depth is drawn first. Splats
// behind the camera are left out. A 16-bit counting sort over the depth range of the kept
// splats. Answers how many indices were written to `out`.
export function sortByDepth(
  centers: Float32Array,
  kept: Uint32Array | null,
  count: number,
  row: [number, number, number, number],
  out: Uint32Array,
  keys: Uint16Array,
  depths: Float32Array,
): number {
  const [a, b, c, d] = row;
  const n = kept ? kept.length : count;
  let lo = Infinity, hi = -Infinity, m = 0;
  for (let k = 0; k < n; k++) {
    const i = kept ? kept[k] : k;
    const z = a * centers[3 * i] + b * centers[3 * i + 1] + c * centers[3 * i + 2] + d;
    if (!(z < 0)) continue; // behind the eye (or not a number)
    out[m] = i;
    depths[m++] = z;
    if (z < lo) lo = z;
    if (z > hi) hi = z;
  }
  if (m === 0) return 0;
  const buckets = 65536;
  const scale = hi > lo ? (buckets - 1) / (hi - lo) : 0;
  const counts = new Uint32Array(buckets);
  for (let k = 0; k < m; k++) {
    const key = Math.floor((depths[k] - lo) * scale);
    keys[k] = key;
    counts[key]++;
  }
  for (let s = 0, key = 0; key < buckets; key++) {
    const c0 = counts[key];
    counts[key] = s;
    s += c0;
  }
  // `depths` is free now: its bits hold the unsorted indices while `out` takes the order.
  const held = new Uint32Array(depths.buffer, depths.byteOffset, m);
  held.set(out.subarray(0, m));
  for (let k = 0; k < m; k++) out[counts[keys[k]]++] = held[k];
  return m;
}

// The view-dependent colour of the splats in `order` (the first `length`) for an eye at `eye`
// (model space), from their spherical harmonics, as rgba8 by splat index into `out`; the
// opacity byte is kept from `out`. Evaluated as the reference rasterizer does: the direction
// from the eye to the centre, the bands added to the base, clamped at zero.
export function shadeSplats(
  centers: Float32Array,
  sh: { degree: number; bands: number; coefficients: Float32Array; base: Float32Array },
  order: Uint32Array,
  length: number,
  eye: [number, number, number],
  out: Uint32Array,
) {
  const { degree, bands, coefficients: f, base } = sh;
  const C1 = 0.4886025119029199;
  const C2 = [1.0925484305920792, -1.0925484305920792, 0.31539156525252005, -1.0925484305920792, 0.5462742152960396];
  const C3 = [-0.5900435899266435, 2.890611442640554, -0.4570457994644658, 0.3731763325901154, -0.4570457994644658, 1.445305721320277, -0.5900435899266435];
  const w = new Float32Array(15);
  const byte = (v: number) => (v <= 0 ? 0 : v >= 1 ? 255 : (v * 255 + 0.5) | 0);
  for (let k = 0; k < length; k++) {
    const i = order[k];
    let x = centers[3 * i] - eye[0], y = centers[3 * i + 1] - eye[1], z = centers[3 * i + 2] - eye[2];
    const n = Math.hypot(x, y, z) || 1;
    x /= n; y /= n; z /= n;
    w[0] = -C1 * y; w[1] = C1 * z; w[2] = -C1 * x;
    if (degree > 1) {
      const xx = x * x, yy = y * y, zz = z * z;
      w[3] = C2[0] * x * y; w[4] = C2[1] * y * z; w[5] = C2[2] * (2 * zz - xx - yy); w[6] = C2[3] * x * z; w[7] = C2[4] * (xx - yy);
      if (degree > 2) {
        w[8] = C3[0] * y * (3 * xx - yy); w[9] = C3[1] * x * y * z; w[10] = C3[2] * y * (4 * zz - xx - yy);
        w[11] = C3[3] * z * (2 * zz - 3 * xx - 3 * yy); w[12] = C3[4] * x * (4 * zz - xx - yy);
        w[13] = C3[5] * z * (xx - yy); w[14] = C3[6] * x * (xx - 3 * yy);
      }
    }
    const o = 3 * bands * i;
    let r = base[3 * i], g = base[3 * i + 1], b = base[3 * i + 2];
    for (let j = 0; j < bands; j++) {
      r += w[j] * f[o + j];
      g += w[j] * f[o + bands + j];
      b += w[j] * f[o + 2 * bands + j];
    }
    out[i] = ((out[i] & 0xff000000) | byte(r) | (byte(g) << 8) | (byte(b) << 16)) >>> 0;
  }
}

// Tints the selected splats among the first `length` of `order` (bit i of `selected` set:
// splat i is selected) towards the selection colour, keeping their opacity.
export function tintSelected(selected: Uint8Array, order: Uint32Array, length: number, out: Uint32Array) {
  const mix = (v: number, to: number) => (v * 0.4 + to * 0.6 + 0.5) | 0;
  for (let k = 0; k < length; k++) {
    const i = order[k];
    if (!((selected[i >> 3] >> (i & 7)) & 1)) continue;
    const c = out[i];
    out[i] = ((c & 0xff000000) | mix(c & 255, 255) | (mix((c >> 8) & 255, 150) << 8) | (mix((c >> 16) & 255, 20) << 16)) >>> 0;
  }
}

// The worker's loop: "data" gives the centres (and the harmonics with the base colours, when
// the model has them), "kept" the splats to draw (null: all), "selected" the selection bitmap
// (null: none), "sort" a view row and the eye in model space; each sort answers
// { order, length, id } with the order's buffer transferred, and the colours for that eye when
// the model has harmonics or a selection is tinted (or its tint has just gone).
export function sortWorkerMain(sort: typeof sortByDepth, shade: typeof shadeSplats, tint: typeof tintSelected) {
  let centers = new Float32Array(0);
  let count = 0;
  let kept: Uint32Array | null = null;
  let sh: Parameters<typeof shadeSplats>[1] | null = null;
  let colors = new Uint32Array(0);
  let selected: Uint8Array | null = null;
  let tinted = false;
  let keys = new Uint16Array(0), depths = new Float32Array(0);
  const self_ = self as unknown as { onmessage: (e: MessageEvent) => void; postMessage: (m: unknown, t: Transferable[]) => void };
  self_.onmessage = (e: MessageEvent) => {
    const m = e.data;
    if (m.type === "data") {
      centers = m.centers;
      count = m.count;
      sh = m.sh;
      colors = m.colors;
      keys = new Uint16Array(count);
      depths = new Float32Array(count);
    } else if (m.type === "kept") kept = m.kept;
    else if (m.type === "selected") selected = m.selected;
    else if (m.type === "sort") {
      const order = new Uint32Array(count);
      const length = sort(centers, kept, count, m.row, order, keys, depths);
      if (!sh && !selected && !tinted) return self_.postMessage({ type: "order", id: m.id, order, length }, [order.buffer]);
      const shaded = colors.slice();
      if (sh) shade(centers, sh, order, length, m.eye, shaded);
      if (selected) tint(selected, order, length, shaded);
      tinted = selected !== null;
      self_.postMessage({ type: "order", id: m.id, order, length, colors: shaded }, [order.buffer, shaded.buffer]);
    }
  };
}

// The worker's whole source: the functions above by their text.
export function sortWorkerSource(): string {
  return `(${sortWorkerMain.toString()})(${sortByDepth.toString()}, ${shadeSplats.toString()}, ${tintSelected.toString()});`;
}

// The worker and its blob: URL (revoked when the worker ends).
export function startSortWorker(): { worker: Worker; url: string } {
  const source = sortWorkerSource();
  const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
  return { worker: new Worker(url), url };
}
