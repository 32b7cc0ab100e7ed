// What the progress view derives from a task record.
import { TaskRecord, TaskStatus } from "../../ipc/commands";

export function isActive(status: TaskStatus): boolean {
  return status === "starting" || status === "running" || status === "cancelling";
}

// A run that ended without its model can be continued.
export function canResume(status: TaskStatus): boolean {
  return status === "failed" || status === "cancelled" || status === "interrupted";
}

// The percentage to show, 0 to 100: the run's own figure, else its estimate.
export function taskProgress(task: Pick<TaskRecord, "status" | "progress" | "estimated_progress">): number {
  if (task.status === "completed") return 100;
  const value = task.progress ?? task.estimated_progress ?? 0;
  return Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
}
