#pragma once
// Source preparation of a collection's materials: every material of a "materials" request, in
// request order, becomes project images in work/frames, work/colmap_frames and work/masks under
// the source prefix ("b" + project id without hyphens + "_s" + position in four digits + "_"),
// and one SourceCheckpoint in the run's input checkpoint, written to state.json as soon as the
// source is done. A source whose checkpoint matches its id and identity and whose images are all
// still on disk is not prepared again; a video whose saved frame plan can be re-extracted exactly
// (a recovery source) is restored instead of planned anew.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "pipeline/roads/collection/context.h"

namespace tz::pipeline::collection {

// "INPUT_CHANGED": a material's files are not the ones the user confirmed.
inline constexpr std::string_view kInputChanged = "INPUT_CHANGED";
inline constexpr std::string_view kMissingFrameMapping = "Missing source frame mapping";
// "正在准备补拍画面": image preparation in a re-shoot project.
inline constexpr std::string_view kPreparingReshootImages = "正在准备补拍画面";
// The blocking job that prepares an image material; a lost job is its own failure.
inline constexpr std::string_view kImagePreparationJob = "collection-image-preparation";

// "b{project id, 32 hex digits}_s{position:04}_".
std::string source_prefix(const std::string& project_id, uint64_t position);
// work/inputs/{position:04}.
stdfs::path source_work_folder(const project::ProjectPaths& paths, uint64_t position);

// The prepare_materials stage.
Status prepare_materials(CollectionContext& ctx);

}  // namespace tz::pipeline::collection
