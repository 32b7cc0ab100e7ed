// Display forms of the analysis facts, without the DOM.
import type { RuntimeEstimate } from "../../../ipc/commands";

// "3 min 20 s" style, rounded to seconds; under a minute only seconds.
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  if (minutes === 0) return `${seconds} s`;
  const hours = Math.floor(minutes / 60);
  if (hours === 0) return `${minutes} min ${seconds} s`;
  return `${hours} h ${minutes % 60} min`;
}

export function formatEstimate(e: RuntimeEstimate): string {
  return `${formatDuration(e.estimatedMs)} (${formatDuration(e.lowerBoundMs)} – ${formatDuration(e.upperBoundMs)})`;
}
