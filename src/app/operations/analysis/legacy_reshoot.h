#pragma once
// The earlier re-shoot checks (any recipe version but 2) with this program's own collaborators:
// the catalogue, the source's reusable reconstruction, the COLMAP model reader and the capture
// scan. Nothing is written.
#include "engines/paths.h"
#include "pipeline/roads/reshoot/entry/legacy_reports.h"

namespace tz::app::operations::analysis {

pipeline::reshoot_runner::LegacyReportServices legacy_reshoot_services(
    const engines::EnginePaths& engines);

}  // namespace tz::app::operations::analysis
