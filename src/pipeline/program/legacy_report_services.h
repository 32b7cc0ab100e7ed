#pragma once
// The earlier re-shoot checks (the desktop commands' checks for any recipe version but 2, and the
// start of a re-shoot without confirmed options) with the pipeline's own collaborators: the
// catalogue, the source's reusable reconstruction, the COLMAP model reader and the capture scan.
// Nothing is written.
#include "engines/paths.h"
#include "pipeline/roads/reshoot/entry/legacy_reports.h"

namespace tz::pipeline {

reshoot_runner::LegacyReportServices legacy_report_services(const engines::EnginePaths& engines);

}  // namespace tz::pipeline
