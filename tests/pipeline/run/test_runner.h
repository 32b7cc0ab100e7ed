#pragma once
// A runner with the system's FFmpeg whose events go into `events`, for test units that cannot
// include the runner's header (it is defined in recoveries_test.cpp).
#include <memory>
#include <vector>

#include "pipeline/progress/events/event.h"

namespace tz::pipeline {

class PipelineRunner;

std::shared_ptr<PipelineRunner> runner_with_ffmpeg(std::vector<PipelineEvent>* events);

}  // namespace tz::pipeline
