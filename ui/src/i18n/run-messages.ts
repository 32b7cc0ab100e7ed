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
  // The named step inside the stage ("trainingPreparation", "trainingCheckpoint", …).
  substage?: string | null;
  message?: string;
  current?: number | null;
  total?: number | null;
  // What a count counts ("images", "registeredImages", "steps", …).
  unit?: string | null;
  // The run's order of its events (0 when the event carries none) and the run that sent it.
  sequence?: number;
  runId?: string | null;
}

// zh-CN pattern, English template; "{}" in the pattern matches one value, "{0}", "{1}"… in the
// template put them back in order ("{0~}" with its first letter in lower case).
export const runSentences: [string, string][] = [
  ["全部处理完成", "All done"],
  ["完成", "Done"],
  ["正在读取视频信息", "Reading the video's details"],
  ["正在读取视频帧时间信息", "Reading the video's frame times"],
  ["正在规划均匀抽帧", "Planning evenly spaced frames"],
  ["预计提取 {} 帧（目标 {} FPS，候选池 {} 帧 / 最高约 {} FPS）", "About {0} frames to extract (target {1} FPS, from {2} candidate frames / up to about {3} FPS)"],
  // The same sentence as a log page shows it, its lone "/" masked.
  ["预计提取 {} 帧（目标 {} FPS，候选池 {} 帧 [REDACTED] 最高约 {} FPS）", "About {0} frames to extract (target {1} FPS, from {2} candidate frames, up to about {3} FPS)"],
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
  ["正在复用原项目的相机与重建结果", "Reusing the source project's cameras and reconstruction"],
  ["正在检查补拍素材", "Checking the re-shoot materials"],
  ["正在准备补拍画面", "Preparing the re-shoot images"],
  ["正在检查补拍 Alpha 通道并按需生成 Mask", "Checking the re-shoot images for alpha and making masks where needed"],
  ["补拍图片与 Mask 完整性校验完成", "Re-shoot images and masks checked"],
  ["正在提取补拍画面的信息", "Extracting the re-shoot images' features"],
  ["正在使用 {} 提取补拍画面的信息", "Extracting the re-shoot images' features on {0}"],
  ["补拍图像匹配完成", "Re-shoot matching finished"],
  ["正在把补拍画面注册到原相机重建中", "Registering the re-shoot images into the source reconstruction"],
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
  // The engine check's details.
  ["三个必需命令可启动；{}；未明确报告 CUDA 构建状态；{}", "The three required commands start; {0}; the CUDA build status is not reported; {1}"],
  ["三个必需命令可启动；{}；帮助输出明确报告无 CUDA；{}", "The three required commands start; {0}; the help output reports no CUDA; {1}"],
  ["三个必需命令可启动；{}；未明确报告 CUDA 构建状态", "The three required commands start; {0}; the CUDA build status is not reported"],
  ["三个必需命令可启动；{}；帮助输出明确报告无 CUDA", "The three required commands start; {0}; the help output reports no CUDA"],
  ["COLMAP 版本/commit 不匹配；请安装锁定的 COLMAP 4.2.1 引擎包", "The COLMAP version or commit does not match; install the locked COLMAP 4.2.1 engine package"],
  ["未找到 COLMAP：{}", "COLMAP was not found: {0}"],
  ["COLMAP 无法启动：{}", "COLMAP cannot start: {0}"],
  ["COLMAP 缺少 Quintavor 所需的 SIFT 提取或匹配参数", "COLMAP lacks the SIFT extraction or matching options Quintavor needs"],
  ["COLMAP 必需命令无法正常启动", "COLMAP's required commands do not start properly"],
  ["内置 COLMAP 未检测到完整 CUDA 运行时，已使用 CPU", "The bundled COLMAP found no complete CUDA runtime; the CPU is used"],
  ["{}，已为兼容性使用 CPU", "{0}; the CPU is used for compatibility"],
  ["无法读取 COLMAP 加速状态，已使用 CPU", "COLMAP's acceleration status cannot be read; the CPU is used"],
  ["无法确定 COLMAP 自动加速状态", "COLMAP's automatic acceleration status cannot be determined"],
  ["不支持的 CLI", "Unsupported CLI"],
  ["COLMAP {} -h 退出码 {}", "COLMAP {0} -h exit code {1}"],
  ["COLMAP feature_extractor 不支持已知的 SIFT GPU 参数", "COLMAP feature_extractor does not support the known SIFT GPU options"],
  ["COLMAP {} 不支持已知的 SIFT GPU 参数", "COLMAP {0} does not support the known SIFT GPU options"],
  ["需要 Pennimar qez-v1.0.0 的无界面 brush-cli；请重新准备 Brush", "The headless brush-cli of Pennimar qez-v1.0.0 is needed; prepare Brush again"],
  ["Pennimar qez-v1.0.0 无界面 CLI 可启动；GPU 训练将在任务中验证", "The headless CLI of Pennimar qez-v1.0.0 starts; GPU training is verified during the task"],
  ["Pennimar CLI 参数检查失败，缺失参数：{}，退出码：{}", "The Pennimar CLI option check failed; missing options: {0}; exit code: {1}"],
  ["无法读取 {}：{}", "{0} cannot be read: {1}"],
  ["无法解析 {}：{}", "{0} cannot be parsed: {1}"],
  ["引擎清单缺少 COLMAP cudaCompatibility", "The engine manifest lacks COLMAP cudaCompatibility"],
  ["引擎清单中的最低驱动版本无效", "The engine manifest's minimum driver version is invalid"],
  ["引擎清单中的最低 Compute Capability 无效", "The engine manifest's minimum compute capability is invalid"],
  ["闭环检测所需的辅助文件缺失或损坏。请重新安装 Quintavor，或关闭自动优化后重试。\n{}", "The support file loop detection needs is missing or damaged. Reinstall Quintavor, or turn automatic optimisation off and try again.\n{0}"],
  ["无法定位 COLMAP 资源目录", "COLMAP's resource folder cannot be found"],
  ["词汇树文件大小与引擎锁不一致", "The vocabulary tree's size does not match the engine lock"],
  ["词汇树文件在读取期间发生变化", "The vocabulary tree changed while it was read"],
  ["词汇树 SHA256 与引擎锁不一致", "The vocabulary tree's SHA256 does not match the engine lock"],
  ["Brush 未生成预期文件：{}", "Training did not write the expected file: {0}"],
  // Frames, images and materials.
  ["输出目录 {} 中已有图像；为避免混用残缺结果，任务已停止", "The output folder {0} already holds images; the task stopped so as not to mix in incomplete results"],
  ["FFmpeg 未输出任何画面", "FFmpeg wrote no frames"],
  ["COLMAP 专用图片不完整：原始帧 {} 张，COLMAP 图片 {} 张", "The COLMAP images are incomplete: {0} source frames, {1} COLMAP images"],
  ["透明画面与 Alpha Mask 不完整：画面 {} 张，Mask {} 张", "The transparent frames and alpha masks are incomplete: {0} frames, {1} masks"],
  ["FFprobe 视频分析失败，退出码 {}，引擎 {}\n{}", "FFprobe could not analyse the video; exit code {0}, engine {1}\n{2}"],
  ["视频 {} 秒 · {} FPS · {}×{}", "Video {0} s · {1} FPS · {2}×{3}"],
  [" · 检测到 Alpha 通道（{}）", " · alpha channel found ({0})"],
  ["FFmpeg {}失败，退出码 {}", "FFmpeg {0} failed, exit code {1}"],
  ["透明画面或 Alpha Mask 提取", "transparent-frame or alpha-mask extraction"],
  ["画面提取", "frame extraction"],
  ["磁盘空间不足：预计提取 {} 帧约需 {}，{} 所在磁盘仅剩 {}", "Not enough disk space: about {0} frames need about {1}, and the disk of {2} has only {3} left"],
  ["抽帧缺少目标尺寸", "The frame extraction has no target size"],
  ["FFmpeg 正在同步提取透明 PNG 画面与 COLMAP Mask", "FFmpeg is extracting transparent PNG frames and COLMAP masks together"],
  ["正在提取全景画面", "Extracting the panorama frames"],
  ["已提取 {} 帧", "Extracted {0} frames"],
  ["正在建立画面链接或复制 {}/{} 张", "Linking or copying the images {0}/{1}"],
  ["正在检测 Alpha 并生成 Mask {}/{} 张", "Checking for alpha and making masks {0}/{1}"],
  ["正在补全不透明 Mask {}/{} 张", "Completing the opaque masks {0}/{1}"],
  ["图片与 Mask 完整性校验完成", "Images and masks checked"],
  ["正在校验图片与 Mask", "Checking the images and masks"],
  ["已准备 {} 张图片", "Prepared {0} images"],
  ["图片检查点校验失败：{}", "The image checkpoint check failed: {0}"],
  ["COLMAP 数据不完整或与图片不匹配，无法直接训练。", "The COLMAP data is incomplete or does not match the images, so training cannot start from it."],
  ["补拍画面已加入 {}/{} 张，部分新增画面未能找到与原场景的联系，效果可能受影响。", "{0}/{1} re-shoot images were added; some new images found no link to the original scene, which may affect the result."],
  ["部分素材未能参与生成：{}。本次仅使用已连接到同一场景的素材。", "Some materials could not take part: {0}. This run uses only the materials linked to the same scene."],
  ["图片序列包含无法读取的文件名：{}", "The image sequence holds file names that cannot be read: {0}"],
  ["每个图片集至少需要2张图片。", "Each image set needs at least 2 images."],
  ["同一图片集请使用相同的图片类型，普通图片与全景图片请分开添加。", "Use one kind of image in an image set; add ordinary images and panoramas separately."],
  ["不支持此图片集的全景格式。请使用同尺寸、已拼接、单目、完整 360°×180° 的 2:1 ERP 图片。", "This image set's panorama format is not supported. Use stitched, monoscopic, full 360°×180° 2:1 ERP images of one size."],
  ["请输入视频文件或图片文件夹", "Give a video file or an image folder"],
  ["素材存在重复输入，请移除重复项。", "The materials hold the same input twice; remove the duplicates."],
  ["INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成", "INPUT_CHANGED: the material files have changed; analyse them again before generating"],
  ["素材文件已发生变化，请重新分析后再生成", "The material files have changed; analyse them again before generating"],
  ["图片序列分辨率不一致：{} 为 {}×{}，预期 {}×{}", "The image sequence's resolutions differ: {0} is {1}×{2}, expected {3}×{4}"],
  ["图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片", "The image folder needs at least 2 JPG, JPEG or PNG images"],
  ["正在检查图片焦距信息", "Checking the images' focal lengths"],
  ["无法判断图片类型。请选择普通图片或全景图片。当前不支持双鱼眼、双目、VR180、裁切全景和厂商私有原片。", "The kind of image cannot be told. Choose ordinary images or panoramas. Dual fisheye, stereo, VR180, cropped panoramas and makers' raw formats are not supported."],
  ["源视频投影已发生变化，不能复用球面重建；请将修改后的素材创建为新任务", "The source video's projection has changed, so the spherical reconstruction cannot be reused; create a new task from the changed material"],
  ["项目输入类型与检查点不一致，无法安全继续", "The project's input type does not match its checkpoint; it cannot safely continue"],
  ["项目档位与检查点不一致，无法安全继续", "The project's quality tier does not match its checkpoint; it cannot safely continue"],
  // The estimate of a run's time.
  ["根据输入 {} 总帧、预计处理 {} 帧和质量档位估算；完成任务后会自动校准", "Estimated from {0} input frames, about {1} frames to process and the quality tier; calibrated automatically after a task finishes"],
  ["根据输入 {} 总帧、预计处理 {} 帧、质量档位和本机 {} 个{}任务校准", "Calibrated from {0} input frames, about {1} frames to process, the quality tier and {2} {3} tasks on this computer"],
  ["根据 {} 张输入图片和质量档位估算；完成任务后会自动校准", "Estimated from {0} input images and the quality tier; calibrated automatically after a task finishes"],
  ["根据 {} 张输入图片、质量档位和本机 {} 个历史任务校准", "Calibrated from {0} input images, the quality tier and {1} earlier tasks on this computer"],
  ["跨档位", "other-tier"],
  ["同档位、相近帧数", "same-tier, similar-length"],
  ["同档位", "same-tier"],
  // Matching, reconstruction and training.
  ["穷举匹配", "exhaustive matching"],
  ["顺序匹配（已开启闭环检测）", "sequential matching (loop detection on)"],
  ["顺序匹配", "sequential matching"],
  ["注册率 {}%：低于 {}%，将继续训练，但结果质量可能受影响", "Registration rate {0}%: below {1}%; training continues, but the result may suffer"],
  ["已注册 {} 张图像", "Registered {0} images"],
  ["COLMAP 未生成可用的稀疏模型：{}", "COLMAP did not make a usable sparse model: {0}"],
  ["COLMAP 未生成完整的稀疏模型", "COLMAP did not make a complete sparse model"],
  ["稀疏模型校验任务失败：{}", "Checking the sparse model failed: {0}"],
  ["校验 COLMAP 图片快照失败：{}", "Checking the COLMAP image snapshot failed: {0}"],
  ["稀疏重建没有可用的注册图像或三维点", "The sparse reconstruction has no usable registered images or 3D points"],
  ["当前方案未能完成，正在自动改用更耗时的方案。", "This approach did not finish; switching to a slower one."],
  ["GPS 辅助未启用，已切换为不使用 GPS 的生成方式。", "GPS assistance is off; generating without GPS."],
  ["GPS 数据库备份任务失败：{}", "Backing up the GPS database failed: {0}"],
  ["使用导入的重建结果，跳过特征提取、图像匹配和相机重建。", "Using the imported reconstruction; feature extraction, matching and camera reconstruction are skipped."],
  ["正在保存生成检查点", "Saving the run's checkpoint"],
  ["正在准备原模型训练副本", "Preparing a training copy of the source model"],
  ["正在准备训练图片", "Preparing the training images"],
  ["正在校验训练图片和相机数据", "Checking the training images and camera data"],
  ["已校验并复用训练缓存", "Checked and reused the training cache"],
  ["PLY 恢复校验任务失败：{}", "Checking the PLY for recovery failed: {0}"],
  ["正在恢复结果发布", "Resuming the publication of the result"],
  ["正在准备全景图片", "Preparing the panorama images"],
  ["正在检查可复用结果", "Checking the results that can be reused"],
  ["正在准备原项目文件", "Preparing the source project's files"],
  ["旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。", "The earlier task's settings or starting data are incomplete, so it cannot safely continue. The source project and its results are unchanged."],
  ["重试准备上下文：{}", "Retry preparation context: {0}"],
  ["重试准备上下文：\nretry_preparation_operation={}; path_role={}", "Retry preparation context:\nretry_preparation_operation={0}; path_role={1}"],
  ["无法保存旧版 COLMAP 缓存 {}：{}", "The earlier COLMAP cache {0} cannot be saved: {1}"],
  ["[BrushRetry] reason={} from={} to={} lastReportedSplats={} maxSplats={}，复用现有 SfM 和训练数据重试一次", "[BrushRetry] reason={0} from={1} to={2} lastReportedSplats={3} maxSplats={4}; retrying once with the existing SfM and training data"],
  // Bridge backfill.
  ["Bridge Backfill 未采用，继续使用初始模型：{}", "Bridge backfill not used; the first model is kept: {0}"],
  ["初始注册 {}/{} 张（{}%）低于 {}%，但 Bridge Backfill 没有可用补帧预算", "{0}/{1} images registered at first ({2}%), below {3}%, but bridge backfill has no frame budget left"],
  ["Bridge Backfill 最长未注册区 {}..{}，选择中点候选帧 {}", "Bridge backfill: longest unregistered span {0}..{1}; the middle candidate frame {2} is chosen"],
  ["Bridge Backfill 已触发：初始注册={}/{}（{}%），剩余预算={}，补帧={}，内部桥接={}，边缘延伸={}", "Bridge backfill started: registered at first={0}/{1} ({2}%), budget left={3}, added frames={4}, inner bridges={5}, edge extensions={6}"],
  ["Bridge Backfill 完成：注册 {}（{}%）→ {}（{}%），三维点 {} → {}，耗时 {}；采用增量模型", "Bridge backfill finished: registered {0} ({1}%) → {2} ({3}%), 3D points {4} → {5}, took {6}; the extended model is used"],
  ["Bridge Backfill 失败并回退可用初始模型（耗时 {}）：{}", "Bridge backfill failed; back to the first model (took {0}): {1}"],
  // The activity line of a long step.
  ["画面准备", "Frame preparation"],
  ["特征提取", "Feature extraction"],
  ["图像匹配", "Image matching"],
  ["相机重建", "Camera reconstruction"],
  ["Splat 训练", "Splat training"],
  ["结果导出", "Export"],
  ["素材分析", "Material analysis"],
  ["正在处理", "Working"],
  ["{}。此步骤可能耗时较长，请耐心等待", "{0}. This step can take a while; please wait"],
  ["图像匹配进程仍在运行，最近 {} 秒无新输出。此步骤可能耗时较长，请耐心等待", "Image matching is still running with no new output for {0} s. This step can take a while; please wait"],
  ["当前模型已注册 {}/{} 张原始画面", "The current model has registered {0}/{1} source frames"],
  ["当前模型已注册 {}/{} 张原始图片", "The current model has registered {0}/{1} source images"],
  ["六面训练缓存 {}/{} 个全景时刻", "Cube-face training cache {0}/{1} panorama moments"],
  ["正在还原拍摄场景（{}/{}）", "Reconstructing the scene ({0}/{1})"],
  ["正在生成高斯泼溅（{}/{}）", "Training the splats ({0}/{1})"],
  ["正在准备训练图片：全景图片 {}/{}，六面图片 {}/{}", "Preparing the training images: panorama images {0}/{1}, cube-face images {2}/{3}"],
  ["正在准备训练图片：全景帧 {}/{}，六面图片 {}/{}", "Preparing the training images: panorama frames {0}/{1}, cube-face images {2}/{3}"],
  ["已校验并复用训练缓存：全景帧 {}/{}，六面图片 {}/{}", "Checked and reused the training cache: panorama frames {0}/{1}, cube-face images {2}/{3}"],
  // Re-shoots.
  ["补拍画面已加入：{}/{}", "Re-shoot images added: {0}/{1}"],
  ["补拍画面成功加入 {}/{}，结果已生成，但部分补拍画面未能找到与原项目的联系。", "{0}/{1} re-shoot images were added and the result is made, but some re-shoot images found no link to the source project."],
  ["补拍画面准备完成：原画面 {} 张，新增 {} 张", "Re-shoot images ready: {0} source images, {1} new"],
  ["准备补拍图片失败：{}", "Preparing the re-shoot images failed: {0}"],
  ["补拍素材不是图片文件夹", "The re-shoot material is not a folder of photos"],
  ["补拍图片不在已读取的素材中", "The re-shoot photo is not among the materials that were read"],
  ["无法检查补拍蒙版：{}", "The re-shoot masks cannot be checked: {0}"],
  ["读取补拍重建结果失败：{}", "Reading the re-shoot reconstruction failed: {0}"],
  ["补拍画面没有成功加入原项目。请确保新旧素材有足够重叠。", "The re-shoot images were not added to the source project. Make sure the new and earlier materials overlap enough."],
  ["补拍画面没有成功加入原项目。请使用同一设备和镜头重新拍摄，并确保新画面与原画面有足够重叠。", "The re-shoot images were not added to the source project. Shoot again with the same device and lens, and make sure the new images overlap the earlier ones enough."],
  ["补拍素材未能与原场景建立联系，已停止生成。", "The re-shoot materials found no link to the original scene; the run stopped."],
  ["原项目缺少 COLMAP 专用图片，无法安全进行增量补拍。", "The source project lacks its COLMAP images, so a re-shoot cannot safely run."],
  ["外部项目没有可复用的 COLMAP 数据", "The imported project has no COLMAP data to reuse"],
  ["项目缺少已准备图片数量", "The project lacks the count of its prepared images"],
  ["原项目的 COLMAP 专用图片不完整或与原始帧不一致，无法安全进行增量补拍", "The source project's COLMAP images are incomplete or differ from its source frames, so a re-shoot cannot safely run"],
  ["原项目的 COLMAP 专用图片不完整或与原始帧不一致，无法安全进行增量补拍：{}", "The source project's COLMAP images are incomplete or differ from its source frames, so a re-shoot cannot safely run: {0}"],
  ["只有已完成且结果完整的项目可以进行高清补拍", "Only a finished project with a complete result can be re-shot"],
  ["无法校验导入项目的 COLMAP 数据库：{}", "The imported project's COLMAP database cannot be checked: {0}"],
  ["database.db 的相机记录与稀疏模型不一致", "The cameras in database.db do not match the sparse model"],
  ["database.db 的图像名称或相机记录与稀疏模型不一致", "The image names or cameras in database.db do not match the sparse model"],
  ["COLMAP 相机宽度超出图片格式范围", "A COLMAP camera's width is beyond what the image format holds"],
  ["COLMAP 相机高度超出图片格式范围", "A COLMAP camera's height is beyond what the image format holds"],
  ["原始图片目录缺少已注册图像：{}", "The source image folder lacks a registered image: {0}"],
  ["已注册图像路径无效：{}", "Invalid registered image path: {0}"],
  ["无法读取已注册图像 {}：{}", "The registered image {0} cannot be read: {1}"],
  ["已注册图像 {} 的尺寸与相机记录不一致", "The size of the registered image {0} does not match its camera"],
  ["外部 COLMAP 项目缺少 database.db", "The imported COLMAP project lacks database.db"],
  ["外部 COLMAP 项目缺少原始图片", "The imported COLMAP project lacks its source images"],
  ["外部 COLMAP 项目缺少稀疏模型", "The imported COLMAP project lacks its sparse model"],
  ["全景项目暂不支持高清补拍。", "Panorama projects cannot be re-shot yet."],
  ["稀疏模型没有已注册图像", "The sparse model has no registered images"],
  ["外部项目包含多个相机，不能进行同相机增量补拍", "The imported project holds several cameras, so a same-camera re-shoot cannot run"],
  ["补拍暂不支持导入 COLMAP 重建结果，请添加视频或图片。", "A re-shoot cannot take an imported COLMAP reconstruction yet; add a video or images."],
  ["补拍相机设置：沿用原设置", "Re-shoot camera settings: the source project's"],
  ["补拍相机设置：条件不兼容，独立处理", "Re-shoot camera settings: not compatible, handled on their own"],
  ["补拍相机设置：独立处理", "Re-shoot camera settings: handled on their own"],
  ["补拍画面未能注册到同一场景", "The re-shoot images could not be registered into the same scene"],
  ["原项目缺少相机重建数据库，无法进行增量补拍", "The source project lacks its reconstruction database, so a re-shoot cannot run"],
  ["原项目的相机重建结果不可用：{}", "The source project's reconstruction cannot be used: {0}"],
  ["原项目包含多个相机，暂时不能进行同相机增量补拍", "The source project holds several cameras, so a same-camera re-shoot cannot run yet"],
  ["原项目的注册图片记录与稀疏模型统计不一致", "The source project's registered images do not match its sparse model"],
  ["补拍画面必须与原项目保持相同分辨率：需要 {}×{}，当前为 {}×{}", "Re-shoot images must have the source project's resolution: {0}×{1} needed, {2}×{3} given"],
  ["原项目不能进行高清补拍", "The source project cannot be re-shot"],
  ["比较补拍素材失败：{}", "Comparing the re-shoot materials failed: {0}"],
  ["补拍时不能再次使用原素材，请选择新拍摄的视频或图片序列。", "A re-shoot cannot use the source materials again; choose a newly shot video or image sequence."],
  ["全景项目仅支持完整全景视频或全景图片补拍，暂不支持普通素材。", "A panorama project can be re-shot only with full panorama videos or images, not ordinary materials."],
  ["项目缺少已准备图片的检查点记录", "The project lacks the checkpoint of its prepared images"],
  ["原项目的输入图片记录与已准备图片数量不一致", "The source project's input images do not match the count of its prepared images"],
  ["项目使用旧版或未知的 COLMAP 图片处理语义", "The project uses an earlier or unknown way of preparing COLMAP images"],
  ["原项目使用旧版或未知的 COLMAP 图片处理语义", "The source project uses an earlier or unknown way of preparing COLMAP images"],
  ["原项目缺少已发布结果的统计记录", "The source project lacks the record of its published result"],
  ["校验旧版 COLMAP 图片快照失败：{}", "Checking the earlier COLMAP image snapshot failed: {0}"],
  ["旧项目的图片校验数量与检查点记录不一致", "The earlier project's checked images do not match its checkpoint"],
  ["原项目 COLMAP 数据库与最终稀疏模型的相机信息不一致", "The cameras of the source project's COLMAP database do not match its final sparse model"],
  ["无法统计输入画面：{}", "The input images cannot be counted: {0}"],
  ["无法读取原项目 COLMAP 数据库：{}", "The source project's COLMAP database cannot be read: {0}"],
  ["校验原项目相机数据库失败：{}", "Checking the source project's camera database failed: {0}"],
  ["原项目 COLMAP 数据库缺少相机 ID {}", "The source project's COLMAP database lacks camera ID {0}"],
  ["图片名称为空或含有空白、控制字符，不能写入 COLMAP 图片列表：\"{}\"", "An image name is empty or holds spaces or control characters, so it cannot go into the COLMAP image list: \"{0}\""],
  ["无法写入图片列表：{}", "The image list cannot be written: {0}"],
  ["复用已完成的补拍缓存：{}", "Reusing the finished re-shoot cache: {0}"],
  ["原项目文件", "source project files"],
  ["补拍画面", "re-shoot images"],
  ["无法读取原项目稀疏模型：{}", "The source project's sparse model cannot be read: {0}"],
  ["无法写入图片配对列表：{}", "The image pair list cannot be written: {0}"],
  ["补拍项目缺少来源信息", "The re-shoot project lacks its source"],
  ["原项目缺少可复用的 COLMAP 数据库", "The source project lacks a COLMAP database to reuse"],
  ["校验外部 COLMAP 项目失败：{}", "Checking the imported COLMAP project failed: {0}"],
  ["读取原项目相机信息失败：{}", "Reading the source project's cameras failed: {0}"],
  ["读取外部相机信息失败：{}", "Reading the imported reconstruction's cameras failed: {0}"],
  ["原子发布任务失败：{}", "The publication's atomic job failed: {0}"],
  ["读取可复用重建模型失败：{}", "Reading the reconstruction to reuse failed: {0}"],
  ["分析补拍图片失败：{}", "Analysing the re-shoot images failed: {0}"],
  ["正在建立补拍画面链接或复制 {}/{} 张", "Linking or copying the re-shoot images {0}/{1}"],
  ["正在检测补拍 Alpha 并生成 Mask {}/{} 张", "Checking the re-shoot images for alpha and making masks {0}/{1}"],
  ["正在补全补拍不透明 Mask {}/{} 张", "Completing the re-shoot's opaque masks {0}/{1}"],
  ["正在校验补拍图片与 Mask", "Checking the re-shoot images and masks"],
  ["正在快速读取补拍图片头", "Reading the re-shoot images' headers"],
  ["补拍素材与原项目相机尺寸不一致", "The re-shoot capture's camera size differs from the source project's"],
  ["正在导入补拍图片 {}/{} 张", "Importing the re-shoot images {0}/{1}"],
  ["补拍三路图片无法安全合并：{} -> {}", "The re-shoot's image sets cannot be merged safely: {0} -> {1}"],
  ["读取原项目稀疏模型失败：{}", "Reading the source project's sparse model failed: {0}"],
  ["正在整理补拍画面", "Arranging the re-shoot images"],
  ["正在检查画面与蒙版", "Checking the images and masks"],
  ["无法校验补拍画面：{}", "The re-shoot images cannot be checked: {0}"],
  ["无法读取补拍画面 {}：{}", "The re-shoot image {0} cannot be read: {1}"],
  ["无法识别补拍画面 {}：unsupported image format", "The re-shoot image {0} cannot be read: unsupported image format"],
  ["补拍画面损坏 {}：{}", "The re-shoot image {0} is damaged: {1}"],
  ["补拍画面 {} 的分辨率为 {}×{}，需要与原项目保持 {}×{}", "The re-shoot image {0} is {1}×{2}; it must match the source project's {3}×{4}"],
  // Tasks and their logs.
  ["项目产物当前不可访问，可以使用现有恢复入口检查并修复", "The project's files cannot be reached just now; check and repair them with the existing recovery actions"],
  ["项目索引中不存在该项目", "The project is not in the project index"],
  ["任务不存在", "The task does not exist"],
  ["项目任务不存在", "The project's task does not exist"],
  ["任务不存在该执行实例", "The task has no such run"],
  ["取消请求不属于当前执行", "The cancel request is not for the current run"],
  ["执行监督器异常结束", "The run's supervisor ended unexpectedly"],
  ["任务执行异常：{}", "The task failed unexpectedly: {0}"],
  ["client_request_id 必须为 1–256 字节", "client_request_id must be 1–256 bytes"],
  ["相同 client_request_id 已用于不同参数", "The same client_request_id was used with other arguments"],
  ["相同任务 ID 已用于不同参数", "The same task ID was used with other arguments"],
  ["本地输入不存在或不可访问", "The local input does not exist or cannot be reached"],
  ["仅支持 MP4/MOV 或图片目录", "Only MP4/MOV files or image folders are supported"],
  ["项目根目录必须为绝对路径", "The projects root must be an absolute path"],
  ["日志 cursor 无效", "Invalid log cursor"],
  ["无法生成日志 cursor 凭据", "The log cursor's token cannot be made"],
  ["cursor 无效或应用已重启，请清空 cursor 重新读取", "The cursor is invalid or the program has restarted; clear the cursor and read again"],
  ["只能读取该执行已登记的日志来源", "Only the log sources registered for this run can be read"],
  ["max_bytes 不足以读取完整 UTF-8 字符，请增大读取窗口", "max_bytes is too small for a whole UTF-8 character; read a larger window"],
  ["日志不属于该任务", "The log is not this task's"],
  ["max_bytes 必须为 1–131072；tail_lines 必须为 1–500", "max_bytes must be 1–131072; tail_lines must be 1–500"],
  ["cursor 不属于该任务、执行或来源筛选", "The cursor is not for this task, run or source filter"],
  ["日志文件不属于该任务", "The log file is not this task's"],
  ["登记的日志目录身份发生变化", "The registered log folder has changed"],
  ["日志文件身份发生变化", "The log file has changed"],
  ["日志目录无效", "Invalid log folder"],
  ["日志目录不属于项目", "The log folder is not the project's"],
  ["日志来源名称过长", "The log source's name is too long"],
  // What the desktop program's commands answer when they fail: the library's error texts (a
  // system message it appends is kept as written), previews and edits, exports, imports, the
  // project store and the files a command reads.
  ["文件读写失败：{}", "Reading or writing a file failed: {0}"],
  ["找不到本地处理引擎：{}", "The local processing engine was not found: {0}"],
  ["本地处理引擎无法启动：{}（{}）", "The local processing engine cannot start: {0} ({1})"],
  ["视频无效：{}", "Invalid video: {0}"],
  ["不支持的文件路径：{}", "Unsupported file path: {0}"],
  ["Brush 显存不足：{}", "Training ran out of GPU memory: {0}"],
  ["Splat 训练期间显卡设备连接中断。请接通电源、关闭占用显卡的软件，并在 Windows 图形设置中将 brush_app.exe 设为高性能后重试。\n{}", "The GPU was lost during splat training. Plug in the power, close the programs that use the GPU, set brush_app.exe to high performance in the Windows graphics settings and try again.\n{0}"],
  ["当前引擎版本不支持安全接入：{}", "This engine version cannot be used safely: {0}"],
  ["无法解析引擎输出：{}", "The engine's output cannot be parsed: {0}"],
  ["暂不支持导入 COLMAP 文件或文件夹。", "COLMAP files or folders cannot be imported yet."],
  ["不支持所选文件或文件夹，请选择当前入口支持的文件类型。", "The chosen file or folder is not supported; choose a kind of file this entry takes."],
  ["输入不是普通文件", "The input is not a regular file"],
  ["输入不存在或不可访问", "The input does not exist or cannot be reached"],
  ["路径中包含空字符（NUL），已拒绝", "The path holds a NUL character and was refused"],
  ["素材路径不在设置中授权的目录内", "The material path is not inside a folder granted in the settings"],
  ["输入是符号链接，不会跟随读取", "The input is a symbolic link, which is not followed"],
  ["项目 ID 无效", "The project id is not valid"],
  ["工作区任务 ID 无效", "The workspace task id is not valid"],
  ["该项目没有外部源文件", "This project has no outside source file"],
  ["无法打开文件夹：{}", "The folder cannot be opened: {0}"],
  ["原项目已发生变化，请重新分析后再生成", "The source project has changed; analyse it again before generating"],
  ["任务运行期间不能删除项目", "A project cannot be deleted while its task runs"],
  ["请先完成或取消导出再删除项目", "Finish or cancel the export before deleting the project"],
  ["无法移入回收站：{}", "The project cannot be moved to the trash: {0}"],
  ["任务未产生结果", "The task made no result"],
  ["拖入的素材不存在或无法访问：{}", "The dropped material does not exist or cannot be reached: {0}"],
  ["请拖入包含 JPG、JPEG 或 PNG 的文件夹，不支持单张图片", "Drop a folder of JPG, JPEG or PNG images; single images are not supported"],
  ["仅支持 MP4/MOV 视频文件或图片文件夹", "Only MP4/MOV video files or image folders are supported"],
  ["仅支持 MP4 或 MOV 文件", "Only MP4 or MOV files are supported"],
  ["{}；已计入此前耗时，预计从{}阶段继续", "{0}; the time already spent is counted, and the run goes on from {1}"],
  ["结果发布", "result publication"],
  ["Brush 训练", "Brush training"],
  ["无法初始化匿名统计设置", "The anonymous statistics settings cannot be set up"],
  ["无法定位本机应用数据目录", "This computer's application data folder cannot be found"],
  ["无法定位 Documents 目录", "The Documents folder cannot be found"],
  ["项目根目录不可写：{}（{}）", "The projects root cannot be written: {0} ({1})"],
  ["项目身份校验失败，拒绝删除", "The project's identity check failed; deletion was refused"],
  ["目录没有 Quintavor 所有权标记，拒绝删除", "The folder has no Quintavor ownership mark; deletion was refused"],
  ["项目身份校验失败，拒绝访问预览文件", "The project's identity check failed; the preview files were refused"],
  ["只有已完成的项目可以预览", "Only a completed project can be previewed"],
  ["项目模型路径无效", "Invalid project model path"],
  ["项目缺少 final.ply", "The project lacks final.ply"],
  ["外部 Gaussian 源文件不可用，请重新定位后再试", "The outside Gaussian source file is not available; locate it again and try again"],
  ["外部 Gaussian 文件已发生变化。为避免把旧编辑应用到不同的 Gaussian 顺序，请重新定位原文件或作为新项目导入。", "The outside Gaussian file has changed. So that earlier edits are not applied to a different order of Gaussians, locate the original file again or import it as a new project."],
  ["选择生成使用的显卡", "Choose the GPU for the generation"],
  ["工具参数无效", "Invalid tool arguments"],
  ["limit 必须为 1–100", "limit must be 1–100"],
  ["分页 cursor 无效", "Invalid page cursor"],
  ["分页任务不存在", "The paged task does not exist"],
  ["未知工具", "Unknown tool"],
  ["该工具不接受参数", "This tool takes no arguments"],
  ["该工具在本版本中尚不可用", "This tool is not available in this version yet"],
  ["授权素材目录不存在", "The granted materials folder does not exist"],
  ["默认素材目录不能是符号链接或重定向目录", "The default materials folder cannot be a symbolic link or a redirected folder"],
  ["无法监听 127.0.0.1:{}，端口可能已被占用", "Cannot listen on 127.0.0.1:{0}; the port may be in use"],
  ["端口必须为 1–65535", "The port must be 1–65535"],
  // Previews and edits.
  ["无法准备高斯泼溅预览文件（硬链接：{}；复制：{}）", "The splat preview file cannot be prepared (hard link: {0}; copy: {1})"],
  ["Gaussian 编辑数据已损坏或与源文件不兼容：{}。可在预览中重置编辑状态后恢复。", "The Gaussian edits are damaged or do not fit the source file: {0}. Reset the edits in the preview to recover."],
  ["外部 Gaussian 文件在预览加载期间发生变化，请重新打开项目", "The outside Gaussian file changed while the preview loaded; open the project again"],
  ["无法开放本地 PLY 预览资源：{}", "The local PLY preview cannot be served: {0}"],
  ["无法开放 Gaussian 编辑位图资源：{}", "The Gaussian edit bitmap cannot be served: {0}"],
  ["Gaussian 预览读取令牌无效", "Invalid Gaussian preview read token"],
  ["Gaussian 预览读取偏移无效", "Invalid Gaussian preview read offset"],
  ["Gaussian 预览读取会话已结束", "The Gaussian preview read session has ended"],
  ["Gaussian 预览读取范围无效", "Invalid Gaussian preview read range"],
  ["Gaussian 编辑状态已更新（当前修订 {}，提交基于 {}），请重新加载后再试", "The Gaussian edits have changed (revision {0} now, the save was based on {1}); reload and try again"],
  ["项目当前未在预览中打开，无法保存编辑", "The project is not open in the preview, so the edits cannot be saved"],
  ["已有 Gaussian 编辑正在保存", "Gaussian edits are already being saved"],
  ["Gaussian 编辑保存令牌无效", "Invalid Gaussian edit save token"],
  ["Gaussian 编辑位图必须通过原始二进制 IPC 提交", "The Gaussian edit bitmap must be sent as raw binary IPC"],
  ["Gaussian 编辑保存会话不存在或已结束", "The Gaussian edit save session does not exist or has ended"],
  ["Gaussian 编辑位图长度与源文件不一致", "The Gaussian edit bitmap's length does not match the source file"],
  ["保存期间编辑状态已发生变化，请重新加载", "The edits changed during the save; reload"],
  ["Transform 包含无效数值", "The transform holds invalid numbers"],
  ["Uniform Scale 必须位于 0.001–10000 之间", "The uniform scale must be between 0.001 and 10000"],
  ["Gaussian 裁切区域包含无效的位置或尺寸", "The Gaussian crop box has an invalid position or size"],
  ["编辑状态与当前 Gaussian 文件的 Splat 数量不一致", "The edits do not match the current Gaussian file's splat count"],
  ["编辑状态中的删除数量无效", "Invalid deletion count in the edits"],
  ["Transform 导致 position 溢出", "The transform makes a position overflow"],
  ["Gaussian PLY 太大，无法载入内存", "The Gaussian PLY is too large to load into memory"],
  ["Gaussian 删除位图长度无效：期望 {} 字节，实际 {} 字节", "Invalid Gaussian deletion bitmap length: {0} bytes expected, {1} given"],
  ["Gaussian 删除位图包含越界数据", "The Gaussian deletion bitmap holds bits beyond its splats"],
  ["Gaussian 编辑状态缺少删除位图修订号", "The Gaussian edits lack the deletion bitmap's revision"],
  ["无法读取 Gaussian 编辑位图 {}：{}", "The Gaussian edit bitmap {0} cannot be read: {1}"],
  ["Gaussian 编辑位图 header 损坏：{}", "The Gaussian edit bitmap's header is damaged: {0}"],
  ["Gaussian 编辑位图标识无效", "Invalid Gaussian edit bitmap mark"],
  ["Gaussian 编辑位图校验字段损坏：{}", "The Gaussian edit bitmap's check field is damaged: {0}"],
  ["Gaussian 编辑位图元数据不匹配", "The Gaussian edit bitmap's metadata does not match"],
  ["Gaussian 编辑位图内容损坏：{}", "The Gaussian edit bitmap's content is damaged: {0}"],
  ["Gaussian 编辑位图包含多余数据", "The Gaussian edit bitmap holds extra data"],
  ["Gaussian 编辑位图校验失败", "The Gaussian edit bitmap check failed"],
  // Exports.
  ["模型导出会话不存在或已结束", "The model export session does not exist or has ended"],
  ["已有导出正在进行", "An export is already running"],
  ["导出期间不能重新加载或切换预览项目", "The preview cannot be reloaded or switched to another project during an export"],
  ["模型正在发布，请等待完成", "The model is being published; wait for it to finish"],
  ["编辑状态已变化，请重新保存编辑并导出", "The edits have changed; save them again and export"],
  ["模型源文件已发生变化", "The model's source file has changed"],
  ["模型源文件已发生变化，请重新打开预览", "The model's source file has changed; open the preview again"],
  ["模型导出已经准备完成", "The model export is already prepared"],
  ["导出格式与预约不一致", "The export format does not match the reservation"],
  ["模型导出已开始", "The model export has already started"],
  ["模型导出尚未准备完成", "The model export is not prepared yet"],
  ["导出视图未就绪", "The export view is not ready"],
  ["无效的模型导出令牌", "Invalid model export token"],
  ["无效的导出文件类型", "Invalid export file kind"],
  ["无效的模型导出偏移", "Invalid model export offset"],
  ["导出分块长度超出限制", "The export chunk is too long"],
  ["导出读取越界", "The export read is out of range"],
  ["导出必须使用不超过 1,024,000 字节的二进制分块", "An export must be sent in binary chunks of at most 1,024,000 bytes"],
  ["导出格式未就绪", "The export format is not ready"],
  ["模型导出分块顺序无效", "The model export's chunks are out of order"],
  ["压缩输出超过安全大小限制", "The compressed output is over the safe size limit"],
  ["缺少模型回读校验结果", "The model's read-back check result is missing"],
  ["导出回读校验失败：Gaussian 数量或 SH 阶数发生变化", "The export's read-back check failed: the Gaussian count or SH degree changed"],
  ["PLY 输出校验失败", "The PLY output check failed"],
  ["模型输出不完整", "The model output is incomplete"],
  ["导出目标就是模型源文件，请选择其他位置", "The export target is the model's source file; choose another place"],
  ["编辑状态尚未保存完成（导出请求修订 {}，当前修订 {}）", "The edits are not saved yet (the export asked for revision {0}; the current revision is {1})"],
  ["Gaussian 导出线程失败：{}", "The Gaussian export job failed: {0}"],
  ["Gaussian 删除位图与源 PLY 数量不一致", "The Gaussian deletion bitmap does not match the source PLY's count"],
  ["当前裁切和删除状态没有保留任何 Gaussian，无法导出", "The current crop and deletions keep no Gaussian, so nothing can be exported"],
  ["导出 PLY 的 Splat 数量校验失败", "The exported PLY's splat count check failed"],
  ["无法分配导出索引，请选择标准 PLY", "The export index cannot be allocated; choose the standard PLY"],
  ["视频编码器返回了空文件。", "The video encoder returned an empty file."],
  ["视频文件超过 1 GB 安全限制。", "The video file is over the 1 GB safety limit."],
  ["视频编码结果不是有效的 MP4 文件（缺少 ftyp 标识）。", "The encoded video is not a valid MP4 file (it has no ftyp box)."],
  ["视频目标文件已存在，请重新开始导出：{}", "The video's target file already exists; start the export again: {0}"],
  ["视频发布失败：{}", "Publishing the video failed: {0}"],
  ["编辑状态尚未保存完成，请重试导出", "The edits are not saved yet; export again"],
  ["该项目当前未在 Quintavor 预览中打开，无法导出视频。", "The project is not open in the Quintavor preview, so the video cannot be exported."],
  ["已有模型或 HTML 正在导出，请等待或取消。", "A model or HTML page is being exported; wait or cancel it."],
  ["已有一个高斯预览视频正在导出，请等待其完成或先取消。", "A splat preview video is already being exported; wait for it to finish or cancel it first."],
  ["视频导出令牌无效。", "Invalid video export token."],
  ["视频必须通过原始二进制 IPC 提交。", "The video must be sent as raw binary IPC."],
  ["视频导出会话不存在或已经结束。", "The video export session does not exist or has ended."],
  ["导出期间编辑状态发生变化，请重试", "The edits changed during the export; try again"],
  // Imports and the PLY reader.
  ["Gaussian 导入令牌无效", "Invalid Gaussian import token"],
  ["Gaussian 导入会话不存在或已结束", "The Gaussian import session does not exist or has ended"],
  ["已有 Gaussian 导入正在进行", "A Gaussian import is already running"],
  ["已有 Gaussian 导入正在进行，请等待完成后再启动任务", "A Gaussian import is running; wait for it to finish before starting the task"],
  ["已有 Gaussian 导入正在进行，请等待完成后再继续任务", "A Gaussian import is running; wait for it to finish before resuming the task"],
  ["已有 Gaussian 导入正在进行，请等待完成后再启动补拍", "A Gaussian import is running; wait for it to finish before starting the re-shoot"],
  ["导入模型已发生变化，请重新选择模型", "The imported model has changed; choose the model again"],
  ["无法读取所选导入路径：{}", "The chosen import path cannot be read: {0}"],
  ["打开 Gaussian 导入选择器失败：{}", "Opening the Gaussian import picker failed: {0}"],
  ["导入选择已失效，请重新选择模型", "The import choice has expired; choose the model again"],
  ["已有生成任务正在运行，请等待完成后再导入", "A generation is running; wait for it to finish before importing"],
  ["导入分析已失效，请重新选择模型", "The import analysis has expired; choose the model again"],
  ["导入模型令牌无效", "Invalid import model token"],
  ["导入文件名无效", "Invalid import file name"],
  ["导入读取偏移无效", "Invalid import read offset"],
  ["导入读取长度无效", "Invalid import read length"],
  ["导入文件不在已授权清单中", "The import file is not on the granted list"],
  ["导入写入必须使用不超过 1 MiB 的原始二进制分块", "An import write must use raw binary chunks of at most 1 MiB"],
  ["导入写入偏移无效", "Invalid import write offset"],
  ["导入转换分块顺序无效", "The import conversion's chunks are out of order"],
  ["导入写入超过源模型允许的大小", "The import write is over the size the source model allows"],
  ["暂不支持 2D Gaussian Splatting 模型", "2D Gaussian Splatting models are not supported yet"],
  ["Gaussian 模型包含暂不支持的 SH 阶数", "The Gaussian model has an SH degree that is not supported yet"],
  ["转换后的 Gaussian 数量与源模型不一致", "The converted Gaussian count does not match the source model"],
  ["该项目不是外部导入项目", "This project is not an imported one"],
  ["重新定位选择已失效，请重新选择文件", "The relocation choice has expired; choose the file again"],
  ["所选文件与原导入模型的指纹不一致", "The chosen file's fingerprint does not match the imported model"],
  ["无法打开导入文件 {}：{}", "The import file {0} cannot be opened: {1}"],
  ["导入目录超过 20,000 个条目的安全扫描上限", "The import folder holds more than the 20,000 entries a safe scan reads"],
  ["SOG 引用了导入目录外的文件：{}", "The SOG refers to a file outside the import folder: {0}"],
  ["SOG 不允许通过符号链接读取关联文件：{}", "The SOG's linked files are not read through a symbolic link: {0}"],
  ["SOG 缺少关联文件：{}", "The SOG lacks a linked file: {0}"],
  ["SOG 关联文件路径无效：{}", "Invalid SOG linked file path: {0}"],
  ["第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：{}", "Only Quintavor/Brush binary_little_endian Gaussian PLY files are supported for now: {0}"],
  ["PLY 数据不完整", "The PLY data is incomplete"],
  ["PLY header 未完整结束", "The PLY header does not end"],
  ["PLY header 超过 1 MB", "The PLY header is over 1 MB"],
  ["缺少 ply 文件标识", "The ply file mark is missing"],
  ["element 数量无效", "Invalid element count"],
  ["vertex 包含重复声明", "vertex is declared twice"],
  ["仅支持 vertex 数据元素", "Only vertex data elements are supported"],
  ["vertex 只支持标量 float32 属性", "vertex supports only scalar float32 properties"],
  ["vertex 包含重复属性", "vertex holds a property twice"],
  ["格式、vertex 数量或属性布局无效", "Invalid format, vertex count or property layout"],
  ["缺少 {} 属性", "The {0} property is missing"],
  ["f_rest 属性必须完整对应 SH degree 0–3", "The f_rest properties must match an SH degree of 0–3 whole"],
  ["f_rest 属性编号不连续", "The f_rest properties are not numbered in sequence"],
  ["输出不是合法 PLY 文件", "The output is not a valid PLY file"],
  ["PLY 不包含 Gaussian 顶点", "The PLY holds no Gaussian vertices"],
  ["PLY 缺少 Gaussian 属性：{}", "The PLY lacks Gaussian properties: {0}"],
  ["Brush 输出的 PLY 为空", "The PLY training wrote is empty"],
  ["PLY header 超过 {} KiB 安全限制", "The PLY header is over the {0} KiB safety limit"],
  ["PLY 缺少 end_header", "The PLY lacks end_header"],
  ["PLY header 不是有效 UTF-8 文本", "The PLY header is not valid UTF-8 text"],
  // Images, videos and COLMAP models a command reads.
  ["图片文件已损坏或不是 JPEG/PNG 图片", "The image file is damaged or is not a JPEG/PNG image"],
  ["图片文件已损坏或不是 JPEG/PNG 图片：{}", "The image file is damaged or is not a JPEG/PNG image: {0}"],
  ["不支持此文件夹的全景格式。请使用同尺寸、已拼接、单目、完整 360°×180° 的 2:1 ERP 图片。", "This folder's panorama format is not supported. Use stitched, monoscopic, full 360°×180° 2:1 ERP images of one size."],
  ["图片序列检查点不完整：预期 {} 张，实际 {} 张", "The image sequence's checkpoint is incomplete: {0} images expected, {1} found"],
  ["COLMAP 图片与原始准备帧不一致：{}", "The COLMAP images differ from the prepared source frames: {0}"],
  ["COLMAP 图片内容与原始准备帧不一致：{}", "The COLMAP images' content differs from the prepared source frames: {0}"],
  ["COLMAP 图片尺寸与原始准备帧不一致：{}", "The COLMAP images' size differs from the prepared source frames: {0}"],
  ["无法读取图片 {}：{}", "The image {0} cannot be read: {1}"],
  ["无法识别图片格式 {}：{}", "The format of the image {0} cannot be recognised: {1}"],
  ["图片解码失败 {}：{}", "Decoding the image {0} failed: {1}"],
  ["无法读取图片头 {}：{}", "The header of the image {0} cannot be read: {1}"],
  ["无法识别 COLMAP Mask {}：{}", "The COLMAP mask {0} cannot be recognised: {1}"],
  ["无法解码 COLMAP Mask {}：{}", "The COLMAP mask {0} cannot be decoded: {1}"],
  ["COLMAP Mask 必须是 8 位灰度图：{}", "A COLMAP mask must be an 8-bit greyscale image: {0}"],
  ["COLMAP Mask 尺寸与原始准备帧不一致：{}", "The COLMAP mask's size differs from the prepared source frame: {0}"],
  ["COLMAP Mask 包含 0 和 255 以外的像素：{}", "The COLMAP mask holds pixels other than 0 and 255: {0}"],
  ["无法写入 COLMAP Mask {}：{}", "The COLMAP mask {0} cannot be written: {1}"],
  ["COLMAP Mask 缺失：{}", "A COLMAP mask is missing: {0}"],
  ["COLMAP 图片检查点不完整：预期 {} 张，实际 {} 张", "The COLMAP images' checkpoint is incomplete: {0} images expected, {1} found"],
  ["图片序列包含无法读取的文件名", "The image sequence holds file names that cannot be read"],
  ["第 {} 张图片，共 {} 张", "image {0} of {1}"],
  ["无法仅凭 2:1 尺寸确认全景，请查看素材预览并选择普通视频或完整全景", "A 2:1 size alone does not prove a panorama; look at the material's preview and choose an ordinary video or a full panorama"],
  ["仅支持已拼接、单目、完整 360×180、2:1 ERP MP4；不支持双鱼眼、双目、VR180 或旋转/裁切的球面投影", "Only stitched, monoscopic, full 360×180, 2:1 ERP MP4 files are supported; dual fisheye, stereo, VR180 and rotated or cropped spherical projections are not"],
  ["全景图片超出处理预算，请减少图片数量或降低档位。", "The panorama images are over the processing budget; use fewer images or a lower tier."],
  ["视频帧时间戳不可用、非单调或超出 100 万帧限制", "The video's frame times are missing, out of order or over the limit of 1 million frames"],
  ["视频帧数量与抽帧计划不一致", "The video's frame count does not match the frame plan"],
  ["正在准备全景图片 {}/{}", "Preparing the panorama images {0}/{1}"],
  ["抽帧计划超出 100 万帧限制（视频声明的时长或帧数过大）", "The frame plan is over the limit of 1 million frames (the video states too long a duration or too many frames)"],
  ["初始化点数超出当前全景训练预算，已停止训练以避免丢弃初始点。", "The starting points are over the panorama training budget; training stopped so as not to drop starting points."],
  ["文件中没有视频轨道", "The file has no video track"],
  ["无法读取视频时长", "The video's duration cannot be read"],
  ["视频太短，至少需要 0.25 秒", "The video is too short; it needs at least 0.25 s"],
  ["视频宽度无效", "Invalid video width"],
  ["视频高度无效", "Invalid video height"],
  ["视频 FPS 无效", "Invalid video FPS"],
  ["无法估算视频画面数量", "The video's frame count cannot be estimated"],
  ["原项目使用了暂不支持的相机模型编号 {}", "The source project uses camera model number {0}, which is not supported yet"],
  ["原项目使用了暂不支持的相机模型 {}", "The source project uses the camera model {0}, which is not supported yet"],
  ["COLMAP cameras.txt 内容不完整", "COLMAP cameras.txt is incomplete"],
  ["COLMAP cameras.txt 的 {} 相机参数数量无效", "COLMAP cameras.txt has an invalid parameter count for the {0} camera"],
  ["COLMAP 相机参数无效", "Invalid COLMAP camera parameters"],
  ["COLMAP 相机 ID 无效", "Invalid COLMAP camera ID"],
  ["COLMAP 相机宽度无效", "Invalid COLMAP camera width"],
  ["COLMAP 相机高度无效", "Invalid COLMAP camera height"],
  ["高清补拍要求原项目只使用一台共享相机，当前模型包含 {} 台相机", "A re-shoot needs the source project to use one shared camera; the model holds {0} cameras"],
  ["COLMAP 模型文件提前结束，内容可能已损坏", "The COLMAP model file ended early; it may be damaged"],
  ["COLMAP 图像名称异常过长", "A COLMAP image name is far too long"],
  ["COLMAP 图像名称不是有效 UTF-8", "A COLMAP image name is not valid UTF-8"],
  ["COLMAP images.txt 内容不完整", "COLMAP images.txt is incomplete"],
  ["COLMAP 图像 ID 无效", "Invalid COLMAP image ID"],
  ["COLMAP 图像相机 ID 无效", "Invalid COLMAP image camera ID"],
  ["可复用 COLMAP 模型缺少文件：{}", "The reusable COLMAP model lacks a file: {0}"],
  ["可复用 COLMAP 4.x 模型包含不安全的 rigs.bin 或 frames.bin", "The reusable COLMAP 4.x model holds an unsafe rigs.bin or frames.bin"],
  ["可复用 COLMAP 4.x 模型的 rigs.bin 与 frames.bin 不完整", "The reusable COLMAP 4.x model's rigs.bin and frames.bin are incomplete"],
  ["稀疏重建输出不完整：{}", "The sparse reconstruction's output is incomplete: {0}"],
  // Sentences joined by the run: each part is translated on its own. These come last, so that a
  // whole sentence of the table is always preferred.
  ["{}完成", "{0} finished"],
  ["项目记录的 COLMAP 候选模型标识不安全，已拒绝访问", "The project's recorded COLMAP candidate model id is unsafe; access was refused"],
  ["原项目缺少可复用的 COLMAP 稀疏重建模型（已检查 sparse 与 candidates）", "The source project has no reusable COLMAP sparse model (sparse and candidates were checked)"],
  ["日志读取异常", "The log could not be read"],
  ["{}属于其他用户：{}", "{0} belongs to another user: {1}"],
  ["{}允许其他用户写入：{}", "{0} can be written by other users: {1}"],
  ["{}的上级目录可被其他用户替换：{}；请执行 chmod go-w {} 后重试", "A folder above {0~} could be replaced by another user: {1}; close it with chmod go-w {2} and try again"],
  ["{}的上级目录可被其他用户替换：{}", "A folder above {0~} could be replaced by another user: {1}"],
  ["项目根目录", "The projects root"],
  ["应用数据目录", "The application data folder"],
  ["手机连接目录", "The phone link's folder"],
  ["手机采集目录", "The phone captures folder"],
  ["任务记录目录", "The task records folder"],
  ["任务记录文件", "The task records file"],
  ["设置文件", "The settings file"],
  // A project's deletion refused by a trash that is not the user's alone.
  ["回收站", "The trash"],
  ["应用程序目录", "The applications folder"],
  ["请执行 chmod go-w {} 后重试", "run chmod go-w {0} and try again"],
  ["{}（已移至 {}）", "{0} (moved to {1})"],
  ["输入“{}”的第 {} 张图片（共 {} 张）", "image {1} of {2} of input “{0}”"],
  ["输入“{}”", "input “{0}”"],
  ["COLMAP 模型文件夹", "the COLMAP model folder"],
  ["COLMAP 模型文件 {}", "COLMAP model file {0}"],
  ["COLMAP 模型", "the COLMAP model"],
  ["{}（素材 {}）", "{0} (material {1})"],
  ["{}（第 {} 张图片，共 {} 张）", "{0} (image {1} of {2})"],
  ["{}（第 {} 张全景图片，共 {} 张）", "{0} (panorama {1} of {2})"],
  ["{}（{}）", "{0} ({1})"],
  ["{}：{}", "{0}: {1}"],
  ["{}；{}", "{0}; {1}"],
  ["{}、{}", "{0}, {1}"],
];

