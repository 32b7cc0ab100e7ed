// What a run says to the user, in the user's language. The pipeline reports in zh-CN; this table
// holds its sentences as patterns ("{}" where the run puts a value) with their English, so that
// the progress line and the run's messages follow the interface language. The zh-CN texts are
// shown exactly as the run sent them.
//
// Only the run's own sentences are shown. An engine's raw output ("Matching image [5/36] in
// 1.669s", "[swscaler @ 0x…] …") and the pipeline's diagnostic lines ("[ResolutionPlan] …") stay
// in the logs; where such a line carried a count, the stage's name and the count stand in for it.
import { Language } from "./messages";

// A run's event as the page receives it in "task-update".
export interface RunEvent {
  kind?: string;
  level?: string;
  stage?: string;
  message?: string;
  current?: number | null;
  total?: number | null;
}

// zh-CN pattern, English template; "{}" in the pattern matches one value, "{0}", "{1}"… in the
// template put them back in order.
const sentences: [string, string][] = [
  ["全部处理完成", "All done"],
  ["完成", "Done"],
  ["正在读取视频信息", "Reading the video's details"],
  ["正在读取视频帧时间信息", "Reading the video's frame times"],
  ["正在规划均匀抽帧", "Planning evenly spaced frames"],
  ["预计提取 {} 帧（目标 {} FPS，候选池 {} 帧 / 最高约 {} FPS）", "About {0} frames to extract (target {1} FPS, from {2} candidate frames / up to about {3} FPS)"],
  ["FFmpeg 开始提取画面", "FFmpeg is extracting frames"],
  ["FFmpeg 已输出 {} 帧", "FFmpeg has written {0} frames"],
  ["已复用 {} 帧检查点", "Reused the checkpoint of {0} frames"],
  ["图片序列 {} 张 · {}×{}{}", "{0} images · {1}×{2}{3}"],
  [" · 检测到 Alpha 通道", " · alpha channel found"],
  ["将处理全部 {} 张图片", "All {0} images will be processed"],
  ["正在快速读取图片头", "Reading the image headers"],
  ["正在导入图片 {}/{} 张", "Importing images {0}/{1}"],
  ["正在建立画面链接", "Linking the frames"],
  ["正在建立画面链接并检查 Alpha 通道", "Linking the frames and checking for alpha channels"],
  ["已准备 {} 张图片和 {} 张 Mask", "Prepared {0} images and {1} masks"],
  ["已提取 {} 张透明 PNG 和 {} 张 Mask", "Extracted {0} transparent PNGs and {1} masks"],
  ["图片序列准备任务失败：{}", "Preparing the image sequence failed: {0}"],
  ["图片序列分析任务失败：{}", "Analysing the image sequence failed: {0}"],
  ["正在提取画面信息", "Extracting image features"],
  ["COLMAP 正在使用 {} 提取特征", "COLMAP is extracting features on {0}"],
  ["{} 特征提取完成", "{0}: features extracted"],
  ["已复用特征提取检查点", "Reused the feature-extraction checkpoint"],
  ["正在分析画面（{}/{}）", "Analysing the images ({0}/{1})"],
  ["正在匹配图像", "Matching the images"],
  ["COLMAP 正在进行 {} {}", "COLMAP is running {0} {1}"],
  ["已复用顺序匹配检查点", "Reused the sequential-matching checkpoint"],
  ["已复用穷举匹配检查点", "Reused the exhaustive-matching checkpoint"],
  ["正在还原拍摄场景", "Reconstructing the scene"],
  ["正在增量重建相机轨迹", "Reconstructing the camera path"],
  ["注册 {}/{} 张 · 三维点 {}", "Registered {0}/{1} images · {2} 3D points"],
  ["增量重建完成", "Reconstruction finished"],
  ["已复用相机重建检查点", "Reused the reconstruction checkpoint"],
  ["正在核验注册率和三维点", "Checking the registration rate and 3D points"],
  ["初始注册 {}/{} 张（{}%）达到 {}% 阈值，无需 Bridge Backfill", "{0}/{1} images registered at first ({2}%), above the {3}% threshold: no bridge backfill needed"],
  ["正在补充新旧画面之间的联系", "Connecting the new frames with the earlier ones"],
  ["Bridge Backfill 正在提取 {} 张新增帧", "Bridge backfill: extracting {0} added frames"],
  ["Bridge Backfill 正在为 {} 张新增帧提取特征", "Bridge backfill: extracting features of {0} added frames"],
  ["Bridge Backfill 正在匹配 {} 组局部帧对", "Bridge backfill: matching {0} local frame pairs"],
  ["Bridge Backfill 正在复用初始模型继续增量重建", "Bridge backfill: continuing the reconstruction from the first model"],
  ["正在准备训练图片 {}/{}", "Preparing training images {0}/{1}"],
  ["训练图片准备完成，即将启动训练", "Training images ready; training starts"],
  ["正在训练 Gaussian Splat", "Training the splats"],
  ["Brush 训练 · {}/{} 步", "Training · step {0}/{1}"],
  ["已复用 Brush 训练检查点", "Reused the training checkpoint"],
  ["训练完成", "Training finished"],
  ["正在校验并发布 final.ply", "Checking and publishing final.ply"],
  ["已发布 {} 个 Splat", "Published {0} splats"],
  ["Brush 检查点文件缺失，无法继续发布", "The training checkpoint is missing; the model cannot be published"],
  ["进程已启动 · PID {}", "Process started · PID {0}"],
  ["全景图片", "panorama images"],
  ["全景帧", "panorama frames"],
  ["{}：{} {}/{}，六面图片 {}/{}", "{0}: {1} {2}/{3}, cube-face images {4}/{5}"],
  ["已复用原项目的相机与重建结果", "Reused the source project's cameras and reconstruction"],
  ["正在复用原项目的相机与重建结果", "Reusing the source project's cameras and reconstruction"],
  ["正在检查补拍素材", "Checking the re-shoot materials"],
  ["正在准备补拍画面", "Preparing the re-shoot images"],
  ["已复用补拍画面", "Reused the re-shoot images"],
  ["正在检查补拍 Alpha 通道并按需生成 Mask", "Checking the re-shoot images for alpha and making masks where needed"],
  ["补拍图片与 Mask 完整性校验完成", "Re-shoot images and masks checked"],
  ["正在提取补拍画面的信息", "Extracting the re-shoot images' features"],
  ["正在使用 {} 提取补拍画面的信息", "Extracting the re-shoot images' features on {0}"],
  ["已复用补拍画面的特征", "Reused the re-shoot images' features"],
  ["已复用补拍图像匹配", "Reused the re-shoot matching"],
  ["补拍图像匹配完成", "Re-shoot matching finished"],
  ["正在把补拍画面注册到原相机重建中", "Registering the re-shoot images into the source reconstruction"],
  ["补拍画面注册 {}/{} 张", "Registered {0}/{1} re-shoot images"],
  ["任务已取消", "The task was cancelled"],
  // The re-shoot's refusals (a command's plain refusal comes wrapped in the first).
  ["外部进程执行失败：{}", "Processing failed: {0}"],
  ["外部项目没有可复用的 COLMAP 数据", "The imported project has no COLMAP data to reuse"],
  ["外部项目包含多个相机，不能进行同相机增量补拍", "The imported project has more than one camera: a same-camera re-shoot cannot be added"],
  ["外部 COLMAP 项目缺少 database.db", "The imported COLMAP project has no database.db"],
  ["外部 COLMAP 项目缺少原始图片", "The imported COLMAP project lacks its original images"],
  ["外部 COLMAP 项目缺少稀疏模型", "The imported COLMAP project lacks its sparse model"],
  ["无法校验导入项目的 COLMAP 数据库：{}", "The imported project's COLMAP database cannot be checked: {0}"],
  ["只有已完成且结果完整的项目可以进行高清补拍", "Only a completed project with a complete result can take a re-shoot"],
  ["全景项目暂不支持高清补拍。", "Panorama projects cannot take a re-shoot yet."],
  ["原项目缺少 COLMAP 专用图片，无法安全进行增量补拍。", "The source project lacks its COLMAP images; a re-shoot cannot be added safely."],
  ["原项目的 COLMAP 专用图片不完整或与原始帧不一致，无法安全进行增量补拍", "The source project's COLMAP images are incomplete or differ from the original frames; a re-shoot cannot be added safely"],
  ["原项目 ID 无效", "The source project id is not valid"],
  ["补拍输入类型与路径不一致", "The re-shoot's input type does not match its path"],
  ["补拍选项未确认，请先检查原项目与新素材后再开始补拍", "The re-shoot options are not confirmed: check the source project and the new material first"],
  ["素材文件已发生变化，请重新分析后再生成", "The material has changed; analyse it again before generating"],
  // The engine check and the COLMAP acceleration decision.
  ["引擎可启动", "The engine starts"],
  ["未找到 {}", "{0} was not found"],
  ["帮助命令超时：{} 在 {} 秒内没有结束，已停止", "The help command timed out: {0} did not end within {1} s and was stopped"],
  ["帮助命令退出码：{}\n{}", "The help command's exit code: {0}\n{1}"],
  ["已启用 {}（驱动 {}，Compute Capability {}）", "{0} enabled (driver {1}, compute capability {2})"],
  ["未检测到 NVIDIA 显卡，已使用 CPU", "No NVIDIA GPU found; the CPU is used"],
  ["未检测到 NVIDIA 驱动，已使用 CPU", "No NVIDIA driver found; the CPU is used"],
  ["NVIDIA 显卡检测失败，已使用 CPU", "The NVIDIA GPU check failed; the CPU is used"],
  ["NVIDIA 显卡检测超时，已使用 CPU", "The NVIDIA GPU check timed out; the CPU is used"],
  ["NVIDIA 驱动 {} 低于最低要求 {}，已使用 CPU", "NVIDIA driver {0} is older than the minimum {1}; the CPU is used"],
  ["无法读取 NVIDIA 驱动版本，已使用 CPU", "The NVIDIA driver version cannot be read; the CPU is used"],
  ["无法读取 {} 的 Compute Capability，已使用 CPU", "The compute capability of {0} cannot be read; the CPU is used"],
  ["无法读取显卡驱动或 Compute Capability，已使用 CPU", "The GPU driver or compute capability cannot be read; the CPU is used"],
  ["{} 的 Compute Capability {} 低于最低要求 {}，已使用 CPU", "The compute capability {1} of {0} is below the minimum {2}; the CPU is used"],
  ["NVIDIA 显卡暂时无法检测；继续显示本次运行中最近一次有效结果。", "The NVIDIA GPU cannot be checked just now; the last valid result of this session is shown."],
  ["已有任务正在运行", "A task is already running"],
];

