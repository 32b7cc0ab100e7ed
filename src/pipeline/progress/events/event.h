#pragma once
// The progress record of a generation run and the small types it is made of. Keys are written in
// a fixed order; operation, substage and runtime are left out when absent, every other optional
// key is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "engines/colmap/acceleration.h"
#include "pipeline/progress/events/stage.h"
#include "pipeline/progress/runtime/snapshot.h"

namespace tz::pipeline {

enum class EventKind : uint8_t { Stage, Progress, Log, Heartbeat, Capability, Runtime };
enum class EventLevel : uint8_t { Info, Warning, Error };
// The external program an event concerns; System is the pipeline itself, Brush the trainer.
enum class PipelineEngine : uint8_t { System, Ffmpeg, Colmap, Brush };

std::string_view to_json_string(EventKind k);
std::string_view to_json_string(EventLevel l);
std::string_view to_json_string(PipelineEngine e);
Result<EventKind> event_kind_from_json(const json::Value& v);
Result<EventLevel> event_level_from_json(const json::Value& v);
Result<PipelineEngine> pipeline_engine_from_json(const json::Value& v);

// One step of a run: "sourceId" (left out when absent), "id", "attempt".
struct PipelineOperation {
  std::optional<std::string> sourceId;
  uint64_t id = 0;
  uint32_t attempt = 0;

  json::Value to_json() const;
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<PipelineOperation> from_json(const json::Value& v);
  bool operator==(const PipelineOperation&) const = default;
};

struct PipelineEvent {
  std::optional<PipelineOperation> operation;
  std::optional<std::string> taskId;  // UUID, hyphenated lower case
  std::optional<std::string> runId;
  uint64_t revision = 0;
  uint64_t sequence = 0;
  timefmt::SystemTime timestamp{};
  EventKind kind = EventKind::Stage;
  EventLevel level = EventLevel::Info;
  PipelineStage stage = PipelineStage::Created;
  std::optional<std::string> substage;
  std::optional<PipelineEngine> engine;
  float progress = 0;
  std::optional<float> stageProgress;
  bool indeterminate = false;
  std::string message;
  std::optional<uint64_t> current;
  std::optional<uint64_t> total;
  std::optional<std::string> unit;
  uint64_t elapsedMs = 0;
  std::optional<engines::ColmapAccelerationStatus> acceleration;
  std::optional<RuntimeSnapshot> runtime;

  json::Value to_json() const;
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<PipelineEvent> from_json(const json::Value& v);
  bool operator==(const PipelineEvent&) const = default;
};

// The compact one-line text of an event (an activity-journal line).
std::string to_compact(const PipelineEvent& e);
// Exactly the length in bytes of to_compact(e): the same writer run into a counter, so nothing
// is allocated and no text is built.
size_t compact_size(const PipelineEvent& e);
// One journal line: exactly one event, only white space after it.
Result<PipelineEvent> event_from_line(std::string_view line);
// A JSON array of events.
Result<std::vector<PipelineEvent>> events_from_json(const json::Value& v);

}  // namespace tz::pipeline
