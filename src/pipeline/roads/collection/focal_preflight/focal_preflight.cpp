/*
 * Sorts the prepared images of a source into camera groups, asks the PNG focal detection about the
 * groups of ordinary image sources, and turns a changed answer into a pending update of the state.
 * inspect_collection_focal is the reading half: it picks the sources, gets their groups from
 * collection_feature_groups and makes a record for each group with an override.
 * begin_collection_focal_update is the writing half and changes the state in memory only, so its
 * caller has to write it out before touching a cache. The two halves meet in the record list,
 * which focal_records decodes from the input checkpoint.
 */
#include "pipeline/roads/collection/focal_preflight/focal_preflight.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/records/record.h"
#include "image/metadata/inspect.h"
#include "pipeline/artifacts/checks/invalidation.h"
#include "pipeline/artifacts/checks/validation.h"
#include "pipeline/roads/collection/sources/originals.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// The order of these fields is also their order in the positional array form, so moving one
// changes how stored arrays decode.
constexpr auto kFocalRecord =
    json::record<FocalRecord>("FocalRecord", json::skip_unknown | json::array_form,
                              json::field("sourceId", &FocalRecord::sourceId),
                              json::field("groupIndex", &FocalRecord::groupIndex),
                              json::field("checkpoint", &FocalRecord::checkpoint),
                              json::field("rawFocalLength", &FocalRecord::rawFocalLength),
                              json::field("rawXResolution", &FocalRecord::rawXResolution),
                              json::field("unit", &FocalRecord::unit));

// A base camera with this model id is refused for reuse, because the sources that may reuse one
// are perspective.
constexpr int32_t kEquirectangularModel = 17;

Error too_few_images() {
  return Error::invalid_video("图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片");
}

// The material of the checkpoint's materials request with the source's id, or null.
const json::Value* material_of(const InputCheckpointView& inputs, const SourceView& source) {
  // The result points into the request itself, so it must not outlive the view. A request of
  // another mode or of an unexpected shape gives null, not an error.
  const json::Value& request = inputs.request;
  if (!request.is_object()) return nullptr;
  const json::Value* mode = request.find("mode");
  const json::Value* items = request.find("items");
  if (!mode || !mode->is_string() || mode->as_string() != "materials" || !items ||
      !items->is_array())
    return nullptr;
  for (const json::Value& m : items->items()) {
    const json::Value* id = m.is_object() ? m.find("id") : nullptr;
    if (id && id->is_string() && id->as_string() == source.id) return &m;
  }
  return nullptr;
}

// Null, a missing key and a non-string all read as an empty string. So a test for equality with a
// word fails on them, and a test for inequality passes.
std::string text_of(const json::Value* v, std::string_view key) {
  const json::Value* x = v && v->is_object() ? v->find(key) : nullptr;
  return x && x->is_string() ? x->as_string() : std::string();
}

// A prepared image's orientation and displayed size (exchanged for EXIF orientations 5 to 8).
Result<image::InspectedImage> inspect_prepared(const project::ProjectPaths& paths,
                                               const std::string& name) {
  return inspect_named_image(paths.colmap_frames, name);
}

Result<uint64_t> camera_count(const stdfs::path& database) {
  TZ_TRY(db, sfm::open_immutable_database(database));
  // COUNT without GROUP BY yields exactly one row even for an empty table, so the column can be
  // read right after the step.
  TZ_TRY(q, db.prepare("SELECT COUNT(*) FROM cameras"));
  TZ_CHECK(q.step_row());
  TZ_TRY(n, q.get_i64(0));
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// The source reuses the source project's single camera: same camera settings were confirmed,
// the plan matches across sources, and every image fits that camera unrotated.
Result<std::optional<uint32_t>> reused_source_camera(const project::ProjectPaths& paths,
                                                     const InputCheckpointView& inputs,
                                                     const SourceView& source) {
  // The tests on the checkpoint come first, so the base model and database are opened only for a
  // source that can still qualify. From there on a read error fails the call; it does not count as
  // "no reuse".
  const json::Value* material = material_of(inputs, source);
  if (!material || text_of(material, "cameraRelation") != "same" ||
      text_of(&inputs.execution_plan, "matching") != "reshootCrossSource" ||
      source.projection != "perspective")
    return std::optional<uint32_t>();
  TZ_TRY(cameras, sfm::read_cameras(paths.colmap / "base-model"));
  TZ_TRY(count, camera_count(paths.colmap / "base-database.db"));
  // Both the database and the model must hold exactly one camera, otherwise there is no single id
  // to hand out.
  if (count != 1 || cameras.size() != 1 || cameras[0].model_id == kEquirectangularModel)
    return std::optional<uint32_t>();
  const sfm::ColmapCamera& camera = cameras[0];
  if (source.has_video) {
    // Whole turns count as unrotated: 0 and 360 pass, while 90 leaves a remainder and rules out
    // reuse.
    if (source.video_rotation % 360 != 0) return std::optional<uint32_t>();
  } else {
    // The originals are inspected as well as the prepared copies below, since a copy's orientation
    // tells nothing about how its original was stored. EXIF orientation 1 means no rotation or
    // mirroring.
    for (size_t k = 0; k < source.originals.size(); ++k) {
      const stdfs::path original = source.originals[k];
      const auto own = collection::taken_original(paths, source.names, k, original);
      TZ_TRY(facts, image::inspect(own ? *own : original));
      if (facts.orientation != 1) return std::optional<uint32_t>();
    }
  }
  for (const std::string& name : source.names) {
    TZ_TRY(facts, inspect_prepared(paths, name));
    // Width and height must match in this order: a 3000×4000 image does not fit a 4000×3000
    // camera. One misfit rules out reuse for the whole source.
    if (facts.orientation != 1 || facts.width != camera.width || facts.height != camera.height)
      return std::optional<uint32_t>();
  }
  return std::optional<uint32_t>(camera.id);
}

}  // namespace

