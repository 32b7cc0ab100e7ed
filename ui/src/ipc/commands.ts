// Every native command the interface calls, with its typed arguments and answer.
import type { RunEvent } from "../i18n/run-messages";
import { pageApi } from "./bridge";

export type EngineKind = "ffmpeg" | "ffprobe" | "colmap" | "brush";

export interface EngineStatus {
  kind: EngineKind;
  path: string;
  exists: boolean;
  canStart: boolean;
  version: string | null;
  cpuOnly: boolean | null;
  detail: string;
}

export interface ColmapAccelerationStatus {
  backend: "cpu" | "gpu";
  detectionState: "ready" | "temporarilyUnavailable" | "unavailable";
  reasonCode: string;
  reason: string;
  device?: { name?: string; totalMemoryMb?: number } | null;
  detectedNvidiaDeviceCount: number;
}

export function checkEngines(): Promise<EngineStatus[]> {
  return pageApi().invoke("check_engines") as Promise<EngineStatus[]>;
}

export function checkColmapAcceleration(): Promise<ColmapAccelerationStatus> {
  return pageApi().invoke("check_colmap_acceleration") as Promise<ColmapAccelerationStatus>;
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
}

export async function appInfo(): Promise<AppInfo> {
  const api = pageApi();
  const [name, version, identifier] = await Promise.all([
    api.plugin("app|name"),
    api.plugin("app|version"),
    api.plugin("app|identifier"),
  ]);
  return { name: String(name), version: String(version), identifier: String(identifier) };
}

// ---- The model in the window: preview and edits -------------------------------------------

export type Vec3 = [number, number, number];

export interface GaussianTransform {
  position: Vec3;
  rotation: Vec3;
  scale: number;
}

export interface GaussianEditing {
  crop: unknown | null;
  revision: number;
  sourceSplatCount: number;
  deletedCount: number;
  cleanup: CleanupStrength | null;
}

export type CleanupStrength = "light" | "normal" | "strong";

export interface GaussianPreviewDescriptor {
  projectId: string;
  modelPath: string;
  assetPath: string;
  format: "ply";
  fileSize: number;
  splatCount: number;
  transform: GaussianTransform;
  editing: GaussianEditing;
  editMaskAssetPath: string | null;
  readToken: string | null;
  referenceView: unknown | null;
  referenceViewUnavailable: string | null;
}

// The URL under which the window serves a file the native side allowed for the page.
export function assetUrl(path: string): string {
  return "asset://localhost/" + path.split("/").map(encodeURIComponent).join("/");
}

export function prepareGaussianPreview(projectId: string): Promise<GaussianPreviewDescriptor> {
  return pageApi().invoke("prepare_gaussian_preview", { projectId }) as Promise<GaussianPreviewDescriptor>;
}

export const maxPreviewChunk = 1_024_000;

export async function readGaussianPreviewChunk(
  token: string,
  offset: number,
  length = maxPreviewChunk,
): Promise<Uint8Array> {
  const bytes = await pageApi().invokeRaw("read_gaussian_preview_chunk", new Uint8Array(0), {
    "x-tremozin-preview-token": token,
    "x-tremozin-offset": String(offset),
    "x-tremozin-length": String(length),
  });
  return new Uint8Array(bytes as ArrayBuffer);
}

export function releaseGaussianPreview(projectId: string): Promise<null> {
  return pageApi().invoke("release_gaussian_preview", { projectId }) as Promise<null>;
}

export interface GaussianEditSaveReservation {
  editId: string;
  expectedMaskBytes: number;
}

export function beginGaussianEditSave(
  projectId: string,
  baseRevision: number,
  crop: unknown | null = null,
): Promise<GaussianEditSaveReservation> {
  return pageApi().invoke("begin_gaussian_edit_save", {
    projectId,
    editState: { crop, baseRevision },
  }) as Promise<GaussianEditSaveReservation>;
}

