#pragma once
// The GPS records of a re-shoot's photos: the source images it keeps take the fixes of the
// source project's validated GPS manifest (and its origin, when the source's decision trusted
// it), or else are read again from the prepared frames; the new photographs are read from the
// copies the run took of them (the new capture's folder itself for a project prepared before
// copies were kept), which must still hold as many photographs as the plan named.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "project/records/metadata.h"
#include "project/store/paths.h"
#include "sfm/gps/gps.h"

namespace tz::pipeline::video_road {

struct ReshootGpsRecords {
  std::vector<sfm::gps::Record> records;
  std::optional<sfm::gps::GpsFix> origin;
};

// work/reshoot-inputs: the new capture's photographs as the run opened and took them, in the
// capture's order, kept for the stages that read the originals after preparation.
std::filesystem::path reshoot_inputs_folder(const project::ProjectPaths& paths);

// `source_names`: the source images kept in the re-shoot model; `new_names`: the names given to
// the new photographs, in the order of the new capture's files.
Result<ReshootGpsRecords> reshoot_records(const project::ProjectMetadata& metadata,
                                          const project::ProjectPaths& paths,
                                          const std::vector<std::string>& source_names,
                                          const std::vector<std::string>& new_names,
                                          const CancellationToken& cancel);

}  // namespace tz::pipeline::video_road
