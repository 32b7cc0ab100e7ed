// Which files an imported model is read with, decided on the page's thread without loading the
// converter.
import type { ImportedFormat } from "../../ipc/imports";

// The single-file SOG is a zip archive holding meta.json and its images; the folder form is a
// meta.json beside them. Told apart by the name, as the reader does, and by the zip signature.
export function isSogArchive(name: string, bytes: Uint8Array): boolean {
  const zip = bytes.length >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 0x03 && bytes[3] === 0x04;
  return zip || name.toLowerCase().endsWith(".sog");
}

// The further files a model needs besides itself, named relative to its folder: the webp images a
// SOG meta.json names, in first-reference order. An archive carries its own.
export function companionFiles(format: ImportedFormat, name: string, bytes: Uint8Array): string[] {
  if (format !== "sog" || isSogArchive(name, bytes)) return [];
  let meta: unknown;
  try {
    meta = JSON.parse(new TextDecoder().decode(bytes));
  } catch (e) {
    throw new Error(`SOG meta.json is not JSON: ${e instanceof Error ? e.message : String(e)}`);
  }
  const found: string[] = [];
  const walk = (v: unknown) => {
    if (typeof v === "string") {
      if (v.toLowerCase().endsWith(".webp") && !found.includes(v)) found.push(v);
    } else if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === "object") Object.values(v).forEach(walk);
  };
  walk(meta);
  return found;
}
