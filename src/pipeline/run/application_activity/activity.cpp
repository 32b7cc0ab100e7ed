/*
 * Reports a long-running step to an event sink: counts as they advance and, from a background
 * thread, a log line asking for patience when the step has been silent too long. The activity and
 * its thread share one heap block, so the activity can be moved while the thread runs.
 * Construction sends the first event, updates and touches restart the silence, and finishing joins
 * the thread before any closing line. Counts and clock have separate mutexes, and events are sent
 * with neither held.
 */
#include "pipeline/run/application_activity/activity.h"

#include <atomic>

#include <fmt/format.h>

namespace tz::pipeline {

using Clock = std::chrono::steady_clock;

namespace {

// Guards the timing that tests may replace. Each activity copies it at construction, so a change
// affects only activities created later.
std::mutex g_timing_mutex;
ApplicationActivity::Timing g_timing;

ApplicationActivity::Timing timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

}  // namespace

void ApplicationActivity::set_timing_for_tests(Timing t) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = t;
}

// The fields above the mutexes are filled in before the heartbeat thread starts and are not
// reassigned afterwards, which is why they are read without a lock.
struct ApplicationActivity::Shared {
  EventSink events{EventCallback{}};
  PipelineStage stage = PipelineStage::Created;
  CancellationToken token;
  CancellationToken heartbeat_stop;  // a child of token, cancelled by finish and the destructor
  std::string label;
  bool reports_counts = false;
  Timing timing;

  std::mutex counts_mutex;
  std::optional<std::pair<uint64_t, uint64_t>> counts;

  std::mutex clock_mutex;
  // Empty means no heartbeat since the last sign of life, so the next one waits for
  // `first_silence` alone and not for `repeat`.
  std::optional<Clock::time_point> last_heartbeat;
  Clock::time_point last_update;
  Clock::time_point last_counts_emit;

  void emit(EventKind kind, const std::optional<std::pair<uint64_t, uint64_t>>& c,
            std::string message) const {
    // After cancellation every event of the activity is dropped here, the closing line included.
    if (token.cancelled()) return;
    EventReport r = EventReport::of(stage, kind, std::move(message)).indeterminate_is(true);
    if (reports_counts && c) {
      r.current = c->first;
      r.total = c->second;
      r.unit = "files";
    }
    events.send(std::move(r));
  }

  std::string message_for(const std::optional<std::pair<uint64_t, uint64_t>>& c) const {
    // With counts 3 of 10 the text is the label followed by "：3/10".
    if (!c) return label;
    return fmt::format("{}：{}/{}", label, c->first, c->second);
  }

  std::optional<std::pair<uint64_t, uint64_t>> current_counts() {
    std::lock_guard lock(counts_mutex);
    return counts;
  }

  void heartbeat_loop() {
    for (;;) {
      // The silence is examined once per tick, so a heartbeat can come up to about a tick late;
      // cancelling the stop token ends the wait and the thread.
      if (heartbeat_stop.wait_for(timing.tick)) return;
      if (!events.binding_current()) return;
      bool due = false;
      {
        std::lock_guard lock(clock_mutex);
        auto now = Clock::now();
        // For example, with a first silence of 10 s and a repeat of 30 s, an untouched step logs
        // at about 10, 40 and 70 s.
        if (now - last_update >= timing.first_silence &&
            (!last_heartbeat || now - *last_heartbeat >= timing.repeat)) {
          last_heartbeat = now;
          due = true;
        }
      }
      if (due)
        emit(EventKind::Log, std::nullopt,
             fmt::format("{}。此步骤可能耗时较长，请耐心等待", label));
    }
  }
};

