// What the import reports about a Gaussian PLY from its header: the vertex count and the degree
// of its spherical harmonics (3 × ((degree + 1)² − 1) "f_rest_" properties).
export interface PlyHeaderFacts {
  splatCount: number;
  shBands: number;
}

export function plyHeaderFacts(bytes: Uint8Array): PlyHeaderFacts | null {
  const text = new TextDecoder("latin1").decode(bytes);
  const end = text.indexOf("end_header");
  if (!text.startsWith("ply") || end < 0) return null;
  let splatCount = -1;
  let rest = 0;
  let inVertex = false;
  for (const line of text.slice(0, end).split(/\r?\n/)) {
    const words = line.trim().split(/\s+/);
    if (words[0] === "element") {
      inVertex = words[1] === "vertex";
      if (inVertex) splatCount = Number(words[2]);
    } else if (inVertex && words[0] === "property" && /^f_rest_\d+$/.test(words[words.length - 1])) {
      rest += 1;
    }
  }
  if (!Number.isSafeInteger(splatCount) || splatCount < 0) return null;
  const bands = [0, 9, 24, 45].indexOf(rest);
  return { splatCount, shBands: bands < 0 ? 4 : bands };
}
