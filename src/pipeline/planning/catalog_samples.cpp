#include "pipeline/planning/catalog_samples.h"

#include <algorithm>

#include "project/store/catalog.h"

namespace tz::pipeline {

std::vector<RuntimeSample> catalog_runtime_samples() {
  std::vector<RuntimeSample> out;
  for (const project::RuntimeSample& earlier : project::runtime_samples()) {
    if (!earlier.metadata.duration_ms || !earlier.frame_count) continue;
    const project::PipelineStateFile& s = earlier.state;
    RuntimeSample sample;
    sample.trainer_preset = s.brush_training.resolved;
    if (s.resolution_plan)
      sample.working_long_edge =
          std::max(s.resolution_plan->working_width, s.resolution_plan->working_height);
    sample.resolution_policy_version = s.resolution_policy_version;
    sample.frames = *earlier.frame_count;
    sample.duration_ms = *earlier.metadata.duration_ms;
    if (s.video) sample.source_long_edge = std::max<uint32_t>({s.video->width, s.video->height, 1});
    sample.input_type = earlier.metadata.input_type;
    sample.quality = earlier.metadata.quality;
    out.push_back(std::move(sample));
  }
  return out;
}

}  // namespace tz::pipeline
