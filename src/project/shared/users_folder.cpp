/*
 * Writes a file into a user's folder only after check_own_folder accepts that folder; a refusal
 * returns before anything is written.
 */
#include "project/shared/users_folder.h"

#include <string>

#include "core/files/atomic_write.h"
#include "project/settings/projects_root.h"

namespace tz::project {

Status write_in_users_folder(const std::filesystem::path& folder, std::string_view name,
                             std::string_view bytes, std::string_view what) {
  TZ_CHECK(check_own_folder(folder, what));
  return fs::write_file_atomic(folder / std::string(name), bytes);
}

}  // namespace tz::project
