/*
 * Supplies the default set of collection stages and the error that names a stage which is not
 * available.
 */
#include "pipeline/collection/stages_table.h"

#include <fmt/format.h>

namespace tz::pipeline::collection {

Error missing_stage(std::string_view name) {
  return Error::message(fmt::format("Collection stage is not available: {}", name));
}

CollectionStages default_collection_stages() {
  CollectionStages stages;
  return stages;
}

}  // namespace tz::pipeline::collection
