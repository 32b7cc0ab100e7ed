/*
 * Turns the reports of a run into numbered events with one progress value that does not fall from
 * one report to the next. A report first meets the sink's scope, may then start a new operation,
 * is mapped from its stage fraction into the band of overall progress, and goes to the callback.
 * Bound sinks share one state, so operations, sequence and progress run on across them. Emission
 * and operation changes take emit_lock first and context_mutex second; any new code must keep that
 * order.
 */
#include "pipeline/run/event_sink.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tz::pipeline {

using Clock = std::chrono::steady_clock;

// Held jointly by a sink and those bound from it; only the scope and the start time belong to the
// single sink.
struct EventSink::Shared {
  explicit Shared(EventCallback cb) : callback(std::move(cb)) {}
  std::mutex context_mutex;
  OperationContext context;
  std::atomic<uint32_t> substage_code{0};
  std::atomic<bool> panorama_images{false};
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> progress_milli{0};
  mutable std::mutex last_stage_mutex;
  std::optional<PipelineStage> last_stage;
  // Makes emission one event at a time: the callback is called under it, so events reach it
  // one by one in increasing sequence order.
  std::mutex emit_lock;
  EventCallback callback;
};

namespace {

// One code serves all stages, and each stage reads it in its own way: 1 names a panorama step
// while extracting or reconstructing, but plain training in the training stage. Training has a
// name for every code, the other stages only for those listed.
std::optional<std::string> substage_for(PipelineStage stage, uint32_t code, bool panorama) {
  switch (stage) {
    case PipelineStage::ExtractingFrames:
      if (code == 1) return panorama ? "panoramaImagesPreparation" : "panoramaExtraction";
      if (code == 4) return "panoramaTimestamps";
      if (code == 8) return "videoTimestamps";
      return std::nullopt;
    case PipelineStage::Reconstructing:
      if (code == 1) return panorama ? "panoramaImagesReconstruction" : "panoramaReconstruction";
      return std::nullopt;
    case PipelineStage::TrainingSplats:
      switch (code) {
        case 2:
          return "panoramaTrainingPreparation";
        case 3:
          return "panoramaTrainingValidation";
        case 5:
          return "trainingPreparation";
        case 6:
          return "trainingValidation";
        case 7:
          return "trainingCheckpoint";
        default:
          return "training";
      }
    default:
      return std::nullopt;
  }
}

// The NaN test must come first: comparisons with NaN are false, so std::clamp would hand it back
// unchanged.
float clamp_fraction(float f) {
  if (std::isnan(f)) return 0.0f;  // a fraction that is no number counts as none done
  return std::clamp(f, 0.0f, 1.0f);
}

// Progress is kept in thousandths of a percent so that it fits an atomic integer: 57.8947 becomes
// 57895.
uint64_t to_milli(double percent) {
  double v = std::max(percent, 0.0) * 1000.0;
  // Casting a double beyond the range of uint64_t is undefined, so such values are capped before
  // the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::round(v));  // halves away from zero
}

// Stores the larger of the two values without a lock. A failed exchange reloads seen, and the loop
// ends as soon as another thread has stored an equal or higher value.
void raise_to(std::atomic<uint64_t>& cell, uint64_t value) {
  uint64_t seen = cell.load();
  while (seen < value && !cell.compare_exchange_weak(seen, value)) {
  }
}

bool same_source(const std::optional<std::string>& a, const std::optional<PipelineOperation>& op) {
  std::optional<std::string> b = op ? op->sourceId : std::nullopt;
  return a == b;
}

}  // namespace

