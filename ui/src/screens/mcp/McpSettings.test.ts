import { describe, expect, it } from "vitest";
import { parsePort, parseRoots } from "./McpSettings";

describe("the MCP settings form", () => {
  it("accepts only whole ports from 1 to 65535", () => {
    const cases: [string, number | null][] = [
      ["39877", 39877],
      [" 1 ", 1],
      ["65535", 65535],
      ["0", null],
      ["65536", null],
      ["80.5", null],
      ["-1", null],
      ["", null],
      ["1e3", null],
    ];
    for (const [text, port] of cases) expect(parsePort(text), text).toBe(port);
  });
  it("takes one input root per non-empty line", () => {
    expect(parseRoots(" /a \n\n/b c\n")).toEqual(["/a", "/b c"]);
  });
});
