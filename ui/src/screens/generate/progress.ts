// What the progress view derives from a task record.
import { TaskRecord, TaskStatus } from "../../ipc/commands";
import { MessageKey } from "../../i18n/messages";

export function isActive(status: TaskStatus): boolean {
  return status === "starting" || status === "running" || status === "cancelling";
}

// A run that ended without its model can be continued.
export function canResume(status: TaskStatus): boolean {
  return status === "failed" || status === "cancelled" || status === "interrupted";
}

type ProgressFields = Pick<TaskRecord, "status" | "estimated_progress"> & Partial<Pick<TaskRecord, "run_id">>;

// The whole run's percentage, 0 to 100: the run's overall estimate, never a stage's own figure
// (that one starts again at every stage); 100 once the run completed.
export function taskProgress(task: ProgressFields): number {
  if (task.status === "completed") return 100;
  const value = task.estimated_progress ?? 0;
  return Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
}

export interface ShownProgress {
  runId: string | null;
  percent: number;
}

// The figure the bar shows after `task`: it never goes down (a record that arrives late, or a
// run's end that carries no estimate, keeps the bar where it was). A resumed run goes on from the
// checkpoints of the run before it, so its bar starts where that run's bar stopped, even while the
// new run's own estimate is still lower.
export function followProgress(shown: ShownProgress | null, task: ProgressFields): ShownProgress {
  const runId = task.run_id ?? null;
  const percent = taskProgress(task);
  if (!shown) return { runId, percent };
  return { runId, percent: Math.max(shown.percent, percent) };
}

// The message that names a run's stage: a photo run's first stages read and prepare its photos,
// where a video's probe it and extract its frames.
export function stageKey(stage: string, inputType: TaskRecord["input_type"], has: (key: string) => boolean): MessageKey {
  const own = `stage.images.${stage}`;
  return (inputType === "images" && has(own) ? own : `stage.${stage}`) as MessageKey;
}
