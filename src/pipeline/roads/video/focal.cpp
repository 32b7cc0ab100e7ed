/*
 * Brings the saved project state in line with the focal override found for the prepared PNG
 * frames. The preflight asks the given detector, or the default one, and compares the returned
 * checkpoint with the saved one. On a difference it lists the caches that hold files, clears the
 * completion flags, saves the state, moves the caches into an archive folder and saves again with
 * the new checkpoint. That order must stay: until the archive has succeeded, state.json holds no
 * checkpoint that a later run could match.
 */
#include "pipeline/roads/video/focal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/records/crypto.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

// The decision line is a log line without a known end of the step.
LogDetail decision_line() {
  LogDetail d;
  d.indeterminate = true;
  return d;
}

Error io_from(const std::error_code& ec) {
  return Error::io(IoError::from_errno(ec.value()));
}

// The caches computed with the old camera parameters that hold anything, in archive order.
Result<std::vector<std::pair<std::string, stdfs::path>>> focal_caches(
    const project::ProjectPaths& paths) {
  std::vector<std::pair<std::string, stdfs::path>> caches;
  for (const auto& [name, folder] :
       {std::pair<std::string, stdfs::path>{"colmap", paths.colmap}, {"brush", paths.brush}}) {
    // A folder whose metadata cannot be read (links followed), a dangling link among them, is
    // not there; a link to a folder is refused.
    struct stat followed {};
    if (::stat(folder.c_str(), &followed) != 0) continue;
    struct stat own {};
    // stat followed links, so it cannot tell a link from a folder; lstat describes the entry
    // itself. An entry that disappears between the two calls is an error here, not a skip.
    if (::lstat(folder.c_str(), &own) != 0) return fail_errno(errno);
    if (S_ISLNK(own.st_mode)) return fail(Error::unsupported_path(folder));
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    // Checked before the iterator is compared: a failed open also yields the end iterator and
    // would pass for an empty folder. A plain file under this name fails here too.
    if (ec) return fail(io_from(ec));
    if (it != stdfs::directory_iterator()) caches.emplace_back(name, folder);
  }
  return caches;
}

// Moves every cache into one new archive folder; a failed move puts back what was moved.
Status archive_caches(const project::ProjectPaths& paths,
                      const std::vector<std::pair<std::string, stdfs::path>>& caches) {
  // The random part gives each archive its own folder, so a repeated invalidation does not collide
  // with an earlier one.
  const stdfs::path archive =
      paths.work / "cache-archive" / fmt::format("temporary-png-focal-v1-{}", crypto::uuid_v4());
  std::error_code ec;
  stdfs::create_directories(archive, ec);
  if (ec) return fail(io_from(ec));
  std::vector<std::pair<stdfs::path, stdfs::path>> moved;
  for (const auto& [name, folder] : caches) {
    const stdfs::path to = archive / name;
    stdfs::rename(folder, to, ec);
    if (ec) {
      // Undone in reverse, with a separate error code so that the message below still reports the
      // move that failed. If colmap was moved and brush fails, colmap goes back and the text
      // carries brush's error.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ignored;
        stdfs::rename(it->second, it->first, ignored);
      }
      return fail_message(fmt::format("Cannot archive temporary PNG focal cache: {}",
                                      IoError::from_errno(ec.value()).display()));
    }
    moved.emplace_back(folder, to);
  }
  return {};
}

}  // namespace

Result<std::optional<focal::FocalOverride>> detect_png_focal(const RoadRun& run,
                                                             const project::ProjectPaths& paths,
                                                             const project::PipelineStateFile&) {
  focal::ExtractionSettings settings;
  settings.image_folder = paths.colmap_frames;
  settings.camera_model = "SIMPLE_RADIAL";
  return focal::detect_selected(std::nullopt, std::nullopt, settings, run.engines.colmap,
                                *run.processes);
}

Result<std::optional<focal::FocalOverride>> temporary_png_focal_preflight(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::PipelineStateFile& state, const FocalDetector& detect) {
  TZ_TRY(found, detect ? detect(run, paths, state) : detect_png_focal(run, paths, state));
  if (!found) {
    run.log(PipelineStage::ExtractingFeatures,
            "[TemporaryPngFocal] enabled=false (input/runtime not confirmed applicable)",
            decision_line());
    return std::optional<focal::FocalOverride>();
  }
  bool invalidated = false;
  if (!state.temporary_png_focal || !(*state.temporary_png_focal == found->checkpoint)) {
    // Listed before the state is touched: a refused link returns here with flags and state.json
    // unchanged.
    TZ_TRY(caches, focal_caches(paths));
    // Must be read before the flags below are cleared. With no cache folders but features_complete
    // set it is true; on a fresh project it is false, although the checkpoint is still saved.
    invalidated = !caches.empty() || state.features_complete || state.matching_complete ||
                  state.reconstruction_complete || state.brush_complete;
    state.features_complete = false;
    state.matching_complete = false;
    state.reconstruction_complete = false;
    state.brush_complete = false;
    state.validated_output.reset();
    state.stage = PipelineStage::ExtractingFrames;
    state.temporary_png_focal.reset();
    // Saved before the folders move, so state.json does not call stages finished whose results
    // have already left their place.
    TZ_CHECK(manager.write_state(paths.state_json, state));
    if (!caches.empty()) TZ_CHECK(archive_caches(paths, caches));
    state.temporary_png_focal = found->checkpoint;
    TZ_CHECK(manager.write_state(paths.state_json, state));
  }
  run.log(PipelineStage::ExtractingFeatures,
          fmt::format("[TemporaryPngFocal] enabled=true image={} focalLength={} xResolution={} "
                      "unit={} cameraParams={} cacheInvalidated={}",
                      found->checkpoint.image_name, found->raw_focal_length,
                      found->raw_x_resolution, found->unit, found->camera_params(), invalidated),
          decision_line());
  return found;
}

}  // namespace tz::pipeline::video_road
