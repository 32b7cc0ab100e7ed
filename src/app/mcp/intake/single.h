#pragma once
// The single-input intake: inspect_generation_input and create_generation_task without
// "inputs". An inspection authorises the path (every image of a folder included), analyses it as
// a one-material preflight and keeps the result in a process-wide cache (64 entries, oldest
// dropped first) where the creation finds it again to prove the user confirmed exactly this
// input.
#include <filesystem>
#include <optional>
#include <string>

#include "app/mcp/intake/preflight.h"
#include "app/mcp/tool_state.h"

namespace tz::app::mcp::intake {

inline constexpr size_t kInspectionCacheCapacity = 64;
inline constexpr uint64_t kLargeImageSetOrder = 101;

struct Inspection {
  media::GenerationPolicy policy;
  std::filesystem::path input_path;  // authorised, canonical
  std::string input_source_identity;
  pipeline::inputs::MaterialAnalysis analysis;
  std::optional<pipeline::reshoot_source::ReshootSourceInfo> reshoot_source;
  std::string preflight_id;
  presets::Quality quality = presets::Quality::Balanced;
  Preflight preflight;  // the one-material preflight it came from
};

struct ValidatedAnswers {
  project::ImageMatchingStrategy image_matching_strategy =
      project::ImageMatchingStrategy::Exhaustive;
  media::VideoProjection projection = media::VideoProjection::Perspective;
  std::optional<project::ReshootOptions> reshoot;
};

ServiceResult<Inspection> inspect(const McpTools& tools, const std::string& input_path,
                                  presets::Quality quality,
                                  const std::optional<media::GenerationPolicy>& policy,
                                  const std::optional<std::string>& source_project_id);

// The input source identity of the cached inspection whose preflight id this is, if one is held.
std::optional<std::string> inspected_identity(const std::string& preflight_id);

// The questions of one input without their "source_id".
json::Value single_questions(const Inspection& inspection, const Answers* answers);

ServiceResult<ValidatedAnswers> validate_answers(const Inspection& inspection,
                                                 const Answers& answers);

pipeline::GenerationInputs mapped_input(const Inspection& inspection, const Answers& answers,
                                        const ValidatedAnswers& resolved,
                                        const std::string& identity);

// The agent's answer for one inspected input.
ServiceResult<json::Value> public_inspection(const McpTools& tools, Inspection inspection);
// {"detected", "status"} from the background GPS check of a photo folder; never waits.
json::Value gps_summary(const McpTools& tools, const Inspection& inspection);

// The tool bodies.
ServiceResult<json::Value> inspect_tool(const McpTools& tools, const json::Value& arguments);
ServiceResult<json::Value> create_tool(const McpTools& tools, const json::Value& arguments);
ServiceResult<json::Value> inspect_reshoot_tool(const McpTools& tools,
                                                const json::Value& arguments);

}  // namespace tz::app::mcp::intake
