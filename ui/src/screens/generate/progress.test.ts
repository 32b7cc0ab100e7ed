import { describe, expect, it } from "vitest";
import { canResume, followProgress, isActive, ShownProgress, stageKey, taskProgress } from "./progress";
import { messages } from "../../i18n/messages";

describe("taskProgress", () => {
  it.each([
    // A stage's own figure is never what the bar shows: only the whole run's estimate.
    [{ status: "running", progress: 3, estimated_progress: 36 }, 36],
    [{ status: "running", progress: 42, estimated_progress: null }, 0],
    [{ status: "running", estimated_progress: 140 }, 100],
    [{ status: "running", estimated_progress: -3 }, 0],
    [{ status: "running", estimated_progress: Number.NaN }, 0],
    [{ status: "completed", estimated_progress: 60 }, 100],
    [{ status: "created" }, 0],
  ] as const)("%o shows %i", (task, percent) => expect(taskProgress(task)).toBe(percent));
});

describe("followProgress", () => {
  it("never goes down within a run, through stage changes and a late or empty record", () => {
    const records = [
      { run_id: "a", status: "running", progress: 92, estimated_progress: 30 },
      { run_id: "a", status: "running", progress: 0, estimated_progress: 31 },
      { run_id: "a", status: "running", progress: 50, estimated_progress: 20 }, // late
      { run_id: "a", status: "cancelling", estimated_progress: null },
      { run_id: "a", status: "cancelled", estimated_progress: null },
    ] as const;
    let shown: ShownProgress | null = null;
    const seen = records.map((r) => (shown = followProgress(shown, r)).percent);
    expect(seen).toEqual([30, 31, 31, 31, 31]);
  });

  it("a resumed run starts where the interrupted one stopped and goes on past it", () => {
    const records = [
      { run_id: "a", status: "running", estimated_progress: 76 },
      { run_id: "a", status: "interrupted", estimated_progress: 76 },
      { run_id: "b", status: "starting", estimated_progress: 0 },
      { run_id: "b", status: "running", estimated_progress: 66 },
      { run_id: "b", status: "running", estimated_progress: 81 },
      { run_id: "b", status: "completed", estimated_progress: 81 },
    ] as const;
    let shown: ShownProgress | null = null;
    const seen = records.map((r) => (shown = followProgress(shown, r)).percent);
    expect(seen).toEqual([76, 76, 76, 76, 81, 100]);
  });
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

describe("a stage's name", () => {
  const has = (key: string) => key in messages.en;
  it("says what a photo run does", () => {
    expect(messages.en[stageKey("probingVideo", "images", has)]).toBe("Reading the photos");
    expect(messages.en[stageKey("extractingFrames", "images", has)]).toBe("Preparing the photos");
    expect(messages["zh-CN"][stageKey("extractingFrames", "images", has)]).toBe("准备图片");
    // A video run, and a photo run's other stages, keep the stage's own name.
    expect(messages.en[stageKey("probingVideo", "video", has)]).toBe("Probing the video");
    expect(messages.en[stageKey("matching", "images", has)]).toBe(messages.en["stage.matching"]);
  });
});
