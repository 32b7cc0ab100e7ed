// "Send a report" on a failed task: the draft is shown exactly as it would be sent, and goes to
// the maker only when the user confirms.
import { useState } from "react";
import { prepareErrorReport, ReportDraft, sendErrorReport } from "../../ipc/commands";
import { useI18n } from "../../i18n";

function reportError(e: unknown): string {
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export function SendReport({ failureId }: { failureId: string }) {
  const { t, native } = useI18n();
  const [draft, setDraft] = useState<ReportDraft | null>(null);
  const [state, setState] = useState<"idle" | "sending" | "sent">("idle");
  const [error, setError] = useState<string | null>(null);
  const prepare = () => prepareErrorReport(failureId).then(setDraft, (e) => setError(reportError(e)));
  const send = () => {
    if (!draft) return;
    setState("sending");
    sendErrorReport(draft.draftId).then(
      () => {
        setState("sent");
        setError(null);
      },
      (e) => {
        setState("idle");
        setError(reportError(e));
      },
    );
  };
  return (
    <div data-testid="send-report">
      {!draft && (
        <button className="ghost" data-testid="report-prepare" onClick={prepare}>
          {t("report.prepare")}
        </button>
      )}
      {draft && (
        <>
          <p className="muted">{t("report.exactly")}</p>
          <pre className="card" data-testid="report-draft">
            {JSON.stringify(draft.report, null, 2)}
          </pre>
          {state !== "sent" ? (
            <button data-testid="report-send" disabled={state === "sending"} onClick={send}>
              {state === "sending" ? t("report.sending") : t("report.send")}
            </button>
          ) : (
            <p data-testid="report-sent">{t("report.sent")}</p>
          )}
        </>
      )}
      {error && (
        <p className="error" role="alert" data-testid="report-error">
          {native(error)}
        </p>
      )}
    </div>
  );
}
