#pragma once
// The temporary-PNG focal preflight of a collection, run before its features are extracted. It
// decides which focal records are in force for this run and keeps them in the input checkpoint.
// When they differ from an earlier run's, the change is made in two phases that survive an
// interruption: first the records become pending and every stage result that depends on them
// (features, matches, models, training) is invalidated and written; then the caches are rebuilt
// and the records are committed. A pending change is resumed without inspecting again.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "pipeline/roads/collection/context.h"
#include "pipeline/roads/collection/focal_preflight/focal_preflight.h"

namespace tz::pipeline::collection {

inline constexpr std::string_view kFocalActivity = "正在检查图片焦距信息";
inline constexpr std::string_view kMissingFocalInputs = "Missing prepared inputs for focal policy";

// What the preflight needs beyond the context; the defaults are the program's own.
struct FocalServices {
  // The focal records the workaround asks for (none: it does not apply). Default:
  // inspect_collection_focal with the run's COLMAP, on the blocking pool.
  std::function<Result<std::optional<std::vector<FocalRecord>>>(CollectionContext&)> inspect;
  // Moves the stale caches named in retryCachePending out of the way (empty: nothing to do).
  std::function<Status(CollectionContext&)> prepare_continuation;
  // Restores the base database and model (empty: there is no base).
  std::function<Status(CollectionContext&)> restore_database_base;
};

FocalServices default_focal_services();

Status apply_collection_focal_preflight(CollectionContext& ctx, const FocalServices& services);

// The dispatcher's step on a material work order (after its working database was settled): the
// preflight with the program's services over the state's own checkpoint; nothing without one.
Status apply_work_order_focal_preflight(PipelineRunner& runner,
                                        const project::ProjectManager& manager,
                                        const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state);

}  // namespace tz::pipeline::collection
