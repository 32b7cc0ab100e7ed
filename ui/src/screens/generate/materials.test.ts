import { describe, expect, it } from "vitest";
import { droppedPaths, materialsRequest, newTaskId } from "./materials";

describe("materials", () => {
  it("reads a drop and makes one request of its paths", () => {
    const paths = droppedPaths("# comment\r\nfile:///tmp/a%20b.MP4\n\n/tmp/photos\n");
    expect(paths).toEqual(["/tmp/a b.MP4", "/tmp/photos"]);
    expect(materialsRequest(paths)).toEqual({
      mode: "materials",
      items: [
        { id: "m1", source: { kind: "video", path: "/tmp/a b.MP4" } },
        { id: "m2", source: { kind: "imageFolder", path: "/tmp/photos" } },
      ],
    });
  });
  it("treats a dotted folder or a dot file as no video", () => {
    expect(materialsRequest(["/tmp/shots.mp4.d/x", "/tmp/.mp4"]).items.map((i) => i.source.kind)).toEqual([
      "imageFolder",
      "imageFolder",
    ]);
  });
  it("makes version 4 task ids", () => {
    expect(newTaskId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
