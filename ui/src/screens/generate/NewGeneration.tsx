// A new generation: a video or photo folder chosen with the open dialog, dropped on the window or
// typed, the quality, then start; the run's stage and percentage follow its "task-update" events.
import { DragEvent, useCallback, useEffect, useRef, useState } from "react";
import {
  cancelSharedTask,
  chooseInputFile,
  createGuiTask,
  getProjectOverview,
  getSharedTask,
  getSharedTasks,
  Quality,
  startGuiInputs,
  startGuiTask,
  TaskRecord,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { SendReport } from "../reports/SendReport";
import { useEvent } from "../../ipc/events";
import { useI18n } from "../../i18n";
import { MessageKey, messages } from "../../i18n/messages";

import { RunEvent, runMessage, runText } from "../../i18n/run-messages";
import { mergeSaid, newestSaid, RunSaid, saidList } from "./history";
import { canResume, followProgress, isActive, ShownProgress, stageKey } from "./progress";
import { AnalysisResult, InputAnalysisPanel } from "./analysis/InputAnalysisPanel";
import { defaultChoices, GenerationChoices, GenerationOptions } from "./GenerationOptions";
import { droppedPaths, materialsRequest, newTaskId } from "./materials";

interface TaskUpdatePayload {
  task: TaskRecord;
  events: RunEvent[];
  dropped_event_count?: number;
}

const hasMessage = (key: string) => key in messages.en;

// A run's end names no stage of its own: "Completed" is said once, by the status.
const endStages = new Set(["completed", "failed", "cancelled"]);

// `onResume` continues an ended run; by default the task is continued from the run it shows.
export function TaskProgress({ taskId, onResume }: { taskId: string; onResume?: (task: TaskRecord) => Promise<unknown> }) {
  const { t, language } = useI18n();
  const [task, setTask] = useState<TaskRecord | null>(null);
  // What the run said, in the run's order: a reused checkpoint or a finished stage stays
  // readable. The events are kept as they came, so that a change of language shows them anew.
  const [history, setHistory] = useState<RunSaid[]>([]);
  const [error, setError] = useState<string | null>(null);
  // The whole run's figure as the bar last showed it: it never goes back, across a resume too.
  const [shown, setShown] = useState<ShownProgress | null>(null);
  const follow = useCallback((record: TaskRecord) => {
    setTask(record);
    setShown((s) => followProgress(s, record));
  }, []);
  const take = useCallback((runId: string | null, events: RunEvent[]) => {
    const said = events.filter((e) => runMessage(e, "zh-CN", (s) => s) !== null);
    if (said.length > 0) setHistory((h) => mergeSaid(h, runId, said));
  }, []);
  // An update carries only the newest event of each kind since the one before: the sentences
  // between (a stage's result just before the next stage starts) are read from the task's
  // recorded events, at every new stage and at the run's end. One read at a time; a request
  // made meanwhile reads once more after it.
  const reading = useRef({ busy: false, again: false });
  const readRecorded = useCallback(() => {
    const r = reading.current;
    if (r.busy) {
      r.again = true;
      return;
    }
    r.busy = true;
    getSharedTask(taskId)
      .then((record) => take(record.run_id ?? null, record.recent_events ?? []))
      .catch(() => undefined)
      .finally(() => {
        r.busy = false;
        if (r.again) {
          r.again = false;
          readRecorded();
        }
      });
  }, [taskId, take]);
  useEffect(() => {
    getSharedTask(taskId).then(
      (record) => {
        follow(record);
        take(record.run_id ?? null, record.recent_events ?? []);
      },
      (e) => setError(errorText(e)),
    );
  }, [taskId, follow, take]);
  const onUpdate = useCallback(
    (update: TaskUpdatePayload) => {
      if (update.task.task_id !== taskId) return;
      follow(update.task);
      take(update.task.run_id ?? null, update.events);
      if (!isActive(update.task.status) || update.dropped_event_count || update.events.some((e) => e.kind === "stage")) readRecorded();
    },
    [taskId, follow, take, readRecorded],
  );
  useEvent("task-update", onUpdate);
  if (!task) return error ? <div className="error" role="alert">{runText(error, language)}</div> : null;
  const percent = shown?.percent ?? 0;
  const stageName = (stage: string) => t(stageKey(stage, task.input_type, hasMessage)) ?? stage;
  const spoken = saidList(history).map((e) => runMessage(e, language, stageName)).filter((m): m is string => m !== null);
  // The newest sentence: its step's line may stand higher in the list, where the step began.
  const newest = newestSaid(history);
  const message = (newest && runMessage(newest, language, stageName)) ?? "";
  const act = (p: Promise<unknown>) => p.then(() => setError(null), (e) => setError(errorText(e)));
  return (
    <section className="card" data-testid="task-progress" data-status={task.status}>
      <h2>
        <span data-testid="task-status">{t(`task.status.${task.status}` as MessageKey)}</span>
        {task.stage && !endStages.has(task.stage) && (
          <span className="muted" data-testid="task-stage" data-stage={task.stage}>
            {" · "}
            {stageName(task.stage)}
          </span>
        )}
      </h2>
      <div className="meter" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div className="meter-fill" style={{ width: `${percent}%` }} />
      </div>
      <p data-testid="task-percent">{percent.toFixed(0)}%</p>
      {message && <p className="muted" data-testid="task-message">{message}</p>}
      {spoken.length > 1 && (
        <details className="muted">
          <summary>
            {t("task.events")} ({spoken.length})
          </summary>
          <ol data-testid="task-events">
            {spoken.map((m, i) => (
              <li key={i}>{m}</li>
            ))}
          </ol>
        </details>
      )}
      {task.eta_seconds != null && isActive(task.status) && (
        <p className="muted">
          {t("task.eta")} {Math.ceil(task.eta_seconds)} s
        </p>
      )}
      {task.result?.finalPly && (
        <p className="path" data-testid="task-model">
          {t("task.model")} {task.result.finalPly}
        </p>
      )}
      {task.error && task.status !== "completed" && (
        <p className="error" role="alert" data-testid="task-error">
          {runText(task.error.message, language)}
        </p>
      )}
      {task.status === "interrupted" && !task.error && (
        // Settled when the program started again after it stopped mid-run: nothing failed, and
        // the checkpoints are kept.
        <p className="muted" data-testid="task-interrupted">
          {t("task.interruptedWhy")}
        </p>
      )}
      {task.error?.failure_id && task.status === "failed" && <SendReport failureId={task.error.failure_id} />}
      {error && (
        <p className="error" role="alert">
          {runText(error, language)}
        </p>
      )}
      <div className="actions">
        {task.status === "completed" && task.project_id && (
          <a className="button" data-testid="task-view-model" href={`#/viewer/${task.project_id}`}>
            {t("projects.view")}
          </a>
        )}
        {isActive(task.status) && task.run_id && (
          <button className="ghost" data-testid="task-cancel" onClick={() => act(cancelSharedTask(task.task_id, task.run_id!))}>
            {t("task.cancel")}
          </button>
        )}
        {canResume(task.status) && task.run_id && (
          <button data-testid="task-resume" onClick={() => act(onResume ? onResume(task) : startGuiTask(task.task_id, task.run_id!))}>
            {t("task.resume")}
          </button>
        )}
      </div>
    </section>
  );
}

// Whether a run of the window's tasks is starting, running or cancelling: from the task list when
// the screen opens, then from every task's updates.
// `note` records a status the screen learnt first hand (a start's receipt).
export function useRunActive(): { active: boolean; note: (taskId: string, status: TaskRecord["status"]) => void } {
  const [statuses, setStatuses] = useState<Record<string, TaskRecord["status"]>>({});
  useEffect(() => {
    let live = true;
    getSharedTasks().then(
      (all) => live && setStatuses((s) => ({ ...Object.fromEntries(all.map((t) => [t.task_id, t.status])), ...s })),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  useEvent(
    "task-update",
    useCallback((u: TaskUpdatePayload) => setStatuses((s) => ({ ...s, [u.task.task_id]: u.task.status })), []),
  );
  const note = useCallback((taskId: string, status: TaskRecord["status"]) => setStatuses((s) => ({ ...s, [taskId]: status })), []);
  return { active: Object.values(statuses).some(isActive), note };
}

export function NewGeneration() {
  const { t, native } = useI18n();
  const [path, setPath] = useState("");
  const [quality, setQuality] = useState<Quality>("fast");
  const [choices, setChoices] = useState<GenerationChoices>(defaultChoices);
  const [analysis, setAnalysis] = useState<AnalysisResult | null>(null);
  // Several dropped materials make one task; a single path goes the one-input road.
  const [materials, setMaterials] = useState<string[]>([]);
  const [taskId, setTaskId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { active: runActive, note } = useRunActive();

  const start = async () => {
    if (busy || runActive) return;
    setBusy(true);
    setError(null);
    try {
      const overview = await getProjectOverview();
      if (materials.length > 1) {
        const id = newTaskId();
        const receipt = await startGuiInputs({ inputs: materialsRequest(materials), quality, projectsRoot: overview.projectsRoot, workspaceTaskId: id, ...choices });
        if (!receipt.accepted) throw new Error(t("generate.notAccepted"));
        note(id, receipt.status);
        setTaskId(id);
        return;
      }
      const task = await createGuiTask({
        path,
        quality,
        projectsRoot: overview.projectsRoot,
        plannerEnabled: overview.plannerEnabled,
        inputSourceIdentity: analysis?.analysis.projectionDetection.sourceIdentity,
        ...choices,
      });
      const receipt = await startGuiTask(task.task_id);
      if (!receipt.accepted) throw new Error(t("generate.notAccepted"));
      note(task.task_id, receipt.status);
      setTaskId(task.task_id);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const paths = droppedPaths(e.dataTransfer.getData("text/uri-list") || e.dataTransfer.getData("text/plain"));
    if (paths.length > 0) setPath(paths[0]);
    setMaterials(paths.length > 1 ? paths : []);
  };

  return (
    <section className="screen" data-testid="new-generation" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      <header className="screen-header">
        <div>
          <h1>{t("generate.title")}</h1>
          <p className="muted">{t("generate.intro")}</p>
        </div>
      </header>
      {/* The choices on the left, what the input is and how its run goes on the right: Start
          and the run's progress stay in view without scrolling. */}
      <div className="generate-layout">
        <div className="card form">
          <label>
            {t("generate.input")}
            <div className="row">
              <input
                data-testid="generate-path"
                value={path}
                onChange={(e) => {
                  setPath(e.target.value);
                  setMaterials([]);
                }}
                placeholder={t("generate.dropHint")}
              />
              <button className="ghost" data-testid="generate-choose" onClick={() => chooseInputFile(t("generate.choose")).then((p) => p && setPath(p))}>
                {t("generate.choose")}
              </button>
            </div>
          </label>
          {materials.length > 1 && (
            <ol className="muted path" data-testid="generate-materials">
              {materials.map((m) => (
                <li key={m}>{m}</li>
              ))}
            </ol>
          )}
          <label>
            {t("generate.quality")}
            <select data-testid="generate-quality" value={quality} onChange={(e) => setQuality(e.target.value as Quality)}>
              {(["fast", "balanced", "high"] as Quality[]).map((q) => (
                <option key={q} value={q}>
                  {t(`quality.${q}` as MessageKey)}
                </option>
              ))}
            </select>
          </label>
          <GenerationOptions value={choices} onChange={setChoices} />
          {/* One input starts once its analysis is shown; several materials are inspected by the run. */}
          <button data-testid="generate-start" disabled={!path || busy || runActive || (materials.length <= 1 && !analysis)} onClick={start}>
            {t("generate.start")}
          </button>
          {error && (
            <div className="error" role="alert" data-testid="generate-error">
              {native(error)}
            </div>
          )}
        </div>
        <div className="generate-side">
          {/* A new run gets a card of its own: nothing of the run before it stays on show. */}
          {taskId && <TaskProgress key={taskId} taskId={taskId} />}
          <InputAnalysisPanel path={path} quality={quality} onReady={setAnalysis} />
        </div>
      </div>
    </section>
  );
}
