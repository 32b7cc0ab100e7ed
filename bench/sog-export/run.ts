// SOG encoding of a 100,000-splat model with degree-3 harmonics: the window's encoder (the same
// code its export worker runs) against the independent command-line encoder, PlayCanvas'
// splat-transform, on the same generated PLY. Both outputs are read back by splat-transform and
// must hold every row with three harmonic bands.
//   cd ui && npx vite-node ../bench/sog-export/run.ts -- [SPLATS] [CLI_LIMIT_S]
// The command-line encoder is stopped after CLI_LIMIT_S seconds (default 600): on a machine
// without a GPU its harmonics' k-means compares every splat with every palette entry.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { getSHBands, MemoryReadFileSystem, readFile } from "@playcanvas/splat-transform";
import { encodeSog } from "../../ui/src/workers/sog";

const args = process.argv.slice(2).filter((a) => a !== "--");
const COUNT = Number(args[0] ?? 100_000);
const CLI_LIMIT_S = Number(args[1] ?? 600);
const options = { iterations: 10, lodSelect: [0], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 };

// A deterministic scene: splats on a noisy shell, harmonics drawn around a few thousand patterns
// (as a trained model's are correlated), standard 3DGS layout.
function makePly(count: number): Uint8Array {
  const names = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
    "rot_0", "rot_1", "rot_2", "rot_3", ...Array.from({ length: 45 }, (_, k) => `f_rest_${k}`)];
  const head = new TextEncoder().encode(
    `ply\nformat binary_little_endian 1.0\nelement vertex ${count}\n` +
      names.map((n) => `property float ${n}\n`).join("") + "end_header\n");
  const f = new Float32Array(count * names.length);
  let s = 12345;
  const r = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32);
  const patterns = Float32Array.from({ length: 4096 * 45 }, () => (r() - 0.5) * 0.6);
  for (let i = 0; i < count; i++) {
    const o = i * names.length;
    const y = 1 - 2 * r(), a = r() * Math.PI * 2, rad = Math.sqrt(1 - y * y) * (1 + 0.05 * r());
    f.set([rad * Math.cos(a), y, rad * Math.sin(a), r() * 2 - 1, r() * 2 - 1, r() * 2 - 1, 2 * r(),
      -4 - r(), -4 - r(), -4 - r(), 1, 0, 0, 0], o);
    const p = Math.floor(r() * 4096) * 45;
    for (let k = 0; k < 45; k++) f[o + 14 + k] = patterns[p + k] + (r() - 0.5) * 0.05;
  }
  const out = new Uint8Array(head.length + f.byteLength);
  out.set(head);
  out.set(new Uint8Array(f.buffer), head.length);
  return out;
}

async function rows(name: string, bytes: Uint8Array) {
  const fs = new MemoryReadFileSystem();
  fs.set(name, bytes);
  const [t] = await readFile({ filename: name, inputFormat: name.endsWith(".ply") ? "ply" : "sog", options, params: [], fileSystem: fs } as never);
  return t;
}

const dir = mkdtempSync(join(tmpdir(), "sog-bench-"));
try {
  const ply = makePly(COUNT);
  writeFileSync(join(dir, "model.ply"), ply);
  const table = await rows("model.ply", ply);

  let t = performance.now();
  const ticks: number[] = [];
  const ours = await encodeSog(table, { iterations: options.iterations, onProgress: (p) => ticks.push(p) });
  const oursS = (performance.now() - t) / 1000;
  const back = await rows("model.sog", ours);
  console.log(`ours: ${oursS.toFixed(1)} s, ${ours.length} bytes, rows ${back.numRows}, bands ${getSHBands(back)}, ${ticks.length} progress reports`);

  const cli = resolve(import.meta.dirname, "../../ui/node_modules/@playcanvas/splat-transform/bin/cli.mjs");
  t = performance.now();
  const run = spawnSync("node", [cli, "-q", "-w", "-g", "cpu", join(dir, "model.ply"), join(dir, "cli.sog")], {
    timeout: CLI_LIMIT_S * 1000,
    killSignal: "SIGKILL",
    stdio: "inherit",
  });
  const cliS = (performance.now() - t) / 1000;
  if (run.status === 0) {
    const cliBack = await rows("cli.sog", readFileSync(join(dir, "cli.sog")));
    console.log(`splat-transform: ${cliS.toFixed(1)} s, rows ${cliBack.numRows}, bands ${getSHBands(cliBack)}`);
    console.log(`ratio (splat-transform / ours): ${(cliS / oursS).toFixed(1)}`);
  } else {
    console.log(`splat-transform: not done after ${cliS.toFixed(0)} s (stopped); ratio above ${(cliS / oursS).toFixed(0)}`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
