/*
 * Looks up the printable name of a stage in a table indexed by the stage's number.
 */
#include "pipeline/progress/events/stage.h"

namespace tz::pipeline {

std::string_view display_name(PipelineStage s) {
  // The entries must stand in the order of the enumeration: index 5 gives "Matching". The bound
  // kStageCount makes a surplus name a compile error, but a missing one would just leave an empty
  // text at the end, so enumeration, count and table have to change together.
  static constexpr std::string_view kNames[kStageCount] = {"Created",
                                                           "ProbingVideo",
                                                           "PlanningFrames",
                                                           "ExtractingFrames",
                                                           "ExtractingFeatures",
                                                           "Matching",
                                                           "Reconstructing",
                                                           "ValidatingReconstruction",
                                                           "TrainingSplats",
                                                           "Exporting",
                                                           "Completed",
                                                           "Failed",
                                                           "Cancelled"};
  return kNames[stage_index(s)];
}

}  // namespace tz::pipeline