export function commitGaussianEditSave(editId: string, bitmap: Uint8Array): Promise<GaussianEditing> {
  return pageApi().invokeRaw("commit_gaussian_edit_save", bitmap, {
    "x-tremozin-edit-id": editId,
  }) as Promise<GaussianEditing>;
}

export function saveGaussianTransform(projectId: string, transform: GaussianTransform): Promise<GaussianTransform> {
  return pageApi().invoke("save_gaussian_transform", { projectId, transform }) as Promise<GaussianTransform>;
}

export function resetGaussianEdits(projectId: string): Promise<GaussianEditing> {
  return pageApi().invoke("reset_gaussian_edits", { projectId }) as Promise<GaussianEditing>;
}

export interface GaussianCleanupOutcome {
  editing: GaussianEditing;
  mask: number[];
}

export function applyGaussianCleanup(
  projectId: string,
  strength: CleanupStrength | null,
): Promise<GaussianCleanupOutcome> {
  return pageApi().invoke("apply_gaussian_cleanup", { projectId, strength }) as Promise<GaussianCleanupOutcome>;
}

// ---- The MCP server's settings ------------------------------------------------------------

export interface McpSettings {
  enabled: boolean;
  port: number;
  inputRoots: string[];
}

export interface McpConnection {
  settings: McpSettings;
  listening: boolean;
  address: string | null;
  defaultInputRoot: string | null;
  error: string | null;
}

export function getMcpSettings(): Promise<McpConnection> {
  return pageApi().invoke("get_mcp_settings") as Promise<McpConnection>;
}

export function setMcpSettings(settings: McpSettings): Promise<McpConnection> {
  return pageApi().invoke("set_mcp_settings", { settings }) as Promise<McpConnection>;
}

// ---- Tasks and projects ----------------------------------------------------------------------

export type Quality = "fast" | "balanced" | "high";
export type ProjectStatus = "running" | "completed" | "failed" | "cancelled" | "interrupted";
export type TaskStatus =
  | "created"
  | "starting"
  | "running"
  | "cancelling"
  | "completed"
  | "failed"
  | "cancelled"
  | "interrupted";

export interface ProjectSummary {
  id: string;
  name: string;
  status: ProjectStatus;
  projectPath: string;
  finalPly?: string | null;
  fileSize?: number | null;
  splatCount?: number | null;
  createdAt: string;
  completedAt?: string | null;
  quality?: Quality | null;
  sourceName?: string;
  // Whether the project can be the source of a re-shoot (an imported model cannot, an imported
  // reconstruction only with its matching database).
  reshootEligible?: boolean | null;
  reshootReason?: string | null;
  failureMessage?: string | null;
  thumbnail?: string | null;
}

export interface ProjectOverview {
  projectsRoot: string;
  plannerEnabled: boolean;
  projects: ProjectSummary[];
  // Where a damaged settings.json was kept aside, when one was.
  settingsSetAside?: string;
}

// The task record as the task service writes it (snake_case keys).
export interface TaskRecord {
  task_id: string;
  run_id?: string | null;
  project_id?: string | null;
  project_path?: string | null;
  // The material the task was asked to run, as the user gave it.
  input_path?: string | null;
  // What the material is: a video, or a folder of photos.
  input_type?: "video" | "images";
  status: TaskStatus;
  stage?: string | null;
  progress?: number | null;
  estimated_progress?: number | null;
  eta_seconds?: number | null;
  error?: { code: string; message: string; failure_id?: string | null } | null;
  result?: { finalPly?: string } | null;
  created_at?: string;
  // The run's newest events (an update's view leaves them out).
  recent_events?: RunEvent[];
}

export interface StartReceipt {
  accepted: boolean;
  task_id: string;
  run_id: string | null;
  status: TaskStatus;
  revision: number;
}

export interface ProjectTaskLogLine {
  source: string;
  message: string;
}

