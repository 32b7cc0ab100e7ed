import { describe, expect, it } from "vitest";
import { englishOf, foldEvents, hasCjk, logText, runMessage, RunEvent, runText } from "./run-messages";

const stageName = (s: string) => `<${s}>`;

describe("a run's messages", () => {
  const cases: { event: RunEvent; zh: string | null; en: string | null }[] = [
    // The run's own sentences: exactly as sent in zh-CN, their English otherwise.
    { event: { kind: "stage", stage: "completed", message: "全部处理完成" }, zh: "全部处理完成", en: "All done" },
    {
      event: { kind: "progress", stage: "extractingFeatures", message: "正在分析画面（5/36）", current: 5, total: 36 },
      zh: "正在分析画面（5/36）",
      en: "Analysing the images (5/36)",
    },
    {
      event: { kind: "progress", stage: "planningFrames", message: "预计提取 30 帧（目标 2.00 FPS，候选池 120 帧 / 最高约 10.00 FPS）" },
      zh: "预计提取 30 帧（目标 2.00 FPS，候选池 120 帧 / 最高约 10.00 FPS）",
      en: "About 30 frames to extract (target 2.00 FPS, from 120 candidate frames / up to about 10.00 FPS)",
    },
    // A value that is itself a sentence of the table is translated too.
    {
      event: { kind: "progress", stage: "extractingFrames", message: "全景帧：提取 3/10，六面图片 18/60" },
      zh: "全景帧：提取 3/10，六面图片 18/60",
      en: null, // "提取" is no sentence of the table: the English falls back to the count, absent here
    },
    // An engine's raw line never shows: its count stands in for it.
    {
      event: { kind: "progress", stage: "matching", message: "Matching image [5/36] in 1.669s", current: 5, total: 36 },
      zh: "<matching> 5/36",
      en: "<matching> 5/36",
    },
    { event: { kind: "progress", stage: "reconstructing", message: "Initializing with image pair #17 and #11" }, zh: null, en: null },
    { event: { kind: "stage", stage: "matching", message: "BA: Ceres CPU; no compatible Caspar GPU (or macOS CPU build)" }, zh: null, en: null },
    // Diagnostics and engine warnings stay in the logs; the run's own warnings show.
    { event: { kind: "log", level: "info", stage: "extractingFeatures", message: "[ResolutionPlan] version=1" }, zh: null, en: null },
    { event: { kind: "log", level: "info", stage: "extractingFeatures", message: "[TemporaryPngFocal] enabled=false" }, zh: null, en: null },
    { event: { kind: "log", level: "warning", stage: "extractingFrames", message: "[swscaler @ 0x55d] deprecated pixel format used" }, zh: null, en: null },
    { event: { kind: "log", level: "warning", stage: "trainingSplats", message: "训练完成" }, zh: "训练完成", en: "Training finished" },
    { event: { kind: "heartbeat", stage: "matching", message: "正在匹配图像" }, zh: null, en: null },
    // An engine's start stays in the logs, even with the stage's count on it.
    { event: { kind: "stage", stage: "extractingFeatures", message: "进程已启动 · PID 13985", current: 0, total: 36 }, zh: null, en: null },
    // A sentence the table lacks is shown as sent in zh-CN and by its count in English.
    { event: { kind: "progress", stage: "matching", message: "某个新的句子 3/9", current: 3, total: 9 }, zh: "某个新的句子 3/9", en: "<matching> 3/9" },
  ];
  it.each(cases)("$event.message", ({ event, zh, en }) => {
    expect(runMessage(event, "zh-CN", stageName)).toBe(zh);
    expect(runMessage(event, "en", stageName)).toBe(en);
  });

  it("never shows a Chinese character in English", () => {
    for (const { event } of cases) {
      const shown = runMessage(event, "en", stageName);
      if (shown !== null) expect(hasCjk(shown)).toBe(false);
    }
  });

  it("translates the values that are sentences", () => {
    expect(englishOf("全景帧：全景帧 3/10，六面图片 18/60")).toBe("panorama frames: panorama frames 3/10, cube-face images 18/60");
    expect(englishOf("已发布 98578 个 Splat")).toBe("Published 98578 splats");
    expect(englishOf("未找到 COLMAP")).toBe("COLMAP was not found");
    // An open folder above the program's own is named with the command that closes it.
    expect(englishOf("外部进程执行失败：手机连接目录的上级目录可被其他用户替换：/home/u/.local/share；请执行 chmod go-w /home/u/.local/share 后重试")).toBe(
      "Processing failed: A folder above the phone link's folder could be replaced by another user: /home/u/.local/share; close it with chmod go-w /home/u/.local/share and try again",
    );
    // A deletion refused by a trash others may write, as the projects screen shows it.
    expect(englishOf("无法移入回收站：回收站允许其他用户写入：/h/Trash；请执行 chmod go-w /h/Trash 后重试")).toBe(
      "The project cannot be moved to the trash: The trash can be written by other users: /h/Trash; run chmod go-w /h/Trash and try again",
    );
    expect(logText("进程已启动 · PID 13985", "en")).toBe("Process started · PID 13985");
    // A stage's name joined to a sentence.
    expect(englishOf("顺序匹配（已开启闭环检测）完成")).toBe("sequential matching (loop detection on) finished");
    // The engine check's detail joins its sentences.
    expect(englishOf("三个必需命令可启动；COLMAP 4.x CLI；帮助输出明确报告无 CUDA；BA: Ceres CPU; no compatible Caspar GPU")).toBe(
      "The three required commands start; COLMAP 4.x CLI; the help output reports no CUDA; BA: Ceres CPU; no compatible Caspar GPU",
    );
    expect(englishOf("COLMAP 4.x CLI；内置 COLMAP 未检测到完整 CUDA 运行时，已使用 CPU；BA: Ceres CPU")).toBe(
      "COLMAP 4.x CLI; The bundled COLMAP found no complete CUDA runtime; the CPU is used; BA: Ceres CPU",
    );
    expect(englishOf("NVIDIA 驱动 470.1 低于最低要求 525.60，已使用 CPU")).toBe(
      "NVIDIA driver 470.1 is older than the minimum 525.60; the CPU is used",
    );
  });
});

