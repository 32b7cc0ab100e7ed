// The re-shoot of a finished project: its facts, the new material checked against it, the two
// questions the check asks (camera relation, model condition), then the start. The start quotes
// the identities the checks reported, so a source or material changed since is refused.
import { useEffect, useState } from "react";
import {
  CameraRelation,
  chooseInputFile,
  classifyDroppedInput,
  getProjectOverview,
  InputType,
  inspectReshootSource,
  ModelCondition,
  probeReshootInput,
  ReshootInputInfo,
  ReshootSourceInfo,
  startGuiReshoot,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useI18n } from "../../i18n";
import { MessageKey } from "../../i18n/messages";
import { runText } from "../../i18n/run-messages";
import { TaskProgress } from "../generate/NewGeneration";
import { formatEstimate } from "../generate/analysis/format";

export function Reshoot({ projectId }: { projectId: string }) {
  const { t, language } = useI18n();
  const [source, setSource] = useState<ReshootSourceInfo | null>(null);
  const [path, setPath] = useState("");
  const [inputType, setInputType] = useState<InputType>("video");
  const [input, setInput] = useState<ReshootInputInfo | null>(null);
  const [relation, setRelation] = useState<CameraRelation>("same");
  const [condition, setCondition] = useState<ModelCondition>("good");
  const [allowFallback, setAllowFallback] = useState(true);
  const [taskId, setTaskId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    inspectReshootSource(projectId).then(setSource, (e) => setError(errorText(e)));
  }, [projectId]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const inspect = () =>
    run(async () => {
      setInput(null);
      if (!source) return;
      // What the path is decides the kind asked for; the choice only names it.
      const kind = (await classifyDroppedInput(path)).inputType;
      setInputType(kind);
      setInput(await probeReshootInput(projectId, path, kind, source.quality));
    });
  const start = () =>
    run(async () => {
      if (!source || !input?.sourceIdentity) return;
      const overview = await getProjectOverview();
      const receipt = await startGuiReshoot({
        sourceProjectId: projectId,
        reshootPath: path,
        inputType,
        projectsRoot: overview.projectsRoot,
        quality: source.quality,
        reshootOptions: {
          condition,
          cameraRelation: relation,
          allowFallback,
          sourceIdentity: source.sourceIdentity,
          inputIdentity: input.sourceIdentity,
          projection: source.projection,
        },
      });
      setTaskId(receipt.task_id);
    });

  return (
    <section className="screen" data-testid="reshoot">
      <header className="screen-header">
        <div>
          <h1>{t("reshoot.title")}</h1>
          <p className="muted">{t("reshoot.intro")}</p>
        </div>
      </header>
      {source && (
        <div className="card" data-testid="reshoot-source" data-eligible={String(source.eligible)}>
          <p>
            {t("reshoot.source")} <strong data-testid="reshoot-source-name">{source.projectName}</strong> · {source.width} × {source.height} ·{" "}
            {source.sourceImageCount}
          </p>
          {!source.eligible && (
            <p className="error" role="alert" data-testid="reshoot-not-eligible">
              {t("reshoot.notEligible")}
              {source.reason && runText(source.reason, language)}
            </p>
          )}
        </div>
      )}
      {source?.eligible && (
        <div className="card form">
          <label>
            {t("reshoot.input")}
            <div className="row">
              <input data-testid="reshoot-path" value={path} onChange={(e) => { setPath(e.target.value); setInput(null); }} />
              <button className="ghost" onClick={() => chooseInputFile(t("generate.choose")).then((p) => p && (setPath(p), setInput(null)))}>
                {t("generate.choose")}
              </button>
            </div>
          </label>
          <label>
            {t("reshoot.inputType")}
            <select data-testid="reshoot-input-type" value={inputType} onChange={(e) => { setInputType(e.target.value as InputType); setInput(null); }}>
              <option value="video">{t("analysis.kind.video")}</option>
              <option value="images">{t("analysis.kind.images")}</option>
            </select>
          </label>
          <button className="ghost" data-testid="reshoot-inspect" disabled={!path || busy} onClick={inspect}>
            {t("reshoot.inspect")}
          </button>
          {input && (
            <div data-testid="reshoot-input" data-compatible={String(input.compatible)}>
              {input.compatible ? (
                <p>
                  {t("reshoot.compatible")} · {t("analysis.keptFrames")} <span data-testid="reshoot-frames">{input.estimatedFrames}</span> ·{" "}
                  {t("analysis.estimate")} {formatEstimate(input.estimate)}
                </p>
              ) : (
                <p className="error" role="alert" data-testid="reshoot-incompatible">
                  {t("reshoot.incompatible")}
                  {input.incompatibilityReason && runText(input.incompatibilityReason, language)}
                </p>
              )}
            </div>
          )}
          {input?.compatible && (
            <>
              <label>
                {t("reshoot.cameraRelation")}
                <select data-testid="reshoot-camera" value={relation} onChange={(e) => setRelation(e.target.value as CameraRelation)}>
                  {(["same", "different", "unsure"] as CameraRelation[]).map((r) => (
                    <option key={r} value={r}>
                      {t(`reshoot.camera.${r}` as MessageKey)}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                {t("reshoot.condition")}
                <select data-testid="reshoot-condition" value={condition} onChange={(e) => setCondition(e.target.value as ModelCondition)}>
                  {(["good", "appearance", "geometry", "unsure"] as ModelCondition[]).map((c) => (
                    <option key={c} value={c}>
                      {t(`reshoot.condition.${c}` as MessageKey)}
                    </option>
                  ))}
                </select>
              </label>
              <label className="check">
                <input type="checkbox" checked={allowFallback} onChange={(e) => setAllowFallback(e.target.checked)} />
                {t("reshoot.allowFallback")}
              </label>
              <button data-testid="reshoot-start" disabled={busy || !!taskId} onClick={start}>
                {t("reshoot.start")}
              </button>
            </>
          )}
        </div>
      )}
      {error && (
        <div className="error" role="alert" data-testid="reshoot-error">
          {runText(error, language)}
        </div>
      )}
      {taskId && <TaskProgress taskId={taskId} />}
    </section>
  );
}
