#pragma once
// Writes a new Gaussian PLY from a source model with the model transform, crop and deletion
// bitmap applied: the header with the kept count, the kept rows transformed, the source's
// trailing bytes. The file is written under a temporary name beside the destination, fsynced,
// verified with the quick inspection and only then renamed into place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "core/errors/error.h"
#include "splat/edits/editing.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_transform.h"

namespace tz::splat {

// (processed, total) rows; the export passes over the rows twice, so total = 2 × vertex count.
using ExportProgress = std::function<void(uint64_t processed, uint64_t total)>;
using ShouldCancel = std::function<bool()>;

Result<PlyInfo> export_transformed_ply_to(const std::filesystem::path& source,
                                          const std::filesystem::path& destination,
                                          const splat::GaussianTransform& transform,
                                          const EditFilter& filter,
                                          const ExportProgress& report_progress,
                                          const ShouldCancel& should_cancel);

// The same export into `directory`/"edit.ply", an export the user keeps: it has the user's
// umask (the export above is the program's own file, 0600). Gives that path with the file's
// summary.
Result<std::pair<std::filesystem::path, PlyInfo>> export_transformed_ply_with_edits(
    const std::filesystem::path& source, const std::filesystem::path& directory,
    const splat::GaussianTransform& transform, const EditFilter& filter,
    const ExportProgress& report_progress);

}  // namespace tz::splat
