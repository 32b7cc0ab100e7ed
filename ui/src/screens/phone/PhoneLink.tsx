// The phone link: start and stop the upload server, the pairing QR code with its countdown, the
// paired phones (each can be forgotten) and the captures they uploaded, each of which can start
// a generation or a background cut-out of its photos.
import { useCallback, useEffect, useState } from "react";
import {
  CaptureView,
  createGuiTask,
  getProjectOverview,
  phoneLinkNewCode,
  phoneLinkRemoveDevice,
  phoneLinkStart,
  phoneLinkStatus,
  phoneLinkStop,
  PhoneLinkStatus,
  startGuiTask,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useEvent } from "../../ipc/events";
import { useI18n } from "../../i18n";
import { formatBytes, generationInput } from "./capture";
import { CutoutControl, useCutout } from "./Cutout";

export function PhoneLink() {
  const { t, native } = useI18n();
  const [status, setStatus] = useState<PhoneLinkStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [started, setStarted] = useState<string | null>(null);

  const act = (p: Promise<PhoneLinkStatus>) => {
    setBusy(true);
    setFailure(null);
    p.then(setStatus, (e) => setFailure(errorText(e))).finally(() => setBusy(false));
  };
  const refresh = useCallback(() => {
    phoneLinkStatus().then(setStatus, (e) => setFailure(errorText(e)));
  }, []);
  useEffect(refresh, [refresh]);
  // The countdown of the code comes from the status: redraw it every few seconds while shown.
  useEffect(() => {
    if (!status?.running) return;
    const timer = window.setInterval(refresh, 5000);
    return () => window.clearInterval(timer);
  }, [status?.running, refresh]);
  useEvent<CaptureView>("phone-link://capture", refresh);
  const cutout = useCutout(refresh);

  const generate = async (capture: CaptureView) => {
    setFailure(null);
    try {
      const overview = await getProjectOverview();
      const task = await createGuiTask({
        path: generationInput(capture),
        quality: "fast",
        projectsRoot: overview.projectsRoot,
        plannerEnabled: overview.plannerEnabled,
      });
      const receipt = await startGuiTask(task.task_id);
      if (!receipt.accepted) throw new Error(t("generate.notAccepted"));
      setStarted(capture.sessionId);
    } catch (e) {
      setFailure(errorText(e));
    }
  };

  return (
    <section className="screen" data-testid="phone-link">
      <header className="screen-header">
        <div>
          <h1>{t("phone.title")}</h1>
          <p className="muted">{t("phone.intro")}</p>
        </div>
        {status &&
          (status.running ? (
            <button data-testid="phone-stop" disabled={busy} onClick={() => act(phoneLinkStop())}>
              {t("phone.stop")}
            </button>
          ) : (
            <button data-testid="phone-start" disabled={busy} onClick={() => act(phoneLinkStart())}>
              {t("phone.start")}
            </button>
          ))}
      </header>
      {failure && (
        <p className="error" role="alert" data-testid="phone-error">
          {native(failure)}
        </p>
      )}
      {status?.running && (
        <div className="card" data-testid="phone-pairing">
          <p>
            {t("phone.listening")} <span data-testid="phone-port">{status.port}</span>
            {status.hosts.length > 0 && ` (${status.hosts.join(", ")})`}
          </p>
          {status.qrSvg ? (
            <>
              <div data-testid="phone-qr" dangerouslySetInnerHTML={{ __html: status.qrSvg }} />
              <p className="muted" data-testid="phone-countdown">
                {t("phone.codeLeft")} {status.codeSecondsLeft} s
              </p>
            </>
          ) : (
            <p className="muted">{status.hosts.length ? t("phone.noCode") : t("phone.noNetwork")}</p>
          )}
          <button data-testid="phone-new-code" disabled={busy} onClick={() => act(phoneLinkNewCode())}>
            {t("phone.newCode")}
          </button>
        </div>
      )}
      {status && (
        <>
          <h2>{t("phone.devices")}</h2>
          {status.devices.length === 0 && <p className="muted">{t("phone.noDevices")}</p>}
          <ul data-testid="phone-devices">
            {status.devices.map((d) => (
              <li key={d.deviceId}>
                {d.name}{" "}
                <button
                  className="ghost"
                  data-testid={`phone-remove-${d.deviceId}`}
                  onClick={() => act(phoneLinkRemoveDevice(d.deviceId))}
                >
                  {t("phone.remove")}
                </button>
              </li>
            ))}
          </ul>
          <h2>{t("phone.captures")}</h2>
          {status.captures.length === 0 && <p className="muted">{t("phone.noCaptures")}</p>}
          <ul data-testid="phone-captures">
            {status.captures.map((c) => (
              <li key={c.sessionId} data-testid={`phone-capture-${c.sessionId}`}>
                <strong>{c.title}</strong> · {c.deviceName} · {c.fileCount} {t("phone.files")} ·{" "}
                {formatBytes(c.totalBytes)}{" "}
                <button data-testid={`phone-generate-${c.sessionId}`} onClick={() => generate(c)}>
                  {t("phone.generate")}
                </button>
                {started === c.sessionId && (
                  <span className="muted" data-testid="phone-generating">
                    {" "}
                    {t("phone.generating")}
                  </span>
                )}
                <CutoutControl capture={c} cutout={cutout} />
              </li>
            ))}
          </ul>
          <p className="muted">
            {t("phone.folder")} {status.capturesFolder}
          </p>
        </>
      )}
    </section>
  );
}
