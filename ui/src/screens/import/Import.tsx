// The import of a Gaussian model made elsewhere: pick a file or folder, choose one of the models
// found in it, name the project, and import. A PLY the program can use directly is checked and
// catalogued as it is; formats that need converting to PLY first are refused in this build.
import { useState } from "react";
import {
  beginImport,
  cancelImport,
  completeImport,
  ImportProbe,
  probeImport,
  readImportChunk,
  selectImportSource,
} from "../../ipc/imports";
import { errorText } from "../../ipc/errors";
import { useI18n } from "../../i18n";
import { plyHeaderFacts } from "./plyHeader";

export function Import({ onImported }: { onImported: (projectId: string) => void }) {
  const { t } = useI18n();
  const [probe, setProbe] = useState<ImportProbe | null>(null);
  const [modelId, setModelId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const choose = async (kind: "file" | "folder") => {
    setError(null);
    try {
      const selection = await selectImportSource(kind);
      if (!selection) return;
      const probed = await probeImport(selection.selectionId);
      setProbe(probed);
      setModelId(probed.defaultModelId ?? probed.models[0]?.id ?? null);
      setName(probed.suggestedName);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const start = async () => {
    if (!probe || !modelId) return;
    setBusy(true);
    setError(null);
    let importId: string | null = null;
    try {
      const session = await beginImport(probe.probeId, modelId, name);
      importId = session.importId;
      if (session.needsConversion) throw t("import.conversionUnavailable");
      const facts = plyHeaderFacts(await readImportChunk(session.importId, "", 0));
      if (!facts) throw t("import.unreadableHeader");
      const project = await completeImport(session.importId, facts.splatCount, facts.shBands, null);
      importId = null;
      onImported(project.id);
    } catch (e) {
      setError(errorText(e));
      if (importId) await cancelImport(importId).catch(() => undefined);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="card" data-testid="import-screen">
      <h2>{t("import.title")}</h2>
      <p>{t("import.intro")}</p>
      <div className="row">
        <button data-testid="import-choose-file" disabled={busy} onClick={() => choose("file")}>
          {t("import.chooseFile")}
        </button>
        <button data-testid="import-choose-folder" disabled={busy} onClick={() => choose("folder")}>
          {t("import.chooseFolder")}
        </button>
      </div>
      {probe && (
        <>
          <ul data-testid="import-models">
            {probe.models.map((m) => (
              <li key={m.id}>
                <label>
                  <input
                    type="radio"
                    name="import-model"
                    checked={modelId === m.id}
                    onChange={() => setModelId(m.id)}
                  />
                  {m.name} · {m.format}
                  {m.splatCount !== null ? ` · ${m.splatCount}` : ""}
                </label>
              </li>
            ))}
          </ul>
          <label>
            {t("import.projectName")}
            <input data-testid="import-name" value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <button data-testid="import-start" disabled={busy || !modelId} onClick={start}>
            {busy ? t("import.running") : t("import.start")}
          </button>
        </>
      )}
      {error && (
        <p className="error" data-testid="import-error">
          {error}
        </p>
      )}
    </section>
  );
}