export interface ProjectTaskDetail {
  project: ProjectSummary;
  stage: string | null;
  progress: number | null;
  sourcePath: string;
  logs: ProjectTaskLogLine[];
  logsUnavailable?: boolean;
}

export interface AppSettings {
  schemaVersion: number;
  projectsRoot: string;
  plannerEnabled: boolean;
}

export function getProjectOverview(): Promise<ProjectOverview> {
  return pageApi().invoke("get_project_overview") as Promise<ProjectOverview>;
}

export function getProjectTaskDetail(projectId: string): Promise<ProjectTaskDetail> {
  return pageApi().invoke("get_project_task_detail", { projectId }) as Promise<ProjectTaskDetail>;
}

export interface GenerationPolicy {
  version: number;
  autoRetryEnabled: boolean;
  frameSamplingRatio?: number;
  frameSamplingFps?: number;
}

export function createGuiTask(args: {
  path: string;
  quality: Quality;
  projectsRoot: string;
  plannerEnabled?: boolean;
  workspaceTaskId?: string;
  inputSourceIdentity?: string;
  generationPolicy?: GenerationPolicy;
  gpuSelection?: GpuSelection | null;
}): Promise<TaskRecord> {
  return pageApi().invoke("create_gui_task", args) as Promise<TaskRecord>;
}

export function startGuiTask(taskId: string, retryFailedRunId?: string): Promise<StartReceipt> {
  return pageApi().invoke("start_gui_task", { taskId, retryFailedRunId: retryFailedRunId ?? null }) as Promise<StartReceipt>;
}

export function getSharedTask(taskId: string): Promise<TaskRecord> {
  return pageApi().invoke("get_shared_task", { taskId }) as Promise<TaskRecord>;
}

export function cancelSharedTask(taskId: string, runId: string): Promise<TaskRecord> {
  return pageApi().invoke("cancel_shared_task", { taskId, runId }) as Promise<TaskRecord>;
}

export function setPlannerEnabled(enabled: boolean): Promise<AppSettings> {
  return pageApi().invoke("set_planner_enabled", { enabled }) as Promise<AppSettings>;
}

export function setProjectsRoot(projectsRoot: string): Promise<AppSettings> {
  return pageApi().invoke("set_projects_root", { projectsRoot }) as Promise<AppSettings>;
}

// The native open dialog: the chosen file's path, or null when the user closed it.
export async function chooseInputFile(title: string): Promise<string | null> {
  const chosen = await pageApi().plugin("dialog|open", { title });
  return typeof chosen === "string" ? chosen : null;
}

// The file the user names in the save dialog, or null when it was closed.
export async function chooseSaveFile(title: string): Promise<string | null> {
  const chosen = await pageApi().plugin("dialog|save", { title });
  return typeof chosen === "string" ? chosen : null;
}

// Shows the folder in the desktop's file manager.
export function revealInFolder(path: string): Promise<unknown> {
  return pageApi().plugin("opener|reveal_item_in_dir", { path });
}

// Moves the project folder to the desktop trash and drops it from the catalogue.
export function deleteProject(projectId: string): Promise<null> {
  return pageApi().invoke("delete_project", { projectId }) as Promise<null>;
}

// ---- The phone link -------------------------------------------------------------------------

export interface CaptureView {
  sessionId: string;
  title: string;
  mode: "turntable" | "walkaround";
  deviceName: string;
  createdAt: number;
  fileCount: number;
  totalBytes: number;
  folder: string;
  inputPaths: string[];
  photoCount: number;
  cutoutFolder: string | null;
}

export interface PhoneLinkStatus {
  running: boolean;
  port: number | null;
  pcName: string;
  hosts: string[];
  qrSvg: string | null;
  codeSecondsLeft: number;
  devices: { deviceId: string; name: string; pairedAt: number }[];
  captures: CaptureView[];
  capturesFolder: string;
}

