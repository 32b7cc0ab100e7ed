// The published model as it is: a plain copy of the project's "final.ply" to a file the user
// names, typed or chosen in the save dialog (the edited copy is the export panel's "edit.ply").
import { useState } from "react";
import { useI18n } from "../../i18n";
import { errorText } from "../../ipc/errors";
import { chooseSaveFile } from "../../ipc/commands";
import { exportPly } from "../../ipc/exports";

export function PublishedPlyExport({ modelPath }: { modelPath: string }) {
  const { t, native } = useI18n();
  const [destination, setDestination] = useState("");
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setError(null);
    setResult(null);
    setRunning(true);
    try {
      await exportPly(modelPath, destination);
      setResult(destination);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <fieldset className="exports" data-testid="published-ply">
      <legend>{t("exports.published")}</legend>
      <div className="tool-row">
        <input
          className="path-field"
          data-testid="published-ply-path"
          value={destination}
          placeholder={t("exports.publishedPath")}
          onChange={(e) => setDestination(e.target.value)}
        />
        <button
          className="ghost"
          data-testid="published-ply-choose"
          onClick={() => chooseSaveFile(t("exports.publishedPly")).then((p) => p && setDestination(p), (e) => setError(errorText(e)))}
        >
          {t("generate.choose")}
        </button>
        <button data-testid="export-published-ply" disabled={running || !destination} onClick={() => void run()}>
          {t("exports.publishedPly")}
        </button>
      </div>
      {result && (
        <div data-testid="published-ply-result" data-path={result}>
          {t("exports.done")}
          {result}
        </div>
      )}
      {error && (
        <div data-testid="published-ply-error" className="error">
          {t("exports.failed")}
          {native(error)} {t("exports.publishedNext")}
        </div>
      )}
    </fieldset>
  );
}
