import { describe, expect, it } from "vitest";
import { withSamplingFps } from "./policy";

describe("withSamplingFps", () => {
  const base = { version: 7, autoRetryEnabled: true };
  it.each([
    ["", base],
    ["  ", base],
    ["abc", base],
    ["2", { ...base, frameSamplingFps: 2 }],
    [" 0.5 ", { ...base, frameSamplingFps: 0.5 }],
  ])("%j", (text, want) => {
    expect(withSamplingFps({ ...base, frameSamplingFps: 9 }, text)).toEqual(want);
  });
});
