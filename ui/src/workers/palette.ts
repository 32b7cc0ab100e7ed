// The palette of a set of vectors (the SOG harmonics' palette): k centroids and each vector's
// label, found by k-means with a bounded number of rounds.
//
// The starting palette is a balanced bisection of the vectors (each part split on its widest
// dimension at the rank that gives both halves their share of centroids), so it already covers
// the data with parts of equal size. Each round then assigns every vector to a near centroid
// through a k-d tree over the centroids, searched best-bin-first with a bounded number of
// centroids looked at and partial distances cut off early; a vector keeps its current centroid
// unless a nearer one is found, so no round makes the palette worse. The cost of a round is
// O(n · (log k + checks · dims)) rather than the O(n · k · dims) of comparing every pair, which is
// what makes a palette of 65,536 entries over 100,000 degree-3 vectors take seconds, not hours.

export interface Palette {
  count: number; // the number of centroids
  centroids: Float32Array; // count × dims
  labels: Uint32Array; // one per vector
}

export interface PaletteOptions {
  iterations: number;
  // Centroids looked at per vector and round (at least one leaf is always searched).
  checks?: number;
  // Called with the work done so far out of `total` (fractions within a round).
  onProgress?: (done: number, total: number) => void;
}

// The palette size for n vectors: 1024 times the largest power of two not above n / 1024, at most
// 65,536 (the labels are 16-bit), and never more than n.
export function paletteSize(n: number): number {
  if (n <= 0) return 0;
  const size = Math.min(64, 2 ** Math.floor(Math.log2(n / 1024))) * 1024;
  return Math.max(1, Math.min(n, Math.round(size)));
}

export function kmeansPalette(points: Float32Array, dims: number, k: number, options: PaletteOptions): Palette {
  const n = dims > 0 ? Math.floor(points.length / dims) : 0;
  if (n === 0 || k <= 0) return { count: 0, centroids: new Float32Array(0), labels: new Uint32Array(n) };
  k = Math.min(k, n);
  const total = options.iterations + 1;
  const labels = new Uint32Array(n);
  const centroids = bisection(points, dims, n, k, labels);
  options.onProgress?.(1, total);
  const checks = Math.max(1, options.checks ?? 48);
  const sums = new Float64Array(k * dims);
  const counts = new Uint32Array(k);
  const q = new Float32Array(dims);
  for (let round = 0; round < options.iterations; round++) {
    const tree = new CentroidTree(centroids, dims, k);
    let changed = 0;
    for (let i = 0; i < n; i++) {
      for (let d = 0; d < dims; d++) q[d] = points[i * dims + d];
      const best = tree.nearest(q, labels[i], checks);
      if (best !== labels[i]) {
        labels[i] = best;
        changed++;
      }
      if ((i & 8191) === 8191) options.onProgress?.(1 + round + i / n, total);
    }
    sums.fill(0);
    counts.fill(0);
    for (let i = 0; i < n; i++) {
      const c = labels[i];
      counts[c]++;
      for (let d = 0; d < dims; d++) sums[c * dims + d] += points[i * dims + d];
    }
    const empty: number[] = [];
    for (let c = 0; c < k; c++) {
      if (counts[c] === 0) empty.push(c);
      else for (let d = 0; d < dims; d++) centroids[c * dims + d] = sums[c * dims + d] / counts[c];
    }
    // A centroid left without vectors moves onto the vectors farthest from their own centroid,
    // where the palette fits worst.
    if (empty.length) {
      reseed(points, dims, centroids, labels, counts, empty);
      changed++;
    }
    options.onProgress?.(2 + round, total);
    if (changed === 0) break;
  }
  options.onProgress?.(total, total);
  return { count: k, centroids, labels };
}

function reseed(
  points: Float32Array,
  dims: number,
  centroids: Float32Array,
  labels: Uint32Array,
  counts: Uint32Array,
  empty: number[],
) {
  const n = labels.length;
  const error = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const c = labels[i];
    let e = 0;
    for (let d = 0; d < dims; d++) {
      const t = points[i * dims + d] - centroids[c * dims + d];
      e += t * t;
    }
    error[i] = e;
  }
  const worst = Array.from(error.keys())
    .sort((x, y) => error[y] - error[x])
    .slice(0, empty.length);
  worst.forEach((i, j) => {
    const c = empty[j];
    // the vector leaves its centroid (if it is not alone there) for the empty one
    if (counts[labels[i]] <= 1 || error[i] === 0) return;
    counts[labels[i]]--;
    labels[i] = c;
    counts[c] = 1;
    for (let d = 0; d < dims; d++) centroids[c * dims + d] = points[i * dims + d];
  });
}

// The sum of squared distances of the vectors to their centroids (the quantity k-means lowers).
export function paletteError(points: Float32Array, dims: number, palette: Palette): number {
  let e = 0;
  for (let i = 0; i < palette.labels.length; i++) {
    const c = palette.labels[i];
    for (let d = 0; d < dims; d++) {
      const t = points[i * dims + d] - palette.centroids[c * dims + d];
      e += t * t;
    }
  }
  return e;
}

