// The project list: every project of the overview with its status, size and dates; its folder
// opens in the file manager. The list follows running work through "task-update" events.
import { useCallback, useEffect, useState } from "react";
import { deleteProject, getProjectOverview, openProjectLocation, ProjectOverview, ProjectSummary } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useEvent } from "../../ipc/events";
import { useI18n } from "../../i18n";
import { MessageKey } from "../../i18n/messages";
import { formatBytes, formatDate, projectInitial } from "./format";
import { runText } from "../../i18n/run-messages";

const statusClass: Record<string, string> = {
  completed: "ok",
  failed: "bad",
  interrupted: "bad",
  cancelled: "neutral",
  running: "neutral",
};

function ProjectRow({ project, onDeleted }: { project: ProjectSummary; onDeleted: () => void }) {
  const { t, language } = useI18n();
  // Why a run that did not finish stopped: its own reason, else what an interruption means.
  const why =
    project.status === "completed"
      ? null
      : project.failureMessage
        ? runText(project.failureMessage, language)
        : project.status === "interrupted"
          ? t("projects.interruptedWhy")
          : null;
  const [openError, setOpenError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  return (
    <li className="project card" data-testid={`project-${project.id}`} data-status={project.status}>
      <div className="thumb" aria-hidden>
        {project.thumbnail ? <img src={project.thumbnail} alt="" /> : <span data-testid="project-initial">{projectInitial(project.name)}</span>}
      </div>
      <div className="project-body">
        <div className="project-title">
          <strong data-testid="project-name">{project.name}</strong>
          <span className={`badge ${statusClass[project.status] ?? "neutral"}`} data-testid="project-status">
            {t(`project.status.${project.status}` as MessageKey)}
          </span>
        </div>
        <p className="muted">
          {t("projects.created")} {formatDate(project.createdAt)}
          {project.completedAt ? ` · ${t("projects.completed")} ${formatDate(project.completedAt)}` : ""}
          {project.fileSize != null ? ` · ${formatBytes(project.fileSize)}` : ""}
          {project.splatCount != null ? ` · ${project.splatCount} ${t("projects.splats")}` : ""}
        </p>
        {project.finalPly && (
          <p className="path" data-testid="project-model">
            {project.finalPly}
          </p>
        )}
        {why && (
          <p className={project.status === "interrupted" ? "muted" : "error"} data-testid="project-why">
            {why}
          </p>
        )}
        {openError && (
          <p className="error" role="alert">
            {runText(openError, language)}
          </p>
        )}
      </div>
      <div className="project-actions">
        {project.status === "completed" && (
          <a className="button ghost" data-testid="project-view" href={`#/viewer/${project.id}`}>
            {t("projects.view")}
          </a>
        )}
        {project.status === "completed" && project.reshootEligible === true && (
          <a className="button ghost" data-testid="project-reshoot" href={`#/reshoot/${project.id}`}>
            {t("projects.reshoot")}
          </a>
        )}
        <a className="button ghost" data-testid="project-detail" href={`#/project/${project.id}`}>
          {t("projects.detail")}
        </a>
        <button
          className="ghost"
          data-testid="project-open-folder"
          onClick={() => openProjectLocation(project.id, "project").then(() => setOpenError(null), (e) => setOpenError(errorText(e)))}
        >
          {t("projects.openFolder")}
        </button>
        {!confirming && (
          <button className="ghost" data-testid="project-delete" onClick={() => setConfirming(true)}>
            {t("projects.delete")}
          </button>
        )}
        {confirming && (
          <span className="confirm" data-testid="project-delete-confirmation">
            {t("projects.deleteConfirm")}
            <button
              data-testid="project-delete-confirm"
              onClick={() =>
                deleteProject(project.id).then(onDeleted, (e) => {
                  setConfirming(false);
                  setOpenError(errorText(e));
                })
              }
            >
              {t("projects.deleteYes")}
            </button>
            <button className="ghost" data-testid="project-delete-cancel" onClick={() => setConfirming(false)}>
              {t("projects.deleteNo")}
            </button>
          </span>
        )}
      </div>
    </li>
  );
}

export function Projects({ onNew }: { onNew: () => void }) {
  const { t, native } = useI18n();
  const [overview, setOverview] = useState<ProjectOverview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    getProjectOverview().then(
      (value) => {
        setOverview(value);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  useEffect(load, [load]);
  const onUpdate = useCallback(() => load(), [load]);
  useEvent("task-update", onUpdate);

  return (
    <section className="screen" data-testid="projects">
      <header className="screen-header">
        <div>
          <h1>{t("projects.title")}</h1>
          <p className="muted" data-testid="projects-root">
            {overview ? `${t("projects.root")} ${overview.projectsRoot}` : t("projects.loading")}
          </p>
        </div>
        <div className="actions">
          <button className="ghost" data-testid="projects-refresh" onClick={load}>
            {t("projects.refresh")}
          </button>
          <button data-testid="projects-new" onClick={onNew}>
            {t("projects.new")}
          </button>
        </div>
      </header>
      {error && (
        <div className="error" role="alert" data-testid="projects-error">
          {native(error)}
        </div>
      )}
      {overview && overview.projects.length === 0 && (
        <p className="card muted" data-testid="projects-empty">
          {t("projects.empty")}
        </p>
      )}
      {overview && overview.projects.length > 0 && (
        <ul className="projects" data-testid="project-list">
          {overview.projects.map((p) => (
            <ProjectRow key={p.id} project={p} onDeleted={load} />
          ))}
        </ul>
      )}
    </section>
  );
}
