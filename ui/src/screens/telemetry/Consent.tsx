// The usage-statistics consent: asked once when no decision is recorded, and kept in the
// settings. Nothing is sent unless the user turns it on.
import { useEffect, useState } from "react";
import { initializeTelemetry, setTelemetryConsent, TelemetryPreferences } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useI18n } from "../../i18n";

// The recorded choice; `busy` while an answer is being recorded (its controls then wait, so that
// a second click does not race the first and the page shows that the click was taken).
function useTelemetry() {
  const [prefs, setPrefs] = useState<TelemetryPreferences | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    initializeTelemetry().then(setPrefs, (e) => setError(errorText(e)));
  }, []);
  // The answer and the end of the wait come in one render: the switch takes clicks again exactly
  // when it shows the recorded choice.
  const choose = (enabled: boolean) => {
    setBusy(true);
    return setTelemetryConsent(enabled).then(
      (p) => {
        setPrefs(p);
        setBusy(false);
      },
      (e) => {
        setError(errorText(e));
        setBusy(false);
      },
    );
  };
  return { prefs, error, busy, choose };
}

// The first-start question, shown while the user has not answered it.
export function ConsentPrompt() {
  const { t } = useI18n();
  const { prefs, busy, choose } = useTelemetry();
  if (!prefs || prefs.consentDecided) return null;
  return (
    <div className="card" role="dialog" data-testid="telemetry-consent">
      <p>{t("telemetry.question")}</p>
      <p className="muted">{t("telemetry.what")}</p>
      <div className="row">
        <button data-testid="telemetry-consent-yes" disabled={busy} onClick={() => choose(true)}>
          {t("telemetry.allow")}
        </button>
        <button className="ghost" data-testid="telemetry-consent-no" disabled={busy} onClick={() => choose(false)}>
          {t("telemetry.deny")}
        </button>
      </div>
    </div>
  );
}

// The settings' switch.
export function TelemetrySettings() {
  const { t, native } = useI18n();
  const { prefs, error, busy, choose } = useTelemetry();
  return (
    <section className="card form" data-testid="telemetry-settings">
      <label className="check">
        <input
          type="checkbox"
          data-testid="telemetry-enabled"
          checked={prefs?.analyticsEnabled ?? false}
          disabled={prefs === null || busy}
          onChange={(e) => choose(e.target.checked)}
        />
        {t("telemetry.setting")}
      </label>
      <p className="muted">{t("telemetry.what")}</p>
      {prefs?.deliveryStatus === "notConfigured" && (
        <p className="muted" data-testid="telemetry-not-configured">
          {t("telemetry.notConfigured")}
        </p>
      )}
      {(prefs?.settingsError || error) && (
        <p className="error" role="alert" data-testid="telemetry-error">
          {native(prefs?.settingsError ?? error ?? "")}
        </p>
      )}
    </section>
  );
}
