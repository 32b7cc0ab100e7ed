// The background cut-out of a capture's photos: one run at a time, followed by its progress
// events, with a bar while it runs and a stop button. A finished run refreshes the captures so
// that the capture's material names its cut-outs.
import { useCallback, useState } from "react";
import {
  CaptureView,
  CutoutProgress,
  phoneLinkCutout,
  phoneLinkCutoutCancel,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useEvent } from "../../ipc/events";
import { useI18n } from "../../i18n";

export interface CutoutState {
  // The capture whose run this window started or saw last, with its latest progress.
  sessionId: string | null;
  progress: CutoutProgress | null;
  running: boolean;
  failure: string | null;
  start: (sessionId: string) => void;
  stop: () => void;
}

export function useCutout(onFinished: () => void): CutoutState {
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [progress, setProgress] = useState<CutoutProgress | null>(null);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const onEvent = useCallback((p: CutoutProgress) => {
    setSessionId(p.sessionId);
    setProgress(p);
    setRunning(p.phase === "download" || p.phase === "photos");
  }, []);
  useEvent<CutoutProgress>("phone-link://cutout", onEvent);

  const start = (id: string) => {
    setSessionId(id);
    setProgress(null);
    setFailure(null);
    setRunning(true);
    phoneLinkCutout(id)
      .then(
        () => undefined,
        (e) => setFailure(errorText(e)),
      )
      .finally(() => {
        setRunning(false);
        onFinished();
      });
  };
  const stop = () => {
    phoneLinkCutoutCancel().catch((e) => setFailure(errorText(e)));
  };
  return { sessionId, progress, running, failure, start, stop };
}

export function cutoutFraction(p: CutoutProgress | null): number {
  if (!p || p.total === 0) return 0;
  return Math.min(1, p.done / p.total);
}

export function CutoutControl({ capture, cutout }: { capture: CaptureView; cutout: CutoutState }) {
  const { t, native } = useI18n();
  if (capture.photoCount === 0) return null;
  const mine = cutout.sessionId === capture.sessionId;
  const p = mine ? cutout.progress : null;
  const id = capture.sessionId;
  return (
    <span data-testid={`phone-cutout-${id}`}>
      {" "}
      {mine && cutout.running ? (
        <>
          <span className="muted">
            {p?.phase === "download" ? t("phone.cutoutDownload") : t("phone.cutoutPhotos")}
            {p?.phase === "photos" && ` ${p.done}/${p.total}`}
          </span>{" "}
          <progress data-testid={`phone-cutout-progress-${id}`} max={1} value={cutoutFraction(p)} />{" "}
          <button data-testid={`phone-cutout-stop-${id}`} onClick={cutout.stop}>
            {t("phone.cutoutStop")}
          </button>
        </>
      ) : (
        <button
          data-testid={`phone-cutout-start-${id}`}
          disabled={cutout.running}
          onClick={() => cutout.start(id)}
        >
          {t("phone.cutout")}
        </button>
      )}
      {mine && !cutout.running && cutout.failure && (
        <span className="error" data-testid={`phone-cutout-failure-${id}`}>
          {" "}
          {native(cutout.failure)}
        </span>
      )}
      {mine && !cutout.running && !cutout.failure && p?.phase === "done" && (
        <span className="muted" data-testid={`phone-cutout-done-${id}`}>
          {" "}
          {t("phone.cutoutDone")}
        </span>
      )}
      {mine && !cutout.running && p?.phase === "cancelled" && (
        <span className="muted"> {t("phone.cutoutCancelled")}</span>
      )}
    </span>
  );
}
