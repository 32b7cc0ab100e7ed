import { describe, expect, it } from "vitest";
import { RunEvent, runMessage } from "../../i18n/run-messages";
import { mergeSaid, RunSaid, saidList } from "./history";

const en = (runs: RunSaid[]) => saidList(runs).map((e) => runMessage(e, "en", (s) => `<${s}>`));

// A reconstruction's end as the run reports it: counts, the result, then the next stage.
const run: RunEvent[] = [
  { sequence: 10, kind: "stage", stage: "reconstructing", message: "正在增量重建相机轨迹" },
  { sequence: 11, kind: "progress", stage: "reconstructing", message: "Registering image #3 (3)", current: 3, total: 36 },
  { sequence: 12, kind: "progress", stage: "reconstructing", message: "Registering image #20 (20)", current: 20, total: 36 },
  { sequence: 13, kind: "progress", stage: "reconstructing", message: "Registering image #36 (36)", current: 36, total: 36 },
  { sequence: 14, kind: "progress", stage: "reconstructing", message: "注册 36/36 张 · 三维点 21072" },
  { sequence: 15, kind: "stage", stage: "validatingSparse", message: "正在核验注册率和三维点" },
];
const expected = [
  "Reconstructing the camera path",
  "<reconstructing> 36/36",
  "Registered 36/36 images · 21072 3D points",
  "Checking the registration rate and 3D points",
];

describe("the run's messages", () => {
  it("the recorded events fill in what the coalesced updates left out, in the run's order", () => {
    // Each update keeps the newest stage and progress event since the one before.
    let runs = mergeSaid([], "r1", [run[0], run[1]]);
    runs = mergeSaid(runs, "r1", [run[4], run[5]]);
    expect(en(runs)).toEqual([expected[0], "<reconstructing> 3/36", expected[2], expected[3]]);
    runs = mergeSaid(runs, "r1", run); // the task's recorded events
    expect(en(runs)).toEqual(expected);
    // Reading them again, or an update that comes after, changes nothing.
    expect(en(mergeSaid(mergeSaid(runs, "r1", run), "r1", [run[5]]))).toEqual(expected);
  });

  it("a counter keeps one line, at its first step, saying its newest", () => {
    const runs = mergeSaid(mergeSaid([], "r1", [run[0], run[3]]), "r1", [run[1], run[2]]);
    expect(en(runs)).toEqual(["Reconstructing the camera path", "<reconstructing> 36/36"]);
    expect(runs[0].events.length).toBe(3); // the first and the newest step, not every one
  });

  it("a resumed run's sentences follow the earlier run's, whose sequence numbers they reuse", () => {
    const resumed: RunEvent[] = [{ sequence: 1, kind: "stage", stage: "trainingSplats", message: "正在训练 Gaussian Splat" }];
    const runs = mergeSaid(mergeSaid([], "r1", run), "r2", resumed);
    expect(en(runs)).toEqual([...expected, "Training the splats"]);
  });
});