TZ_JSON_RECORD(FocalRecord, kFocalRecord)

FocalRecord FocalRecord::detected(std::string source_id, uint64_t group_index,
                                  const focal::FocalOverride& found) {
  return FocalRecord{std::move(source_id),   group_index, found.checkpoint, found.raw_focal_length,
                     found.raw_x_resolution, found.unit};
}

// Only the checkpoint goes into the temporary override, so the raw focal length, resolution and
// unit cannot affect the result.
std::string FocalRecord::camera_params() const {
  focal::FocalOverride o;
  o.checkpoint = checkpoint;
  return o.camera_params();
}

std::string FocalRecord::log_summary() const {
  return fmt::format(
      "[TemporaryPngFocal] enabled=true source={} group={} first={} focal={} xres={} unit={} "
      "camera_params={}",
      sourceId, groupIndex, checkpoint.image_name, rawFocalLength, rawXResolution, unit,
      camera_params());
}

// A list that does not decode is an error, not an absent one. An empty array is a present list
// with no records, which callers can tell apart from no list.
Result<std::optional<std::vector<FocalRecord>>> focal_records(const json::Value& inputs,
                                                              std::string_view key) {
  const json::Value* v = inputs.is_object() ? inputs.find(key) : nullptr;
  if (v == nullptr || v->is_null()) return std::optional<std::vector<FocalRecord>>();
  TZ_TRY(list, json::Decode<std::vector<FocalRecord>>::from(*v));
  return std::optional<std::vector<FocalRecord>>(std::move(list));
}

bool ordinary_image_source(const InputCheckpointView& inputs, const SourceView& source) {
  if (source.id == "__source" || source.has_video || source.projection != "perspective")
    return false;
  // A source without a matching material is not ordinary, but a material that lacks a source kind
  // still passes, as its kind reads as an empty string.
  const json::Value* material = material_of(inputs, source);
  if (!material) return false;
  const json::Value* src = material->find("source");
  return text_of(src, "kind") != "video";
}

