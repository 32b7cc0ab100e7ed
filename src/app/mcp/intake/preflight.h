#pragma once
// The multi-input preflight: every material of a request authorised against the MCP input
// roots and inspected once, the request checked, its input-source identity computed, and the
// result kept in a small process-wide cache (64 records, oldest dropped first) so that a task
// creation can prove that nothing changed since the user answered. Also the questions the user
// must answer before a task may be created, and the inspection answer an agent receives.
#include <optional>
#include <string>
#include <vector>

#include "app/mcp/intake/records.h"
#include "app/mcp/tool_state.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/reshoot/source/inspection.h"

namespace tz::app::mcp::intake {

inline constexpr size_t kPreflightCacheCapacity = 64;

struct Preflight {
  std::string id;        // UUID v4
  std::string identity;  // lower-case hex SHA-256
  media::GenerationPolicy policy;
  pipeline::GenerationInputs inputs;  // canonical
  presets::Quality quality = presets::Quality::Balanced;
  std::optional<pipeline::reshoot_source::ReshootSourceInfo> source;
  std::vector<pipeline::inputs::MaterialAnalysis> materials;  // one per item, in item order
  std::optional<pipeline::RuntimeEstimate> estimate;
};

// Version 7 with the given ratio, rate and retry flag; the policy rules refused with the
// generic "Invalid generation policy".
ServiceResult<media::GenerationPolicy> normalized_new_policy(
    const std::optional<media::GenerationPolicy>& policy);

// Every path the request reads against the roots, before any of them is read; then the
// admission rule of new inputs.
ServiceResult<void> authorize(const std::vector<std::filesystem::path>& roots,
                              const pipeline::GenerationInputs& inputs);

ServiceResult<Preflight> preflight(const McpTools& tools, const Request& request);

// The questions still open, in order: the model condition, then per material its projection,
// camera relation, and small-set or image-order question.
json::Value questions(const Preflight& preflight, const MaterialsAnswers* answers);

// The inspect_generation_input answer for a multi-input request.
ServiceResult<json::Value> inspection_answer(const McpTools& tools, const Preflight& preflight);

}  // namespace tz::app::mcp::intake
