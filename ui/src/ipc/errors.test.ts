import { describe, expect, it } from "vitest";
import { errorCode, errorText } from "./errors";

describe("errorText", () => {
  it.each([
    ["Command nope not found", "Command nope not found"],
    [{ code: "TASK_BUSY", message: "已有任务正在运行" }, "已有任务正在运行"],
    [{ code: "UNSUPPORTED_INPUT", reason: "x", message: "不支持的输入" }, "不支持的输入"],
    [new Error("network down"), "network down"],
    [42, "42"],
  ])("shows %j as %s", (error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it("reads the code of coded errors only", () => {
    expect(errorCode({ code: "pipeline_failed", message: "m" })).toBe("pipeline_failed");
    expect(errorCode("plain text")).toBeUndefined();
  });
});
