// Every user-facing text of the interface, zh-CN first, then English.
export const languages = ["zh-CN", "en"] as const;
export type Language = (typeof languages)[number];

const zh = {
  "app.tagline": "在你自己的电脑上生成高斯泼溅模型",
  "nav.engines": "引擎检查",
  "language.switch": "English",
  "theme.light": "浅色",
  "theme.dark": "深色",
  "engines.title": "引擎检查",
  "engines.intro": "开始生成前，先确认外部程序可以使用。",
  "engines.recheck": "重新检查",
  "engines.checking": "正在检查外部程序…",
  "engines.failed": "无法检查外部程序：",
  "engines.failedNext": "请重新检查；如果仍然失败，请查看程序日志。",
  "engines.column.program": "程序",
  "engines.column.status": "状态",
  "engines.column.version": "版本",
  "engines.column.path": "路径",
  "engines.column.detail": "说明",
  "engines.status.ready": "可用",
  "engines.status.cannotStart": "无法启动",
  "engines.status.missing": "未找到",
  "engines.unknownVersion": "未知",
  "engine.ffmpeg": "FFmpeg",
  "engine.ffprobe": "FFprobe",
  "engine.colmap": "COLMAP",
  "engine.brush": "训练器",
  "acceleration.title": "COLMAP 加速",
  "acceleration.gpu": "GPU 加速",
  "acceleration.cpu": "仅 CPU",
  "acceleration.checking": "正在检测加速状态…",
} as const;

export type MessageKey = keyof typeof zh;

const en: Record<MessageKey, string> = {
  "app.tagline": "Gaussian splats on your own PC",
  "nav.engines": "Engine check",
  "language.switch": "中文",
  "theme.light": "Light",
  "theme.dark": "Dark",
  "engines.title": "Engine check",
  "engines.intro": "Make sure the external programs work before you start a generation.",
  "engines.recheck": "Check again",
  "engines.checking": "Checking the external programs…",
  "engines.failed": "The external programs could not be checked: ",
  "engines.failedNext": "Check again; if it still fails, look at the program's log.",
  "engines.column.program": "Program",
  "engines.column.status": "Status",
  "engines.column.version": "Version",
  "engines.column.path": "Path",
  "engines.column.detail": "Detail",
  "engines.status.ready": "Ready",
  "engines.status.cannotStart": "Cannot start",
  "engines.status.missing": "Not found",
  "engines.unknownVersion": "unknown",
  "engine.ffmpeg": "FFmpeg",
  "engine.ffprobe": "FFprobe",
  "engine.colmap": "COLMAP",
  "engine.brush": "Trainer",
  "acceleration.title": "COLMAP acceleration",
  "acceleration.gpu": "GPU accelerated",
  "acceleration.cpu": "CPU only",
  "acceleration.checking": "Detecting acceleration…",
};

export const messages: Record<Language, Record<MessageKey, string>> = { "zh-CN": zh, en };

export function translate(language: Language, key: MessageKey): string {
  return messages[language][key] ?? messages["zh-CN"][key];
}
