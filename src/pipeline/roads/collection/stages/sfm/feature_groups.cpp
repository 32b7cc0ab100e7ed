/*
 * Turns the checkpoint JSON into camera groups per source and finds the focal parameters of one
 * group among JSON focal records. Position carries the meaning: entry i belongs to source i of the
 * checkpoint, and a group's index within its source is what focal records are matched on.
 */
#include "pipeline/roads/collection/stages/sfm/feature_groups.h"

#include "pipeline/roads/collection/focal_preflight/focal_preflight.h"

namespace tz::pipeline::collection {

Result<std::vector<SourceFeatureGroups>> feature_groups_of(const project::ProjectPaths& paths,
                                                           const json::Value& inputs) {
  TZ_TRY(view, read_input_checkpoint(inputs));
  std::vector<SourceFeatureGroups> out;
  for (const SourceView& source : view.sources) {
    TZ_TRY(groups, collection_feature_groups(paths, view, source));
    SourceFeatureGroups entry;
    entry.groups = std::move(groups.groups);
    // The source camera id is passed on only when the groups say it is reused.
    if (groups.reuses_source_camera) entry.reused_camera_id = groups.source_camera_id;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::optional<std::string>> focal_camera_params(const std::vector<json::Value>& records,
                                                       const std::string& source_id,
                                                       uint64_t group_index) {
  for (const json::Value& value : records) {
    // Records are parsed up to the match, so a malformed one before it fails the lookup.
    TZ_TRY(record, FocalRecord::from_json(value));
    if (record.sourceId == source_id && record.groupIndex == group_index)
      return std::optional<std::string>(record.camera_params());
  }
  return std::optional<std::string>();
}

}  // namespace tz::pipeline::collection
