// The analysis step of a new generation: what the chosen path is, its facts and panorama
// verdict, the frames the plan keeps, whether photos carry GPS, and the estimate of the run. The
// identity it reports is the one the native side measured; the start quotes it, so a file that
// changes before the start is refused there.
import { useEffect, useState } from "react";
import {
  analyzeInput,
  classifyDroppedInput,
  detectImageGps,
  InputAnalysis,
  probeAndPlan,
  ProbeAndPlan,
  Quality,
} from "../../../ipc/commands";
import { errorText } from "../../../ipc/errors";
import { useI18n } from "../../../i18n";
import { formatEstimate } from "./format";

export interface AnalysisResult {
  analysis: InputAnalysis;
  plan: ProbeAndPlan;
  gps: boolean | null;
}

export function InputAnalysisPanel({
  path,
  quality,
  onReady,
}: {
  path: string;
  quality: Quality;
  onReady: (result: AnalysisResult | null) => void;
}) {
  const { t, native } = useI18n();
  const [result, setResult] = useState<AnalysisResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setResult(null);
    setError(null);
    onReady(null);
    if (!path) return;
    setBusy(true);
    // A path being typed is analysed once it has rested for a moment.
    const pause = new Promise((resolve) => setTimeout(resolve, 250));
    (async () => {
      await pause;
      if (!live) throw new Error("superseded");
      await classifyDroppedInput(path);
      const analysis = await analyzeInput(path);
      const plan = await probeAndPlan(path, quality, analysis);
      const gps = analysis.inputType === "images" ? await detectImageGps(path, analysis.projectionDetection.sourceIdentity) : null;
      return { analysis, plan, gps };
    })().then(
      (r) => {
        if (!live) return;
        setResult(r);
        onReady(r);
      },
      (e) => live && setError(errorText(e)),
    ).finally(() => live && setBusy(false));
    return () => {
      live = false;
    };
    // onReady is the parent's state setter; it does not change the analysis.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, quality]);

  if (!path) return null;
  return (
    <section className="card" data-testid="analysis" data-state={busy ? "busy" : error ? "error" : result ? "ready" : "idle"}>
      <h2>{t("analysis.title")}</h2>
      {busy && (
        <div className="meter" role="progressbar" aria-busy="true">
          <div className="meter-fill indeterminate" />
        </div>
      )}
      {error && (
        <p className="error" role="alert" data-testid="analysis-error">
          {native(error)}
        </p>
      )}
      {result && <AnalysisFacts result={result} />}
    </section>
  );
}

function AnalysisFacts({ result }: { result: AnalysisResult }) {
  const { t } = useI18n();
  const { analysis, plan, gps } = result;
  const detection = analysis.projectionDetection;
  const panorama = detection.supportedErp || detection.confirmedErp;
  return (
    <dl className="facts" data-testid="analysis-facts" data-input-type={analysis.inputType}>
      <dt>{t("analysis.kind")}</dt>
      <dd data-testid="analysis-kind">{t(analysis.inputType === "video" ? "analysis.kind.video" : "analysis.kind.images")}</dd>
      {analysis.resolvedPath && (
        <>
          <dt>{t("analysis.resolvedPath")}</dt>
          <dd data-testid="analysis-resolved-path">{analysis.resolvedPath}</dd>
        </>
      )}
      {analysis.video && (
        <>
          <dt>{t("analysis.size")}</dt>
          <dd data-testid="analysis-size">
            {analysis.video.width} × {analysis.video.height}
          </dd>
          <dt>{t("analysis.duration")}</dt>
          <dd data-testid="analysis-duration" data-seconds={analysis.video.duration}>
            {analysis.video.duration.toFixed(2)} s
          </dd>
          <dt>{t("analysis.frames")}</dt>
          <dd data-testid="analysis-total-frames">{analysis.video.totalFrames}</dd>
        </>
      )}
      {analysis.imageSequence && (
        <>
          <dt>{t("analysis.images")}</dt>
          <dd data-testid="analysis-image-count">{analysis.imageSequence.imageCount}</dd>
          <dt>{t("analysis.size")}</dt>
          <dd data-testid="analysis-size">
            {analysis.imageSequence.width} × {analysis.imageSequence.height}
          </dd>
        </>
      )}
      <dt>{t("analysis.panorama")}</dt>
      <dd data-testid="analysis-panorama" data-panorama={String(panorama)}>
        {t(panorama ? "analysis.panorama.yes" : "analysis.panorama.no")}
      </dd>
      {gps !== null && (
        <>
          <dt>{t("analysis.gps")}</dt>
          <dd data-testid="analysis-gps" data-gps={String(gps)}>
            {t(gps ? "analysis.gps.yes" : "analysis.gps.no")}
          </dd>
        </>
      )}
      <dt>{t("analysis.keptFrames")}</dt>
      <dd data-testid="analysis-plan-frames">{plan.plan.estimatedFrames}</dd>
      <dt>{t("analysis.estimate")}</dt>
      <dd data-testid="analysis-estimate">{formatEstimate(plan.estimate)}</dd>
    </dl>
  );
}
