// The edited model as a Gaussian PLY: the splats not deleted, in file order, with the model's
// transform baked in (positions, rotations, scales and the spherical harmonics), written by
// PlayCanvas' splat-transform.
import {
  getInputFormat,
  getOutputFormat,
  MemoryFileSystem,
  MemoryReadFileSystem,
  processDataTable,
  readFile,
  writeFile,
} from "@playcanvas/splat-transform";
import type { ProcessAction } from "@playcanvas/splat-transform";
import { Vec3 } from "playcanvas";
import type { GaussianTransform } from "../ipc/commands";
import { keptIndices } from "../screens/viewer/selection";

const options = { iterations: 10, lodSelect: [0], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 };

export async function editedPly(ply: Uint8Array, deleted: Uint8Array, t: GaussianTransform): Promise<Uint8Array> {
  const input = new MemoryReadFileSystem();
  input.set("model.ply", ply);
  const tables = await readFile({ filename: "model.ply", inputFormat: getInputFormat("model.ply"), options, params: [], fileSystem: input });
  let table = tables[0];
  const kept = keptIndices(deleted, table.numRows);
  if (kept) table = table.clone({ rows: Array.from(kept) });
  // The renderer applies the transform to the file's own coordinates, while these actions work in
  // the library's space, which is the file's turned half a turn about Z. The same motion there
  // negates x and y of the offset and the x and y angles. The model's matrix is
  // translate * rotate * scale: the scale is applied first.
  const [px, py, pz] = t.position, [rx, ry, rz] = t.rotation;
  const actions: ProcessAction[] = [];
  if (t.scale !== 1) actions.push({ kind: "scale", value: t.scale });
  if (rx || ry || rz) actions.push({ kind: "rotate", value: new Vec3(-rx, -ry, rz) });
  if (px || py || pz) actions.push({ kind: "translate", value: new Vec3(-px, -py, pz) });
  if (actions.length) table = await processDataTable(table, actions);
  const out = new MemoryFileSystem();
  await writeFile({ filename: "model.ply", outputFormat: getOutputFormat("model.ply", options), dataTable: table, options }, out);
  const bytes = out.results.get("model.ply");
  if (!bytes) throw new Error("no PLY was written");
  return bytes;
}
