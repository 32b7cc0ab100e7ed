// What the exported page hands its viewer: the configuration record and the model in base64
// pieces.

export interface OfflineView {
  distance: number;
  farClip: number;
  fov: number;
  horizontalFrameOffset: number;
  nearClip: number;
  orthoHeight: number;
  orthographicView: "top" | "front" | "side" | null;
  pitch: number;
  projection: number;
  projectionOffset: [number, number];
  projectionScaleX: number;
  roll: number;
  target: [number, number, number];
  yaw: number;
}

export interface OfflineConfig {
  locale: "zh-CN" | "en";
  splatCount: number;
  view: OfflineView;
}

// The pieces decoded and joined in page order.
export function decodeChunks(chunks: string[], decode: (b64: string) => string): Uint8Array {
  const parts = chunks.map((c) => {
    const text = decode(c.trim());
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  });
  const total = parts.reduce((n, p) => n + p.length, 0);
  const joined = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    joined.set(p, at);
    at += p.length;
  }
  return joined;
}

// The camera position of an orbit around `target` (angles in degrees), as the window's viewer
// places it.
export function orbitPosition(target: [number, number, number], yaw: number, pitch: number, distance: number) {
  const y = (yaw * Math.PI) / 180, p = (pitch * Math.PI) / 180;
  return [
    target[0] + distance * Math.cos(p) * Math.sin(y),
    target[1] + distance * Math.sin(p),
    target[2] + distance * Math.cos(p) * Math.cos(y),
  ] as [number, number, number];
}
