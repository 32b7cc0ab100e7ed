// A new generation: a video or photo folder chosen with the open dialog, dropped on the window or
// typed, the quality, then start; the run's stage and percentage follow its "task-update" events.
import { DragEvent, useCallback, useEffect, useState } from "react";
import {
  cancelSharedTask,
  chooseInputFile,
  createGuiTask,
  getProjectOverview,
  getSharedTask,
  Quality,
  startGuiTask,
  TaskRecord,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useEvent } from "../../ipc/events";
import { useI18n } from "../../i18n";
import { MessageKey } from "../../i18n/messages";
import { taskProgress, isActive, canResume } from "./progress";
import { AnalysisResult, InputAnalysisPanel } from "./analysis/InputAnalysisPanel";

interface TaskUpdatePayload {
  task: TaskRecord;
  events: { message?: string }[];
}

export function TaskProgress({ taskId }: { taskId: string }) {
  const { t } = useI18n();
  const [task, setTask] = useState<TaskRecord | null>(null);
  const [message, setMessage] = useState<string>("");
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    getSharedTask(taskId).then(setTask, (e) => setError(errorText(e)));
  }, [taskId]);
  const onUpdate = useCallback(
    (update: TaskUpdatePayload) => {
      if (update.task.task_id !== taskId) return;
      setTask(update.task);
      const last = update.events[update.events.length - 1];
      if (last?.message) setMessage(last.message);
    },
    [taskId],
  );
  useEvent("task-update", onUpdate);
  if (!task) return error ? <div className="error" role="alert">{error}</div> : null;
  const percent = taskProgress(task);
  const act = (p: Promise<unknown>) => p.then(() => setError(null), (e) => setError(errorText(e)));
  return (
    <section className="card" data-testid="task-progress" data-status={task.status}>
      <h2>
        <span data-testid="task-status">{t(`task.status.${task.status}` as MessageKey)}</span>
        {task.stage && (
          <span className="muted" data-testid="task-stage" data-stage={task.stage}>
            {" · "}
            {t(`stage.${task.stage}` as MessageKey) ?? task.stage}
          </span>
        )}
      </h2>
      <div className="meter" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div className="meter-fill" style={{ width: `${percent}%` }} />
      </div>
      <p data-testid="task-percent">{percent.toFixed(0)}%</p>
      {message && <p className="muted" data-testid="task-message">{message}</p>}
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
          {task.error.message}
        </p>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <div className="actions">
        {isActive(task.status) && task.run_id && (
          <button className="ghost" data-testid="task-cancel" onClick={() => act(cancelSharedTask(task.task_id, task.run_id!))}>
            {t("task.cancel")}
          </button>
        )}
        {canResume(task.status) && task.run_id && (
          <button data-testid="task-resume" onClick={() => act(startGuiTask(task.task_id, task.run_id!))}>
            {t("task.resume")}
          </button>
        )}
      </div>
    </section>
  );
}

export function NewGeneration() {
  const { t } = useI18n();
  const [path, setPath] = useState("");
  const [quality, setQuality] = useState<Quality>("fast");
  const [taskId, setTaskId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [analysis, setAnalysis] = useState<AnalysisResult | null>(null);

  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      const overview = await getProjectOverview();
      const task = await createGuiTask({
        path,
        quality,
        projectsRoot: overview.projectsRoot,
        plannerEnabled: overview.plannerEnabled,
        inputSourceIdentity: analysis?.analysis.projectionDetection.sourceIdentity,
      });
      const receipt = await startGuiTask(task.task_id);
      if (!receipt.accepted) throw new Error(t("generate.notAccepted"));
      setTaskId(task.task_id);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const dropped = e.dataTransfer.getData("text/uri-list") || e.dataTransfer.getData("text/plain");
    const first = dropped.split(/\r?\n/).find((line) => line && !line.startsWith("#"));
    if (first) setPath(first.startsWith("file://") ? decodeURIComponent(first.slice(7)) : first);
  };

  return (
    <section className="screen" data-testid="new-generation" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      <header className="screen-header">
        <div>
          <h1>{t("generate.title")}</h1>
          <p className="muted">{t("generate.intro")}</p>
        </div>
      </header>
      <div className="card form">
        <label>
          {t("generate.input")}
          <div className="row">
            <input data-testid="generate-path" value={path} onChange={(e) => setPath(e.target.value)} placeholder={t("generate.dropHint")} />
            <button className="ghost" data-testid="generate-choose" onClick={() => chooseInputFile(t("generate.choose")).then((p) => p && setPath(p))}>
              {t("generate.choose")}
            </button>
          </div>
        </label>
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
        <InputAnalysisPanel path={path} quality={quality} onReady={setAnalysis} />
        <button data-testid="generate-start" disabled={!path || busy || !analysis} onClick={start}>
          {t("generate.start")}
        </button>
      </div>
      {error && (
        <div className="error" role="alert" data-testid="generate-error">
          {error}
        </div>
      )}
      {taskId && <TaskProgress taskId={taskId} />}
    </section>
  );
}
