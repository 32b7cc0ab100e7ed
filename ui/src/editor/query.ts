// What the editor address carries: "load", the model's address, and "filename", the name to show
// and to save under. Both values arrive percent-encoded twice; the query parser takes off one
// encoding and this the other.
export interface EditorQuery {
  load: string | null;
  filename: string | null;
}

function decodedOnce(value: string | null): string | null {
  if (!value) return null;
  try {
    return decodeURIComponent(value);
  } catch {
    return null;
  }
}

export function editorQuery(search: string): EditorQuery {
  const params = new URLSearchParams(search);
  const load = decodedOnce(params.get("load"));
  const filename = decodedOnce(params.get("filename"));
  return { load, filename: filename ?? (load ? lastSegment(load) : null) };
}

function lastSegment(address: string): string | null {
  const name = address.split(/[?#]/)[0].split("/").pop();
  return decodedOnce(name ?? null);
}

// The name the edited model is saved under: the file's own name with "-edited" before ".ply".
export function savedName(filename: string | null): string {
  const base = (filename ?? "model").split(/[\\/]/).pop()!.replace(/\.ply$/i, "") || "model";
  return `${base}-edited.ply`;
}
