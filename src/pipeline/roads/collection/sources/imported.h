#pragma once
// Preparation of an imported COLMAP model (a "colmap" request): its images are copied into the
// project under their model names, the model becomes the authoritative model, the database of an
// eligible input is copied beside it, and the checkpoint gets the one source "imported" and the
// imported execution plan. Features, matching, mapping and the joint bridge never run for it.
#include <string_view>

#include "core/errors/error.h"
#include "media/images/projection.h"
#include "pipeline/roads/collection/context.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {

inline constexpr std::string_view kImportedAnnouncement =
    "使用导入的重建结果，跳过特征提取、图像匹配和相机重建。";

// The projection of a source built from a COLMAP model: equirectangular when every registered
// image has an equirectangular camera, perspective when none has, undecided otherwise.
media::VideoProjection model_projection(const sfm::Model& model);

// The prepare_imported_model stage.
Status prepare_imported_model(CollectionContext& ctx);

}  // namespace tz::pipeline::collection
