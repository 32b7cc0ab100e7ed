/*
 * Brings the stage flags in the state into line with the files behind them. Caches from another
 * input version are moved away first, because normalize_checkpoints judges whatever it finds in
 * the working folders and does not compare versions itself. It then goes from frames to features,
 * matching, reconstruction and splats, and a stage that fails takes the later ones with it.
 * Changes are made in memory to the state passed in.
 */
#include "pipeline/roads/video/checkpoints.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include "core/records/crypto.h"
#include "image/codecs/header.h"
#include "image/codecs/image.h"
#include "media/images/image_sequence.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/video/frames.h"
#include "presets/await_blocking.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

Error io_from(const std::error_code& ec) {
  return Error::io(IoError::from_errno(ec.value()));
}

// stat follows links, so a dangling link counts as missing.
bool exists_following_links(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A checkpoint with no version compares unequal too, so it counts as old; so does any version
// other than the current one.
bool old_input_version(const std::optional<uint32_t>& v) {
  return v != project::kColmapInputVersion;
}

// A version matters only once there is work behind it: extracted frames, or at least one finished
// re-shoot step. A fresh project without a version is therefore not archived.
bool incompatible_cache(const project::PipelineStateFile& state) {
  if (state.frames && state.frames->extracted_frames &&
      old_input_version(state.frames->colmap_input_version))
    return true;
  if (const auto& r = state.reshoot) {
    const bool progress = r->source_snapshot_complete || r->supplemental_frames_complete ||
                          r->supplemental_features_complete || r->incremental_matching_complete ||
                          r->incremental_reconstruction_complete;
    if (progress && old_input_version(r->colmap_input_version)) return true;
  }
  return false;
}

// The database file as the features flag needs it: metadata of a non-empty regular file.
struct DatabaseFile {
  bool regular = false;
  uint64_t size = 0;
};

// Follows links, so a linked database is judged by its target.
Result<DatabaseFile> database_metadata(const stdfs::path& database) {
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0) return fail_errno(errno);
  return DatabaseFile{S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

}  // namespace

stdfs::path cache_archive_root(const project::ProjectPaths& paths) {
  return paths.work / "cache-archive";
}

Status archive_incompatible_colmap_input_cache(const project::ProjectPaths& paths,
                                               const project::PipelineStateFile& state) {
  if (!incompatible_cache(state)) return {};
  const auto archive =
      cache_archive_root(paths) / fmt::format("colmap-input-vunknown-{}", crypto::uuid_v4());
  std::error_code ec;
  stdfs::create_directories(archive, ec);
  if (ec) return fail(io_from(ec));
  std::vector<std::pair<stdfs::path, stdfs::path>> moved;
  for (const auto& from : {paths.frames, paths.colmap_frames, paths.masks, paths.colmap,
                           paths.brush, paths.work / "reshoot-masks"}) {
    // A project may have only some of these folders, and those it lacks are skipped.
    if (!exists_following_links(from)) continue;
    const auto to = archive / from.filename();
    // A rename moves a whole folder without copying its files, but works only within one file
    // system.
    stdfs::rename(from, to, ec);
    if (ec) {
      const std::string reason = IoError::from_errno(ec.value()).display();
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ignored;
        stdfs::rename(it->second, it->first, ignored);
      }
      std::error_code ignored;
      stdfs::remove_all(archive, ignored);
      return fail_message(fmt::format("无法保存旧版 COLMAP 缓存 {}：{}", from.string(), reason));
    }
    moved.emplace_back(from, to);
  }
  return {};
}

