// The page's export executor: the model exports that agents start are encoded here, on the same
// model export sessions and encoder worker as the window's own exports. It announces itself
// with an id of its own, takes the work messages meant for that id, reports each job's phase,
// asks the agent's user before moving an SPZ export into range, and stops a job when the
// desktop side says so.
import { pageApi } from "../ipc/bridge";
import { errorText } from "../ipc/errors";
import {
  completeModelExport,
  maxExportChunk,
  ModelFormat,
  prepareModelExport,
  readModelExportChunk,
  startModelEncoding,
  writeModelExportChunk,
} from "../ipc/exports";
import { listen } from "../ipc/events";
import { encodeInWorker } from "./model-encoder";
import { Adjustment, applyAdjustment, spzAdjustment } from "./spz-range";

interface Work {
  editRevision: number;
  executorId: string;
  exportId: string;
  format: ModelFormat;
  projectId: string;
  sessionId: string;
}

interface Control {
  action: "cancel" | "confirm";
  confirmationId?: number;
  executorId: string;
  exportId: string;
}

interface Running {
  cancelled: boolean;
  confirm?: { id: number; resolve: () => void; reject: (e: unknown) => void };
}

class Cancelled extends Error {}

export function startAgentExportExecutor(): void {
  const executorId = crypto.randomUUID();
  const running = new Map<string, Running>();

  const update = (exportId: string, phase: string, extra: Record<string, unknown> = {}) =>
    pageApi().invoke("update_mcp_model_export", { update: { exportId, executorId, phase, ...extra } });

  const run = async (work: Work) => {
    const job: Running = { cancelled: false };
    running.set(work.exportId, job);
    const step = async <T>(p: Promise<T>): Promise<T> => {
      const value = await p;
      if (job.cancelled) throw new Cancelled();
      return value;
    };
    const session = work.sessionId;
    try {
      await step(update(work.exportId, "preparing"));
      const prepared = await step(prepareModelExport(session));
      if (work.format === "ply") {
        await step(update(work.exportId, "encoding"));
        await step(startModelEncoding(session, "ply"));
        await step(update(work.exportId, "validating"));
        await step(update(work.exportId, "publishing"));
        await step(completeModelExport(session, null));
        return;
      }
      await step(startModelEncoding(session, work.format));
      const source = new Uint8Array(prepared.fileSize);
      for (let offset = 0; offset < prepared.fileSize; ) {
        const chunk = await step(readModelExportChunk(session, "source", offset));
        if (chunk.length === 0) throw new Error("the edited model ended early");
        source.set(chunk, offset);
        offset += chunk.length;
        await step(update(work.exportId, "preparing", { progress: (99 * offset) / prepared.fileSize }));
      }
      if (work.format === "spz") {
        const adjustment: Adjustment | null = spzAdjustment(source);
        if (adjustment) {
          const id = Math.floor(Math.random() * Number.MAX_SAFE_INTEGER);
          const answered = new Promise<void>((resolve, reject) => (job.confirm = { id, resolve, reject }));
          await step(update(work.exportId, "awaiting_confirmation", { confirmationId: id, adjustment }));
          await step(answered);
          applyAdjustment(source, adjustment);
        }
      }
      await step(update(work.exportId, "encoding"));
      const encoded = await step(encodeInWorker(source.buffer, work.format));
      for (let offset = 0; offset < encoded.output.length; offset += maxExportChunk) {
        await step(writeModelExportChunk(session, offset, encoded.output.subarray(offset, offset + maxExportChunk)));
        await step(update(work.exportId, "encoding", { progress: (99 * (offset + maxExportChunk)) / encoded.output.length }));
      }
      await step(update(work.exportId, "validating"));
      await step(update(work.exportId, "publishing"));
      await step(completeModelExport(session, encoded.validation));
    } catch (e) {
      if (!job.cancelled && !(e instanceof Cancelled))
        await update(work.exportId, "failed", { error: errorText(e) }).catch(() => null);
    } finally {
      running.delete(work.exportId);
    }
  };

  listen<Work>("mcp-model-export-work", (work) => {
    if (work.executorId === executorId && !running.has(work.exportId)) void run(work);
  });
  listen<Control>("mcp-model-export-control", (control) => {
    if (control.executorId !== executorId) return;
    const job = running.get(control.exportId);
    if (!job) return;
    if (control.action === "cancel") {
      job.cancelled = true;
      job.confirm?.reject(new Cancelled());
    } else if (job.confirm && job.confirm.id === control.confirmationId) {
      job.confirm.resolve();
    }
  });
  // The executor announces itself until the desktop side accepts it: a refusal (the job file
  // cannot be read or written just now) is tried again later, less often each time, so that a
  // repaired file brings the executor back without a reload.
  let stopped = false;
  let retry = 0;
  const announce = (delay: number) => {
    pageApi()
      .invoke("mcp_export_executor_ready", { executorId })
      .catch(() => {
        if (stopped) return;
        retry = window.setTimeout(() => announce(Math.min(2 * delay, maxAnnounceDelayMs)), delay);
      });
  };
  window.addEventListener("pagehide", () => {
    stopped = true;
    window.clearTimeout(retry);
    void pageApi().invoke("mcp_export_executor_stopped", { executorId }).catch(() => null);
  });
  announce(firstAnnounceDelayMs);
}

const firstAnnounceDelayMs = 1000;
const maxAnnounceDelayMs = 10000;
