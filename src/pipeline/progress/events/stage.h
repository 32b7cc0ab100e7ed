#pragma once
// The stages of a generation run. The enumeration is the project records' own (state.json keeps
// the stage), so the pipeline names it here and adds what its callers need beyond the JSON texts:
// the stage's position, its display name and whether it ends a run.
#include <cstdint>
#include <string_view>

#include "project/records/neighbour_types.h"

namespace tz::pipeline {

using project::PipelineStage;

inline constexpr size_t kStageCount = 13;

constexpr uint8_t stage_index(PipelineStage s) {
  return static_cast<uint8_t>(s);
}
// The PascalCase name that the command line prints.
std::string_view display_name(PipelineStage s);
// Completed, failed and cancelled end a run.
constexpr bool is_terminal(PipelineStage s) {
  return s == PipelineStage::Completed || s == PipelineStage::Failed ||
         s == PipelineStage::Cancelled;
}

}  // namespace tz::pipeline