// The starting palette: k parts of nearly equal size, the mean of each part its centroid.
function bisection(points: Float32Array, dims: number, n: number, k: number, labels: Uint32Array): Float32Array {
  const order = new Uint32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  const centroids = new Float32Array(k * dims);
  // (first vector, end, first centroid, centroid count) of the parts still to split
  const stack: number[] = [0, n, 0, k];
  const mean = new Float64Array(dims);
  const spread = new Float64Array(dims);
  while (stack.length) {
    const kk = stack.pop()!, c0 = stack.pop()!, hi = stack.pop()!, lo = stack.pop()!;
    if (kk === 1) {
      mean.fill(0);
      for (let j = lo; j < hi; j++) {
        const p = order[j] * dims;
        for (let d = 0; d < dims; d++) mean[d] += points[p + d];
        labels[order[j]] = c0;
      }
      for (let d = 0; d < dims; d++) centroids[c0 * dims + d] = mean[d] / (hi - lo);
      continue;
    }
    const dim = widest(points, dims, order, lo, hi, mean, spread);
    const kl = kk >> 1, kr = kk - kl, m = hi - lo;
    const ml = Math.min(m - kr, Math.max(kl, Math.round((m * kl) / kk)));
    select(points, dims, dim, order, lo, hi, lo + ml);
    stack.push(lo, lo + ml, c0, kl, lo + ml, hi, c0 + kl, kr);
  }
  return centroids;
}

// The dimension along which the vectors order[lo..hi) vary most.
function widest(
  points: Float32Array,
  dims: number,
  order: Uint32Array,
  lo: number,
  hi: number,
  mean: Float64Array,
  spread: Float64Array,
): number {
  mean.fill(0);
  spread.fill(0);
  for (let j = lo; j < hi; j++) {
    const p = order[j] * dims;
    for (let d = 0; d < dims; d++) mean[d] += points[p + d];
  }
  const m = hi - lo;
  for (let d = 0; d < dims; d++) mean[d] /= m;
  for (let j = lo; j < hi; j++) {
    const p = order[j] * dims;
    for (let d = 0; d < dims; d++) {
      const t = points[p + d] - mean[d];
      spread[d] += t * t;
    }
  }
  let best = 0;
  for (let d = 1; d < dims; d++) if (spread[d] > spread[best]) best = d;
  return best;
}

// Reorders order[lo..hi) so that the entry at `nth` is the one a sort by coordinate `dim` puts
// there, with no larger coordinate before it and no smaller one after it (linear on average).
function select(points: Float32Array, dims: number, dim: number, order: Uint32Array, lo: number, hi: number, nth: number) {
  const key = (j: number) => points[order[j] * dims + dim];
  let l = lo, r = hi - 1;
  while (r > l) {
    // median of three as the pivot
    const mid = (l + r) >> 1;
    const a = key(l), b = key(mid), c = key(r);
    const pivot = a < b ? (b < c ? b : a < c ? c : a) : a < c ? a : b < c ? c : b;
    let i = l, j = r;
    while (i <= j) {
      while (key(i) < pivot) i++;
      while (key(j) > pivot) j--;
      if (i <= j) {
        const t = order[i];
        order[i] = order[j];
        order[j] = t;
        i++;
        j--;
      }
    }
    if (nth <= j) r = j;
    else if (nth >= i) l = i;
    else return;
  }
}

const LEAF = 8;

// A k-d tree over the centroids, searched best-bin-first.
class CentroidTree {
  private readonly order: Uint32Array;
  // per node: split dimension (-1 for a leaf), split value, children, or the leaf's range
  private readonly dim: Int32Array;
  private readonly split: Float32Array;
  private readonly a: Int32Array; // left child, or the leaf's first entry in `order`
  private readonly b: Int32Array; // right child, or the leaf's end
  private nodes = 0;
  private heapBound = new Float64Array(256);
  private heapNode = new Int32Array(256);

  constructor(
    private readonly centroids: Float32Array,
    private readonly dims: number,
    k: number,
  ) {
    this.order = new Uint32Array(k);
    for (let i = 0; i < k; i++) this.order[i] = i;
    const capacity = 4 * Math.ceil(k / LEAF) + 4;
    this.dim = new Int32Array(capacity);
    this.split = new Float32Array(capacity);
    this.a = new Int32Array(capacity);
    this.b = new Int32Array(capacity);
    const mean = new Float64Array(dims), spread = new Float64Array(dims);
    const build = (lo: number, hi: number): number => {
      const node = this.nodes++;
      if (hi - lo <= LEAF) {
        this.dim[node] = -1;
        this.a[node] = lo;
        this.b[node] = hi;
        return node;
      }
      const d = widest(centroids, dims, this.order, lo, hi, mean, spread);
      const mid = (lo + hi) >> 1;
      select(centroids, dims, d, this.order, lo, hi, mid);
      this.dim[node] = d;
      this.split[node] = centroids[this.order[mid] * dims + d];
      this.a[node] = build(lo, mid);
      this.b[node] = build(mid, hi);
      return node;
    };
    build(0, k);
  }