interface Pattern {
  match: RegExp;
  english: string;
}

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

const patterns: Pattern[] = sentences.map(([zh, english]) => ({
  match: new RegExp(`^${zh.split("{}").map(escape).join("(.*?)")}$`, "s"),
  english,
}));

const cjk = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

// True when the text holds a Chinese character or full-width punctuation.
export function hasCjk(text: string): boolean {
  return cjk.test(text);
}

// The English of one of the run's sentences (values translated too, where they are sentences
// of the table), or null when the table does not hold it.
export function englishOf(text: string): string | null {
  for (const p of patterns) {
    const m = p.match.exec(text);
    if (!m) continue;
    const values = m.slice(1).map((v) => englishOf(v) ?? v);
    if (values.some(hasCjk)) continue;
    return p.english.replace(/\{(\d+)\}/g, (_, i: string) => values[Number(i)] ?? "");
  }
  return null;
}

// A text of the run's own (an error, a refusal) in the interface language: its English where the
// table holds it, else as it was sent.
export function runText(text: string, language: Language): string {
  if (language === "zh-CN") return text;
  return englishOf(text) ?? text;
}

// What the progress line and the run's message list show for one event, or null when it shows
// nothing: only the run's own sentences of its stages and counts, and its own warnings.
// `stageName` names a stage in the interface language.
export function runMessage(event: RunEvent, language: Language, stageName: (stage: string) => string): string | null {
  const message = event.message ?? "";
  const counted = event.current != null && event.total != null && event.total > 0 && event.stage;
  const standIn = counted ? `${stageName(event.stage!)} ${event.current}/${event.total}` : null;
  const kind = event.kind ?? "progress";
  if (kind === "log") {
    // A warning of the run's own is shown; an engine's line or a diagnostic is not.
    if (event.level !== "warning" && event.level !== "error") return null;
    if (!hasCjk(message)) return null;
  } else if (kind !== "stage" && kind !== "progress") {
    return null;
  }
  if (!message) return standIn;
  const english = englishOf(message);
  // A line that is neither in the table nor written in the run's own language came from an
  // engine: its count stands in for it.
  if (english === null && !hasCjk(message)) return standIn;
  if (language === "zh-CN") return message;
  if (english !== null) return english;
  return standIn;
}
