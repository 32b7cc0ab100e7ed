#include "pipeline/run/observer/display_gate.h"

namespace tz::pipeline {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string without_addresses(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    if (message.compare(i, 2, "0x") == 0 && i + 2 < message.size() &&
        is_hex_digit(message[i + 2])) {
      out += "0x";
      i += 2;
      while (i < message.size() && is_hex_digit(message[i])) ++i;
      continue;
    }
    out += message[i++];
  }
  return out;
}

bool EngineDisplayGate::repeated_warning(std::string_view message) {
  std::string key = without_addresses(message);
  if (shown_warnings_.contains(key)) return true;
  if (shown_warnings_.size() < kRememberedWarnings) shown_warnings_.insert(std::move(key));
  return false;
}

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
  if (c.level == EventLevel::Warning && !c.current && repeated_warning(c.message)) return {};
  const bool counted = c.coalescible && c.current.has_value();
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
