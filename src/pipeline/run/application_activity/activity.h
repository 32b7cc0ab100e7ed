#pragma once
// ApplicationActivity: the reporter of a long step without engine output (preparing training
// images, writing a snapshot, publishing). It announces the step, reports counted progress at
// most once a second, and while the step stays silent a heartbeat thread says that it may take
// long: once 15 s have passed without news, then at most every 30 s. It speaks through a clone of
// the run's sink bound to the operation current at its creation, so a reporter left behind by an
// ended step falls silent once the run has moved on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/threads/cancel.h"
#include "pipeline/run/event_sink.h"

namespace tz::pipeline {

class ApplicationActivity {
 public:
  // A reporter inside the current operation; its updates are log lines.
  static ApplicationActivity create(const EventSink& events, PipelineStage stage,
                                    CancellationToken token, std::string label,
                                    std::optional<uint64_t> total);
  // A reporter that is an operation of its own (started now); its updates are progress events
  // with the counts and the unit "files".
  static ApplicationActivity create_operation(const EventSink& events, PipelineStage stage,
                                              CancellationToken token, std::string label,
                                              std::optional<uint64_t> total);

  ApplicationActivity(ApplicationActivity&&) noexcept;
  ApplicationActivity& operator=(ApplicationActivity&&) noexcept;
  ~ApplicationActivity();  // stops the heartbeat without any event

  // Counted progress; impossible counts (total 0, current above total) and repeats are ignored.
  void update(uint64_t current, uint64_t total);
  // News without an event: the heartbeat stays quiet.
  void touch();
  // Stops the heartbeat and reports the final counts unless the last update announced completion.
  void finish();

  // Heartbeat timing; tests shorten them.
  struct Timing {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds first_silence{15000};
    std::chrono::milliseconds repeat{30000};
    std::chrono::milliseconds counts_interval{1000};
  };
  static void set_timing_for_tests(Timing timing);

 private:
  struct Shared;
  ApplicationActivity(const EventSink& bound, PipelineStage stage, CancellationToken token,
                      std::string label, std::optional<uint64_t> total, bool reports_counts,
                      EventKind first_kind);
  void stop_heartbeat();

  std::shared_ptr<Shared> shared_;
  std::jthread heartbeat_;
};

}  // namespace tz::pipeline
