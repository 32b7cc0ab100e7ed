#pragma once
// The feature stage of a collection: SIFT features of every prepared image of every source into
// the working database "colmap/database.db", one extraction per camera group (its own camera,
// camera parameters, masks and size limits), then the COLMAP camera ids of every source. A
// partial database left by a stopped run is archived before extraction starts again.
//
// The mask check of one group (`use_masks`) decides whether COLMAP gets the mask folder: masks
// are used when any image of the group has one or the source records transparency, and then
// every image must have a mask of its own size.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "pipeline/roads/collection/stages/run.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline::collection {

namespace feature_input {

// "COLMAP feature mask preflight: {reason}; image={name}".
Error invalid(std::string_view reason, std::string_view image);
// The error with the context "COLMAP feature mask preflight; role={role}; image={name}": an I/O
// cause keeps the cause and gets the context as its diagnostic, any other error becomes the
// message "{context}: {text}".
Error contextual(Error error, std::string_view role, std::string_view image);

// Whether the group's masks are to be used. Blocking.
Result<bool> use_masks(const stdfs::path& image_root, const stdfs::path& mask_root,
                       const std::vector<std::string>& names, bool masks_required,
                       const CancellationToken& cancel);

}  // namespace feature_input

// work/masks when the group's masks are used; the check runs on the blocking pool as the job
// kMaskCheckJob, and a job that fails is the plain message of its failure.
inline constexpr std::string_view kMaskCheckJob = "collection_feature_mask_check";
Result<std::optional<stdfs::path>> feature_masks_for_group(const std::vector<std::string>& names,
                                                           const project::ProjectPaths& paths,
                                                           const CancellationToken& cancel,
                                                           bool masks_required);

// The list file of group `group` of the source at position `source` of the checkpoint.
stdfs::path feature_group_list(const project::ProjectPaths& paths, size_t source, size_t group);

// The stage; ends at once when "featuresComplete" is set. `applied_focal_records` are the focal
// records this run's focal preflight put in force (none when the workaround did not apply); the
// records stored in the state are not used in their place.
Status run_collection_features(const StageRun& run, project::PipelineStateFile& state,
                               const std::vector<json::Value>& applied_focal_records);

}  // namespace tz::pipeline::collection
