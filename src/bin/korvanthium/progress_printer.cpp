/*
 * Formats one progress event as a newline-terminated line; a progress of 100 fills the number
 * column as "100.00".
 */
#include "bin/korvanthium/progress_printer.h"

#include <fmt/format.h>

#include "pipeline/progress/events/stage.h"

namespace tz::cli {

std::string progress_line(const pipeline::PipelineEvent& event) {
  return fmt::format("{:6.2f}% {}: {}\n", event.progress, pipeline::display_name(event.stage),
                     event.message);
}

}  // namespace tz::cli
