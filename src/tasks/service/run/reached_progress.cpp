/*
 * Keeps one small JSON record per task with the run id and the progress figure of its latest
 * write. A reader must name the same run, so a figure left by an earlier run is never shown for a
 * later one. Reading treats a failure as "no figure", while writing reports it.
 */
#include "tasks/service/run/reached_progress.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/json.h"
#include "core/records/record_codecs.h"

namespace tz::tasks {

namespace {
constexpr uint64_t kMaxReachedBytes = 4096;
// The file is named by the task's id: only a well-formed id names one.
bool names_a_file(const Uuid& task_id) {
  // An id the parser refuses gives an empty optional, which equals no string, so something like
  // "../x" never becomes part of a path.
  return json::parse_uuid(task_id) == task_id;
}
}  // namespace

std::filesystem::path reached_progress_path(const std::filesystem::path& directory,
                                            const Uuid& task_id) {
  return directory / "running" / (task_id + ".json");
}

Status write_reached_progress(const std::filesystem::path& directory, const Uuid& task_id,
                              const Uuid& run_id, float estimated_progress) {
  if (!names_a_file(task_id)) return fs::fail_at(directory, EINVAL);
  const std::filesystem::path path = reached_progress_path(directory, task_id);
  // Makes one level only, so `directory` itself must already exist. EEXIST also comes back for a
  // link of that name, which is why the link check follows.
  if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST)
    return fs::fail_at(path.parent_path(), errno);
  if (auto link = fs::is_symlink(path.parent_path()); !link || *link)
    return fs::fail_at(path.parent_path(), ELOOP);
  json::Value record = json::Value::object();
  record.set("run_id", run_id);
  record.set("estimated_progress", estimated_progress);
  return fs::atomic_write_json(path, record);
}

std::optional<float> read_reached_progress(const std::filesystem::path& directory,
                                           const Uuid& task_id, const Uuid& run_id) {
  if (!names_a_file(task_id)) return std::nullopt;
  auto text = fs::read_file_nofollow(reached_progress_path(directory, task_id), kMaxReachedBytes);
  if (!text) return std::nullopt;
  auto record = json::parse(*text);
  if (!record || !record->is_object()) return std::nullopt;
  const json::Value* run = record->find("run_id");
  const json::Value* figure = record->find("estimated_progress");
  if (!run || !run->is_string() || run->as_string() != run_id) return std::nullopt;
  if (!figure || !figure->is_number()) return std::nullopt;
  const double value = figure->as_double();
  // For example 42.5 is returned, while -1 or 120 counts as no figure.
  if (!std::isfinite(value) || value < 0.0 || value > 99.9) return std::nullopt;
  return static_cast<float>(value);
}

void forget_reached_progress(const std::filesystem::path& directory, const Uuid& task_id) {
  if (!names_a_file(task_id)) return;
  std::error_code ec;
  // The error code overload keeps this from throwing; a failed removal is ignored.
  std::filesystem::remove(reached_progress_path(directory, task_id), ec);
}

}  // namespace tz::tasks
