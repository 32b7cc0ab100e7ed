#pragma once
// The gate every entry point applies to paths offered as new material, before anything else is
// done with them: COLMAP data is refused ("colmap_disabled"), and so is anything that is not an
// MP4 or MOV video, an image or a folder holding at least two images, and a selection whose loose
// image files number exactly one ("unsupported_input"). It reads only file-system metadata and
// directory listings; it opens no file and changes nothing. Plain synchronous functions.
#include <filesystem>
#include <vector>

#include "core/errors/error.h"
#include "pipeline/materials/inputs/request.h"

namespace tz::pipeline::input_admission {

// The ten COLMAP model file names ("cameras.bin" ... "frames.txt") ignoring ASCII case, or any
// file whose extension is "db" in any case. Only the name is examined.
bool is_colmap_input_file(const stdfs::path& path);
// A model file or "database.db" in the folder, as a regular file or a symbolic link (dangling
// too); a missing name or a component that is not a folder means absent; other errors are I/O.
Result<bool> directory_has_marker(const stdfs::path& folder);
// The sub-folders among the first 256 entries of the folder (entry type, links not followed); a
// folder that does not exist gives none.
Result<std::vector<stdfs::path>> child_directories(const stdfs::path& folder);
// A COLMAP file, or a folder with markers in itself, in "sparse", in a child of "sparse", or,
// for a folder named "sparse", in one of its children.
Result<bool> path_contains_colmap_input(const stdfs::path& path);

Status ensure_new_paths_supported(const std::vector<stdfs::path>& paths);
// A colmap request is refused without touching the file system; a materials request needs at
// least one material and two paths in every image list, then its paths pass the check above.
Status ensure_new_inputs_supported(const GenerationInputs& request);

}  // namespace tz::pipeline::input_admission