// The share of overall progress, in percent, that a stage fills. Bands of successive working
// stages meet end to end, so a finished stage leads into the next without a jump.
std::pair<double, double> progress_band(PipelineStage stage, uint32_t code) {
  switch (stage) {
    case PipelineStage::Created:
    case PipelineStage::ProbingVideo:
      return {0, 5};
    case PipelineStage::PlanningFrames:
      return {5, 7};
    case PipelineStage::ExtractingFrames:
      return {7, 20};
    case PipelineStage::ExtractingFeatures:
      return {20, 32};
    case PipelineStage::Matching:
      return {32, 45};
    case PipelineStage::Reconstructing:
      return {45, 58};
    case PipelineStage::ValidatingReconstruction:
      return {58, 60};
    case PipelineStage::TrainingSplats:
      // Training splits its band by substage: preparation, validation and checkpoint codes fill 60
      // to 66, the others 66 to 98. Code 0 means no split.
      if (code == 0) return {60, 98};
      if (code == 2 || code == 3 || code == 5 || code == 6 || code == 7) return {60, 66};
      return {66, 98};
    case PipelineStage::Exporting:
      return {98, 100};
    case PipelineStage::Completed:
      return {100, 100};
    // A start of 0 cannot lower the stored progress, so an event for a failed or cancelled run
    // still shows how far the run got.
    case PipelineStage::Failed:
    case PipelineStage::Cancelled:
      return {0, 0};
  }
  return {0, 0};
}

EventSink::EventSink(EventCallback callback)
    : started_at_(Clock::now()), shared_(std::make_shared<Shared>(std::move(callback))) {}

EventSink::EventSink(std::shared_ptr<Shared> shared, std::optional<PipelineOperation> scope,
                     Clock::time_point started_at)
    : scope_(std::move(scope)), started_at_(started_at), shared_(std::move(shared)) {}

uint64_t EventSink::elapsed_ms() const {
  auto d = Clock::now() - started_at_;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return static_cast<uint64_t>(s.count()) * 1000 + static_cast<uint64_t>(ns.count()) / 1000000;
}

std::optional<std::string> EventSink::substage(PipelineStage stage) const {
  return substage_for(stage, shared_->substage_code.load(), shared_->panorama_images.load());
}

// Translates a training substage name into its code, the reverse of the table in substage_for. An
// unknown name leaves the current code as it is.
void EventSink::training_substage(std::string_view name) const {
  uint32_t code;
  if (name == "training")
    code = 1;
  else if (name == "panoramaTrainingPreparation")
    code = 2;
  else if (name == "panoramaTrainingValidation")
    code = 3;
  else if (name == "trainingPreparation")
    code = 5;
  else if (name == "trainingValidation")
    code = 6;
  else if (name == "trainingCheckpoint")
    code = 7;
  else
    return;
  shared_->substage_code.store(code);
}

void EventSink::set_substage_code(uint32_t code) const {
  shared_->substage_code.store(code);
}
uint32_t EventSink::substage_code() const {
  return shared_->substage_code.load();
}
void EventSink::set_panorama_images(bool on) const {
  shared_->panorama_images.store(on);
}
bool EventSink::panorama_images() const {
  return shared_->panorama_images.load();
}

// Changes only the source for what follows. The running operation keeps its old source, and that
// difference makes the next stage event start a new operation.
void EventSink::source(std::optional<std::string> source_id) const {
  std::lock_guard lock(shared_->context_mutex);
  shared_->context.current_source = std::move(source_id);
}

std::optional<PipelineStage> EventSink::last_stage() const {
  std::lock_guard lock(shared_->last_stage_mutex);
  return shared_->last_stage;
}

std::optional<PipelineOperation> EventSink::current_operation() const {
  std::lock_guard lock(shared_->context_mutex);
  return shared_->context.operation;
}

std::optional<std::string> EventSink::current_source() const {
  std::lock_guard lock(shared_->context_mutex);
  return shared_->context.current_source;
}

PipelineStage EventSink::current_operation_stage() const {
  std::lock_guard lock(shared_->context_mutex);
  return shared_->context.operation
             ? shared_->context.operation_stage.value_or(PipelineStage::Created)
             : PipelineStage::Created;
}

// The start time is handed on, so a bound sink goes on counting elapsed time from the start of the
// original one.
EventSink EventSink::bound_to(std::optional<PipelineOperation> operation) const {
  return EventSink(shared_, std::move(operation), started_at_);
}

EventSink EventSink::bound_to_current() const {
  std::lock_guard emit(shared_->emit_lock);
  std::lock_guard lock(shared_->context_mutex);
  return bound_to(shared_->context.operation);
}

