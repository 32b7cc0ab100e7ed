import { describe, expect, it } from "vitest";
import { typedSourceKind } from "./imports";

describe("typedSourceKind", () => {
  it("takes the dialog's model extensions as files and anything else as a folder", () => {
    const cases: [string, "file" | "folder"][] = [
      ["/m/garden.ply", "file"],
      ["/m/garden.compressed.PLY", "file"],
      ["/m/sog/meta.json", "file"],
      ["/m/a.spz", "file"],
      ["/m/a.splat", "file"],
      ["/m/a.ksplat", "file"],
      ["/m/a.sog  ", "file"],
      ["/m/sog", "folder"],
      ["/m/ply", "folder"],
      ["/m/a.ply.bak", "folder"],
      ["/m/models/", "folder"],
    ];
    for (const [path, kind] of cases) expect(typedSourceKind(path), path).toBe(kind);
  });
});
