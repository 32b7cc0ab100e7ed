// Reads a Gaussian PLY (binary little-endian; the standard layout of position, colour DC terms,
// opacity logit, log scales and rotation quaternion) into what the splat pass draws: per splat
// the centre, the 3D covariance and the colour with its opacity. The header and every count are
// checked before anything is allocated.

export interface SplatData {
  count: number;
  centers: Float32Array; // x, y, z per splat, model space
  covariances: Float32Array; // c00, c01, c02, c11, c12, c22 per splat, model space
  colors: Uint32Array; // rgba8 per splat (alpha: the opacity), the base colour
  // The view-dependent colour, when the file has higher spherical-harmonic bands.
  sh: SplatHarmonics | null;
}

export interface SplatHarmonics {
  degree: number; // 1 to 3
  bands: number; // coefficients per channel beyond the DC term: 3, 8 or 15
  coefficients: Float32Array; // per splat: red's bands, green's, blue's
  base: Float32Array; // 0.5 + C0 * DC per splat and channel
}

const SH_C0 = 0.28209479177387814;
const MAX_HEADER = 256 * 1024;

const TYPE_SIZES: Record<string, number> = {
  char: 1, int8: 1, uchar: 1, uint8: 1, short: 2, int16: 2, ushort: 2, uint16: 2,
  int: 4, int32: 4, uint: 4, uint32: 4, float: 4, float32: 4, double: 8, float64: 8,
};

interface Property { name: string; type: string; offset: number }
interface Element { name: string; count: number; stride: number; properties: Property[] }

function fail(why: string): never {
  throw new Error(`not a Gaussian PLY: ${why}`);
}

function parseHeader(bytes: Uint8Array): { elements: Element[]; dataStart: number } {
  const end = "end_header\n";
  const limit = Math.min(bytes.length, MAX_HEADER);
  let text = "";
  for (let i = 0; i < limit; i++) text += String.fromCharCode(bytes[i]);
  const at = text.indexOf(end);
  if (!text.startsWith("ply\n") || at < 0) fail("no PLY header");
  const elements: Element[] = [];
  let format = "";
  for (const raw of text.slice(0, at).split("\n")) {
    const words = raw.trim().split(/\s+/);
    if (words[0] === "format") format = words[1];
    else if (words[0] === "element") {
      const count = Number(words[2]);
      if (!Number.isSafeInteger(count) || count < 0) fail(`element count "${words[2]}"`);
      elements.push({ name: words[1], count, stride: 0, properties: [] });
    } else if (words[0] === "property") {
      const e = elements[elements.length - 1];
      if (!e) fail("a property before any element");
      if (words[1] === "list") fail(`list property in element ${e.name}`);
      const size = TYPE_SIZES[words[1]];
      if (!size) fail(`property type "${words[1]}"`);
      e.properties.push({ name: words[2], type: words[1], offset: e.stride });
      e.stride += size;
    }
  }
  if (format !== "binary_little_endian") fail(`format "${format}"`);
  return { elements, dataStart: at + end.length };
}

function reader(view: DataView, type: string): (at: number) => number {
  switch (type) {
    case "float": case "float32": return (at) => view.getFloat32(at, true);
    case "double": case "float64": return (at) => view.getFloat64(at, true);
    case "uchar": case "uint8": return (at) => view.getUint8(at);
    case "char": case "int8": return (at) => view.getInt8(at);
    case "ushort": case "uint16": return (at) => view.getUint16(at, true);
    case "short": case "int16": return (at) => view.getInt16(at, true);
    case "uint": case "uint32": return (at) => view.getUint32(at, true);
    default: return (at) => view.getInt32(at, true);
  }
}

const clampByte = (v: number) => (v <= 0 ? 0 : v >= 1 ? 255 : Math.round(v * 255));

