/*
 * Moves a finished bridge from the joint-bridge folder into the working set so that an interrupted
 * move can be repeated. A new candidate enters through adopt_bridge_candidate, which writes
 * publication.json before it copies anything. If the run stops after that,
 * reconcile_collection_bridge finds the record while the state still says Running, proves it
 * against the saved checkpoint and the bridge's files, and repeats the copying. Both routes share
 * adopt for the files and complete_publication for the state, which is written last and so ends
 * the pending status.
 */
#include "pipeline/roads/collection/bridge/adoption.h"
#include "presets/await_blocking.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>
#include <string>
#include <unordered_set>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/record.h"
#include "pipeline/artifacts/database/owned_copy.h"
#include "pipeline/road_run/context.h"
#include "pipeline/run/metrics/run_metrics.h"
#include "pipeline/run/training_steps.h"
#include "sfm/database/database_images.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::joint_bridge {

namespace {

// All three fields are required, so a record that lacks one fails to parse instead of yielding an
// adoption with an empty part.
constexpr auto kPublication =
    json::record<Adoption>("Adoption", json::skip_unknown | json::array_form,
                           json::field("checkpoint", &Adoption::checkpoint, json::required),
                           json::field("model", &Adoption::model, json::required),
                           json::field("additions", &Adoption::additions, json::required));

// 256 << 20 is 268,435,456 bytes, the size limit read_adoption passes to the reader.
constexpr uint64_t kMaxPublicationBytes = 256ull << 20;
constexpr std::string_view kMismatch = "Bridge publication does not match the saved input plan";
constexpr std::string_view kInvalidPath = "Invalid bridge publication path";

std::unexpected<Error> mismatch() {
  return fail_message(std::string(kMismatch));
}
std::unexpected<Error> invalid_path() {
  return fail_message(std::string(kInvalidPath));
}

Status check_cancelled(const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

// A plain path component: not empty, not "." or "..", not a root.
bool plain_component(const stdfs::path& c) {
  const std::string& s = c.native();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// Unlike lstat, stat follows links, so a link to a regular file counts; a failed stat counts as no
// file.
bool is_regular_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares whole components, so /p/colmap2 is not within /p/colmap although the text begins alike,
// and a path is within itself. It resolves nothing itself, so callers pass canonical paths.
bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Result<sfm::InspectedImage> inspect_in(const stdfs::path& folder, std::string_view name) {
  TZ_TRY(path, sfm::image_path(folder, name));
  return sfm::inspect_image_header(path);
}

// A set drops the stored order and repeats, which lets the caller compare it directly with the set
// of published names.
Result<std::set<std::string>> database_names(const stdfs::path& database) {
  TZ_TRY(db, sfm::open_immutable_database(database));
  TZ_TRY(listed, sfm::read_database_image_names(db, sfm::ImageOrder::Stored));
  return std::set<std::string>(std::make_move_iterator(listed.begin()),
                               std::make_move_iterator(listed.end()));
}

// One source of the adoption (p) against the saved one (q): the files of every name, and the
// names and frame records the planned bridge frames added.
Status validate_source(const stdfs::path& bridge, const SourceCheckpoint& p,
                       const SourceCheckpoint& q, std::set<std::string>& all,
                       std::set<std::string>& added) {
  // The fields a bridge may change are set back to their saved values in a copy; whatever still
  // differs in the JSON is a change the bridge had no right to make.
  SourceCheckpoint same = p;
  same.names = q.names;
  same.panoramaRecords = q.panoramaRecords;
  if (same.frames && q.frames) same.frames->extracted_frames = q.frames->extracted_frames;
  if (!(same.to_json() == q.to_json())) return mismatch();

  // A repeated saved name makes the set smaller than the list and is refused, because the counts
  // below rely on distinct names.
  const std::unordered_set<std::string> saved(q.names.begin(), q.names.end());
  if (saved.size() != q.names.size()) return mismatch();
  const std::unordered_set<std::string> published(p.names.begin(), p.names.end());
  for (const auto& n : q.names)
    if (!published.contains(n)) return mismatch();

  // Saved records come first and unchanged, followed by one record per planned frame: 40 saved and
  // 3 planned need exactly 43, with the new ones at indices 40 to 42.
  if (p.panoramaRecords.size() != q.panoramaRecords.size() + q.bridgeFrames.size())
    return mismatch();
  for (size_t i = 0; i < q.panoramaRecords.size(); ++i)
    if (!(p.panoramaRecords[i].to_json() == q.panoramaRecords[i].to_json())) return mismatch();

  std::set<std::string> fresh;
  // Alpha makes a mask mandatory for each new frame; without it a mask is optional, but one that
  // exists must still fit its frame.
  const bool alpha = q.frames && q.frames->has_alpha;
  for (const auto& name : p.names) {
    // The set is shared by all sources, so this refuses a name repeated within one source as well
    // as a name used by two.
    if (!all.insert(name).second) return mismatch();
    // Saved names are inspected too, so the bridge folder must hold the full image set in both
    // folders, not just the additions.
    TZ_TRY(frame, inspect_in(bridge / "frames", name));
    TZ_CHECK(inspect_in(bridge / "colmap_frames", name));
    if (saved.contains(name)) continue;
    fresh.insert(name);
    if (!added.insert(name).second) return mismatch();
    // The suffix is appended to the full name and does not replace the extension: a.jpg has the
    // mask a.jpg.png.
    const std::string mask = name + ".png";
    if (alpha || is_regular_following(bridge / "masks" / mask)) {
      TZ_TRY(m, inspect_in(bridge / "masks", mask));
      if (m.width != frame.width || m.height != frame.height) return mismatch();
    }
  }
  // With the record count checked above, this ties the number of new names to the plan as well.
  if (fresh.size() != q.bridgeFrames.size()) return mismatch();
  if (p.frames && p.frames->extracted_frames != p.names.size()) return mismatch();

  // A source without planned frames ends here, so it needs no saved name to derive a prefix from.
  if (q.bridgeFrames.empty()) return {};
  if (q.names.empty()) return mismatch();
  // The text before "frame_" in the first saved name becomes the prefix of the new ones:
  // a_frame_0000000007.jpg gives "a_", so planned source index 120 must have the stem
  // a_frame_0000000120.
  const size_t at = q.names.front().find("frame_");
  if (at == std::string::npos) return mismatch();
  const std::string prefix = q.names.front().substr(0, at);
  for (size_t k = 0; k < q.bridgeFrames.size(); ++k) {
    const auto& f = q.bridgeFrames[k];
    // New records are matched to planned frames by position, so both lists must keep the same
    // order.
    const auto& r = p.panoramaRecords[q.panoramaRecords.size() + k];
    // The time must equal the planned one exactly, with no tolerance. The finite check also
    // refuses an infinity, which would compare equal to itself.
    if (r.batch_id != q.id || r.source_index != f.source_frame_index || !r.timestamp_seconds ||
        *r.timestamp_seconds != f.timestamp_seconds || !std::isfinite(f.timestamp_seconds) ||
        !fresh.contains(r.prepared_name))
      return mismatch();
    if (stdfs::path(r.prepared_name).stem().string() !=
        fmt::format("{}frame_{:010}", prefix, f.source_frame_index))
      return mismatch();
  }
  return {};
}

// The state once an adoption is in the working set: the adopted checkpoint, status
// "completed", the metrics and the frame count of the adopted collection; then written.
Status complete_publication(const project::ProjectManager& manager,
                            const project::ProjectPaths& paths, project::PipelineStateFile& state,
                            const InputCheckpoint& adopted,
                            const CollectionBridgeServices& services) {
  set_input_checkpoint(state, adopted);
  state.bridge_backfill.status = media::BridgeBackfillStatus::Completed;
  // The service hooks are optional; an empty one skips its step without an error.
  if (services.restore_collection_metrics)
    services.restore_collection_metrics(adopted, state.preset, state.generation_policy);
  // The count is taken anew over all sources, saved and added frames together: sources of 120 and
  // 83 names give 203.
  if (state.frames) {
    uint64_t total = 0;
    for (const auto& s : adopted.sources) total += s.names.size();
    state.frames->extracted_frames = total;
  }
  // Recording comes before the write so that the saved state already contains what the recorder
  // put there. If it fails, state.json is not written and keeps its former status.
  if (services.record_collection_artifacts)
    TZ_CHECK(services.record_collection_artifacts(paths, state));
  return manager.write_state(paths.state_json, state);
}

}  // namespace

TZ_JSON_RECORD(Adoption, kPublication)

stdfs::path bridge_folder(const project::ProjectPaths& paths) {
  return paths.work / "joint-bridge";
}
stdfs::path adoption_path(const project::ProjectPaths& paths) {
  return bridge_folder(paths) / "publication.json";
}

// Text that is not JSON and JSON of the wrong shape both end as the JSON error, while a failed
// read keeps its own error.
Result<Adoption> read_adoption(const project::ProjectPaths& paths) {
  TZ_TRY(text, fs::read_file_nofollow(adoption_path(paths), kMaxPublicationBytes));
  auto value = json::parse(text);
  if (!value) return fail(Error::json(value.error().display()));
  auto adoption = Adoption::from_json(*value);
  if (!adoption) return fail(Error::json(adoption.error().display()));
  return adoption;
}

// The folder check comes first because it also creates a missing bridge folder for the record to
// go into.
Status write_adoption(const project::ProjectPaths& paths, const Adoption& adoption) {
  TZ_CHECK(real_project_folders(paths, bridge_folder(paths)));
  return fs::atomic_write_json(adoption_path(paths), adoption.to_json());
}

// Maps the recorded model path onto the current bridge folder and returns the canonical result,
// which must lie within the bridge's colmap folder.
Result<stdfs::path> adopted_model(const project::ProjectPaths& paths, const Adoption& adoption) {
  const stdfs::path bridge = bridge_folder(paths);
  const stdfs::path model(adoption.model);
  std::vector<stdfs::path> parts;
  // An absolute path keeps only what follows its first joint-bridge component, so the record still
  // works after the project has moved: /old/work/joint-bridge/colmap/sparse/0 becomes
  // colmap/sparse/0 under the present folder.
  if (model.is_absolute()) {
    bool found = false;
    for (const auto& c : model.relative_path()) {
      if (!found) {
        found = c == "joint-bridge";
        continue;
      }
      if (c.empty() || c == ".") continue;
      if (!plain_component(c)) return invalid_path();
      parts.push_back(c);
    }
    if (!found) return invalid_path();
  } else {
    bool first = true;
    for (const auto& c : model) {
      // A "." inside the path is skipped but a leading one is refused: colmap/./0 passes as
      // colmap/0, while ./colmap/0 is invalid. An empty component comes from a trailing slash.
      if (c.empty() || (c == "." && !first)) continue;
      if (!plain_component(c)) return invalid_path();
      parts.push_back(c);
      first = false;
    }
  }
  stdfs::path candidate = bridge;
  for (const auto& c : parts) candidate /= c;
  std::error_code ec;
  // Canonical needs the path to exist, so a missing model is an I/O error. It also resolves links,
  // so the test below judges where a link really leads.
  const stdfs::path real = stdfs::canonical(candidate, ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  const stdfs::path colmap = stdfs::canonical(bridge / "colmap", ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  // This also refuses an empty recorded path, which leaves the bridge folder itself as the
  // candidate.
  if (!is_within(real, colmap)) return invalid_path();
  return real;
}

// Walks from the project root down to the folder, creating what is missing and refusing any
// component below the root that is not a real directory.
Status real_project_folders(const project::ProjectPaths& paths, const stdfs::path& folder) {
  const stdfs::path rel =
      folder.lexically_normal().lexically_relative(paths.root.lexically_normal());
  // The relative path is empty when the two cannot be related, and starts with ".." when the
  // folder lies outside the root.
  if (rel.empty() || *rel.begin() == "..") return fail(Error::unsupported_path(folder));
  stdfs::path at = paths.root;
  for (const auto& c : rel) {
    if (c.empty() || c == ".") continue;
    at /= c;
    struct stat st {};
    // lstat does not follow links, so a link to a directory fails the directory test instead of
    // leading the walk elsewhere.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(Error::unsupported_path(at));
      continue;
    }
    if (errno != ENOENT) return fs::fail_at(at, errno);
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return fs::fail_at(at, errno);
  }
  return {};
}

Status copy_into_project(const project::ProjectPaths& paths, const stdfs::path& source,
                         const stdfs::path& destination, const CancellationToken& cancel) {
  TZ_CHECK(real_project_folders(paths, destination.parent_path()));
  TZ_TRY(in, fs::open(source, O_RDONLY | O_CLOEXEC));
  // O_TRUNC lets a repeated adoption replace a file left half copied, and O_NOFOLLOW makes the
  // open fail if the destination itself is a link.
  TZ_TRY(out, fs::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  std::string buffer(1 << 20, '\0');
  for (;;) {
    // Cancellation is noticed between blocks of 1 MiB. It leaves a partial destination behind,
    // which the next copy truncates.
    TZ_CHECK(check_cancelled(cancel));
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::fail_at(source, errno);
    }
    if (n == 0) return {};
    TZ_CHECK(fs::write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
}

// An existing destination counts as done and its content is not compared. A hard link is tried
// first and shares the file's data, so a later write in place through either name shows in both;
// if linking fails, for example across file systems, the file is copied.
Status link_copy(const stdfs::path& source, const stdfs::path& destination) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0) return {};
  TZ_CHECK(fs::make_dirs(destination.parent_path()));
  if (::link(source.c_str(), destination.c_str()) == 0) return {};
  return fs::copy_file_exclusive(source, destination);
}

Status copy_bridge_database(const project::ProjectPaths& paths, const stdfs::path& source,
                            const stdfs::path& destination, const CancellationToken& cancel) {
  const stdfs::path work = paths.work;
  Status copied = presets::await_blocking(
      kBridgeDatabaseCopyJob,
      [=] { return copy_owned_database(work, source, destination, cancel); },
      presets::failure_message());
  // Only I/O errors gain the diagnostic block; success, cancellation and other errors pass through
  // unchanged.
  if (copied || !copied.error().is(Error::Kind::Io)) return copied;
  return fail(std::move(copied).error().with_io_diagnostic(
      "bridge_operation=copy_database_snapshot\npath_role=colmap_database"));
}

// Copies images and masks first, then the model, then the database. After a stop
// reconcile_collection_bridge runs the whole sequence again, so no step may assume that the
// working set is still untouched.
Status adopt(const project::ProjectPaths& paths, const Adoption& adoption,
             const CancellationToken& cancel) {
  TZ_CHECK(check_cancelled(cancel));
  TZ_TRY(model, adopted_model(paths, adoption));
  const stdfs::path bridge = bridge_folder(paths);
  for (const auto& name : adoption.additions) {
    for (const char* folder : {"frames", "colmap_frames"}) {
      // The source lookup precedes the copy, so a name it refuses is never joined to a
      // destination.
      TZ_TRY(source, sfm::image_path(bridge / folder, name));
      TZ_CHECK(copy_into_project(paths, source, paths.work / folder / name, cancel));
    }
    const std::string mask = name + ".png";
    if (is_regular_following(bridge / "masks" / mask)) {
      TZ_TRY(source, sfm::image_path(bridge / "masks", mask));
      TZ_CHECK(copy_into_project(paths, source, paths.masks / mask, cancel));
    }
  }
  // The model is read completely before the authoritative folder is touched, so an unreadable one
  // leaves the previous model in place.
  TZ_TRY(read, sfm::read_model_with_observation_policy(model, sfm::ObservationPolicy::Strict));
  const stdfs::path authoritative = paths.colmap / "authoritative";
  TZ_CHECK(real_project_folders(paths, authoritative));
  TZ_CHECK(read.first.write(authoritative));
  TZ_CHECK(real_project_folders(paths, paths.colmap));
  return copy_bridge_database(paths, bridge / "colmap" / "database.db",
                              paths.colmap / "database.db", cancel);
}

// Proves a recorded adoption without changing the working set. The cheap comparisons of
// checkpoints come first, then the image files of each source, then the database and the model.
Status validate_pending_adoption(const project::ProjectPaths& paths, const InputCheckpoint& saved,
                                 const Adoption& adoption, const CancellationToken& cancel) {
  TZ_CHECK(check_cancelled(cancel));
  const InputCheckpoint& q = saved;
  const InputCheckpoint& p = adoption.checkpoint;
  if (!q.prepared || !q.bridgeUsed || adoption.additions.empty()) return mismatch();
  {
    // The same method as for one source: sources and telemetry are neutralised and the rest must
    // be equal. Sources are compared one by one below, whereas telemetry may differ freely.
    InputCheckpoint rest = p;
    rest.sources = q.sources;
    rest.telemetry = q.telemetry;
    if (!(rest.to_value() == q.to_value())) return mismatch();
  }
  if (p.sources.size() != q.sources.size()) return mismatch();
  const std::set<std::string> additions(adoption.additions.begin(), adoption.additions.end());
  if (additions.size() != adoption.additions.size()) return mismatch();

  const stdfs::path bridge = bridge_folder(paths);
  std::set<std::string> all, added;
  for (size_t i = 0; i < q.sources.size(); ++i) {
    TZ_CHECK(check_cancelled(cancel));
    TZ_CHECK(validate_source(bridge, p.sources[i], q.sources[i], all, added));
  }
  // The recorded additions must be exactly the new names found across the sources, since adopt
  // copies by that list alone.
  if (additions != added) return mismatch();

  TZ_TRY(model, adopted_model(paths, adoption));
  std::error_code ec;
  const stdfs::path database = stdfs::canonical(bridge / "colmap" / "database.db", ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  const stdfs::path colmap = stdfs::canonical(bridge / "colmap", ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  // The path is already canonical here, so a database reached through a link out of the colmap
  // folder is refused.
  if (!is_within(database, colmap)) return mismatch();
  auto names = database_names(database);
  if (!names) return fail_message(names.error().display());
  // Equality in both directions: neither an image without a database row nor a row without a
  // published image is accepted.
  if (*names != all) return mismatch();

  sfm::ColmapInput input{model, bridge / "colmap_frames", database, std::nullopt};
  TZ_TRY(inspection, sfm::inspect(input));
  if (!inspection.reshoot_eligible) return mismatch();
  TZ_TRY(read, sfm::read_model_with_observation_policy(model, sfm::ObservationPolicy::Strict));
  // The model may hold fewer images than were published, but none from outside that set.
  for (const auto& image : read.first.images)
    if (!all.contains(image.name)) return mismatch();
  return check_cancelled(cancel);
}

Result<bool> reconcile_collection_bridge(const CancellationToken& cancel,
                                         const project::ProjectManager& manager,
                                         const project::ProjectPaths& paths,
                                         project::PipelineStateFile& state,
                                         const CollectionBridgeServices& services) {
  // False means that nothing was adopted and the state is unchanged; true means that the adoption
  // is complete and the state written.
  if (state.bridge_backfill.status != media::BridgeBackfillStatus::Running) return false;
  struct stat st {};
  // With lstat a dangling link counts as a present record, so it is not mistaken for the normal
  // case of no publication.
  if (::lstat(adoption_path(paths).c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::io_errno(errno));
  }
  // While retry cache entries are pending, the record is left where it is for a later call.
  if (!state.retry_cache_pending.empty()) return false;
  TZ_TRY(adoption, read_adoption(paths));
  TZ_TRY(saved, input_checkpoint_of(state));
  if (!saved) return fail_message("Bridge publication has no saved input checkpoint");

  const CancellationToken token = cancel.child();
  // The job holds its own copies of the paths, checkpoint and adoption. A failure returns here,
  // before adopt has changed a file in the working set.
  TZ_CHECK(presets::await_blocking(
      kBridgePublicationCheckJob,
      [paths, checkpoint = *saved, adoption, token] {
        return validate_pending_adoption(paths, checkpoint, adoption, token);
      },
      presets::failure_message()));
  TZ_CHECK(adopt(paths, adoption, token));

  TZ_CHECK(complete_publication(manager, paths, state, adoption.checkpoint, services));
  return true;
}

Status adopt_bridge_candidate(const CancellationToken& cancel,
                              const project::ProjectManager& manager,
                              const project::ProjectPaths& paths, project::PipelineStateFile& state,
                              InputCheckpoint& checkpoint, InputCheckpoint candidate,
                              const stdfs::path& model, std::vector<std::string> additions,
                              const CollectionBridgeServices& services) {
  const stdfs::path bridge = bridge_folder(paths).lexically_normal();
  // The model is recorded relative to the bridge folder, for example colmap/sparse/0. A model
  // outside that folder yields a leading "..", and the folder itself yields "."; both are refused
  // before anything is written.
  const stdfs::path relative = model.lexically_normal().lexically_relative(bridge);
  if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." ||
      *relative.begin() == ".")
    return fail_message("Invalid bridge candidate path");
  Adoption adoption{std::move(candidate), relative.generic_string(), std::move(additions)};
  // The record must be on disk before the first copy, because it is what lets a later run find and
  // finish an interrupted adoption.
  TZ_CHECK(write_adoption(paths, adoption));
  TZ_CHECK(adopt(paths, adoption, cancel.child()));
  // The caller's checkpoint changes only once the files are in place, so a failed copy leaves it
  // as it was.
  checkpoint = adoption.checkpoint;
  return complete_publication(manager, paths, state, checkpoint, services);
}

CollectionBridgeServices runner_bridge_services(const PipelineRunner& runner) {
  CollectionBridgeServices services;
  // Both hooks keep a reference to the runner, so it must outlive the returned services.
  services.restore_collection_metrics =
      [&runner](const InputCheckpoint& checkpoint, project::Quality quality,
                const std::optional<project::GenerationPolicy>& policy) {
        pipeline::restore_collection_metrics(runner, checkpoint, quality, policy);
      };
  // A completed adoption records the manifests of the working set it changed, so that the
  // normalisation that follows keeps the collection's stages instead of redoing them.
  services.record_collection_artifacts = [&runner](const project::ProjectPaths& paths,
                                                   project::PipelineStateFile& state) {
    return pipeline::record_collection_artifacts(runner, paths, state);
  };
  return services;
}

Result<bool> reconcile_collection_bridge(const CancellationToken& cancel,
                                         const project::ProjectManager& manager,
                                         const project::ProjectPaths& paths,
                                         project::PipelineStateFile& state) {
  // With empty services the files and the state are still completed, but no metrics are restored
  // and no manifests recorded.
  return reconcile_collection_bridge(cancel, manager, paths, state, CollectionBridgeServices{});
}

}  // namespace tz::pipeline::joint_bridge