describe("a text of the run's own", () => {
  it("is shown as sent in zh-CN and in English where the table holds it", () => {
    expect(runText("任务已取消", "zh-CN")).toBe("任务已取消");
    expect(runText("任务已取消", "en")).toBe("The task was cancelled");
    // A sentence the table lacks is still shown: an error must be read, in whatever words.
    expect(runText("某个新的错误", "en")).toBe("某个新的错误");
  });

  it("is English whole when a command's failure carries the system's message", () => {
    const cases: [string, string][] = [
      ["文件读写失败：No such file or directory (os error 2)", "Reading or writing a file failed: No such file or directory (os error 2)"],
      // A diagnostic block below the sentence stays as written.
      ["文件读写失败：Permission denied (os error 13)\nretry_preparation_operation=copy", "Reading or writing a file failed: Permission denied (os error 13)\nretry_preparation_operation=copy"],
      ["不支持的文件路径：/tmp/copy.txt", "Unsupported file path: /tmp/copy.txt"],
      ["外部进程执行失败：导出目标就是模型源文件，请选择其他位置", "Processing failed: The export target is the model's source file; choose another place"],
      ["项目根目录不可写：/srv/p（Read-only file system (os error 30)）", "The projects root cannot be written: /srv/p (Read-only file system (os error 30))"],
      ["外部进程执行失败：编辑状态尚未保存完成（导出请求修订 3，当前修订 4）", "Processing failed: The edits are not saved yet (the export asked for revision 3; the current revision is 4)"],
    ];
    for (const [zh, en] of cases) {
      expect(runText(zh, "zh-CN")).toBe(zh);
      expect(runText(zh, "en")).toBe(en);
    }
  });
});

describe("a finished run's messages", () => {
  it("keep every stage's sentences and one line per counter", () => {
    const run: RunEvent[] = [
      { kind: "stage", stage: "probingVideo", message: "正在读取视频信息" },
      { kind: "progress", stage: "planningFrames", message: "预计提取 30 帧（目标 2.00 FPS，候选池 120 帧 / 最高约 10.00 FPS）" },
      ...Array.from({ length: 40 }, (_, i) => ({ kind: "progress", stage: "extractingFeatures", message: `正在分析画面（${i + 1}/40）`, current: i + 1, total: 40 })),
      { kind: "stage", stage: "reconstructing", message: "正在增量重建相机轨迹" },
      ...Array.from({ length: 36 }, (_, i) => ({ kind: "progress", stage: "reconstructing", message: `注册 ${i + 1}/36 张 · 三维点 ${i * 500}`, current: i + 1, total: 36 })),
      { kind: "stage", stage: "reconstructing", message: "增量重建完成" },
      ...Array.from({ length: 3000 }, (_, i) => ({ kind: "progress", stage: "trainingSplats", message: `Brush 训练 · ${i + 1}/3000 步`, current: i + 1, total: 3000 })),
      { kind: "stage", stage: "completed", message: "全部处理完成" },
    ];
    // Events arrive a few at a time.
    let history: RunEvent[] = [];
    for (let i = 0; i < run.length; i += 7) history = foldEvents(history, run.slice(i, i + 7));
    expect(history.map((e) => e.message)).toEqual([
      "正在读取视频信息",
      "预计提取 30 帧（目标 2.00 FPS，候选池 120 帧 / 最高约 10.00 FPS）",
      "正在分析画面（40/40）",
      "正在增量重建相机轨迹",
      "注册 36/36 张 · 三维点 17500",
      "增量重建完成",
      "Brush 训练 · 3000/3000 步",
      "全部处理完成",
    ]);
    expect(runMessage(history[4], "en", (s) => s)).toBe("Registered 36/36 images · 17500 3D points");
  });
});

describe("a log page", () => {
  it("shows the run's sentences in English and the engines' lines as written", () => {
    // The page's redaction masks the frame plan's lone "/".
    const page = "预计提取 30 帧（目标 2.00 FPS，候选池 54 帧 [REDACTED] 最高约 9.00 FPS）\nMatching image [5/36] in 1.669s\n图片检查点校验失败：[REDACTED]\n";
    expect(logText(page, "en")).toBe(
      "About 30 frames to extract (target 2.00 FPS, from 54 candidate frames, up to about 9.00 FPS)\nMatching image [5/36] in 1.669s\nThe image checkpoint check failed: [REDACTED]\n",
    );
    expect(logText(page, "zh-CN")).toBe(page);
  });
});