export function parseGaussianPly(bytes: Uint8Array): SplatData {
  const { elements, dataStart } = parseHeader(bytes);
  let offset = dataStart;
  let vertex: Element | null = null;
  for (const e of elements) {
    if (e.name === "vertex") {
      vertex = e;
      break;
    }
    offset += e.count * e.stride;
  }
  if (!vertex) fail("no vertex element");
  const count = vertex.count;
  if (count === 0) fail("no Gaussians");
  if (offset + count * vertex.stride > bytes.length) fail("the file is shorter than its header says");
  const find = (name: string) => vertex!.properties.find((p) => p.name === name) ?? fail(`no property ${name}`);
  const names = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
  const view = new DataView(bytes.buffer, bytes.byteOffset + offset, count * vertex.stride);
  const props = names.map(find);
  const read = props.map((p) => reader(view, p.type));
  const at = props.map((p) => p.offset);
  const stride = vertex.stride;

  // The higher bands: f_rest_0 … f_rest_{3n-1}, each channel's n in turn, of which the first
  // (degree + 1)² - 1 are drawn.
  let rest = 0;
  while (vertex.properties.some((p) => p.name === `f_rest_${rest}`)) rest++;
  const perChannel = rest % 3 === 0 ? rest / 3 : 0;
  const degree = perChannel >= 15 ? 3 : perChannel >= 8 ? 2 : perChannel >= 3 ? 1 : 0;
  const bands = (degree + 1) ** 2 - 1;
  const restProps = Array.from({ length: 3 * bands }, (_, k) => find(`f_rest_${Math.floor(k / bands) * perChannel + (k % bands)}`));
  const readRest = restProps.map((p) => reader(view, p.type));
  const atRest = restProps.map((p) => p.offset);
  const coefficients = new Float32Array(3 * bands * count);
  const base = new Float32Array(degree > 0 ? 3 * count : 0);

  const centers = new Float32Array(3 * count);
  const covariances = new Float32Array(6 * count);
  const colors = new Uint32Array(count);
  const v = new Float64Array(14);
  for (let i = 0; i < count; i++) {
    const row = i * stride;
    for (let k = 0; k < 14; k++) v[k] = read[k](row + at[k]);
    const x = v[0], y = v[1], z = v[2];
    centers[3 * i] = x;
    centers[3 * i + 1] = y;
    centers[3 * i + 2] = z;
    const alpha = 1 / (1 + Math.exp(-v[6]));
    if (degree > 0) {
      for (let k = 0; k < 3; k++) base[3 * i + k] = 0.5 + SH_C0 * v[3 + k];
      for (let k = 0, o = 3 * bands * i; k < 3 * bands; k++) coefficients[o + k] = readRest[k](row + atRest[k]);
    }
    colors[i] =
      (clampByte(0.5 + SH_C0 * v[3]) | (clampByte(0.5 + SH_C0 * v[4]) << 8) | (clampByte(0.5 + SH_C0 * v[5]) << 16) |
        (clampByte(alpha) << 24)) >>> 0;
    // Covariance = R S S R^T, rotation from the (w, x, y, z) quaternion.
    let qw = v[10], qx = v[11], qy = v[12], qz = v[13];
    const qn = Math.hypot(qw, qx, qy, qz) || 1;
    qw /= qn; qx /= qn; qy /= qn; qz /= qn;
    const sx = Math.exp(v[7]), sy = Math.exp(v[8]), sz = Math.exp(v[9]);
    const r00 = 1 - 2 * (qy * qy + qz * qz), r01 = 2 * (qx * qy - qw * qz), r02 = 2 * (qx * qz + qw * qy);
    const r10 = 2 * (qx * qy + qw * qz), r11 = 1 - 2 * (qx * qx + qz * qz), r12 = 2 * (qy * qz - qw * qx);
    const r20 = 2 * (qx * qz - qw * qy), r21 = 2 * (qy * qz + qw * qx), r22 = 1 - 2 * (qx * qx + qy * qy);
    const m00 = r00 * sx, m01 = r01 * sy, m02 = r02 * sz;
    const m10 = r10 * sx, m11 = r11 * sy, m12 = r12 * sz;
    const m20 = r20 * sx, m21 = r21 * sy, m22 = r22 * sz;
    const o = 6 * i;
    covariances[o] = m00 * m00 + m01 * m01 + m02 * m02;
    covariances[o + 1] = m00 * m10 + m01 * m11 + m02 * m12;
    covariances[o + 2] = m00 * m20 + m01 * m21 + m02 * m22;
    covariances[o + 3] = m10 * m10 + m11 * m11 + m12 * m12;
    covariances[o + 4] = m10 * m20 + m11 * m21 + m12 * m22;
    covariances[o + 5] = m20 * m20 + m21 * m21 + m22 * m22;
  }
  const sh = degree > 0 ? { degree, bands, coefficients, base } : null;
  return { count, centers, covariances, colors, sh };
}
