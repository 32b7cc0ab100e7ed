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

// One source's pages of a finished run.
interface SourcePage {
  source: string;
  page: LogPage;
}

// The run's registered logs. A finished run's log is read source by source, each from its first
// line and as much as a page may hold; "Next page" continues the sources that have more, up to
// their last lines, and is offered only while one has. A running task's log is read as one
// stream: its tail, then the lines written since at each of the task's updates (`updates`
// counts them).
function LogPages({ taskId, active, updates }: { taskId: string; active: boolean; updates: number }) {
  const { t, language } = useI18n();
  const [chunks, setChunks] = useState<LogChunk[]>([]);
  const [pages, setPages] = useState<SourcePage[] | null>(null);
  const [number, setNumber] = useState(1);
  const [error, setError] = useState<string | null>(null);
  // One read at a time; a wish to follow made meanwhile reads once more after it.
  const reading = useRef({ busy: false, again: false });
  const cursor = useRef<string | null>(null);
  const startedActive = useRef(active);
  const run = useCallback(
    (work: () => Promise<void>) => {
      const r = reading.current;
      r.busy = true;
      work()
        .then(() => setError(null), (e) => setError(errorText(e)))
        .finally(() => {
          r.busy = false;
          if (r.again) {
            r.again = false;
            follow();
          }
        });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [taskId],
  );
  // The running task's stream from its cursor.
  const follow = useCallback(() => {
    const r = reading.current;
    if (r.busy) {
      r.again = true;
      return;
    }
    run(async () => {
      const p = await readSharedTaskLogs(taskId, cursor.current, logPageLimits);
      cursor.current = p.next_cursor;
      setPages([{ source: "", page: p }]);
      if (p.entries.length > 0) setChunks((c) => [...c, ...p.entries].slice(-followedChunks));
      // A window that did not hold everything new: the rest follows at once.
      if (p.has_more) r.again = true;
    });
  }, [taskId, run]);
  // A finished run's first pages, one per source, or the next pages of those that have more.
  const finished = useCallback(
    (from: SourcePage[] | null) =>
      run(async () => {
        let sources: { source: string; cursor: string | null }[];
        if (from) sources = from.filter((s) => s.page.has_more && s.page.next_cursor).map((s) => ({ source: s.source, cursor: s.page.next_cursor }));
        else {
          const listing = await readSharedTaskLogs(taskId, null, logPageLimits, []);
          sources = listing.available_sources.map((source) => ({ source, cursor: null }));
        }
        const read = await Promise.all(
          sources.map(async (s) => ({
            source: s.source,
            page: await readSharedTaskLogs(taskId, s.cursor, logPageLimits, [s.source], s.cursor === null),
          })),
        );
        setPages(read);
        setChunks(read.flatMap((s) => s.page.entries));
        setNumber((n) => (from ? n + 1 : 1));
      }),
    [taskId, run],
  );
  useEffect(() => {
    if (startedActive.current) follow();
    else finished(null);
  }, [follow, finished]);
  // Every update of a running task, and its end, bring the lines written since.
  const following = useRef(active);
  useEffect(() => {
    if (startedActive.current && (active || following.current)) follow();
    following.current = active;
  }, [active, updates, follow]);
  const hasMore = !active && !startedActive.current && !!pages?.some((s) => s.page.has_more && s.page.next_cursor);
  return (
    <section className="card" data-testid="task-logs" data-run={pages?.[0]?.page.run_id ?? ""} data-has-more={String(hasMore)}>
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
      {pages && chunks.length === 0 && <p className="muted">{t("logs.empty")}</p>}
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
        {hasMore && (
          <button className="ghost" data-testid="task-logs-next" onClick={() => !reading.current.busy && finished(pages)}>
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