interface Pattern {
  match: RegExp;
  english: string;
}

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

const patterns: Pattern[] = runSentences.map(([zh, english]) => ({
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
    // "{0~}" puts a value that starts a sentence of its own inside another: "The projects root"
    // becomes "the projects root".
    return p.english.replace(/\{(\d+)(~?)\}/g, (_, i: string, inner: string) => {
      const v = values[Number(i)] ?? "";
      return inner ? v.charAt(0).toLowerCase() + v.slice(1) : v;
    });
  }
  return null;
}

// A text of the run's own (an error, a refusal) in the interface language: its English where the
// table holds it, else as it was sent.
export function runText(text: string, language: Language): string {
  if (language === "zh-CN" || !hasCjk(text)) return text;
  return englishOf(text) ?? text;
}

// A page of a run's log in the interface language, line by line: the run's own sentences in
// English, an engine's lines as they were written.
export function logText(text: string, language: Language): string {
  if (language === "zh-CN") return text;
  return text
    .split("\n")
    .map((line) => runText(line, language))
    .join("\n");
}

// The run's messages after `said` arrived: each line of the list stands for one key (below),
// at the place where the key first came and saying the newest event of it, so that the list
// holds one line per sentence and counter of each step.
export function foldEvents(history: RunEvent[], said: RunEvent[], limit = 500): RunEvent[] {
  const out = history.slice();
  for (const e of said) {
    const key = listKey(e);
    const at = out.findIndex((o) => listKey(o) === key);
    if (at >= 0) out[at] = e;
    else out.push(e);
  }
  return out.slice(-limit);
}

// What one line of the run's list stands for, within the step (the stage and its substage) the
// event belongs to. A run may come back to a step (a training preparation that checks its
// cache again, a photo folder whose headers are read at the import and at the road): a sentence
// is said once for its step, whichever operation or kind of event said it. A count is one
// counter of its step, named by its unit: the engine's own line that opened it ("Initializing
// with image pair", shown as the stage's count) and the sentences that carry it on are one line,
// saying the newest. A count without a unit, and a sentence that says a changing figure, are
// named by their sentence with the figures taken out.
export function listKey(e: RunEvent): string {
  const message = e.message ?? "";
  const step = `${e.stage ?? ""}\u0000${e.substage ?? ""}`;
  const counted = e.current != null && e.total != null && e.total > 0;
  if (counted && e.unit) return `${step}\u0000count\u0000${e.unit}`;
  if (counted && !hasCjk(message)) return `${step}\u0000count\u0000`;
  return `${step}\u0000said\u0000${message.replace(/\d+(\.\d+)?/g, "#")}`;
}

// The step a sentence of the run's own says, whatever count it ends with: "正在准备训练图片 36/36"
// and "正在准备训练图片", "正在校验训练图片和相机数据：36/36" and the same without its count, name
// one step (their figures taken out). Null for an engine's line.
export function stepOf(e: RunEvent): string | null {
  const message = e.message ?? "";
  if (!hasCjk(message)) return null;
  return message.replace(/[\s：:]*\d+\s*\/\s*\d+$/, "").replace(/\d+(\.\d+)?/g, "#");
}

const hasCount = (e: RunEvent) => e.current != null && e.total != null && e.total > 0;

// A folded list (`foldEvents`) with one line per step: the lines whose sentences name the same
// step (a stage's sentence and the count that carries it on, or one step said by two stages or
// operations) become one, saying the step's last count (or its newest sentence when no line
// counts), in the place of the line that says it.
export function oneLinePerStep(list: RunEvent[]): RunEvent[] {
  const out: (RunEvent | null)[] = [];
  const at = new Map<string, number>();
  const newer = (a: RunEvent, b: RunEvent) => (b.sequence ?? 0) >= (a.sequence ?? 0);
  for (const e of list) {
    const step = stepOf(e);
    const i = step === null ? undefined : at.get(step);
    if (i !== undefined) {
      const kept = out[i]!;
      if (!(hasCount(e) !== hasCount(kept) ? hasCount(e) : newer(kept, e))) continue;
      out[i] = null;
    }
    if (step !== null) at.set(step, out.length);
    out.push(e);
  }
  return out.filter((e): e is RunEvent => e !== null);
}

const processStarted = /^进程已启动 · PID \d+$/;

// What the progress line and the run's message list show for one event, or null when it shows
// nothing: only the run's own sentences of its stages and counts, and its own warnings.
// `stageName` names a stage in the interface language.
export function runMessage(event: RunEvent, language: Language, stageName: (stage: string) => string): string | null {
  const message = event.message ?? "";
  // An engine's start is the logs' business: the stage's own sentence stays the message.
  if (processStarted.test(message)) return null;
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
