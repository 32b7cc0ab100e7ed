#pragma once
// The camera groups of the collection's sources and the focal overrides of the groups, read
// from the input checkpoint as stored in state.json. The focal records and the checkpoint view
// live in headers that cannot meet the typed checkpoint in one unit, so this unit speaks JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "project/store/paths.h"

namespace tz::pipeline::collection {

struct SourceFeatureGroups {
  std::vector<std::vector<std::string>> groups;
  // The camera of the source project the source keeps; none: cameras of its own.
  std::optional<uint32_t> reused_camera_id;
};

// One entry per source of the checkpoint, in order (the frozen source gets no groups).
Result<std::vector<SourceFeatureGroups>> feature_groups_of(const project::ProjectPaths& paths,
                                                           const json::Value& inputs);

// The "f,cx,cy,k" parameters of the record for (source, group) among `records`; none when no
// record names the group.
Result<std::optional<std::string>> focal_camera_params(const std::vector<json::Value>& records,
                                                       const std::string& source_id,
                                                       uint64_t group_index);

}  // namespace tz::pipeline::collection
