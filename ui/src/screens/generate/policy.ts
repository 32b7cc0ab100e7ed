// The generation policy as the new-generation form edits it.
import { GenerationPolicy } from "../../ipc/commands";

// The policy with the frame-sampling rate typed by the user: blank or unreadable text leaves
// the rate to the planner (no "frameSamplingFps" key); a number is passed as typed, and the
// service refuses one below its minimum with its own text.
export function withSamplingFps(policy: GenerationPolicy, text: string): GenerationPolicy {
  const { frameSamplingFps: _dropped, ...rest } = policy;
  const rate = Number(text.trim());
  if (!text.trim() || !Number.isFinite(rate)) return rest;
  return { ...rest, frameSamplingFps: rate };
}
