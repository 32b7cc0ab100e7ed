#pragma once
// The engine display gate: which of the displays derived from an engine's lines are sent, and
// when. Warnings, errors, changes of unit or phase and forced displays pass at once; repeats of
// an unchanged progress state are dropped; at most one ordinary display passes per second, the
// newest held-back progress and log displays going out at the next tick or at the exit. Not
// thread-safe: its observer keeps it behind a mutex.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/progress/events/event.h"

namespace tz::pipeline {

struct EngineDisplay {
  std::optional<uint64_t> current;
  std::optional<uint64_t> total;
  std::string message;
  std::optional<float> fraction;
  std::optional<std::string> unit;
  bool coalescible = false;
  EventLevel level = EventLevel::Info;
  EventKind kind = EventKind::Progress;
};

class EngineDisplayGate {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  std::vector<EngineDisplay> submit(EngineDisplay candidate, Instant now, bool force);
  std::vector<EngineDisplay> flush(Instant now, bool force);
  std::optional<Instant> last_emission() const { return last_emission_; }

 private:
  struct ProgressKey {
    std::optional<uint64_t> total;
    uint64_t current = 0;
    std::optional<std::string> unit;
    std::optional<float> fraction;
    bool operator==(const ProgressKey&) const = default;
  };
  bool within_interval(Instant now) const;
  void record(const std::vector<EngineDisplay>& emitted, Instant now);

  std::optional<ProgressKey> last_progress_;
  std::optional<std::optional<std::string>> last_phase_unit_;
  std::optional<EngineDisplay> pending_progress_;
  std::optional<EngineDisplay> pending_log_;
  std::optional<Instant> last_emission_;
};

}  // namespace tz::pipeline
