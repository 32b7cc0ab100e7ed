// One project: its status and source, the live progress of its task with cancel and resume, the
// newest engine log lines and the run's logs page by page; its folders open in the file manager.
import { useCallback, useEffect, useState } from "react";
import {
  getProjectTaskDetail,
  getSharedTasks,
  LogPage,
  openProjectLocation,
  ProjectLocation,
  ProjectTaskDetail,
  readSharedTaskLogs,
  resumeGuiTask,
  TaskRecord,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useEvent } from "../../ipc/events";
import { useI18n } from "../../i18n";
import { MessageKey } from "../../i18n/messages";
import { logText, runText } from "../../i18n/run-messages";
import { TaskProgress } from "../generate/NewGeneration";
import { isActive } from "../generate/progress";

// The run's registered logs: its tail first, then page after page from the cursor.
function LogPages({ taskId }: { taskId: string }) {
  const { t, language } = useI18n();
  const [page, setPage] = useState<LogPage | null>(null);
  const [number, setNumber] = useState(1);
  const [error, setError] = useState<string | null>(null);
  const read = (cursor: string | null, n: number) =>
    readSharedTaskLogs(taskId, cursor).then(
      (p) => {
        setPage(p);
        setNumber(n);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    read(null, 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [taskId]);
  return (
    <section className="card" data-testid="task-logs">
      <h2>
        {t("logs.title")}{" "}
        <span className="muted" data-testid="task-logs-page">
          {t("logs.page").replace("{n}", String(number))}
        </span>
      </h2>
      <p className="muted">{t("logs.untrusted")}</p>
      {error && (
        <p className="error" role="alert" data-testid="task-logs-error">
          {runText(error, language)}
        </p>
      )}
      {page && page.entries.length === 0 && <p className="muted">{t("logs.empty")}</p>}
      {page && page.entries.length > 0 && (
        <pre className="log" data-testid="task-logs-text">
          {page.entries.map((e, i) => (
            <span key={i} data-testid="task-logs-entry" data-source={e.source}>
              [{e.source}] {logText(e.text, language)}
              {"\n"}
            </span>
          ))}
        </pre>
      )}
      <div className="actions">
        {page?.next_cursor && (
          <button className="ghost" data-testid="task-logs-next" onClick={() => read(page.next_cursor, number + 1)}>
            {t("logs.next")}
          </button>
        )}
      </div>
    </section>
  );
}

export function ProjectDetail({ projectId }: { projectId: string }) {
  const { t, language } = useI18n();
  const [detail, setDetail] = useState<ProjectTaskDetail | null>(null);
  const [task, setTask] = useState<TaskRecord | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    getProjectTaskDetail(projectId).then(setDetail, (e) => setError(errorText(e)));
    getSharedTasks().then(
      (all) => {
        setTask(all.find((r) => r.project_id === projectId) ?? null);
        setLoaded(true);
      },
      (e) => setError(errorText(e)),
    );
  }, [projectId]);
  useEffect(load, [load]);
  const onUpdate = useCallback(
    (update: { task: TaskRecord }) => {
      if (update.task.project_id !== projectId) return;
      setTask(update.task);
      if (!isActive(update.task.status)) getProjectTaskDetail(projectId).then(setDetail, () => undefined);
    },
    [projectId],
  );
  useEvent("task-update", onUpdate);
  const open = (location: ProjectLocation) =>
    openProjectLocation(projectId, location).then(
      () => setError(null),
      (e) => setError(errorText(e)),
    );
  const project = detail?.project;
  return (
    <section className="screen" data-testid="project-detail">
      <header className="screen-header">
        <div>
          <h1>
            {project?.name ?? t("projects.loading")}{" "}
            {project && (
              <span className="badge neutral" data-testid="detail-status" data-status={project.status}>
                {t(`project.status.${project.status}` as MessageKey)}
              </span>
            )}
          </h1>
          {detail && (
            <p className="muted path">
              {/* The material the user chose; the project's own copy of it is an internal folder. */}
              {t("detail.source")} {task?.input_path ?? detail.sourcePath}
            </p>
          )}
        </div>
        <div className="actions">
          <a className="button ghost" data-testid="detail-back" href="#/">
            {t("detail.back")}
          </a>
          <button className="ghost" data-testid="detail-open-folder" onClick={() => open("project")}>
            {t("projects.openFolder")}
          </button>
          <button className="ghost" data-testid="detail-open-logs" onClick={() => open("logs")}>
            {t("detail.openLogs")}
          </button>
        </div>
      </header>
      {error && (
        <div className="error" role="alert" data-testid="detail-error">
          {runText(error, language)}
        </div>
      )}
      {task && (
        <TaskProgress
          key={task.task_id}
          taskId={task.task_id}
          onResume={(current) => resumeGuiTask(projectId, current.run_id)}
        />
      )}
      {loaded && !task && (
        <div className="card">
          <p className="muted">{t("detail.noTask")}</p>
          {project && (project.status === "interrupted" || project.status === "failed" || project.status === "cancelled") && (
            // A project of the catalogue alone (for example one the command line left): the task
            // service adopts it and continues from its checkpoints.
            <button
              data-testid="detail-resume"
              onClick={() =>
                resumeGuiTask(projectId).then(
                  () => load(),
                  (e) => setError(errorText(e)),
                )
              }
            >
              {t("task.resume")}
            </button>
          )}
        </div>
      )}
      {detail && (detail.logs.length > 0 || detail.logsUnavailable) && (
        <section className="card" data-testid="detail-log-tail">
          <h2>{t("detail.logTail")}</h2>
          {detail.logsUnavailable ? (
            <p className="muted">{t("detail.logsUnavailable")}</p>
          ) : (
            <pre className="log">
              {detail.logs.map((line) => `[${line.source}] ${logText(line.message, language)}\n`).join("")}
            </pre>
          )}
        </section>
      )}
      {task && <LogPages key={`${task.task_id}/${task.run_id}`} taskId={task.task_id} />}
    </section>
  );
}
