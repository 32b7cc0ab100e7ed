/*
 * Thins out the displays of one engine so that a chatty process sends about one ordinary display
 * per second. Each candidate goes through submit, which sends it now, holds it in a one-deep
 * progress or log slot, or drops it; flush empties the slots later. Both hand what goes out to
 * record, whose saved time, counter and phase unit decide what happens to the next candidate. The
 * caller supplies the clock reading.
 */
#include "pipeline/run/observer/display_gate.h"

namespace tz::pipeline {

bool EngineDisplayGate::within_interval(Instant now) const {
  if (!last_emission_) return false;
  if (now <= *last_emission_) return true;  // a clock that went backwards counts as 0 s
  return now - *last_emission_ < std::chrono::seconds(1);
}

void EngineDisplayGate::record(const std::vector<EngineDisplay>& emitted, Instant now) {
  last_emission_ = now;
  for (const auto& d : emitted) {
    if (d.current && d.coalescible) {
      last_progress_ = ProgressKey{d.total, *d.current, d.unit, d.fraction};
    } else if (!d.current && d.kind == EventKind::Progress) {
      last_phase_unit_ = d.unit;
    }
  }
}

std::vector<EngineDisplay> EngineDisplayGate::submit(EngineDisplay c, Instant now, bool force) {
  const bool counted = c.coalescible && c.current.has_value();
  // Checked ahead of force, so even a forced display is dropped when it repeats the last counter.
  if (counted && last_progress_ &&
      *last_progress_ == ProgressKey{c.total, *c.current, c.unit, c.fraction}) {
    return {};
  }
  bool at_once = force;
  if (counted && (!last_progress_ || last_progress_->unit != c.unit)) at_once = true;
  if (c.kind == EventKind::Progress && !c.current && c.unit &&
      (!last_phase_unit_ || *last_phase_unit_ != c.unit)) {
    at_once = true;
  }
  if (c.level == EventLevel::Warning || c.level == EventLevel::Error) at_once = true;

  std::vector<EngineDisplay> out;
  if (at_once) {
    std::optional<EngineDisplay> pending = std::move(pending_progress_);
    pending_progress_.reset();
    pending_log_.reset();
    // A held progress display goes out ahead of a display without a count, but a newer count
    // replaces it; a held log is dropped either way.
    if (!c.current && pending) out.push_back(std::move(*pending));
    out.push_back(std::move(c));
    record(out, now);
    return out;
  }
  if (c.kind == EventKind::Progress) {
    pending_log_.reset();
    if (within_interval(now)) {
      pending_progress_ = std::move(c);
      return {};
    }
    pending_progress_.reset();
    out.push_back(std::move(c));
    record(out, now);
    return out;
  }
  if (within_interval(now)) {
    pending_log_ = std::move(c);
    return {};
  }
  if (pending_progress_) {
    out.push_back(std::move(*pending_progress_));
    pending_progress_.reset();
    // The older progress takes this second's turn and the log waits for the next.
    pending_log_ = std::move(c);
  } else {
    pending_log_.reset();
    out.push_back(std::move(c));
  }
  record(out, now);
  return out;
}

std::vector<EngineDisplay> EngineDisplayGate::flush(Instant now, bool force) {
  if (!force && within_interval(now)) return {};
  std::vector<EngineDisplay> out;
  if (pending_progress_) out.push_back(std::move(*pending_progress_));
  if (pending_log_) out.push_back(std::move(*pending_log_));
  pending_progress_.reset();
  pending_log_.reset();
  if (!out.empty()) record(out, now);
  return out;
}

}  // namespace tz::pipeline
