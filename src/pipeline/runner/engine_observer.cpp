/*
 * Builds the callback that reports an engine process start to the run's event sink; other process
 * updates pass without an event.
 */
#include <fmt/format.h>

#include "pipeline/runner/runner.h"

namespace tz::pipeline {

process::UpdateCallback PipelineRunner::process_observer_with_feature(
    PipelineStage stage, PipelineEngine engine, std::optional<uint64_t> expected_total,
    ObserverParser parser, std::optional<FeatureGroupProgress> feature) const {
  (void)parser;
  (void)feature;
  // The callback captures this copy and no pointer to the runner.
  EventSink sink = events_;
  std::optional<std::string> label;
  return [sink, stage, engine, expected_total, label](const process::ProcessUpdate& u) {
    if (const auto* s = std::get_if<process::ProcessUpdate::Started>(&u.event)) {
      // The attempt must begin first, because the event is sent through a sink bound to the
      // operation it returns.
      auto op = sink.begin_attempt(stage, label);
      sink.bound_to(op).send(
          EventReport::of(stage, EventKind::Stage, fmt::format("进程已启动 · PID {}", s->pid))
              .engine_is(engine)
              .indeterminate_is(true)
              .counts(std::nullopt, expected_total, std::nullopt));
    }
  };
}

}  // namespace tz::pipeline
