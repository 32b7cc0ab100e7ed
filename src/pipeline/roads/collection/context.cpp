/*
 * Connects a collection's stages to the project store and the event stream. Both state writes
 * first copy the working checkpoint into the state, so changes to `inputs` reach the disk together
 * with the state.
 */
#include "pipeline/roads/collection/context.h"

#include <limits>

namespace tz::pipeline::collection {

Status CollectionContext::write_state() {
  set_input_checkpoint(state, inputs);
  return manager.write_state(paths.state_json, state);
}

Status CollectionContext::write_state_for_training() {
  set_input_checkpoint(state, inputs);
  return manager.write_state_for_training(paths.state_json, state);
}

std::optional<uint64_t> CollectionContext::trainer_memory_mb() const {
  const auto hardware = runner.resolved_hardware();
  if (!hardware) return std::nullopt;
  return hardware->brushTotalMemoryMb;
}

std::optional<uint64_t> CollectionContext::planning_memory_mb() const {
  // High quality answers before the hardware is consulted, so it has a value even when no hardware
  // was resolved; the other qualities then get nullopt.
  if (quality() == presets::Quality::High) return std::numeric_limits<uint64_t>::max();
  return trainer_memory_mb();
}

Status CollectionContext::write_metadata() const {
  return project::ProjectManager::write_metadata(paths.project_json, metadata);
}

void CollectionContext::stage(project::PipelineStage s, std::string message,
                              std::optional<float> fraction) const {
  runner.events().stage(s, std::move(message), fraction);
}

void CollectionContext::log(project::PipelineStage s, std::string line) const {
  runner.events().send(EventReport::of(s, EventKind::Log, std::move(line)));
}

void CollectionContext::warn(project::PipelineStage s, std::string line) const {
  // Sent as a log event with its level raised to warning, so it follows the same channel as log().
  runner.events().send(
      EventReport::of(s, EventKind::Log, std::move(line)).level_is(EventLevel::Warning));
}

}  // namespace tz::pipeline::collection
