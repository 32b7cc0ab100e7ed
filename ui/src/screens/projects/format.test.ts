import { describe, expect, it } from "vitest";
import { formatBytes, formatDate, projectInitial } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [5 * 1024 * 1024 + 512 * 1024, "5.5 MB"],
  ])("%i bytes reads %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("formatDate", () => {
  it("keeps a text that is no date", () => expect(formatDate("soon")).toBe("soon"));
  it("writes a date to the minute", () => expect(formatDate("2027-01-01T05:47:00Z")).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/));
});

describe("projectInitial", () => {
  it.each([
    ["20270101-120000_garden", "G"],
    ["20270101-120000_花园", "花"],
    ["imported scan", "I"],
    ["20270101-120000_", "2"],
    ["🌳 tree", "🌳"],
  ])("%s shows %s", (name, initial) => expect(projectInitial(name)).toBe(initial));
});
