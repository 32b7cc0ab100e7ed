/*
 * Turns a saved checkpoint and its video back into the prepared frames, working from checks on
 * memory alone towards changes on disk. The frozen plan comes first, then the identity, the
 * folders and the image size, and only then FFmpeg, whose result must match in count, size and
 * alpha before a saved frame is replaced. The plan carries the link between the two halves: its
 * frame list drives the extraction, and its name map says where each extracted image goes. A
 * failure returns an error in place of the restored checkpoint, and the attempt folder is removed
 * only after success.
 */
#include "pipeline/recovery/prepared_recovery/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <set>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "engines/ffmpeg/extraction/extraction.h"
#include "media/video/bridge_backfill.h"
#include "presets/await_blocking.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::prepared_recovery {

namespace stdfs = std::filesystem;

namespace {

// Also bounds how much is copied between two looks at the cancellation token.
constexpr size_t kChunk = 256 * 1024;

// Compares whole path components, so /a/project2 is not inside /a/project, while a path counts as
// inside itself. The test is purely lexical: both arguments must already be canonical, or a link
// or a ".." would defeat it.
bool within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// An existing folder is a success, and so is a link to one. That is why the callers look at the
// result with lstat and a canonical path afterwards.
Status make_dirs(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return fail_errno(ec.value());
  return {};
}

// A copy in chunks into a file this run creates, never through a link.
Status copy_file(const stdfs::path& from, const stdfs::path& to, const CancellationToken& cancel) {
  TZ_TRY(in, fs::open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  TZ_TRY(out, fs::create_exclusive(to, 0644));
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    const ssize_t n = ::read(in.get(), buf.get(), kChunk);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    TZ_CHECK(fs::write_all(out.get(), std::string_view(buf.get(), static_cast<size_t>(n))));
  }
  // The bytes are flushed before install_owned_copy renames the file, so the final name is not
  // given to content that is still only in memory.
  return fs::fsync_fd(out.get());
}

// Asks the source itself for its identity, whereas frozen_plan compares the value stored in the
// material. The restore repeats this call around its long steps.
Status same_identity(const MaterialInput& material, const SourceCheckpoint& source) {
  TZ_TRY(identity, material.source.identity());
  if (identity != source.identity) return fail_message("INPUT_CHANGED");
  return {};
}

}  // namespace

Error invalid_plan() {
  return Error::message("Saved video preparation plan cannot be safely restored");
}

