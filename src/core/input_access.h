#pragma once
// The check that an input path lies inside the folders a caller may read, with the refusal in
// the task service's error form: a ServiceError "INVALID_PATH" or "PATH_NOT_AUTHORIZED".
#include <expected>
#include <filesystem>
#include <span>

#include "core/service_error.h"

namespace tz::fs {

// Canonicalises `input` (it must exist) and admits it when it lies, by whole path components,
// inside one of `roots` or is one of them. A root that cannot be canonicalised or is not
// canonical as given (relative, or reached through a symbolic link) admits nothing. Gives the
// canonical input path.
ServiceResult<std::filesystem::path> authorize_input(const std::filesystem::path& input,
                                                     std::span<const std::filesystem::path> roots);

}  // namespace tz::fs
