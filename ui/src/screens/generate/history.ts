// What a run said, kept from two sources that each miss something: the task updates, which keep
// only the newest event of each kind between two sends, and the task's recorded events, which
// keep every event but only the newest few hundred. Events are put in the run's own order (its
// sequence numbers), one list per run, so that a sentence that arrives late from the record
// takes its place among the others.
import { foldEvents, listKey, oneLinePerStep, RunEvent } from "../../i18n/run-messages";

export interface RunSaid {
  runId: string | null;
  events: RunEvent[];
}

const sameEvent = (a: RunEvent, b: RunEvent) =>
  a.kind === b.kind && a.stage === b.stage && a.message === b.message && a.current === b.current && a.total === b.total;

// The run's events after `incoming` arrived: sorted by sequence, each event once. Of the events
// of one line of the list (a counter's steps, a sentence said again) only the first (where the
// list shows it) and the newest (what the list says) are kept.
function mergeRun(events: RunEvent[], incoming: RunEvent[]): RunEvent[] {
  const ordered = events.filter((e) => e.sequence);
  const unordered = events.filter((e) => !e.sequence);
  const seen = new Set(ordered.map((e) => e.sequence));
  for (const e of incoming) {
    if (e.sequence) {
      if (seen.has(e.sequence)) continue;
      seen.add(e.sequence);
      ordered.push(e);
    } else if (!unordered.some((u) => sameEvent(u, e))) {
      unordered.push(e);
    }
  }
  ordered.sort((a, b) => a.sequence! - b.sequence!);
  const first = new Map<string, number>();
  const last = new Map<string, number>();
  ordered.forEach((e, i) => {
    const key = listKey(e);
    if (!first.has(key)) first.set(key, i);
    last.set(key, i);
  });
  const kept = ordered.filter((e, i) => {
    const key = listKey(e);
    return first.get(key) === i || last.get(key) === i;
  });
  return [...kept, ...unordered];
}

// The runs' events after `incoming` of `runId` arrived; a run not seen before comes last.
export function mergeSaid(runs: RunSaid[], runId: string | null, incoming: RunEvent[]): RunSaid[] {
  if (incoming.length === 0) return runs;
  const at = runs.findIndex((r) => r.runId === runId);
  if (at < 0) return [...runs, { runId, events: mergeRun([], incoming) }];
  return runs.map((r, i) => (i === at ? { runId, events: mergeRun(r.events, incoming) } : r));
}

// How far apart the runs' numbers are put when their events make one list.
const runSpan = 2 ** 32;

// The message list: the task's runs in their order as one list, one line per step, each at its
// first event and saying its newest (its last count, where it counts). A resumed run that comes
// back to a step an earlier run said (its training images prepared again) says it on that step's
// line; its sequence numbers start afresh, so they are put after those of the runs before it.
export function saidList(runs: RunSaid[]): RunEvent[] {
  const events = runs.flatMap((r, i) => r.events.map((e) => ({ ...e, sequence: i * runSpan + (e.sequence ?? 0) })));
  return oneLinePerStep(foldEvents([], events, Number.MAX_SAFE_INTEGER)).slice(-500);
}

// What the run said last: the newest event of the newest run (the progress line).
export function newestSaid(runs: RunSaid[]): RunEvent | null {
  const events = runs.length > 0 ? runs[runs.length - 1].events : [];
  return events.length > 0 ? events[events.length - 1] : null;
}
