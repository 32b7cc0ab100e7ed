#pragma once
// The path check of database recovery: a path below the project folder is walked component by
// component without following links, so that no recovery step reads or writes through a
// redirection planted inside the project.
#include <filesystem>

#include "core/error.h"

namespace tz::pipeline::working_database {

// Every component of `path` below `root` exists and is no symbolic link. A path that is not
// below the root component by component, or that holds a root, "." or "..", is refused. The
// root itself is not examined. Refusals are I/O errors of kind permission-denied.
Status validate_recovery_path(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tz::pipeline::working_database
