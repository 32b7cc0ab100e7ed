import { describe, expect, it } from "vitest";
import { RunEvent, runMessage } from "../../i18n/run-messages";
import { mergeSaid, newestSaid, RunSaid, saidList } from "./history";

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

  it("a resumed run that prepares its training again says each step once, on the earlier run's line", () => {
    // The first run is killed while it trains; the resumed run (its numbers start afresh) reuses
    // what was done, prepares the training images again and trains to the end.
    const preparation: RunEvent[] = [
      { kind: "stage", stage: "trainingSplats", substage: "trainingPreparation", message: "正在准备训练图片" },
      { kind: "progress", stage: "trainingSplats", substage: "trainingPreparation", message: "正在准备训练图片 36/36", current: 36, total: 36, unit: "images" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingValidation", message: "正在校验训练图片和相机数据" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingCheckpoint", message: "训练图片准备完成，即将启动训练" },
      { kind: "stage", stage: "trainingSplats", message: "正在训练 Gaussian Splat" },
    ];
    const first: RunEvent[] = [
      { kind: "stage", stage: "reconstructing", message: "正在增量重建相机轨迹" },
      { kind: "stage", stage: "reconstructing", message: "增量重建完成" },
      ...preparation,
      { kind: "progress", stage: "trainingSplats", message: "Brush 训练 · 1200/3000 步", current: 1200, total: 3000, unit: "steps" },
    ].map((e, i) => ({ ...e, sequence: i + 1 }));
    const resumed: RunEvent[] = [
      { kind: "stage", stage: "reconstructing", message: "已复用相机重建检查点" },
      ...preparation,
      { kind: "progress", stage: "trainingSplats", message: "Brush 训练 · 3000/3000 步", current: 3000, total: 3000, unit: "steps" },
      { kind: "stage", stage: "trainingSplats", message: "训练完成" },
    ].map((e, i) => ({ ...e, sequence: i + 1 }));
    const listed = [
      "Reconstructing the camera path",
      "Reconstruction finished",
      "Preparing training images 36/36",
      "Checking the training images and camera data",
      "Training images ready; training starts",
      "Training the splats",
      "Training · step 3000/3000",
      "Reused the reconstruction checkpoint",
      "Training finished",
    ];
    // Whether the resumed run's events come one by one or at once.
    const before = mergeSaid([], "r1", first);
    expect(en(resumed.reduce((runs, e) => mergeSaid(runs, "r2", [e]), before))).toEqual(listed);
    expect(en(mergeSaid(before, "r2", resumed))).toEqual(listed);
    expect(newestSaid(mergeSaid(before, "r2", resumed))?.message).toBe("训练完成");
  });

  it("a run that comes back to a step says each of its sentences once, and a counter once with its newest count", () => {
    // As a photo run reports them: the headers read at the import and again by the road, COLMAP's
    // first pair (an engine line, counted as step 0) before the registered images, and the
    // training preparation that checks its cache and saves its checkpoint twice.
    const photos: RunEvent[] = [
      { kind: "stage", stage: "probingVideo", message: "正在快速读取图片头" },
      { kind: "stage", stage: "probingVideo", message: "正在导入图片 6/6 张", current: 6, total: 6, unit: "images" },
      { kind: "stage", stage: "probingVideo", message: "正在快速读取图片头" },
      { kind: "stage", stage: "reconstructing", message: "正在增量重建相机轨迹" },
      { kind: "progress", stage: "reconstructing", message: "Initializing with image pair #1 and #2", current: 0, total: 36, unit: "registeredImages" },
      { kind: "progress", stage: "reconstructing", message: "已注册 20 张图像", current: 20, total: 36, unit: "registeredImages" },
      { kind: "progress", stage: "reconstructing", message: "已注册 36 张图像", current: 36, total: 36, unit: "registeredImages" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingPreparation", message: "正在准备训练图片" },
      { kind: "progress", stage: "trainingSplats", substage: "trainingPreparation", message: "正在准备训练图片 36/36", current: 36, total: 36, unit: "images" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingValidation", message: "正在校验训练图片和相机数据" },
      // The same step as an operation of the blocking pool reports it: its count after a colon.
      { kind: "stage", stage: "trainingSplats", message: "正在校验训练图片和相机数据：36/36", current: 36, total: 36, unit: "files" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingPreparation", message: "正在准备训练图片" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingCheckpoint", message: "正在保存生成检查点" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingValidation", message: "正在校验训练图片和相机数据" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingCheckpoint", message: "正在保存生成检查点" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingCheckpoint", message: "训练图片准备完成，即将启动训练" },
    ].map((e, i) => ({ ...e, sequence: i + 1 }));
    const listed = [
      "Reading the image headers",
      "Importing images 6/6",
      "Reconstructing the camera path",
      "Registered 36 images",
      "Preparing training images 36/36",
      "Checking the training images and camera data: 36/36",
      "Saving the run's checkpoint",
      "Training images ready; training starts",
    ];
    // Whether the events come one by one (the updates) or at once (the recorded events).
    expect(en(photos.reduce((runs, e) => mergeSaid(runs, "r1", [e]), [] as RunSaid[]))).toEqual(listed);
    expect(en(mergeSaid([], "r1", photos))).toEqual(listed);
  });

  it("one step said by two stages is one line, where its count is, and the progress line says the newest", () => {
    // A re-shoot prepares its training images for its own dataset and again in the hand-off.
    const reshoot: RunEvent[] = [
      { kind: "stage", stage: "extractingFeatures", message: "正在准备训练图片" },
      { kind: "progress", stage: "reconstructing", message: "已注册 42 张图像", current: 42, total: 42, unit: "registeredImages" },
      { kind: "stage", stage: "reconstructing", message: "注册 42/42 张 · 三维点 21087" },
      { kind: "stage", stage: "trainingSplats", substage: "trainingPreparation", message: "正在准备训练图片" },
      { kind: "progress", stage: "trainingSplats", substage: "trainingPreparation", message: "正在准备训练图片 12/42", current: 12, total: 42, unit: "images" },
    ].map((e, i) => ({ ...e, sequence: i + 1 }));
    const runs = mergeSaid([], "r1", reshoot);
    expect(en(runs)).toEqual(["Registered 42 images", "Registered 42/42 images · 21087 3D points", "Preparing training images 12/42"]);
    expect(newestSaid(runs)?.message).toBe("正在准备训练图片 12/42");
  });
});
