#pragma once
// The engine display gate: which of the displays derived from an engine's lines are sent, and
// when. Warnings, errors, changes of unit or phase and forced displays pass at once; repeats of
// an unchanged progress state are dropped; at most one ordinary display passes per second, the
// newest held-back progress and log displays going out at the next tick or at the exit; a
// warning the process has already shown (the same words, whatever object addresses it names)
// is not shown again. Not thread-safe: its observer keeps it behind a mutex.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

  // How many different warnings a gate remembers; past it, new warnings are shown every time.
  static constexpr size_t kRememberedWarnings = 256;

 private:
  struct ProgressKey {
    std::optional<uint64_t> total;
    uint64_t current = 0;
    std::optional<std::string> unit;
    std::optional<float> fraction;
    bool operator==(const ProgressKey&) const = default;
  };
  bool within_interval(Instant now) const;
  // True for a warning shown before; remembers the ones it has not seen.
  bool repeated_warning(std::string_view message);
  void record(const std::vector<EngineDisplay>& emitted, Instant now);

  std::optional<ProgressKey> last_progress_;
  std::optional<std::optional<std::string>> last_phase_unit_;
  std::optional<EngineDisplay> pending_progress_;
  std::optional<EngineDisplay> pending_log_;
  std::optional<Instant> last_emission_;
  std::set<std::string, std::less<>> shown_warnings_;
};

// The message with every hexadecimal address ("0x" and its hex digits) reduced to "0x", so that
// one warning printed by several instances of an engine's object reads the same.
std::string without_addresses(std::string_view message);

}  // namespace tz::pipeline
