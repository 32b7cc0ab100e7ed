#pragma once
// EventSink: the one road by which a run reports what it is doing. It numbers the events of a
// run, stamps their time, attaches the current operation, derives the substage and places the
// overall progress inside a fixed band of each stage, so that it never goes down. Clones share
// every counter, cell and the callback; a clone bound to an operation speaks only while that
// operation is the run's current one.
//
// Events are delivered synchronously: each is built, numbered (1, 2, 3, ... with no gap) and
// handed to the callback under the sink's emit lock, by the thread that emits it, so the
// callback sees one event at a time in sequence order and has seen every event once the emitting
// call returns. The callback must not emit through the same sink (the lock is not re-entrant).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/colmap/acceleration.h"
#include "pipeline/progress/events/event.h"
#include "pipeline/progress/runtime/snapshot.h"

namespace tz::pipeline {

using EventCallback = std::function<void(PipelineEvent)>;

// How often an engine step of one (stage, substage, feature label) was launched in a run.
struct OperationAttempt {
  PipelineStage stage = PipelineStage::Created;
  std::optional<std::string> substage;
  std::optional<std::string> feature_label;
  uint32_t count = 0;
};

// The operation bookkeeping of one run, shared by every clone of its sink.
struct OperationContext {
  std::optional<std::string> current_source;
  std::optional<PipelineOperation> operation;
  std::optional<PipelineStage> operation_stage;
  std::optional<std::string> operation_substage;
  uint64_t last_operation_id = 0;
  std::vector<OperationAttempt> attempts;
};

// One report handed to EventSink::send.
struct EventReport {
  PipelineStage stage = PipelineStage::Created;
  std::optional<PipelineEngine> engine;
  EventKind kind = EventKind::Stage;
  EventLevel level = EventLevel::Info;
  std::optional<float> fraction;  // of the stage, clamped to [0, 1]
  bool indeterminate = false;
  std::string message;
  std::optional<uint64_t> current;
  std::optional<uint64_t> total;
  std::optional<std::string> unit;

  // A report of `kind` from the pipeline itself (engine "system", level "info").
  static EventReport of(PipelineStage stage, EventKind kind, std::string message) {
    EventReport r;
    r.stage = stage;
    r.engine = PipelineEngine::System;
    r.kind = kind;
    r.message = std::move(message);
    return r;
  }
  EventReport&& engine_is(std::optional<PipelineEngine> e) && {
    engine = e;
    return std::move(*this);
  }
  EventReport&& level_is(EventLevel l) && {
    level = l;
    return std::move(*this);
  }
  EventReport&& fraction_is(std::optional<float> f) && {
    fraction = f;
    return std::move(*this);
  }
  EventReport&& indeterminate_is(bool i) && {
    indeterminate = i;
    return std::move(*this);
  }
  EventReport&& counts(std::optional<uint64_t> c, std::optional<uint64_t> t,
                       std::optional<std::string> u) && {
    current = c;
    total = t;
    unit = std::move(u);
    return std::move(*this);
  }
};

class EventSink {
 public:
  explicit EventSink(EventCallback callback);

  // Shares every shared member; copies the operation binding and the start instant.
  EventSink clone() const { return *this; }

  void send(EventReport report) const;
  // A stage report: engine "system", kind "stage", level "info".
  void stage(PipelineStage stage, std::string message, std::optional<float> fraction) const;
  void runtime(PipelineStage stage, std::optional<PipelineEngine> engine,
               RuntimeSnapshot snapshot) const;
  void acceleration(const engines::ColmapAccelerationStatus& status) const;

  // The substage name of `stage` under the current substage code and panorama flag.
  std::optional<std::string> substage(PipelineStage stage) const;
  // Stores the code of a named training sub-step; other names change nothing.
  void training_substage(std::string_view name) const;
  void set_substage_code(uint32_t code) const;
  uint32_t substage_code() const;
  void set_panorama_images(bool on) const;
  bool panorama_images() const;
  // The material source that the next stage report belongs to.
  void source(std::optional<std::string> source_id) const;

  // The stage of the last stage report other than completed, failed and cancelled.
  std::optional<PipelineStage> last_stage() const;
  std::optional<PipelineOperation> current_operation() const;
  std::optional<std::string> current_source() const;
  // The current operation's stage, "created" when there is none.
  PipelineStage current_operation_stage() const;

  // A clone bound to the operation current now (unbound when there is none).
  EventSink bound_to_current() const;
  // A clone bound to `operation` (unbound for none).
  EventSink bound_to(std::optional<PipelineOperation> operation) const;
  // Starts a new operation (attempt 0) in `stage` unconditionally and returns a clone bound to it.
  EventSink begin_operation(PipelineStage stage) const;
  // Starts the operation of a launched engine step: its attempt is one more than the launches
  // of the same (stage, substage, feature label) so far in this run.
  PipelineOperation begin_attempt(PipelineStage stage,
                                  const std::optional<std::string>& feature_label) const;

  const std::optional<PipelineOperation>& scope() const { return scope_; }
  // True when the bound operation (or, unbound, the absence of any operation) is still the
  // state of the run; a heartbeat ends when this turns false.
  bool binding_current() const;
  // Whole milliseconds since the sink was created.
  uint64_t elapsed_ms() const;

 private:
  struct Shared;
  void deliver(PipelineEvent e) const;
  EventSink(std::shared_ptr<Shared> shared, std::optional<PipelineOperation> scope,
            std::chrono::steady_clock::time_point started_at);

  std::optional<PipelineOperation> scope_;
  std::chrono::steady_clock::time_point started_at_;
  std::shared_ptr<Shared> shared_;
};

// The overall-progress band [start, end] of a stage in percent, for a substage code.
std::pair<double, double> progress_band(PipelineStage stage, uint32_t substage_code);

}  // namespace tz::pipeline
