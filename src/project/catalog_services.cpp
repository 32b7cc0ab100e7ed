/*
 * Keeps two process-wide callbacks, one that inspects a model file and one that tells whether a
 * publication is committed, behind one mutex. Callers copy the callback under the lock and run it
 * after release, so a slow callback does not hold up others and may itself call the setters. With
 * none installed, a PLY header is read here and the publication answer is false.
 */
#include "project/catalog_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/fs.h"

namespace tz::project {

namespace {
std::mutex g_mutex;
ModelInspector g_inspector;
PublicationChecker g_publication;

Result<ModelInspection> read_ply_header(const std::filesystem::path& ply) {
  TZ_TRY(fd, fs::open(ply, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  // Only the first 64 KiB are examined, so end_header must lie within them.
  std::string head(64 * 1024, '\0');
  ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) return fail_errno(errno);
  head.resize(static_cast<size_t>(n));
  const size_t end = head.find("end_header\n");
  if (head.rfind("ply\n", 0) != 0 || end == std::string::npos)
    return fail_message("not a PLY file");
  if (head.find("\nformat binary_little_endian 1.0\n") == std::string::npos)
    return fail_message("unsupported PLY format");
  const std::string key = "\nelement vertex ";
  size_t at = head.find(key);
  // A match after end_header would lie in the vertex data, so it does not count as a declaration.
  if (at == std::string::npos || at > end) return fail_message("PLY file has no vertex element");
  at += key.size();
  uint64_t count = 0;
  bool digits = false;
  for (; at < head.size() && head[at] >= '0' && head[at] <= '9'; ++at) {
    // Leaves room for the largest digit before multiplying, so count * 10 + 9 cannot wrap.
    if (count > (UINT64_MAX - 9) / 10) return fail_message("PLY vertex count out of range");
    count = count * 10 + static_cast<uint64_t>(head[at] - '0');
    digits = true;
  }
  if (!digits) return fail_message("PLY vertex count missing");
  return ModelInspection{count, static_cast<uint64_t>(st.st_size)};
}
}  // namespace

void set_model_inspector(ModelInspector inspector) {
  std::lock_guard lock(g_mutex);
  g_inspector = std::move(inspector);
}

void set_publication_checker(PublicationChecker checker) {
  std::lock_guard lock(g_mutex);
  g_publication = std::move(checker);
}

Result<ModelInspection> inspect_model(const std::filesystem::path& ply) {
  ModelInspector f;
  {
    std::lock_guard lock(g_mutex);
    f = g_inspector;
  }
  return f ? f(ply) : read_ply_header(ply);
}

Result<bool> committed_publication(const std::filesystem::path& project,
                                   const ProjectMetadata& metadata) {
  PublicationChecker f;
  {
    std::lock_guard lock(g_mutex);
    f = g_publication;
  }
  return f ? f(project, metadata) : Result<bool>(false);
}

}  // namespace tz::project
