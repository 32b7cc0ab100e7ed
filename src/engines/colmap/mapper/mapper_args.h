#pragma once
// COLMAP mapper command lines, the output guard that refuses a mapper command whose output could
// land on or inside its own inputs, and the removal of bundle-adjustment backend options.
#include <filesystem>

#include "engines/colmap/runner.h"

namespace tz::engines {

ColmapArgs mapper_args(const stdfs::path& database, const stdfs::path& image_folder,
                       const std::optional<stdfs::path>& input_model,
                       const stdfs::path& output_folder, bool tri_ignore_two_view_tracks);
ColmapArgs incremental_mapper_args(const stdfs::path& database, const stdfs::path& image_folder,
                                   const stdfs::path& input_model, const stdfs::path& output_folder,
                                   const stdfs::path& image_list);
Status guard_mapper_output(const stdfs::path& output_folder, const stdfs::path& working_directory,
                           const ColmapArgs& command);
ColmapArgs without_ba_backends(ColmapArgs command);

// Whether `inner` lies inside `outer` or equals it, component by component.
bool path_within(const stdfs::path& inner, const stdfs::path& outer);

}  // namespace tz::engines