// Reads no file. It accepts the checkpoint only if names, records and source indexes pair off one
// to one, so that each extracted frame has exactly one saved name and each saved name gets a
// frame.
Result<FrozenVideoPlan> frozen_plan(const MaterialInput& material, const SourceCheckpoint& source) {
  if (material.source.kind != InputSource::Kind::Video || material.id != source.id ||
      !material.identity || *material.identity != source.identity)
    return fail(invalid_plan());
  // A record is required for each name whatever the projection; the projection matters only for
  // the pts check below.
  if (source.names.empty() || !source.video || source.panoramaRecords.size() != source.names.size())
    return fail(invalid_plan());
  // A repeated name makes the set smaller than the list: three names with one duplicate give a set
  // of two, and the plan is refused.
  const std::set<std::string> names(source.names.begin(), source.names.end());
  if (names.size() != source.names.size()) return fail(invalid_plan());
  if (source.frames && source.frames->extracted_frames &&
      *source.frames->extracted_frames != source.names.size())
    return fail(invalid_plan());
  FrozenVideoPlan plan;
  plan.png = source.video->has_alpha;
  std::set<std::string> seen;
  for (const media::PanoramaFrameRecord& r : source.panoramaRecords) {
    const std::string& name = r.prepared_name;
    // The counts are equal and names are distinct, so refusing unknown and repeated names here is
    // enough to prove that no saved name is left without a record.
    if (!names.contains(name) || !seen.insert(name).second) return fail(invalid_plan());
    // The name becomes a single component of a destination path, so separators are refused. The
    // explicit length 6 is needed because the literal holds a NUL: without it the view would end
    // after the colon and miss the last three characters.
    if (name.find_first_of(std::string_view("/\\:\0\n\r", 6)) != std::string::npos)
      return fail(invalid_plan());
    // The saved name may carry a prefix, but it must end in the file name that extraction gives
    // this source index, including the extension chosen by alpha.
    if (!name.ends_with(media::frame_image_name(r.source_index, plan.png)))
      return fail(invalid_plan());
    if (r.batch_id != source.id || (r.orientation && *r.orientation != 1))
      return fail(invalid_plan());
    // Indexes count from zero: with 100 source frames, 99 is accepted and 100 is refused.
    if (source.frames && source.frames->bridge_source_frames &&
        r.source_index >= *source.frames->bridge_source_frames)
      return fail(invalid_plan());
    if (source.projection == media::VideoProjection::Equirectangular && !r.pts)
      return fail(invalid_plan());
    // The timestamp goes into the extraction request, so a missing, infinite or NaN value ends the
    // plan here.
    if (!r.timestamp_seconds || !std::isfinite(*r.timestamp_seconds)) return fail(invalid_plan());
    // Two records with the same index would need one extracted image under two names; emplace
    // reports the second and the plan is refused.
    if (!plan.names.emplace(r.source_index, name).second) return fail(invalid_plan());
    plan.frames.push_back({r.source_index, *r.timestamp_seconds});
  }
  // The records may come in any order. Indexes are unique by now, so the sorted order is
  // unambiguous.
  std::sort(plan.frames.begin(), plan.frames.end(),
            [](const media::PlannedFrame& a, const media::PlannedFrame& b) {
              return a.source_frame_index < b.source_frame_index;
            });
  return plan;
}

// Dimensions in the checkpoint win and nothing on disk is read. Otherwise the database and both
// model folders are all consulted and must agree: 1920x1080 in one and 1600x900 in another is an
// error, not a choice. Finding no size is a success with an empty value, which the restore then
// refuses.
Result<std::optional<std::pair<uint32_t, uint32_t>>> dimensions_from_models(
    const project::ProjectPaths& paths, const SourceCheckpoint& source) {
  using Size = std::pair<uint32_t, uint32_t>;
  if (source.workingDimensions) {
    if (source.workingDimensions->first == 0 || source.workingDimensions->second == 0)
      return fail(invalid_plan());
    return std::optional<Size>(*source.workingDimensions);
  }
  std::set<Size> sizes;
  // An empty set means that the checkpoint names no cameras, and the camera checks below are
  // skipped.
  const std::set<uint32_t> wanted(source.cameraIds.begin(), source.cameraIds.end());
  // Both readers deliver 64-bit values; the range check comes before the narrowing, so an
  // oversized width cannot wrap into a plausible one.
  auto add = [&](uint64_t w, uint64_t h) -> Status {
    if (w > UINT32_MAX || h > UINT32_MAX) return fail(invalid_plan());
    sizes.insert({static_cast<uint32_t>(w), static_cast<uint32_t>(h)});
    return {};
  };
  const stdfs::path database = paths.colmap / "database.db";
  if (stdfs::is_regular_file(database)) {
    TZ_TRY(db, sfm::open_immutable_database(database));
    std::set<uint32_t> cameras;
    for (const std::string& name : source.names) {
      TZ_TRY(st, db.prepare("SELECT images.camera_id,cameras.width,cameras.height FROM images "
                            "JOIN cameras USING(camera_id) WHERE images.name=?1"));
      TZ_CHECK(st.bind_text(1, name));
      TZ_CHECK(st.step_row());
      TZ_TRY(camera, st.get_u32(0));
      TZ_TRY(w, st.get_i64(1));
      TZ_TRY(h, st.get_i64(2));
      if (w < 0 || h < 0) return fail(invalid_plan());
      cameras.insert(camera);
      TZ_CHECK(add(static_cast<uint64_t>(w), static_cast<uint64_t>(h)));
    }
    // The database must use exactly the checkpoint's cameras. The models below are held only to a
    // subset, so a model that lacks some of the frames can still confirm the size.
    if (!wanted.empty() && cameras != wanted) return fail(invalid_plan());
  }
  const std::set<std::string> names(source.names.begin(), source.names.end());
  for (const char* folder : {"authoritative", "base-model"}) {
    const stdfs::path model = paths.colmap / folder;
    if (!stdfs::is_regular_file(model / "cameras.bin") &&
        !stdfs::is_regular_file(model / "cameras.txt"))
      continue;
    TZ_TRY(read, sfm::read_model_with_observation_policy(model, sfm::ObservationPolicy::Strict));
    const sfm::Model& m = read.first;
    for (const sfm::ModelImage& image : m.images) {
      // The model may also hold images of other sources, whose sizes have no bearing on this one.
      if (!names.contains(image.name)) continue;
      if (!wanted.empty() && !wanted.contains(image.camera_id)) return fail(invalid_plan());
      auto camera =
          std::find_if(m.cameras.begin(), m.cameras.end(),
                       [&](const sfm::ColmapCamera& c) { return c.id == image.camera_id; });
      if (camera == m.cameras.end()) return fail(invalid_plan());
      TZ_CHECK(add(camera->width, camera->height));
    }
  }
  if (sizes.size() > 1) return fail(invalid_plan());
  if (sizes.empty()) return std::optional<Size>();
  const Size s = *sizes.begin();
  if (s.first == 0 || s.second == 0) return fail(invalid_plan());
  return std::optional<Size>(s);
}

