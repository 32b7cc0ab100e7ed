// One project: its status and source, the live progress of its task with cancel and resume, the
// newest engine log lines and the run's logs page by page; its folders open in the file manager.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  getProjectTaskDetail,
  getSharedTasks,
  LogChunk,
  LogPage,
  logPageLimits,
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

// Chunks a followed run's view keeps (the newest).
const followedChunks = 2000;

// The run's registered logs. The first page asks for as much as a page may hold, so a finished
// run's log reads from its first line (and says so when earlier lines did not fit); a later page
// continues from the cursor, and is offered only while the service has more to read. While the
// run goes on, its new lines are appended as its updates come (`updates` counts them).
function LogPages({ taskId, active, updates }: { taskId: string; active: boolean; updates: number }) {
  const { t, language } = useI18n();
  const [page, setPage] = useState<LogPage | null>(null);
  const [chunks, setChunks] = useState<LogChunk[]>([]);
  const [leftOut, setLeftOut] = useState(false);
  const [number, setNumber] = useState(1);
  const [error, setError] = useState<string | null>(null);
  // One read at a time; a wish to follow made meanwhile reads once more after it.
  const reading = useRef({ busy: false, again: false });
  const cursor = useRef<string | null>(null);
  const read = useCallback(
    (mode: "first" | "next" | "follow") => {
      const r = reading.current;
      if (r.busy) {
        if (mode === "follow") r.again = true;
        return;
      }
      if (mode !== "first" && !cursor.current) return;
      r.busy = true;
      readSharedTaskLogs(taskId, mode === "first" ? null : cursor.current, logPageLimits)
        .then(
          (p) => {
            cursor.current = p.next_cursor;
            setPage(p);
            setError(null);
            if (mode === "follow") {
              if (p.entries.length > 0) setChunks((c) => [...c, ...p.entries].slice(-followedChunks));
              // A window that did not hold everything new: the rest follows at once.
              if (p.has_more) r.again = true;
              return;
            }
            setChunks(p.entries);
            setLeftOut(p.truncated);
            setNumber((n) => (mode === "first" ? 1 : n + 1));
          },
          (e) => setError(errorText(e)),
        )
        .finally(() => {
          r.busy = false;
          if (r.again) {
            r.again = false;
            read("follow");
          }
        });
    },
    [taskId],
  );
  useEffect(() => read("first"), [read]);
  // Every update of a running task, and its end, bring the lines written since.
  const following = useRef(active);
  useEffect(() => {
    if (active || following.current) read("follow");
    following.current = active;
  }, [active, updates, read]);
  return (
    <section
      className="card"
      data-testid="task-logs"
      data-run={page?.run_id ?? ""}
      data-has-more={String(!!page?.has_more)}
      data-truncated={String(!!page?.truncated)}
    >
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
      {leftOut && (
        <p className="muted" data-testid="task-logs-left-out">
          {t("logs.leftOut")}
        </p>
      )}
      {page && chunks.length === 0 && <p className="muted">{t("logs.empty")}</p>}
      {chunks.length > 0 && (
        <pre className="log" data-testid="task-logs-text">
          {chunks.map((e, i) => (
            <span key={i} data-testid="task-logs-entry" data-source={e.source}>
              [{e.source}] {logText(e.text, language)}
              {"\n"}
            </span>
          ))}
        </pre>
      )}
      <div className="actions">
        {!active && page?.has_more && page.next_cursor && (
          <button className="ghost" data-testid="task-logs-next" onClick={() => read("next")}>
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
  // Counts the task's updates: the running task's log view reads on at each.
  const [updates, setUpdates] = useState(0);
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
      setUpdates((n) => n + 1);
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
      {task && (
        <LogPages
          key={`${task.task_id}/${task.run_id}`}
          taskId={task.task_id}
          active={isActive(task.status)}
          updates={updates}
        />
      )}
    </section>
  );
}
