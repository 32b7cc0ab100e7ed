/*
 * Runs the engine checks as separate blocking-pool jobs and collects their statuses in a fixed
 * order. A second entry point puts a single-entry, process-wide cache in front of them: one caller
 * runs the checks with the lock released, while others take the stored result for the same paths
 * or wait for the run to end.
 */
#include "engines/check_all.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "core/threads/pool.h"
#include "engines/colmap/check.h"

namespace tz::engines {

std::vector<EngineStatus> check_all_with_policy(const EnginePaths& paths,
                                                AccelerationProbePolicy policy) {
  // Each check owns its process manager; they share nothing and run side by side.
  auto ffmpeg =
      pool::spawn([p = paths.ffmpeg] { return check_basic(p, EngineKind::Ffmpeg, {"-version"}); });
  auto ffprobe = pool::spawn(
      [p = paths.ffprobe] { return check_basic(p, EngineKind::Ffprobe, {"-version"}); });
  auto colmap = pool::spawn(
      [p = paths.colmap, root = paths.root, policy] { return check_colmap(p, root, policy); });
  auto brush = pool::spawn([p = paths.brush] { return check_brush(p); });
  // The order of the get() calls, not of completion, fixes the order of the result.
  std::vector<EngineStatus> out;
  out.push_back(ffmpeg.get());
  out.push_back(ffprobe.get());
  out.push_back(colmap.get());
  out.push_back(brush.get());
  return out;
}

std::vector<EngineStatus> check_all_shared(const EnginePaths& paths,
                                           std::chrono::milliseconds max_age) {
  using Clock = std::chrono::steady_clock;
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    bool running = false;
    std::optional<EnginePaths> paths;
    Clock::time_point taken;
    std::vector<EngineStatus> statuses;
  };
  static Shared shared;
  std::unique_lock guard(shared.lock);
  for (;;) {
    // Before the first run the optional is empty and matches no paths.
    if (shared.paths == paths) {
      if (Clock::now() - shared.taken < max_age) return shared.statuses;
      // While another caller brings it up to date, the last result answers.
      if (shared.running) return shared.statuses;
      break;
    }
    // After a wake-up the loop looks again: the finished run may have been for other paths, and
    // then this caller starts its own.
    if (!shared.running) break;
    shared.done.wait(guard);
  }
  shared.running = true;
  guard.unlock();
  auto statuses = check_all_with_policy(paths, AccelerationProbePolicy::ReuseRecent);
  guard.lock();
  shared.running = false;
  shared.paths = paths;
  shared.taken = Clock::now();
  shared.statuses = statuses;
  shared.done.notify_all();
  return statuses;
}

}  // namespace tz::engines
