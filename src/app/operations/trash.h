#pragma once
// The freedesktop trash of the user's home (XDG_DATA_HOME/Trash, else ~/.local/share/Trash): a
// path moves to "files/" under a name of its own, beside an "info/{name}.trashinfo" that records
// where it came from and when, so that the file manager can restore it. Nothing is ever deleted
// outright: a path that cannot be moved there (another file system, say) stays where it is.
#include <filesystem>

#include "core/error.h"

namespace tz::app::operations {

// The trash folder that move_to_trash uses.
Result<std::filesystem::path> home_trash();

// Moves an existing absolute path into the home trash; the failure is an I/O error and the path
// is left in place.
Status move_to_trash(const std::filesystem::path& path);

}  // namespace tz::app::operations
