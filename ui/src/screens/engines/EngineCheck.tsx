// The engine check screen: the four external programs' real status and COLMAP's acceleration.
import { useCallback, useEffect, useState } from "react";
import {
  checkColmapAcceleration,
  checkEngines,
  ColmapAccelerationStatus,
  EngineStatus,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useI18n } from "../../i18n";
import { MessageKey } from "../../i18n/messages";
import { runText } from "../../i18n/run-messages";

type Load<T> = { state: "loading" } | { state: "done"; value: T } | { state: "failed"; error: string };

function statusKey(status: EngineStatus): MessageKey {
  if (!status.exists) return "engines.status.missing";
  return status.canStart ? "engines.status.ready" : "engines.status.cannotStart";
}

export function EngineCheck() {
  const { t, language } = useI18n();
  const [engines, setEngines] = useState<Load<EngineStatus[]>>({ state: "loading" });
  const [acceleration, setAcceleration] = useState<Load<ColmapAccelerationStatus>>({ state: "loading" });

  const run = useCallback(() => {
    setEngines({ state: "loading" });
    setAcceleration({ state: "loading" });
    checkEngines().then(
      (value) => setEngines({ state: "done", value }),
      (error) => setEngines({ state: "failed", error: errorText(error) }),
    );
    checkColmapAcceleration().then(
      (value) => setAcceleration({ state: "done", value }),
      (error) => setAcceleration({ state: "failed", error: errorText(error) }),
    );
  }, []);
  useEffect(run, [run]);

  return (
    <section className="screen" data-testid="engine-check">
      <header className="screen-header">
        <div>
          <h1>{t("engines.title")}</h1>
          <p className="muted">{t("engines.intro")}</p>
        </div>
        <button data-testid="engine-recheck" onClick={run} disabled={engines.state === "loading"}>
          {t("engines.recheck")}
        </button>
      </header>

      {engines.state === "loading" && (
        <div className="progress" data-testid="engine-progress">
          <div className="progress-bar" />
          <span>{t("engines.checking")}</span>
        </div>
      )}
      {engines.state === "failed" && (
        <div className="error" role="alert" data-testid="engine-error">
          <p>
            {t("engines.failed")}
            {runText(engines.error, language)}
          </p>
          <p>{t("engines.failedNext")}</p>
        </div>
      )}
      {engines.state === "done" && (
        <table className="engines" data-testid="engine-table">
          <thead>
            <tr>
              <th>{t("engines.column.program")}</th>
              <th>{t("engines.column.status")}</th>
              <th>{t("engines.column.version")}</th>
              <th>{t("engines.column.path")}</th>
              <th>{t("engines.column.detail")}</th>
            </tr>
          </thead>
          <tbody>
            {engines.value.map((engine) => (
              <tr key={engine.kind} data-testid={`engine-row-${engine.kind}`} data-can-start={String(engine.canStart)}>
                <td className="engine-name">{t(`engine.${engine.kind}` as MessageKey)}</td>
                <td>
                  <span className={`badge ${engine.canStart ? "ok" : "bad"}`} data-testid={`engine-status-${engine.kind}`}>
                    {t(statusKey(engine))}
                  </span>
                </td>
                <td data-testid={`engine-version-${engine.kind}`}>{engine.version ?? t("engines.unknownVersion")}</td>
                <td className="path" data-testid={`engine-path-${engine.kind}`}>{engine.path}</td>
                <td className="detail">{runText(engine.detail, language)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}

      <section className="card" data-testid="acceleration">
        <h2>{t("acceleration.title")}</h2>
        {acceleration.state === "loading" && <p className="muted">{t("acceleration.checking")}</p>}
        {acceleration.state === "failed" && (
          <p className="error" role="alert">
            {runText(acceleration.error, language)}
          </p>
        )}
        {acceleration.state === "done" && (
          <>
            <p>
              <span
                className={`badge ${acceleration.value.backend === "gpu" ? "ok" : "neutral"}`}
                data-testid="acceleration-backend"
                data-backend={acceleration.value.backend}
              >
                {t(acceleration.value.backend === "gpu" ? "acceleration.gpu" : "acceleration.cpu")}
              </span>
            </p>
            <p data-testid="acceleration-reason">{runText(acceleration.value.reason, language)}</p>
          </>
        )}
      </section>
    </section>
  );
}