// Creates the folders that are missing, then checks each in two ways: lstat refuses a folder that
// is itself a link, and the canonical path refuses one that leads outside the project through a
// link higher up.
Status validate_owned_destinations(const project::ProjectPaths& paths) {
  TZ_TRY(project, splat::canonical_path(paths.root));
  for (const stdfs::path& folder : {paths.work, paths.frames, paths.colmap_frames, paths.masks}) {
    TZ_CHECK(make_dirs(folder));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
    TZ_TRY(real, splat::canonical_path(folder));
    if (!S_ISDIR(st.st_mode) || !within(real, project)) return fail(invalid_plan());
  }
  return {};
}

// The temporary file lies in the destination's folder, so the final rename stays within one
// directory. Until that rename an existing destination keeps its old content.
Status install_owned_copy(const stdfs::path& source, const stdfs::path& destination,
                          const CancellationToken& cancel) {
  const stdfs::path folder = destination.parent_path();
  if (folder.empty()) return fail(invalid_plan());
  TZ_CHECK(make_dirs(folder));
  const stdfs::path temporary = folder / (".frame-restore-" + crypto::uuid_v4());
  // The lambda gathers each early return of the copy, the digests and the rename, so that one
  // cleanup below covers them all.
  auto installed = [&]() -> Status {
    TZ_CHECK(copy_file(source, temporary, cancel));
    // Both files are read again from their paths, so the comparison covers what was written and
    // not just what passed through the buffer.
    TZ_TRY(same, presets::await_blocking(
                     kDigestJob,
                     [source, temporary, cancel]() -> Result<bool> {
                       TZ_TRY(a, hash_file(source, cancel));
                       TZ_TRY(b, hash_file(temporary, cancel));
                       return a == b;
                     },
                     presets::failure_message()));
    if (!same) return fail(invalid_plan());
    // Last chance to stop before the destination changes.
    if (cancel.cancelled()) return fail(Error::cancelled());
    return fs::atomic_replace_file(temporary, destination);
  }();
  if (!installed) ::unlink(temporary.c_str());
  return installed;
}

Result<std::string> hash_file(const stdfs::path& path, const CancellationToken& cancel) {
  TZ_TRY(fd, fs::open(path, O_RDONLY | O_CLOEXEC));
  TZ_TRY(digest, crypto::sha256_fd(fd.get(), &cancel));
  return crypto::hex(digest);
}

