// The settings the window changes: the planner switch and the projects root.
import { useEffect, useState } from "react";
import { getProjectOverview, setPlannerEnabled, setProjectsRoot } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useI18n } from "../../i18n";

export function Settings() {
  const { t } = useI18n();
  const [planner, setPlanner] = useState<boolean | null>(null);
  const [root, setRoot] = useState("");
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    getProjectOverview().then(
      (o) => {
        setPlanner(o.plannerEnabled);
        setRoot(o.projectsRoot);
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  const save = (p: Promise<{ projectsRoot: string; plannerEnabled: boolean }>) =>
    p.then(
      (s) => {
        setPlanner(s.plannerEnabled);
        setRoot(s.projectsRoot);
        setSaved(t("settings.saved"));
        setError(null);
      },
      (e) => {
        setSaved(null);
        setError(errorText(e));
      },
    );
  return (
    <section className="screen" data-testid="settings">
      <header className="screen-header">
        <h1>{t("settings.title")}</h1>
      </header>
      <div className="card form">
        <label className="check">
          <input
            type="checkbox"
            data-testid="settings-planner"
            checked={planner ?? false}
            disabled={planner === null}
            onChange={(e) => save(setPlannerEnabled(e.target.checked))}
          />
          {t("settings.planner")}
        </label>
        <label>
          {t("settings.projectsRoot")}
          <div className="row">
            <input data-testid="settings-root" value={root} onChange={(e) => setRoot(e.target.value)} />
            <button data-testid="settings-root-save" onClick={() => save(setProjectsRoot(root))}>
              {t("settings.save")}
            </button>
          </div>
        </label>
        {saved && <p className="muted" data-testid="settings-saved">{saved}</p>}
        {error && (
          <p className="error" role="alert" data-testid="settings-error">
            {error}
          </p>
        )}
      </div>
    </section>
  );
}
