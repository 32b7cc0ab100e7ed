// The text a screen shows for a failed command. Commands fail with a JSON string (the library
// error's display text, or a dispatch text such as "Command x not found"), or with an object
// carrying "message" (a task-service error, a pipeline error, an unsupported input).
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  if (error instanceof Error) return error.message;
  return String(error);
}

// The error's code when it carries one ("TASK_BUSY", "pipeline_failed", ...).
export function errorCode(error: unknown): string | undefined {
  if (error && typeof error === "object") {
    const code = (error as { code?: unknown }).code;
    if (typeof code === "string") return code;
  }
  return undefined;
}
