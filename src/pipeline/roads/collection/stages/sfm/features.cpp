/*
 * Runs feature extraction for a collection: it sets a leftover database aside, seeds a
 * cross-source re-shoot from the base database, extracts group by group, and reads back the camera
 * ids COLMAP stored. Before each extraction the group's masks are checked on the blocking pool,
 * which decides whether the mask folder is handed over. The stage works on its own copy of the
 * checkpoint, so the copy has to be put back into the state before anything reads or saves that
 * state. The completion flag comes last, after every group and the id lookup have succeeded.
 */
#include "pipeline/roads/collection/stages/sfm/features.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "engines/colmap/matching/features.h"
#include "image/metadata/inspect.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/reshoot/connection/coordinates.h"
#include "pipeline/roads/collection/stages/sfm/feature_groups.h"
#include "pipeline/roads/collection/stages/sfm/list_files.h"
#include "presets/await_blocking.h"
#include "presets/quality/quality_preset.h"
#include "project/reshoot/reshoot.h"
#include "sfm/database/sqlite.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {

using project::PipelineStage;

namespace feature_input {

namespace {

// Caps the image name in error messages only; paths and lookups use the full name.
constexpr size_t kShownNameChars = 180;

std::string_view shown(std::string_view image) {
  return utf8::first_chars(image, kShownNameChars);
}

// What the first pass of the mask check found for one image; an empty mask means there was no file
// for it.
struct Entry {
  std::string name;
  stdfs::path image;
  std::optional<stdfs::path> mask;
};

}  // namespace

Error invalid(std::string_view reason, std::string_view image) {
  return Error::message(
      fmt::format("COLMAP feature mask preflight: {}; image={}", reason, shown(image)));
}

Error contextual(Error error, std::string_view role, std::string_view image) {
  const std::string context =
      fmt::format("COLMAP feature mask preflight; role={}; image={}", role, shown(image));
  // An I/O error is passed through with its cause, so callers can still tell it from a plain
  // message.
  if (error.io_error()) return std::move(error).with_io_diagnostic(context);
  const std::string* text = error.text();
  return Error::message(fmt::format("{}: {}", context, text ? *text : error.display()));
}

// Works in two passes: the first resolves names and looks for masks, the second opens image
// headers. With three images and two masks the third is reported as missing; with no masks and
// none required the answer is false before any header is read.
Result<bool> use_masks(const stdfs::path& image_root, const stdfs::path& mask_root,
                       const std::vector<std::string>& names, bool masks_required,
                       const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  // Without this, an empty group with required masks would run through both loops and report true.
  if (names.empty()) return fail(invalid("empty feature image group", ""));
  std::unordered_set<std::string> seen;
  std::vector<Entry> entries;
  size_t masks_found = 0;
  for (const std::string& name : names) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    if (!sfm::is_safe_image_name(name)) return fail(invalid("unsafe feature image name", name));
    if (!seen.insert(name).second) return fail(invalid("duplicate feature image name", name));
    auto image = sfm::image_path(image_root, name);
    if (!image) return fail(contextual(std::move(image.error()), "image", name));
    Entry entry{name, std::move(*image), std::nullopt};
    // The suffix is added to the whole name, so "a/b.jpg" has its mask at "a/b.jpg.png".
    const stdfs::path mask = mask_root / (name + ".png");
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as an existing entry and is not taken
    // for an absent mask. Only ENOENT means no mask; a failure such as EACCES stops the check.
    if (::lstat(mask.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(contextual(Error::io_errno(errno), "mask", name));
    } else {
      auto resolved = sfm::image_path(mask_root, name + ".png");
      if (!resolved) return fail(contextual(std::move(resolved.error()), "mask", name));
      entry.mask = std::move(*resolved);
      ++masks_found;
    }
    entries.push_back(std::move(entry));
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (masks_found == 0 && !masks_required) return false;
  // From here masks are in use, because one was found or they are required, so a single gap
  // refuses the whole group.
  for (const Entry& entry : entries)
    if (!entry.mask) return fail(invalid("required mask is missing", entry.name));
  for (const Entry& entry : entries) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    auto image = image::inspect(entry.image);
    if (!image) return fail(contextual(std::move(image.error()), "image header", entry.name));
    auto mask = image::inspect(*entry.mask);
    if (!mask) return fail(contextual(std::move(mask.error()), "mask header", entry.name));
    // Width and height must both match: a 1920x1080 image with a 1080x1920 mask is refused.
    if (image->width != mask->width || image->height != mask->height)
      return fail(invalid("mask dimensions differ from the prepared image", entry.name));
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  return true;
}

}  // namespace feature_input

Result<std::optional<stdfs::path>> feature_masks_for_group(const std::vector<std::string>& names,
                                                           const project::ProjectPaths& paths,
                                                           const CancellationToken& cancel,
                                                           bool masks_required) {
  TZ_TRY(used,
         presets::await_blocking(
             kMaskCheckJob,
             [images = paths.colmap_frames, masks = paths.masks, names, masks_required, cancel] {
               // The job captures copies of the paths, names and token, so it does not depend on
               // the caller's references.
               return feature_input::use_masks(images, masks, names, masks_required, cancel);
             },
             presets::failure_message()));
  if (!used) return std::optional<stdfs::path>();
  return std::optional<stdfs::path>(paths.masks);
}

// Built from positions, not source ids: the first group of the third source gives
// "source-2-group-0.txt".
stdfs::path feature_group_list(const project::ProjectPaths& paths, size_t source, size_t group) {
  return paths.colmap / fmt::format("source-{}-group-{}.txt", source, group);
}

namespace {

constexpr std::string_view kRebuildReason = "incomplete_feature_database";

// Reduces a database error to a plain message, using its display form when it has no text.
Error database_message(const Error& e) {
  if (const std::string* t = e.text()) return Error::message(*t);
  return Error::message(e.display());
}

// One record of transparency, in the frames, the video or the image sequence, is enough to make
// masks mandatory for all groups of the source.
bool masks_required(const SourceCheckpoint& source) {
  if (source.frames && source.frames->has_alpha) return true;
  if (source.video && source.video->has_alpha) return true;
  return source.imageSequence && source.imageSequence->has_alpha;
}

// Returns a pointer into the checkpoint's own items, valid only while that checkpoint is neither
// reassigned nor changed. Null when the run is not in materials mode or no item has the id.
const MaterialInput* material_of(const InputCheckpoint& checkpoint, const std::string& id) {
  if (checkpoint.request.mode != GenerationInputs::Mode::Materials) return nullptr;
  for (const MaterialInput& item : checkpoint.request.items)
    if (item.id == id) return &item;
  return nullptr;
}

// Focal records apply to image materials (a folder or a list) without video facts, not 360°.
bool focal_applies(const InputCheckpoint& checkpoint, const SourceCheckpoint& source) {
  const MaterialInput* material = material_of(checkpoint, source.id);
  if (!material || material->source.kind == InputSource::Kind::Video) return false;
  return !source.video && source.projection != media::VideoProjection::Equirectangular;
}

// A partial database of a stopped run: the run's rebuild archives it; without that service it
// is moved aside under a new name, never deleted.
Status archive_partial_database(const StageRun& run, project::PipelineStateFile& state) {
  // The service receives the state as mutable, so the caller must read its checkpoint again
  // afterwards.
  if (run.services.begin_database_rebuild)
    return run.services.begin_database_rebuild(state, std::string(kRebuildReason));
  std::error_code ec;
  // The random suffix keeps a second archive from replacing an earlier one.
  stdfs::rename(run.database(),
                stdfs::path(run.database().string() + ".previous-" + crypto::uuid_v4()), ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  return {};
}

// The sorted distinct camera ids of the source's images in the working database.
Result<std::vector<uint32_t>> camera_ids(sqlite::Database& db, const SourceCheckpoint& source) {
  // One prepared statement serves all names; it is reset after each lookup so that the next name
  // can be bound. The set sorts and removes repeats: ids 3, 1, 3 come back as 1, 3.
  auto query = db.prepare("SELECT camera_id FROM images WHERE name=?1");
  if (!query) return fail(database_message(query.error()));
  std::set<uint32_t> ids;
  for (const std::string& name : source.names) {
    if (auto bound = query->bind_text(1, name); !bound)
      return fail(database_message(bound.error()));
    auto row = query->step_row();
    if (!row) return fail(database_message(row.error()));
    auto id = query->get_i64(0);
    if (!id) return fail(database_message(id.error()));
    ids.insert(static_cast<uint32_t>(*id));
    if (auto reset = query->reset(); !reset) return fail(database_message(reset.error()));
  }
  return std::vector<uint32_t>(ids.begin(), ids.end());
}

// The enumerator's number enters the panorama size limit, so renumbering the qualities would
// change that limit.
uint32_t quality_step(presets::Quality q) {
  return static_cast<uint32_t>(q);
}

}  // namespace

Status run_collection_features(const StageRun& run, project::PipelineStateFile& state,
                               const std::vector<json::Value>& applied_focal_records) {
  // Read before the completion flag is tested, so a state without a checkpoint fails even when its
  // features are marked complete.
  TZ_TRY(stored, input_checkpoint_of(state));
  if (!stored) return fail_message("Missing input checkpoint after focal preflight");
  if (state.features_complete) return {};
  InputCheckpoint checkpoint = std::move(*stored);
  run.run.stage(PipelineStage::ExtractingFeatures, "正在提取画面信息", 0.0);

  std::error_code ec;
  // The flag is unset at this point, so an existing database comes from an extraction that did not
  // finish.
  const bool exists = stdfs::exists(run.database(), ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  if (exists) {
    set_input_checkpoint(state, checkpoint);
    TZ_CHECK(archive_partial_database(run, state));
    // The archive step may have changed the inputs in the state; continuing with the old copy
    // would overwrite those changes later.
    TZ_TRY(again, input_checkpoint_of(state));
    if (!again) return fail_message("Missing prepared inputs after database archive");
    checkpoint = std::move(*again);
  }
  const bool cross_source = checkpoint.executionPlan && checkpoint.executionPlan->matching ==
                                                            project::MatchPlan::ReshootCrossSource;
  if (cross_source) {
    // New features are added to a copy of the base database, so the base file itself stays as it
    // was and can seed another attempt.
    stdfs::copy_file(run.paths.colmap / "base-database.db", run.database(),
                     stdfs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error::io_errno(ec.value()));
    // The re-shoot's own sync: every camera in one transaction, so a failure leaves the copied
    // database as it was.
    TZ_CHECK(reshoot_runner::sync_refined_cameras(run.database(), run.paths.colmap / "base-model"));
  }

  // The group lookup reads the JSON in the state, not the local copy, so the copy is stored first.
  set_input_checkpoint(state, checkpoint);
  TZ_TRY(groups, feature_groups_of(run.paths, *state.inputs));
  // Both lists are indexed with the same i below, which is only valid when their lengths agree.
  if (groups.size() != checkpoint.sources.size())
    return fail_message("Feature groups do not match the input checkpoint");
  // The labels announced here are built again in the extraction loop; both formats must stay
  // identical for progress to be matched to its group.
  FeatureScope scope;
  for (size_t i = 0; i < groups.size(); ++i)
    for (size_t j = 0; j < groups[i].groups.size(); ++j)
      scope.emplace_back(fmt::format("collection:{}:{}", checkpoint.sources[i].id, j),
                         groups[i].groups[j].size());
  if (run.services.begin_feature_progress) run.services.begin_feature_progress(scope);
  const std::vector<json::Value>& focal_records = applied_focal_records;
  const presets::QualityPreset preset = presets::preset(state.preset);

  for (size_t i = 0; i < checkpoint.sources.size(); ++i) {
    SourceCheckpoint& source = checkpoint.sources[i];
    // The frozen re-shoot source gets no extraction, and its camera assignment is left untouched.
    if (source.id == kReshootSourceId || groups[i].groups.empty()) continue;
    run.set_source(source.id);
    const project::CameraAssignment assignment{1, groups[i].reused_camera_id};
    // The source is a reference into the local checkpoint, so this reaches the state with the
    // store after the loop.
    source.cameraAssignment = assignment.to_json();
    if (cross_source) {
      const MaterialInput* material = material_of(checkpoint, source.id);
      // Three outcomes are logged: the camera is reused, the same camera was requested but no
      // reusable id came back, or the source is handled independently.
      const char* line = assignment.reused_camera_id ? "补拍相机设置：沿用原设置"
                         : material && material->cameraRelation == CameraRelation::Same
                             ? "补拍相机设置：条件不兼容，独立处理"
                             : "补拍相机设置：独立处理";
      run.run.log(PipelineStage::ExtractingFeatures, line);
    }
    const bool panorama = source.projection == media::VideoProjection::Equirectangular;
    const bool focal = focal_applies(checkpoint, source);
    for (size_t j = 0; j < groups[i].groups.size(); ++j) {
      TZ_CHECK(run.check_cancelled());
      const std::vector<std::string>& names = groups[i].groups[j];
      const std::string label = fmt::format("collection:{}:{}", source.id, j);
      const stdfs::path list = feature_group_list(run.paths, i, j);
      TZ_CHECK(write_image_list(list, names));
      engines::FeatureGroupRequest request;
      request.log_path = run.colmap_log();
      request.existing_camera_id = assignment.reused_camera_id;
      request.image_folder = run.paths.colmap_frames;
      request.image_list = list;
      request.max_image_size = preset.sfm_max_image_size;
      request.max_num_features = preset.sfm_max_features;
      if (panorama && !names.empty()) {
        // The first image's size stands for the whole group. The limit replaces the preset's: with
        // a quality step of 1 it is 3072, so a width of 5760 gives 3072, while a width of 2560
        // stays 2560.
        TZ_TRY(first, image::inspect(run.paths.colmap_frames / names.front()));
        request.panorama_size = std::pair{first.width, first.height};
        request.max_image_size = std::min(first.width, 2048 + 1024 * quality_step(state.preset));
      }
      // A reused camera keeps its stored parameters, so focal records are consulted only for new
      // cameras. Without a matching record the parameters stay empty.
      if (focal && !assignment.reused_camera_id) {
        TZ_TRY(params, focal_camera_params(focal_records, source.id, j));
        request.camera_params = std::move(params);
      }
      TZ_TRY(masks,
             feature_masks_for_group(names, run.paths, run.run.cancel, masks_required(source)));
      request.mask_folder = std::move(masks);
      // Needs both GPU acceleration and a known device; otherwise the extraction is asked to run
      // without the GPU.
      request.use_gpu = run.colmap_on_gpu() && run.acceleration.device.has_value();
      request.gpu_index = run.gpu_index();
      request.colmap = run.run.engines.colmap;
      request.database = run.database();
      if (run.services.feature_observer) request.on_update = run.services.feature_observer(label);
      // A failure leaves the stage here with the flag unset and the database in place, which the
      // next run detects and archives.
      TZ_CHECK(engines::extract_preflighted_group(request, *run.run.processes));
      if (run.services.complete_feature_group) run.services.complete_feature_group(label);
    }
  }

  {
    auto db = sqlite::Database::open(run.database(), {});
    if (!db) return fail(database_message(db.error()));
    // Unlike the extraction loop this one skips no source, so the frozen source gets its camera
    // ids as well. The scope closes the database before the state is saved.
    for (SourceCheckpoint& source : checkpoint.sources) {
      TZ_TRY(ids, camera_ids(*db, source));
      source.cameraIds = std::move(ids);
    }
  }
  set_input_checkpoint(state, checkpoint);
  // Ids and flag go into the state before the one save, so a saved state marked complete also
  // carries the camera ids. Progress is closed only once that save has succeeded.
  state.features_complete = true;
  TZ_CHECK(run.save(state));
  if (run.services.complete_feature_progress) run.services.complete_feature_progress();
  return {};
}

}  // namespace tz::pipeline::collection