Result<FeatureGroups> collection_feature_groups(const project::ProjectPaths& paths,
                                                const InputCheckpointView& inputs,
                                                const SourceView& source) {
  FeatureGroups out;
  if (source.id == "__source") return out;
  // Reuse is settled before the other cases, so a video source that qualifies also gets the
  // existing camera's id and not just a group of its own.
  TZ_TRY(reused, reused_source_camera(paths, inputs, source));
  if (reused) {
    out.groups.push_back(source.names);
    out.reuses_source_camera = true;
    out.source_camera_id = *reused;
    return out;
  }
  if (source.has_video || source.projection == "equirectangular") {
    out.groups.push_back(source.names);
    return out;
  }
  const std::optional<uint32_t> version = inputs.camera_grouping_policy_version;
  if (!version) {
    // Without a grouping policy each image is its own group: three images give three groups,
    // whatever their sizes.
    for (const std::string& name : source.names) out.groups.push_back({name});
    return out;
  }
  if (*version != 1 && *version != 2)
    return fail(
        Error::message(fmt::format("Unsupported camera grouping policy version: {}", *version)));
  if (source.names.empty()) return fail(too_few_images());
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::string>> by_size;
  std::optional<std::pair<uint32_t, uint32_t>> first;
  for (const std::string& name : source.names) {
    TZ_TRY(facts, inspect_prepared(paths, name));
    const std::pair<uint32_t, uint32_t> size{facts.width, facts.height};
    if (!first) first = size;
    // Version 1 wants the exact size of the first image; version 2 ignores which side is longer.
    // With 4000×3000 first, a 3000×4000 image fails under version 1, but passes under version 2
    // because both reduce to (3000, 4000).
    const bool same = *version == 1 ? size == *first
                                    : std::minmax(size.first, size.second) ==
                                          std::minmax(first->first, first->second);
    if (!same)
      return fail(
          Error::invalid_video(fmt::format("图片序列分辨率不一致：{} 为 {}×{}，预期 {}×{}", name,
                                           size.first, size.second, first->first, first->second)));
    // The key is the size as displayed, not the sorted pair, so under version 2 landscape and
    // portrait images end up in separate groups.
    by_size[size].push_back(name);
  }
  // The map yields groups by ascending width, then height, so 3000×4000 is group 0 and 4000×3000
  // group 1 even if a landscape image came first. Records store this index and are compared with
  // earlier ones, so the order has to stay stable.
  for (auto& [size, names] : by_size) out.groups.push_back(std::move(names));
  return out;
}

Result<std::optional<std::vector<FocalRecord>>> inspect_collection_focal(
    const stdfs::path& colmap, const process::ProcessManager& manager,
    const project::ProjectPaths& paths, const project::PipelineStateFile& state,
    const CancellationToken& cancel) {
  using Records = std::optional<std::vector<FocalRecord>>;
  if (!state.inputs) return Records();
  TZ_TRY(inputs, read_input_checkpoint(*state.inputs));
  if (!inputs.prepared || inputs.imported_reconstruction) return Records();
  std::vector<FocalRecord> records;
  for (const SourceView& source : inputs.sources) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    // A source whose camera is already assigned is left out, and so is one that reuses the source
    // camera, tested once its groups are known.
    if (!ordinary_image_source(inputs, source) || source.has_camera_assignment) continue;
    TZ_TRY(groups, collection_feature_groups(paths, inputs, source));
    if (groups.reuses_source_camera) continue;
    for (size_t index = 0; index < groups.groups.size(); ++index) {
      if (cancel.cancelled()) return fail(Error::cancelled());
      std::optional<focal::DerivativeSources> derivatives;
      if (const auto v = source.ordinary_image_preparation_version) {
        // With a preparation version other than 1 no group of this source is inspected. With no
        // version the detection still runs, but without the derivative folders.
        if (*v != 1) continue;
        derivatives = focal::DerivativeSources{paths.frames, paths.masks};
      }
      focal::ExtractionSettings settings;
      settings.image_folder = paths.colmap_frames;
      // SIMPLE_RADIAL takes four parameters (f, cx, cy, k), the same layout that camera_params
      // gives for a record.
      settings.camera_model = "SIMPLE_RADIAL";
      auto found =
          focal::detect_selected(groups.groups[index], derivatives, settings, colmap, manager);
      // The index counts all groups of the source, not only those with an override: if only the
      // second group needs one, its record says 1.
      if (found) records.push_back(FocalRecord::detected(source.id, index, *found));
    }
  }
  // An empty result is returned as no list, which the preflight takes as "does not apply" and so
  // leaves earlier records alone.
  if (records.empty()) return Records();
  return Records(std::move(records));
}

bool begin_collection_focal_update(project::PipelineStateFile& state,
                                   const std::vector<FocalRecord>& records) {
  if (!state.inputs || !state.inputs->is_object()) return false;
  json::Value& inputs = *state.inputs;
  // A pending update has to be resumed as it stands; overwriting it would lose the records that
  // the invalidation was made for.
  if (const json::Value* pending = inputs.find("temporaryPngFocalPendingRecords");
      pending && !pending->is_null())
    return false;
  // Committed records that fail to decode count as different, so the update starts and replaces
  // them in the end.
  if (auto committed = focal_records(inputs, "temporaryPngFocalRecords");
      committed && *committed && **committed == records)
    return false;
  // The committed list is not touched here. Pending records, invalidation and cache marks all go
  // into the same state, so one write stores them together; true tells the caller that this write
  // is due.
  inputs.set("temporaryPngFocalPendingRecords", json::encode(records));
  invalidate_after_preparation(state);
  add_retry_cache_pending(state, "brush");
  add_retry_cache_pending(state, "colmap");
  return true;
}

}  // namespace tz::pipeline