export function phoneLinkStatus(): Promise<PhoneLinkStatus> {
  return pageApi().invoke("phone_link_status") as Promise<PhoneLinkStatus>;
}
export function phoneLinkStart(): Promise<PhoneLinkStatus> {
  return pageApi().invoke("phone_link_start") as Promise<PhoneLinkStatus>;
}
export function phoneLinkStop(): Promise<PhoneLinkStatus> {
  return pageApi().invoke("phone_link_stop") as Promise<PhoneLinkStatus>;
}
export function phoneLinkNewCode(): Promise<PhoneLinkStatus> {
  return pageApi().invoke("phone_link_new_code") as Promise<PhoneLinkStatus>;
}
export function phoneLinkRemoveDevice(deviceId: string): Promise<PhoneLinkStatus> {
  return pageApi().invoke("phone_link_remove_device", { deviceId }) as Promise<PhoneLinkStatus>;
}
// The background cut-out of a capture's photos: the run answers when it has ended (null after a
// finished or stopped run); its progress arrives as "phone-link://cutout" events.
export interface CutoutProgress {
  sessionId: string;
  phase: "download" | "photos" | "done" | "failed" | "cancelled";
  done: number;
  total: number;
  message: string | null;
}
export function phoneLinkCutout(sessionId: string): Promise<null> {
  return pageApi().invoke("phone_link_cutout", { sessionId }) as Promise<null>;
}
export function phoneLinkCutoutCancel(): Promise<null> {
  return pageApi().invoke("phone_link_cutout_cancel") as Promise<null>;
}

// ---- Input analysis before a generation, and the re-shoot of a finished project -------------

export type InputType = "video" | "images";

export interface VideoInfo {
  width: number;
  height: number;
  duration: number;
  fps: number;
  totalFrames: number;
  rotation: number;
  hasAlpha?: boolean;
}

export interface ImageSequenceInfo {
  imageCount: number;
  width: number;
  height: number;
  hasAlpha: boolean;
}

export interface ProjectionDetection {
  sourceIdentity: string;
  unsupported: boolean;
  confirmedErp: boolean;
  requiresChoice: boolean;
  supportedErp: boolean;
  reason: string;
  previewJpeg: number[];
}

export interface InputAnalysis {
  inputType: InputType;
  video: VideoInfo | null;
  imageSequence: ImageSequenceInfo | null;
  projectionDetection: ProjectionDetection;
  // Where the given path led when it was resolved and opened: what a start will read.
  resolvedPath?: string | null;
}

export interface FramePlanSummary {
  retentionRatio: number;
  samplingFps: number;
  estimatedFrames: number;
  rescueMaxFrames: number;
  minimumFrameOverrideApplied: boolean;
}

export interface RuntimeEstimate {
  estimatedMs: number;
  lowerBoundMs: number;
  upperBoundMs: number;
  confidence: string;
  basis: string;
  sampleCount: number;
}

export interface ProbeAndPlan {
  projectionDetection: ProjectionDetection | null;
  inputType: InputType;
  video: VideoInfo | null;
  imageSequence: ImageSequenceInfo | null;
  plan: FramePlanSummary;
  estimate: RuntimeEstimate;
}

export function classifyDroppedInput(path: string): Promise<{ inputType: InputType }> {
  return pageApi().invoke("classify_dropped_input", { path }) as Promise<{ inputType: InputType }>;
}

export function analyzeInput(path: string): Promise<InputAnalysis> {
  return pageApi().invoke("analyze_input", { path }) as Promise<InputAnalysis>;
}

export function probeAndPlan(path: string, quality: Quality, inputAnalysis?: InputAnalysis): Promise<ProbeAndPlan> {
  return pageApi().invoke("probe_and_plan", { path, quality, inputAnalysis: inputAnalysis ?? null }) as Promise<ProbeAndPlan>;
}

export function detectImageGps(path: string, sourceIdentity: string): Promise<boolean> {
  return pageApi().invoke("detect_image_gps", { path, sourceIdentity }) as Promise<boolean>;
}