// Starts an operation without sending an event, and returns a sink bound to it. Stage and substage
// are recorded here, so a first stage event that matches them and the source joins this operation
// instead of starting another. The attempt number 0 marks an operation that is not counted.
EventSink EventSink::begin_operation(PipelineStage stage) const {
  std::lock_guard emit(shared_->emit_lock);
  std::lock_guard lock(shared_->context_mutex);
  auto& c = shared_->context;
  c.last_operation_id += 1;
  c.operation = PipelineOperation{c.current_source, c.last_operation_id, 0};
  c.operation_stage = stage;
  c.operation_substage = substage(stage);
  return bound_to(c.operation);
}

// Starts a counted operation. Attempts are counted by stage, substage and feature label together:
// a second call with the same three gets 2, while a new label starts again at 1.
PipelineOperation EventSink::begin_attempt(PipelineStage stage,
                                           const std::optional<std::string>& feature_label) const {
  std::lock_guard emit(shared_->emit_lock);
  std::lock_guard lock(shared_->context_mutex);
  auto& c = shared_->context;
  auto sub = substage(stage);
  uint32_t count = 1;
  auto it = std::find_if(c.attempts.begin(), c.attempts.end(), [&](const OperationAttempt& a) {
    return a.stage == stage && a.substage == sub && a.feature_label == feature_label;
  });
  if (it != c.attempts.end()) {
    count = ++it->count;
  } else {
    c.attempts.push_back(OperationAttempt{stage, sub, feature_label, 1});
  }
  c.last_operation_id += 1;
  c.operation = PipelineOperation{c.current_source, c.last_operation_id, count};
  c.operation_stage = stage;
  c.operation_substage = std::move(sub);
  return *c.operation;
}

// A bound sink is current while its operation is the newest; an unbound one only as long as no
// operation exists.
bool EventSink::binding_current() const {
  std::lock_guard lock(shared_->context_mutex);
  const auto& op = shared_->context.operation;
  if (scope_) return op && op->id == scope_->id;
  return !op;
}

void EventSink::send(EventReport r) const {
  std::lock_guard emit(shared_->emit_lock);
  PipelineEvent e;
  {
    std::lock_guard lock(shared_->context_mutex);
    auto& c = shared_->context;
    // A stale report leaves before it takes a sequence number or raises the progress, so it leaves
    // no trace or gap in the numbering.
    if (scope_ && (!c.operation || c.operation->id != scope_->id)) return;
    auto sub = substage(r.stage);
    // Only a stage event can start an operation, when stage, substage or source differs from the
    // running one; repeated messages within a stage stay in the same operation. If a bound sink
    // triggers this, its own scope becomes stale and its next report is dropped.
    const bool started =
        r.kind == EventKind::Stage &&
        (!c.operation_stage || *c.operation_stage != r.stage || c.operation_substage != sub ||
         !same_source(c.current_source, c.operation));
    if (started) {
      c.last_operation_id += 1;
      c.operation = PipelineOperation{c.current_source, c.last_operation_id, 0};
      c.operation_stage = r.stage;
      c.operation_substage = sub;
    }
    e.operation = c.operation;
    // Logs and heartbeats belong to the running operation, so its stage and substage replace the
    // reporter's. The progress band below follows the replaced stage too.
    if (r.kind == EventKind::Log || r.kind == EventKind::Heartbeat) {
      if (c.operation_stage) r.stage = *c.operation_stage;
      e.substage = c.operation_substage;
    } else {
      e.substage = std::move(sub);
    }
  }
  const uint32_t code = shared_->substage_code.load();
  auto [start, end] = progress_band(r.stage, code);
  double candidate = start;
  std::optional<float> f =
      r.fraction ? std::optional<float>(clamp_fraction(*r.fraction)) : std::nullopt;
  if (f) candidate = start + static_cast<double>(*f) * (end - start);
  // Only completion may show 100: a finished export reaches the end of its band at 100 and is held
  // at 99.9.
  if (r.stage != PipelineStage::Completed) candidate = std::min(candidate, 99.9);

  // Terminal stages are left out, so last_stage still tells where the run was working when it
  // ended.
  if (r.kind == EventKind::Stage && !is_terminal(r.stage)) {
    std::lock_guard lock(shared_->last_stage_mutex);
    shared_->last_stage = r.stage;
  }
  // A report without a fraction offers only the start of its band, which cannot pull back progress
  // already reached.
  raise_to(shared_->progress_milli, to_milli(candidate));
  if (f) {
    // With split training, the stage's own percentage is measured over the whole band of 60 to 98.
    // Half of code 1 is 82 overall, and 100 × 22 / 38 gives about 57.9; half of code 5 is 63
    // overall and gives about 7.9.
    if (r.stage == PipelineStage::TrainingSplats && code != 0) {
      double overall = start + static_cast<double>(*f) * (end - start);
      e.stageProgress = static_cast<float>(100.0 * (overall - 60.0) / 38.0);
    } else {
      e.stageProgress = 100.0f * *f;
    }
  }
  // Taken under emit_lock, so the numbers reach the callback in rising order, the first being 1.
  e.sequence = shared_->sequence.fetch_add(1) + 1;
  e.timestamp = std::chrono::system_clock::now();
  e.elapsedMs = elapsed_ms();
  e.progress = static_cast<float>(shared_->progress_milli.load()) / 1000.0f;
  e.kind = r.kind;
  e.level = r.level;
  e.stage = r.stage;
  e.engine = r.engine;
  e.indeterminate = r.indeterminate;
  e.message = std::move(r.message);
  e.current = r.current;
  e.total = r.total;
  e.unit = std::move(r.unit);
  deliver(std::move(e));
}