ApplicationActivity::ApplicationActivity(const EventSink& bound, PipelineStage stage,
                                         CancellationToken token, std::string label,
                                         std::optional<uint64_t> total, bool reports_counts,
                                         EventKind first_kind) {
  auto now = Clock::now();
  // Taken before `token` is moved from below. Cancelling the child ends the heartbeat and leaves
  // the caller's token alone.
  CancellationToken stop = token.child();
  shared_ = std::make_shared<Shared>();
  shared_->events = bound;
  shared_->stage = stage;
  shared_->token = std::move(token);
  shared_->heartbeat_stop = std::move(stop);
  shared_->label = std::move(label);
  shared_->reports_counts = reports_counts;
  shared_->timing = timing();
  shared_->last_update = now;
  shared_->last_counts_emit = now;
  // A total of 0 is stored as 0/0, which finish takes for complete and closes without a line.
  if (total) shared_->counts = std::pair<uint64_t, uint64_t>{0, *total};
  // Started only once the shared fields are set, since the thread reads them without a lock.
  heartbeat_ = std::jthread([s = shared_] { s->heartbeat_loop(); });
  auto c = shared_->current_counts();
  shared_->emit(first_kind, c, shared_->message_for(c));
}

ApplicationActivity ApplicationActivity::create(const EventSink& events, PipelineStage stage,
                                                CancellationToken token, std::string label,
                                                std::optional<uint64_t> total) {
  return ApplicationActivity(events.bound_to_current(), stage, std::move(token), std::move(label),
                             total, false, EventKind::Log);
}

ApplicationActivity ApplicationActivity::create_operation(const EventSink& events,
                                                          PipelineStage stage,
                                                          CancellationToken token,
                                                          std::string label,
                                                          std::optional<uint64_t> total) {
  // Unlike create, this begins an operation of its own on the sink and sends counts as event
  // fields, not just in the text.
  return ApplicationActivity(events.begin_operation(stage), stage, std::move(token),
                             std::move(label), total, true, EventKind::Stage);
}

ApplicationActivity::ApplicationActivity(ApplicationActivity&&) noexcept = default;

ApplicationActivity& ApplicationActivity::operator=(ApplicationActivity&& o) noexcept {
  if (this != &o) {
    // The old thread must end while `shared_` still refers to its block: it watches only that
    // block's token, so the jthread assignment below would otherwise wait for it without having
    // stopped it.
    stop_heartbeat();
    shared_ = std::move(o.shared_);
    heartbeat_ = std::move(o.heartbeat_);
  }
  return *this;
}

ApplicationActivity::~ApplicationActivity() {
  stop_heartbeat();
}

void ApplicationActivity::stop_heartbeat() {
  // Both steps are guarded, so a repeated call or one on a moved-from activity does nothing.
  if (shared_) shared_->heartbeat_stop.cancel();
  if (heartbeat_.joinable()) heartbeat_.join();
}

void ApplicationActivity::update(uint64_t current, uint64_t total) {
  if (total == 0 || current > total) return;
  {
    std::lock_guard lock(shared_->counts_mutex);
    // Repeating the same counts is not a sign of life: the silence clock keeps running and a
    // heartbeat may still follow.
    if (shared_->counts == std::pair{current, total}) return;
    shared_->counts = std::pair{current, total};
  }
  bool emit = false;
  {
    std::lock_guard lock(shared_->clock_mutex);
    auto now = Clock::now();
    shared_->last_update = now;
    shared_->last_heartbeat.reset();
    // The final count goes out regardless of the interval. With an interval of 1 s, 1/3 after 0.2
    // s is only stored, while 3/3 after 0.5 s is sent.
    if (current == total || now - shared_->last_counts_emit >= shared_->timing.counts_interval) {
      shared_->last_counts_emit = now;
      emit = true;
    }
  }
  if (emit) {
    std::optional<std::pair<uint64_t, uint64_t>> c = std::pair{current, total};
    shared_->emit(shared_->reports_counts ? EventKind::Progress : EventKind::Log, c,
                  shared_->message_for(c));
  }
}

void ApplicationActivity::touch() {
  std::lock_guard lock(shared_->clock_mutex);
  shared_->last_update = Clock::now();
  shared_->last_heartbeat.reset();
}

void ApplicationActivity::finish() {
  // Joined first, so that no heartbeat can follow the closing line.
  stop_heartbeat();
  auto c = shared_->current_counts();
  // Full counts were already sent by the update that reached them, so only partial or absent
  // counts get a closing line.
  if (c && c->first == c->second) return;
  shared_->emit(EventKind::Log, c, shared_->message_for(c));
}

}  // namespace tz::pipeline