export function estimateProjectRuntime(projectId: string): Promise<RuntimeEstimate> {
  return pageApi().invoke("estimate_project_runtime", { projectId }) as Promise<RuntimeEstimate>;
}

export type ModelCondition = "good" | "appearance" | "geometry" | "unsure";
export type CameraRelation = "same" | "different" | "unsure";
export type Projection = "perspective" | "equirectangular" | "auto";

export interface ReshootSourceInfo {
  sourceIdentity: string;
  projection: Projection;
  projectId: string;
  projectName: string;
  quality: Quality;
  width: number;
  height: number;
  sourceImageCount: number;
  eligible: boolean;
  reason: string | null;
}

export interface ReshootInputInfo {
  sourceIdentity?: string;
  inputType: InputType;
  imageCount: number | null;
  duration: number | null;
  preparedWidth: number;
  preparedHeight: number;
  estimatedFrames: number;
  compatible: boolean;
  incompatibilityReason: string | null;
  estimate: RuntimeEstimate;
}

export interface ReshootOptions {
  condition: ModelCondition;
  cameraRelation?: CameraRelation;
  allowFallback: boolean;
  sourceIdentity: string;
  inputIdentity: string;
  projection: Projection;
}

export function inspectReshootSource(projectId: string): Promise<ReshootSourceInfo> {
  return pageApi().invoke("inspect_reshoot_source", { projectId, recipeVersion: 2 }) as Promise<ReshootSourceInfo>;
}

export function probeReshootInput(projectId: string, path: string, inputType: InputType, quality: Quality): Promise<ReshootInputInfo> {
  return pageApi().invoke("probe_reshoot_input", { projectId, path, inputType, quality, recipeVersion: 2 }) as Promise<ReshootInputInfo>;
}

export function startGuiReshoot(request: {
  sourceProjectId: string;
  reshootPath: string;
  inputType: InputType;
  projectsRoot: string;
  quality: Quality;
  reshootOptions: ReshootOptions;
}): Promise<StartReceipt> {
  return pageApi().invoke("start_gui_reshoot", { request }) as Promise<StartReceipt>;
}

// ---- Usage telemetry, the update check and diagnostic reports ----------------------------

export interface TelemetryPreferences {
  analyticsEnabled: boolean;
  consentDecided: boolean;
  deliveryStatus: "notConfigured" | "configured" | "debug";
  settingsError?: string;
}

export function initializeTelemetry(): Promise<TelemetryPreferences> {
  return pageApi().invoke("initialize_telemetry") as Promise<TelemetryPreferences>;
}

export function setTelemetryConsent(enabled: boolean): Promise<TelemetryPreferences> {
  return pageApi().invoke("set_telemetry_consent", { enabled }) as Promise<TelemetryPreferences>;
}

export interface UpdateRelease {
  version: string;
  publishedAt: string;
  notes: { "zh-CN": string[]; en: string[] };
  downloads: { website: string; quark: string | null; quarkCode: string | null };
}

export interface UpdateCheckResult {
  currentVersion: string;
  status: "updateAvailable" | "upToDate" | "platformUnavailable";
  release: UpdateRelease | null;
  checkedAt: string;
  fromCache: boolean;
}

// Fails with {"code": "unavailable" | "invalidManifest"}.
export function checkAppUpdate(force = false): Promise<UpdateCheckResult> {
  return pageApi().invoke("check_app_update", { force }) as Promise<UpdateCheckResult>;
}

export interface ReportDraft {
  draftId: string;
  report: Record<string, unknown>;
}

// Both fail with {"code", "message"}.
export function prepareErrorReport(failureId: string): Promise<ReportDraft> {
  return pageApi().invoke("prepare_error_report", { failureId }) as Promise<ReportDraft>;
}

export function sendErrorReport(draftId: string): Promise<{ reportId: string; accepted: boolean }> {
  return pageApi().invoke("send_error_report", { draftId }) as Promise<{
    reportId: string;
    accepted: boolean;
  }>;
}