// Callers hold emit_lock, which is not recursive, so the callback must not send through this sink
// or begin an operation on it.
void EventSink::deliver(PipelineEvent e) const {
  if (shared_->callback) shared_->callback(std::move(e));
}

void EventSink::stage(PipelineStage stage, std::string message,
                      std::optional<float> fraction) const {
  send(EventReport::of(stage, EventKind::Stage, std::move(message)).fraction_is(fraction));
}

// Sends a measurement for the running operation without starting one or raising the progress. Here
// context_mutex stays locked through the delivery as well, so the callback must not ask the sink
// for its operation or source.
void EventSink::runtime(PipelineStage stage, std::optional<PipelineEngine> engine,
                        RuntimeSnapshot snapshot) const {
  std::lock_guard emit(shared_->emit_lock);
  std::lock_guard lock(shared_->context_mutex);
  auto& c = shared_->context;
  if (scope_ && (!c.operation || c.operation->id != scope_->id)) return;
  PipelineEvent e;
  e.operation = c.operation;
  e.substage = c.operation_substage;
  e.sequence = shared_->sequence.fetch_add(1) + 1;
  e.timestamp = std::chrono::system_clock::now();
  e.elapsedMs = elapsed_ms();
  e.progress = static_cast<float>(shared_->progress_milli.load()) / 1000.0f;
  e.kind = EventKind::Runtime;
  e.level = EventLevel::Info;
  e.stage = stage;
  e.engine = engine;
  e.indeterminate = true;
  e.runtime = std::move(snapshot);
  deliver(std::move(e));
}

// Announces the capability for the run as a whole: it carries no operation and skips the scope
// test, so a bound sink sends it even when its operation has ended.
void EventSink::acceleration(const engines::ColmapAccelerationStatus& status) const {
  std::lock_guard emit(shared_->emit_lock);
  PipelineEvent e;
  e.sequence = shared_->sequence.fetch_add(1) + 1;
  e.timestamp = std::chrono::system_clock::now();
  e.elapsedMs = elapsed_ms();
  // The event shows 0, but the stored progress is not reset.
  e.progress = 0;
  e.kind = EventKind::Capability;
  // Any backend other than the GPU is announced as a warning.
  e.level = status.backend == engines::ColmapBackend::Gpu ? EventLevel::Info : EventLevel::Warning;
  e.stage = PipelineStage::Created;
  e.engine = PipelineEngine::Colmap;
  e.indeterminate = false;
  e.message = status.reason;
  e.acceleration = status;
  deliver(std::move(e));
}

}  // namespace tz::pipeline
