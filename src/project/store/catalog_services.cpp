/*
 * Keeps one replaceable publication check behind a mutex and answers false while none is
 * installed.
 */
#include "project/store/catalog_services.h"

#include <mutex>

namespace tz::project {

namespace {
std::mutex g_mutex;
PublicationChecker g_publication;
}  // namespace

void set_publication_checker(PublicationChecker checker) {
  std::lock_guard lock(g_mutex);
  g_publication = std::move(checker);
}

Result<bool> committed_publication(const std::filesystem::path& project,
                                   const ProjectMetadata& metadata) {
  PublicationChecker f;
  {
    // Only the copy is made under the lock, so the check may itself call set_publication_checker.
    std::lock_guard lock(g_mutex);
    f = g_publication;
  }
  return f ? f(project, metadata) : Result<bool>(false);
}

}  // namespace tz::project