Result<SourceCheckpoint> restore_frozen_video_source(const project::ProjectPaths& paths,
                                                     const MaterialInput& material,
                                                     const SourceCheckpoint& source,
                                                     const RestoreServices& services,
                                                     const CancellationToken& cancel) {
  // Comes before anything is created or read, so an unusable checkpoint leaves the project as it
  // was.
  TZ_TRY(plan, frozen_plan(material, source));
  if (services.authorize) TZ_CHECK(services.authorize(material.source.path));
  TZ_CHECK(same_identity(material, source));
  TZ_CHECK(validate_owned_destinations(paths));
  TZ_TRY(size,
         presets::await_blocking(
             kSizeLookupJob, [paths, source] { return dimensions_from_models(paths, source); },
             presets::failure_message()));
  // Without a recorded size the frames could not be matched to the saved cameras, so no size is
  // guessed.
  if (!size) return fail(invalid_plan());

  const stdfs::path root = paths.work / "prepared-recovery";
  TZ_CHECK(make_dirs(root));
  // This folder is not among those validate_owned_destinations covers, so it gets the same link
  // and containment checks, against work.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(invalid_plan());
  TZ_TRY(real_root, splat::canonical_path(root));
  TZ_TRY(real_work, splat::canonical_path(paths.work));
  if (!within(real_root, real_work)) return fail(invalid_plan());
  // A new name for each call keeps leftovers of an earlier failed attempt out of this one.
  const stdfs::path attempt = root / crypto::uuid_v4();
  TZ_CHECK(make_dirs(attempt));

  if (services.announce) services.announce();
  // Used only when the caller supplies no manager.
  process::ProcessManager fallback;
  engines::ExtractionOptions options;
  options.log_path = paths.logs / "ffmpeg-prepared-recovery.log";
  options.observer = services.observer;
  options.cancel = cancel;
  TZ_TRY(extracted, engines::extract_selected_frames(
                        services.ffmpeg, material.source.path, attempt / "frames",
                        attempt / "colmap_frames", attempt / "masks", plan.frames,
                        services.manager ? *services.manager : fallback, *size, plan.png, options));
  // Checked before the first install, so a short or wrongly sized extraction leaves the saved
  // frames alone.
  if (extracted.frame_count != source.names.size() || extracted.width != size->first ||
      extracted.height != size->second || extracted.has_alpha != plan.png)
    return fail(invalid_plan());
  // Catches a video that changed while FFmpeg was reading it.
  TZ_CHECK(same_identity(material, source));

  const CancellationToken installs = cancel.child();
  // Installs go one frame at a time. A failure midway leaves the frames already installed in
  // place, each complete, and a later restore replaces them again.
  for (const media::PlannedFrame& f : plan.frames) {
    auto name = plan.names.find(f.source_frame_index);
    if (name == plan.names.end()) return fail(invalid_plan());
    const std::string extracted_name = media::frame_image_name(f.source_frame_index, plan.png);
    TZ_CHECK(install_owned_copy(attempt / "frames" / extracted_name, paths.frames / name->second,
                                installs));
    TZ_CHECK(install_owned_copy(attempt / "colmap_frames" / extracted_name,
                                paths.colmap_frames / name->second, installs));
    // A mask adds .png to the full image name: a saved frame a.png has the mask a.png.png.
    if (plan.png)
      TZ_CHECK(install_owned_copy(attempt / "masks" / (extracted_name + ".png"),
                                  paths.masks / (name->second + ".png"), installs));
  }
  TZ_CHECK(same_identity(material, source));

  // The names, records and identity carry over. With workingDimensions filled in, a later size
  // lookup returns at once without opening the database.
  SourceCheckpoint restored = source;
  restored.workingDimensions = *size;
  restored.cameraIds.clear();
  restored.adopted = 0;
  restored.cameraAssignment.reset();
  std::error_code ec;
  // Errors are ignored: the frames are already installed, and a leftover folder does not affect
  // them.
  stdfs::remove_all(attempt, ec);
  return restored;
}

}  // namespace tz::pipeline::prepared_recovery
