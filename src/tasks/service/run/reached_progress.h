#pragma once
// The figure a running task's bar reached, kept in the task's own small record beside tasks.json
// ({records folder}/running/{task id}.json), so that a run the program's death cut off still shows
// it. Writing one costs the same whatever the history holds; loading takes it into the cut-off
// record, and the run's end (or that load) removes it.
#include <filesystem>
#include <optional>

#include "core/errors/error.h"
#include "tasks/records.h"

namespace tz::tasks {

std::filesystem::path reached_progress_path(const std::filesystem::path& directory,
                                            const Uuid& task_id);
// Writes {"run_id", "estimated_progress"} crash-safely, making the folder when missing.
Status write_reached_progress(const std::filesystem::path& directory, const Uuid& task_id,
                              const Uuid& run_id, float estimated_progress);
// The figure kept for the run, or none when there is no record, it belongs to another run, or
// it does not read (a link, more than a few bytes, a value outside 0 to 99.9).
std::optional<float> read_reached_progress(const std::filesystem::path& directory,
                                           const Uuid& task_id, const Uuid& run_id);
// Removes the task's record, when there is one.
void forget_reached_progress(const std::filesystem::path& directory, const Uuid& task_id);

}  // namespace tz::tasks