  // A centroid near q: `current` unless one nearer is found within `checks` centroids.
  nearest(q: Float32Array, current: number, checks: number): number {
    const dims = this.dims, cs = this.centroids;
    let best = current;
    let bestDist = 0;
    for (let d = 0; d < dims; d++) {
      const t = q[d] - cs[current * dims + d];
      bestDist += t * t;
    }
    let size = 0, looked = 0;
    const push = (bound: number, node: number) => {
      if (size === this.heapBound.length) {
        const nb = new Float64Array(size * 2), nn = new Int32Array(size * 2);
        nb.set(this.heapBound);
        nn.set(this.heapNode);
        this.heapBound = nb;
        this.heapNode = nn;
      }
      const hb = this.heapBound, hn = this.heapNode;
      let i = size++;
      while (i > 0) {
        const p = (i - 1) >> 1;
        if (hb[p] <= bound) break;
        hb[i] = hb[p];
        hn[i] = hn[p];
        i = p;
      }
      hb[i] = bound;
      hn[i] = node;
    };
    const pop = (): number => {
      const hb = this.heapBound, hn = this.heapNode;
      const node = hn[0];
      const lastB = hb[--size], lastN = hn[size];
      let i = 0;
      for (;;) {
        let c = 2 * i + 1;
        if (c >= size) break;
        if (c + 1 < size && hb[c + 1] < hb[c]) c++;
        if (hb[c] >= lastB) break;
        hb[i] = hb[c];
        hn[i] = hn[c];
        i = c;
      }
      hb[i] = lastB;
      hn[i] = lastN;
      return node;
    };
    push(0, 0);
    while (size > 0 && looked < checks) {
      const bound = this.heapBound[0];
      if (bound >= bestDist) break;
      let node = pop();
      while (this.dim[node] >= 0) {
        const diff = q[this.dim[node]] - this.split[node];
        const near = diff < 0 ? this.a[node] : this.b[node];
        const far = diff < 0 ? this.b[node] : this.a[node];
        const farBound = Math.max(bound, diff * diff);
        if (farBound < bestDist) push(farBound, far);
        node = near;
      }
      for (let j = this.a[node]; j < this.b[node]; j++) {
        const c = this.order[j];
        const base = c * dims;
        let dist = 0;
        for (let d = 0; d < dims && dist < bestDist; d++) {
          const t = q[d] - cs[base + d];
          dist += t * t;
        }
        if (dist < bestDist) {
          bestDist = dist;
          best = c;
        }
      }
      looked += this.b[node] - this.a[node];
    }
    return best;
  }
}

// A codebook of k values for a set of numbers, and each number's entry: 1-D k-means over a sorted
// sample, started at the sample's quantiles.
export function quantize1d(values: Float32Array, k = 256): { codebook: Float32Array; labels: Uint8Array } {
  const labels = new Uint8Array(values.length);
  if (values.length === 0) return { codebook: new Float32Array(k), labels };
  const step = Math.max(1, Math.floor(values.length / 262144));
  const sample = new Float64Array(Math.ceil(values.length / step));
  for (let i = 0, j = 0; i < values.length; i += step) sample[j++] = values[i];
  sample.sort();
  const m = sample.length;
  const prefix = new Float64Array(m + 1);
  for (let i = 0; i < m; i++) prefix[i + 1] = prefix[i] + sample[i];
  const codebook = new Float64Array(k);
  for (let c = 0; c < k; c++) codebook[c] = sample[Math.min(m - 1, Math.floor(((2 * c + 1) * m) / (2 * k)))];
  // The first sample index whose value is at least v.
  const lowerBound = (v: number) => {
    let lo = 0, hi = m;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (sample[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  for (let round = 0; round < 32; round++) {
    let moved = false;
    let start = 0;
    for (let c = 0; c < k; c++) {
      const end = c + 1 < k ? Math.max(start, lowerBound((codebook[c] + codebook[c + 1]) / 2)) : m;
      if (end > start) {
        const v = (prefix[end] - prefix[start]) / (end - start);
        if (v !== codebook[c]) moved = true;
        codebook[c] = v;
      }
      start = end;
    }
    // keep the entries ordered (an empty entry can be passed by its neighbour)
    codebook.sort();
    if (!moved) break;
  }
  const out = Float32Array.from(codebook);
  const mids = new Float32Array(k - 1);
  for (let c = 0; c + 1 < k; c++) mids[c] = (out[c] + out[c + 1]) / 2;
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    let lo = 0, hi = k - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (v > mids[mid]) lo = mid + 1;
      else hi = mid;
    }
    labels[i] = lo;
  }
  return { codebook: out, labels };
}
