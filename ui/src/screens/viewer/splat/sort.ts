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

// The worker's loop: "data" gives the centres, "kept" the splats to draw (null: all), "sort" a
// view row; each sort answers { order, length, id } with the order's buffer transferred.
export function sortWorkerMain(sort: typeof sortByDepth) {
  let centers = new Float32Array(0);
  let count = 0;
  let kept: Uint32Array | null = null;
  let keys = new Uint16Array(0), depths = new Float32Array(0);
  const self_ = self as unknown as { onmessage: (e: MessageEvent) => void; postMessage: (m: unknown, t: Transferable[]) => void };
  self_.onmessage = (e: MessageEvent) => {
    const m = e.data;
    if (m.type === "data") {
      centers = m.centers;
      count = m.count;
      keys = new Uint16Array(count);
      depths = new Float32Array(count);
    } else if (m.type === "kept") kept = m.kept;
    else if (m.type === "sort") {
      const order = new Uint32Array(count);
      const length = sort(centers, kept, count, m.row, order, keys, depths);
      self_.postMessage({ type: "order", id: m.id, order, length }, [order.buffer]);
    }
  };
}

// The worker and its blob: URL (revoked when the worker ends).
export function startSortWorker(): { worker: Worker; url: string } {
  const source = `(${sortWorkerMain.toString()})(${sortByDepth.toString()});`;
  const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
  return { worker: new Worker(url), url };
}
