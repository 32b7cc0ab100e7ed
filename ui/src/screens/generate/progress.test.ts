import { describe, expect, it } from "vitest";
import { canResume, isActive, taskProgress } from "./progress";

describe("taskProgress", () => {
  it.each([
    [{ status: "running", progress: 42 }, 42],
    [{ status: "running", progress: null, estimated_progress: 7 }, 7],
    [{ status: "running", progress: 140 }, 100],
    [{ status: "running", progress: -3 }, 0],
    [{ status: "completed", progress: 60 }, 100],
    [{ status: "created" }, 0],
  ] as const)("%o shows %i", (task, percent) => expect(taskProgress(task)).toBe(percent));
});

describe("task actions", () => {
  it("only active runs cancel and only ended unfinished runs resume", () => {
    expect(["starting", "running", "cancelling"].every((s) => isActive(s as never))).toBe(true);
    expect(isActive("completed")).toBe(false);
    expect(["failed", "cancelled", "interrupted"].every((s) => canResume(s as never))).toBe(true);
    expect(canResume("completed")).toBe(false);
    expect(canResume("running")).toBe(false);
  });
});