Status normalize_checkpoints(const project::ProjectPaths& paths,
                             project::PipelineStateFile& state) {
  // Without usable frames the three records are cleared, and the features flag below falls through
  // frames.has_value(), which in turn clears all later flags.
  TZ_TRY(frames, prepared_frames_from_checkpoint(paths, state));
  if (!frames) {
    state.video.reset();
    state.image_sequence.reset();
    state.frames.reset();
  }

  const auto database_path = paths.colmap / "database.db";
  // A job that ends without an answer is an I/O failure of the read, without its own text.
  auto metadata = presets::await_blocking(
      "", [database_path] { return database_metadata(database_path); },
      [](const std::string&) -> Result<DatabaseFile> {
        return fail(Error::io(IoError::custom("background task failed")));
      });
  TZ_TRY(database, reusable_cache_validation(std::move(metadata)));
  // An empty file does not count, since SQLite can leave a zero-length file when a database is
  // opened but never written.
  const bool database_present = database && database->regular && database->size > 0;
  // Flags are only ever cleared here, never raised: files on disk do not prove that a stage
  // finished. If the database is missing, features, matching and reconstruction all become false
  // although the frames are kept.
  state.features_complete = state.features_complete && frames.has_value() && database_present;
  state.matching_complete = state.matching_complete && state.features_complete;

  // The model folder is searched only while the earlier flags hold, as a model without its matches
  // would be dropped anyway.
  if (state.matching_complete && state.reconstruction_complete) {
    TZ_TRY(model,
           reusable_cache_validation(best_sparse_model(paths.colmap / "sparse", paths.frames)));
    state.reconstruction_complete = model.has_value();
  } else {
    state.reconstruction_complete = false;
  }
  // The validated output rests on the reconstruction, so it goes as well.
  if (!state.reconstruction_complete) {
    state.validated_output.reset();
    // The bridge record describes the reconstruction that is gone; its outcome must not outlive it.
    state.bridge_backfill = media::BridgeBackfillCheckpoint{};
  }

  if (state.reconstruction_complete && state.brush_complete) {
    // A finished flag needs both a candidate file and a successful inspection of it as a Gaussian
    // PLY.
    const auto candidate = brush_candidate(paths.brush);
    if (!candidate) {
      state.brush_complete = false;
    } else {
      TZ_TRY(ply, reusable_cache_validation(splat::inspect_gaussian_ply(*candidate)));
      state.brush_complete = ply.has_value();
    }
  } else {
    state.brush_complete = false;
  }

  // Tested from the last stage back, so the first flag that holds decides. With features and
  // matching true but no reconstruction, the stage is Matching; with no flags and no extracted
  // frames it is Created.
  if (state.brush_complete)
    state.stage = PipelineStage::TrainingSplats;
  else if (state.reconstruction_complete)
    state.stage = PipelineStage::Reconstructing;
  else if (state.matching_complete)
    state.stage = PipelineStage::Matching;
  else if (state.features_complete)
    state.stage = PipelineStage::ExtractingFeatures;
  else if (state.frames && state.frames->extracted_frames.value_or(0) > 0)
    state.stage = PipelineStage::ExtractingFrames;
  else
    state.stage = PipelineStage::Created;
  return {};
}

// Missing parent folders are created too. Everything under the path is lost, so call it only when
// the stage is about to write its files again.
Status reset_directory(const stdfs::path& path) {
  std::error_code ec;
  // A link is removed, never followed; a dangling one is left for the creation to refuse.
  if (exists_following_links(path)) {
    stdfs::remove_all(path, ec);
    if (ec) return fail(io_from(ec));
  }
  stdfs::create_directories(path, ec);
  if (ec) return fail(io_from(ec));
  return {};
}

Result<bool> actual_transparency(const RoadRun& run, const project::ProjectPaths& paths,
                                 project::PipelineStateFile& state, bool masks_written) {
  // A stored answer wins over masks_written and over the pictures, so it has to be cleared in the
  // state if the frames are replaced.
  if (state.actual_transparency) return *state.actual_transparency;
  // Without masks the answer is false and no picture is opened.
  if (!masks_written) {
    state.actual_transparency = false;
    return false;
  }
  // The job gets its own copies of the token and the folder path, so it holds no reference to run
  // or paths.
  const auto cancel = run.cancel.child();
  const auto frames = paths.frames;
  Result<bool> answer = run_blocking("{}", [cancel, frames]() -> Result<bool> {
    TZ_TRY(images, media::list_images(frames));
    for (const auto& path : images) {
      if (cancel.cancelled()) return fail(Error::cancelled());
      // The file opened and its format told from its content (an I/O failure stays one), then
      // its decoder made: a picture no decoder takes is the image library's message.
      auto header = image::read_header_file(path);
      if (!header) {
        if (header.error().io_error()) return fail(std::move(header).error());
        return fail_message(header.error().text() ? *header.error().text()
                                                  : header.error().display());
      }
      // Layouts without an alpha channel are opaque without decoding a pixel.
      if (!header->has_alpha) continue;
      auto decoded = image::decode_file(path);
      if (!decoded) return fail(image::to_error(decoded.error()));
      // An alpha channel alone is not enough, since its pixels may all be opaque. The first
      // picture with real transparency ends the search; an empty folder gives false.
      if (media::has_native_transparency(decoded->image)) return true;
    }
    return false;
  });
  // A failed or cancelled search stores nothing, so the next call looks at the pictures again.
  if (!answer) return answer;
  state.actual_transparency = *answer;
  return *answer;
}

}  // namespace tz::pipeline::video_road
