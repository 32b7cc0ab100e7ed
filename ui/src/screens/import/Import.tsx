// The import of a Gaussian model made elsewhere: pick a file or folder, choose one of the models
// found in it, name the project, and import. A PLY the program can use directly is checked and
// catalogued as it is; other formats are read in pieces, converted to PLY in a page worker and
// written back in pieces before completion.
import { DragEvent, useState } from "react";
import {
  beginImport,
  cancelImport,
  completeImport,
  ImportProbe,
  ImportSessionInfo,
  maxImportPiece,
  probeImport,
  readImportChunk,
  selectImportSource,
  typedSourceKind,
  writeImportChunk,
} from "../../ipc/imports";
import { droppedPaths } from "../generate/materials";
import type { ConvertedModel } from "./convert";
import { companionFiles } from "./companions";
import type { ConvertRequest } from "./convert.worker";
import { errorText } from "../../ipc/errors";
import { useI18n } from "../../i18n";
import { plyHeaderFacts } from "./plyHeader";
import type { LengthMismatch } from "./sourceLength";

// A whole source file, read piece by piece until a short piece ends it.
async function readWhole(importId: string, file: string): Promise<Uint8Array> {
  const pieces: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const piece = await readImportChunk(importId, file, size);
    pieces.push(piece);
    size += piece.length;
    if (piece.length < maxImportPiece) break;
  }
  const whole = new Uint8Array(size);
  let at = 0;
  for (const p of pieces) {
    whole.set(p, at);
    at += p.length;
  }
  return whole;
}

// A refusal of the converter: its text, or the length figures of a source cut short or padded.
type ConvertFailure = string | LengthMismatch;

function convertInWorker(request: ConvertRequest): Promise<ConvertedModel> {
  const worker = new Worker(new URL("./convert.worker.ts", import.meta.url), { type: "module" });
  return new Promise<ConvertedModel>((resolve, reject: (f: ConvertFailure) => void) => {
    worker.onmessage = (event) =>
      event.data.error ? reject(event.data.mismatch ?? event.data.error) : resolve(event.data.ok);
    worker.onerror = (event) => reject(event.message);
    worker.postMessage(request);
  }).finally(() => worker.terminate());
}

// Reads the source, converts it and writes the PLY back; answers what completion checks.
async function convertSession(session: ImportSessionInfo): Promise<{ splatCount: number; shBands: number }> {
  const model = await readWhole(session.importId, "");
  const files: [string, Uint8Array][] = [[session.sourceName, model]];
  for (const name of companionFiles(session.sourceFormat, session.sourceName, model))
    files.push([name, await readWhole(session.importId, name)]);
  const converted = await convertInWorker({
    format: session.sourceFormat as ConvertRequest["format"],
    modelName: session.sourceName,
    files,
  });
  for (let offset = 0; offset < converted.ply.length; offset += maxImportPiece)
    await writeImportChunk(session.importId, offset, converted.ply.subarray(offset, offset + maxImportPiece));
  return { splatCount: converted.splatCount, shBands: converted.shBands };
}

export function Import({ onImported }: { onImported: (projectId: string) => void }) {
  const { t, native } = useI18n();
  const [probe, setProbe] = useState<ImportProbe | null>(null);
  const [modelId, setModelId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const [path, setPath] = useState("");

  // The dialog's road, or a typed or dropped path through the same native selection.
  const choose = async (kind: "file" | "folder", typed?: string) => {
    setError(null);
    try {
      const selection = await selectImportSource(kind, typed);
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
      const facts = session.needsConversion
        ? await convertSession(session)
        : plyHeaderFacts(await readImportChunk(session.importId, "", 0));
      if (!facts) throw t("import.unreadableHeader");
      const project = await completeImport(session.importId, facts.splatCount, facts.shBands, null);
      importId = null;
      onImported(project.id);
    } catch (e) {
      const mismatch = e && typeof e === "object" && "expected" in e ? (e as LengthMismatch) : null;
      setError(
        mismatch
          ? t("import.sourceLength")
              .replace("{actual}", String(mismatch.actual))
              .replace("{expected}", String(mismatch.expected))
          : errorText(e),
      );
      if (importId) await cancelImport(importId).catch(() => undefined);
    } finally {
      setBusy(false);
    }
  };

  const chooseTyped = (typed: string) => {
    const p = typed.trim();
    if (p) void choose(typedSourceKind(p), p);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    if (busy) return;
    const dropped = droppedPaths(e.dataTransfer.getData("text/uri-list") || e.dataTransfer.getData("text/plain"));
    if (dropped.length === 0) return;
    setPath(dropped[0]);
    chooseTyped(dropped[0]);
  };

  return (
    <section
      className="card"
      data-testid="import-screen"
      onDragOver={(e) => e.preventDefault()}
      onDrop={onDrop}
    >
      <h2>{t("import.title")}</h2>
      <p>{t("import.intro")}</p>
      <div className="row">
        <input
          data-testid="import-path"
          value={path}
          disabled={busy}
          onChange={(e) => setPath(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && chooseTyped(path)}
          placeholder={t("import.pathHint")}
        />
        <button data-testid="import-use-path" disabled={busy || !path.trim()} onClick={() => chooseTyped(path)}>
          {t("import.usePath")}
        </button>
      </div>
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
          {native(error)}
        </p>
      )}
    </section>
  );
}
