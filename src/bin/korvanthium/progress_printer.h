#pragma once
// How `generate` shows its progress on standard error: one line per event of the task, with the
// run's overall progress, the stage's record name and the event's message.
#include <string>

#include "pipeline/progress/events/event.h"

namespace tz::cli {

// "  5.00% ExtractingFrames: message" and a newline: the progress with two decimals, right-aligned
// in six characters.
std::string progress_line(const pipeline::PipelineEvent& event);

}  // namespace tz::cli