// ---- Project detail, resume and logs -----------------------------------------------------------

export type ProjectLocation = "project" | "logs" | "source";

// Shows one of the project's folders in the desktop's file manager.
export function openProjectLocation(projectId: string, location: ProjectLocation): Promise<null> {
  return pageApi().invoke("open_project_location", { projectId, location }) as Promise<null>;
}

// Continues the project's task: from the run the window saw, or from its saved run.
export function resumeGuiTask(projectId: string, expectedRunId?: string | null): Promise<StartReceipt> {
  return pageApi().invoke("resume_gui_task", { projectId, expectedRunId: expectedRunId ?? null }) as Promise<StartReceipt>;
}

export function getSharedTasks(): Promise<TaskRecord[]> {
  return pageApi().invoke("get_shared_tasks") as Promise<TaskRecord[]>;
}

export interface LogChunk {
  source: string;
  text: string;
  partial_line: boolean;
}

export interface LogPage {
  task_id: string;
  run_id: string | null;
  entries: LogChunk[];
  next_cursor: string | null;
  has_more: boolean;
  truncated: boolean;
  cursor_reset: boolean;
  available_sources: string[];
  // The run's events read from an activity journal on the page (its sequence numbers start at
  // 1 with the run's first event).
  activity_events?: { sequence?: number }[];
}

// The most one page may hold: its line budget and its byte window.
export const logPageLimits = { tailLines: 500, maxBytes: 131072 };

// One page of a run's registered logs: the tail first (or, `fromStart`, each log from its first
// line), then onwards from the cursor; `limits` sets the first page's lines and every page's
// bytes (the service's defaults otherwise); `sources` keeps the page to those sources (a cursor
// is then that selection's).
export function readSharedTaskLogs(
  taskId: string,
  cursor?: string | null,
  limits?: { tailLines?: number; maxBytes?: number },
  sources?: string[],
  fromStart = false,
): Promise<LogPage> {
  const request: Record<string, unknown> = { task_id: taskId };
  if (sources) request.sources = sources;
  if (cursor) request.cursor = cursor;
  if (limits?.tailLines !== undefined) request.tail_lines = limits.tailLines;
  if (limits?.maxBytes !== undefined) request.max_bytes = limits.maxBytes;
  const args: Record<string, unknown> = { request };
  if (fromStart) args.fromStart = true;
  return pageApi().invoke("read_shared_task_logs", args) as Promise<LogPage>;
}

export interface GpuSelection {
  localDeviceId: string;
  deviceKind: string;
  selectionConfidence: string;
}

export interface GpuDeviceOption {
  localDeviceId: string;
  name?: string;
  deviceKind: string;
  selectionConfidence: string;
}

export interface HardwareSettingsView {
  settings: { defaultGpu?: GpuSelection; askOnMultipleGpus: boolean };
  inventory: { devices: GpuDeviceOption[]; recommendedDeviceId?: string | null };
}

export function getGpuSettings(refresh = false): Promise<HardwareSettingsView> {
  return pageApi().invoke("get_gpu_settings", { refresh }) as Promise<HardwareSettingsView>;
}

export function setGpuSettings(hardware: HardwareSettingsView["settings"]): Promise<HardwareSettingsView> {
  return pageApi().invoke("set_gpu_settings", { hardware }) as Promise<HardwareSettingsView>;
}

export interface GenerationInputs {
  mode: "materials";
  items: { id: string; source: { kind: "video" | "imageFolder"; path: string } }[];
}

// Several materials as one task, created under the window's task id and started at once.
export function startGuiInputs(args: {
  inputs: GenerationInputs;
  quality: Quality;
  projectsRoot: string;
  workspaceTaskId: string;
  generationPolicy: GenerationPolicy;
  gpuSelection?: GpuSelection | null;
}): Promise<StartReceipt> {
  return pageApi().invoke("start_gui_inputs", args) as Promise<StartReceipt>;
}
