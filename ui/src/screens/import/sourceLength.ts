// The length check of a source model before it is converted: a compressed PLY must be exactly
// its header and the rows of its elements, a gzip SPZ's inflated body exactly its header and the
// per-splat arrays it announces. A file cut short or followed by extra bytes would otherwise be
// read as a model with rows shifted or missing.

export interface LengthMismatch {
  actual: number;
  expected: number;
}

// Thrown by the check; the page shows it with the expected and actual byte counts.
export class SourceLengthError extends Error {
  constructor(readonly mismatch: LengthMismatch) {
    super(`source length ${mismatch.actual} bytes, its header needs ${mismatch.expected}`);
  }
}

const scalarSizes: Record<string, number> = {
  char: 1, int8: 1, uchar: 1, uint8: 1,
  short: 2, int16: 2, ushort: 2, uint16: 2,
  int: 4, int32: 4, uint: 4, uint32: 4, float: 4, float32: 4,
  double: 8, float64: 8,
};

// Bytes a binary little-endian PLY needs, or null when its layout has no fixed length (a list
// property, another encoding) and the reader alone can judge it.
export function plyExpectedLength(bytes: Uint8Array): number | null {
  const limit = Math.min(bytes.length, 1 << 20);
  const head = new TextDecoder("latin1").decode(bytes.subarray(0, limit));
  const match = /(^|\n)end_header\r?\n/.exec(head);
  if (!head.startsWith("ply") || !match) return null;
  const headerLength = match.index + match[0].length;
  let total = headerLength;
  let count = 0;
  let binary = false;
  for (const line of head.slice(0, match.index).split(/\r?\n/)) {
    const words = line.trim().split(/\s+/);
    if (words[0] === "format") binary = words[1] === "binary_little_endian";
    else if (words[0] === "element") {
      if (!/^\+?\d+$/.test(words[2] ?? "")) return null;
      count = Number(words[2]);
    } else if (words[0] === "property") {
      const size = scalarSizes[words[1]];
      if (!size || words.length !== 3) return null;
      total += count * size;
    }
  }
  return binary && Number.isSafeInteger(total) ? total : null;
}

async function gunzip(bytes: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

const shCoefficients = [0, 3, 8, 15];

// Bytes an SPZ body needs by its 16-byte header, or null for a version this check does not know.
export function spzExpectedLength(body: Uint8Array): number | null {
  if (body.length < 16) return 16;
  const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
  if (view.getUint32(0, true) !== 0x5053474e) return null;
  const version = view.getUint32(4, true);
  const points = view.getUint32(8, true);
  const degree = body[12];
  if (degree > 3 || version < 1 || version > 3) return null;
  const position = version === 1 ? 6 : 9;
  const rotation = version === 3 ? 4 : 3;
  return 16 + points * (position + 1 + 3 + 3 + rotation + shCoefficients[degree] * 3);
}

export async function checkSourceLength(format: string, bytes: Uint8Array): Promise<void> {
  let actual = bytes.length;
  let expected: number | null = null;
  if (format === "compressedPly") expected = plyExpectedLength(bytes);
  else if (format === "spz" && bytes[0] === 0x1f && bytes[1] === 0x8b) {
    // Versions 1 to 3 are one gzip stream; version 4 carries its own compressed sections,
    // which its reader checks.
    const body = await gunzip(bytes);
    actual = body.length;
    expected = spzExpectedLength(body);
  }
  if (expected !== null && expected !== actual) throw new SourceLengthError({ actual, expected });
}
