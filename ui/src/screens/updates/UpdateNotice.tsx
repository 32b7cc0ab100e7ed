// The notice of a newer version: its notes and where to download it. The program downloads and
// installs nothing itself; a failed check shows nothing.
import { useEffect, useState } from "react";
import { checkAppUpdate, UpdateCheckResult } from "../../ipc/commands";
import { useI18n } from "../../i18n";

export function UpdateNotice() {
  const { t, language } = useI18n();
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  useEffect(() => {
    checkAppUpdate(false).then(setResult, () => setResult(null));
  }, []);
  if (!result || result.status !== "updateAvailable" || !result.release) return null;
  const release = result.release;
  const notes = language === "zh-CN" ? release.notes["zh-CN"] : release.notes.en;
  return (
    <aside className="card" data-testid="update-notice">
      <strong>{t("update.available").replace("{version}", release.version)}</strong>
      <ul>
        {notes.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
      <a href={release.downloads.website} target="_blank" rel="noreferrer" data-testid="update-website">
        {t("update.download")}
      </a>
      {release.downloads.quark && (
        <p>
          <a href={release.downloads.quark} target="_blank" rel="noreferrer">
            {t("update.quark")}
          </a>
          {release.downloads.quarkCode && ` ${t("update.quarkCode")}${release.downloads.quarkCode}`}
        </p>
      )}
    </aside>
  );
}
