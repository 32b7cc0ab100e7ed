#pragma once
// The check of an imported COLMAP project as the source of a re-shoot: its recorded database and
// sparse model must describe the same images, cameras and feature points, and every image file
// must be there with its camera's size and no rotation, before new frames may be registered
// into that model. Reads the model, the database (immutable, read-only) and image headers;
// writes nothing.
#include <filesystem>
#include <functional>

#include "core/errors/error.h"
#include "pipeline/reshoot/source/identity.h"
#include "project/records/metadata.h"
#include "project/records/provenance.h"

namespace tz::pipeline::reshoot_runner {

// The re-check of an imported COLMAP reconstruction that the model import owns.
using RevalidateImportedColmap = std::function<Status(const project::ImportedColmapProvenance&)>;

Result<reshoot_source::SourceAssets> imported_source_assets(
    const std::filesystem::path& project, project::ProjectMetadata metadata,
    const RevalidateImportedColmap& revalidate);

}  // namespace tz::pipeline::reshoot_runner
