#pragma once
// The vocabulary of usage telemetry: the six events the desktop program may send, the closed
// enumerations and buckets that are the only values an event carries, the envelope around every
// event and its JSON tree (keys sorted at every level), and the privacy check every envelope
// passes before it may leave the machine. Pure data: no file, no connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/records/json.h"
#include "core/text/time.h"
#include "core/version.h"
#include "pipeline/progress/effectiveness/tracker.h"
#include "presets/quality/quality.h"

namespace tz::app::telemetry {

inline constexpr std::string_view kAppVersion = kVersion;
inline constexpr uint64_t kDurationCapMs = 86'400'000;

enum class EventName {
  DailyActive,
  GenerationStarted,
  GenerationCompleted,
  GenerationFailed,
  PipelineStageCompleted,
  PlannerEvaluation
};
enum class InputType { Video, Images, Scan, Unknown };
enum class Stage {
  ProbingVideo,
  ExtractingFrames,
  ExtractingFeatures,
  Matching,
  Reconstructing,
  ValidatingReconstruction,
  TrainingSplats,
  Exporting,
  Unknown
};
enum class ErrorCode {
  EngineUnavailable,
  InvalidInput,
  FfprobeFailed,
  FfmpegFailed,
  ColmapFeatureFailed,
  ColmapMatchingFailed,
  ColmapMapperFailed,
  LowRegisteredImages,
  BrushFailed,
  BrushOutOfMemory,
  BrushDeviceLost,
  DiskSpaceLow,
  IoFailed,
  Unknown
};
enum class RunKind { New, Resume };
enum class PlannerOutcome { Completed, Failed };
enum class FrameCountBucket { UpTo100, UpTo300, UpTo500, UpTo1000, UpTo2000, Over2000 };
enum class DurationBucket { UpTo10s, UpTo30s, UpTo60s, UpTo2m, UpTo5m, Over5m };

std::string_view to_json_string(EventName v);
std::string_view to_json_string(InputType v);
std::string_view to_json_string(Stage v);
std::string_view to_json_string(ErrorCode v);
std::string_view to_json_string(RunKind v);
std::string_view to_json_string(PlannerOutcome v);
std::string_view to_json_string(FrameCountBucket v);
std::string_view to_json_string(DurationBucket v);
std::string_view quality_json_string(presets::Quality q);

FrameCountBucket frame_count_bucket(uint64_t count);
DurationBucket duration_bucket(double seconds);  // NaN falls into "5m+"

struct DailyActive {};
struct GenerationStarted {
  InputType input_type = InputType::Unknown;
  presets::Quality quality = presets::Quality::Balanced;
};
struct GenerationCompleted {
  std::optional<DurationBucket> input_duration;
  FrameCountBucket frames = FrameCountBucket::UpTo100;
  presets::Quality quality = presets::Quality::Balanced;
  uint64_t duration_ms = 0;
};
struct GenerationFailed {
  ErrorCode code = ErrorCode::Unknown;
  std::optional<Stage> stage;
};
struct StageCompleted {
  Stage stage = Stage::Unknown;
  uint64_t duration_ms = 0;
};
struct PlannerEvaluation {
  std::optional<ErrorCode> error_code;  // written as null when none
  std::optional<Stage> failure_stage;   // written as null when none
  InputType input_type = InputType::Unknown;
  presets::Quality quality = presets::Quality::Balanced;
  RunKind run_kind = RunKind::New;
  PlannerOutcome outcome = PlannerOutcome::Completed;
  bool planner_enabled = false;
  uint32_t planner_schema_version = 1;
  std::string run_id;
  std::optional<std::string> planner_version;
  uint64_t total_duration_ms = 0;
  pipeline::PlannerEffectivenessSnapshot metrics;
};

using Event = std::variant<DailyActive, GenerationStarted, GenerationCompleted, GenerationFailed,
                           StageCompleted, PlannerEvaluation>;

EventName name_of(const Event& event);

// The envelope of one event, built at the moment it is sent.
struct Payload {
  std::string install_id;
  EventName event = EventName::DailyActive;
  timefmt::SystemTime timestamp{};
  json::Value properties = json::Value::object();

  static Payload make(std::string install_id, Event event);
  // The tree that is checked and sent: every object's keys in ascending byte order.
  json::Value to_json() const;
};

// True when no key anywhere in the tree, normalised to snake case, is one of the forbidden
// names (paths, file and project names, user and host names, engine output). Values are never
// inspected.
bool validate_privacy(const json::Value& value);
// The snake-case form the check compares: "-" becomes "_", an ASCII capital becomes "_" and its
// small letter (no "_" at the very start), every other character its Unicode lower case.
std::string normalise_key(std::string_view key);

}  // namespace tz::app::telemetry
