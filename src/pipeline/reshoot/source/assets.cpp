/*
 * Establishes that a finished project's files still agree with each other before anything is
 * reused from them. The entry point loads the registered project, insists on durable completion,
 * and then hands over to the imported-project service or to the internal check. The internal check
 * runs in dependency order: the state record gives the image list, the state chooses the sparse
 * model, and the model and database together resolve the folder COLMAP read from. Images, masks,
 * registered images and database cameras are then compared, and the first disagreement ends the
 * check with an error. No state is kept between calls.
 */
#include "pipeline/reshoot/source/assets.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

#include "core/text/utf8.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/reshoot/snapshot/frozen_source.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"
#include "sfm/model/validator.h"

namespace tz::pipeline::reshoot_source {

namespace stdfs = std::filesystem;

namespace {

// Shared by the image size comparison and the mask rules, so both kinds of mismatch reach the user
// as the same message.
constexpr std::string_view kMissingColmapFrames =
    "原项目缺少 COLMAP 专用图片，无法安全进行增量补拍。";

// The name of a prepared image relative to the frames folder; one that leaves it is refused.
Result<std::string> relative_name(const stdfs::path& frames, const stdfs::path& image) {
  // Both paths are normalised as text, without touching the disk or following links.
  // "frames/a/../b.jpg" becomes "b.jpg", while "frames/../x.jpg" becomes "../x.jpg" and is refused
  // below.
  stdfs::path rel = image.lexically_normal().lexically_relative(frames.lexically_normal());
  // The empty test has to come first, because dereferencing the begin iterator of an empty path is
  // invalid.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return fail(invalid("Invalid image name"));
  return utf8::lossy(rel.native());
}

// The first matching case wins: a georeferenced model, then the authoritative model of a project
// with an input checkpoint, then the best full re-shoot model, and last the general reusable
// reconstruction. The order matters because a project can satisfy several cases at once, for
// example having both inputs and GPS state.
Result<stdfs::path> select_model(const stdfs::path& project,
                                 const project::PipelineStateFile& state, bool has_inputs,
                                 const stdfs::path& frames, const AssetServices& services) {
  const stdfs::path colmap = project / "work/colmap";
  if (state.gps && (state.gps->status == "complete" || state.gps->status == "matching")) {
    stdfs::path model = colmap / "gps-v1/model";
    std::optional<std::string> identity;
    // A failed lookup leaves the identity empty, so a model that cannot be identified is refused
    // when the state has recorded an identity for it.
    if (auto id = services.model_identity(model)) identity = *id;
    if (identity != state.gps->output_identity)
      return fail(invalid("Source georeference model identity changed"));
    // The georeferenced model is also validated against the prepared frames before its path is
    // returned; the cases below return their path without this step.
    TZ_CHECK(sfm::ReconstructionValidator::validate(frames, model));
    return model;
  }
  if (has_inputs) return colmap / "authoritative";
  if (state.reshoot && state.reshoot->recipe &&
      state.reshoot->recipe->actual.reconstruction == project::ReconstructionMode::Full)
    return services.best_sparse_model(colmap / "sparse-full");
  return services.reusable_reconstruction(project, state);
}

// The mask rules of an image prepared at ordinary-image policy 1.
Status check_mask(const stdfs::path& mask, const image::InspectedImage& prepared,
                  const image::InspectedImage& colmap) {
  // At this policy the COLMAP copy must carry no alpha channel, whether or not a mask file exists.
  if (colmap.has_alpha) return fail(invalid(kMissingColmapFrames));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the mask fails the regular-file
  // test below even if its target is a good image.
  if (::lstat(mask.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return fail(Error::io_errno(err));
    // A missing mask is acceptable when the prepared image has no alpha. With alpha, the mask is
    // required and its absence is an error.
    if (!prepared.has_alpha) return {};
    TZ_CHECK(image::inspect(mask));  // fails with the missing file's I/O error
    // Reached if the inspection succeeds although lstat had just found nothing, as when the file
    // appears in between; the source is still refused.
    return fail(Error::io_errno(ENOENT));
  }
  if (!S_ISREG(st.st_mode)) return fail(Error::unsupported_path(mask));
  TZ_TRY(m, image::inspect(mask));
  // The mask has to be opaque and pixel-aligned with the prepared image: a 4000x3000 image needs a
  // 4000x3000 mask.
  if (m.has_alpha || m.width != prepared.width || m.height != prepared.height)
    return fail(invalid(kMissingColmapFrames));
  return {};
}

// Compares model number, width and height for each camera of the sparse model. Camera parameters
// are not compared, and extra database cameras go unnoticed because the loop runs over the model's
// cameras.
Status check_database_cameras(const stdfs::path& database,
                              const std::vector<sfm::ColmapCamera>& cameras) {
  auto db = sfm::open_immutable_database(database);
  if (!db) return fail(invalid(db.error().display()));
  auto query_error = [](const Error& e) { return invalid(e.display()); };
  for (const sfm::ColmapCamera& camera : cameras) {
    auto st = db->prepare("SELECT model,width,height FROM cameras WHERE camera_id=?1");
    if (!st) return fail(query_error(st.error()));
    if (auto b = st->bind(1, static_cast<int64_t>(camera.id)); !b)
      return fail(query_error(b.error()));
    if (auto r = st->step_row(); !r) return fail(query_error(r.error()));
    auto model = st->get_i64(0);
    auto width = st->get_i64(1);
    auto height = st->get_i64(2);
    if (!model) return fail(query_error(model.error()));
    if (!width) return fail(query_error(width.error()));
    if (!height) return fail(query_error(height.error()));
    // The sign tests must precede the casts: a stored width of -1 would otherwise turn into 2^64-1
    // instead of being recognised as negative.
    if (*model != camera.model_id || *width < 0 || *height < 0 ||
        static_cast<uint64_t>(*width) != camera.width ||
        static_cast<uint64_t>(*height) != camera.height)
      return fail(invalid("Source database/model camera identity differs"));
  }
  return {};
}

}  // namespace

Result<SourceAssets> internal_source_assets(const stdfs::path& project,
                                            const project::ProjectMetadata& metadata,
                                            const AssetServices& services) {
  TZ_TRY(state, project::ProjectManager::read_state(project / "state.json"));
  TZ_TRY(inputs, input_checkpoint_of(state));
  if (inputs && !inputs->reshootEligible) return fail(invalid("外部项目没有可复用的 COLMAP 数据"));

  const stdfs::path frames = project / "work/frames";
  const stdfs::path database = project / "work/colmap/database.db";
  const stdfs::path masks = project / "work/masks";
  if (!state.frames || !state.frames->extracted_frames)
    return fail(invalid("项目缺少已准备图片数量"));

  // Without an input checkpoint the folder listing defines the image set. With one, the names
  // recorded by the sources define it, in source order, and extra files in the folder are ignored.
  std::vector<stdfs::path> prepared;
  if (!inputs) {
    TZ_TRY(listed, media::list_images(frames));
    prepared = std::move(listed);
  } else {
    for (const SourceCheckpoint& source : inputs->sources)
      for (const std::string& name : source.names) prepared.push_back(frames / name);
  }
  // With a listing, this catches lost or added files: 120 recorded frames but 119 found is
  // refused. With recorded names it compares two records, and a missing file surfaces later when
  // the image is inspected.
  if (prepared.size() != *state.frames->extracted_frames)
    return fail(invalid("原项目的 COLMAP 专用图片不完整或与原始帧不一致，无法安全进行增量补拍"));

  TZ_TRY(model, select_model(project, state, inputs.has_value(), frames, services));
  // The model has to be selected before this call, since the resolver takes it as an argument to
  // find the image folder.
  auto colmap_input = services.resolve_colmap_input(project, model, database, metadata, state);
  if (!colmap_input) return fail(invalid(colmap_input.error().display()));
  const stdfs::path& colmap_frames = colmap_input->image_root;

  TZ_TRY(policies, source_preparation_policies(project, state));
  std::vector<std::string> names;
  names.reserve(prepared.size());
  for (const stdfs::path& image : prepared) {
    TZ_TRY(name, relative_name(frames, image));
    TZ_TRY(own, image::inspect(image));
    // The COLMAP copy is looked up under the same relative name as the prepared image, so both
    // folders must share one layout.
    TZ_TRY(colmap_image, image::inspect(colmap_frames / name));
    if (own.width != colmap_image.width || own.height != colmap_image.height)
      return fail(invalid(kMissingColmapFrames));
    // Images with no entry, no version or another version skip the mask rules. The mask name keeps
    // the image's extension: "a/b.jpg" is paired with "a/b.jpg.png".
    auto policy = policies.find(name);
    if (policy != policies.end() && policy->second == 1u)
      TZ_CHECK(check_mask(masks / (name + ".png"), own, colmap_image));
    names.push_back(std::move(name));
  }

  TZ_TRY(cameras, sfm::read_cameras(model));
  TZ_TRY(registered, sfm::read_registered_images(model));
  for (const sfm::RegisteredImage& image : registered) {
    const sfm::ColmapCamera* camera = nullptr;
    for (const auto& c : cameras)
      if (c.id == image.camera_id) camera = &c;
    if (!camera) return fail(invalid("Source image has no camera"));
    // Registered images are measured in the prepared frames folder. The loop above has already
    // tied the prepared sizes to those of the COLMAP copies.
    TZ_TRY(path, sfm::image_path(frames, image.name));
    TZ_TRY(facts, image::inspect(path));
    if (facts.width != camera->width || facts.height != camera->height)
      return fail(invalid("Source image/camera dimensions differ"));
  }
  TZ_CHECK(check_database_cameras(database, cameras));

  // Without an input checkpoint the project is either wholly panoramic or not at all, so the
  // camera models must match the state. One camera with model 17 and no panorama record is
  // refused, as is a panorama record with any other camera model.
  if (!inputs && !cameras.empty()) {
    const bool panorama = state.panorama.has_value();
    for (const auto& c : cameras)
      if ((c.model_id == kEquirectangularCameraModel) != panorama)
        return fail(invalid("Invalid source projection/camera mapping"));
  }

  // State, names and model are moved out here, so they must not be read after this point.
  SourceAssets a;
  a.metadata = metadata;
  a.state = std::move(state);
  a.project_dir = project;
  a.names = std::move(names);
  a.frames_dir = frames;
  a.colmap_frames_dir = colmap_frames;
  a.masks_dir = masks;
  a.database = database;
  a.model_dir = std::move(model);
  a.legacy_shared_frames = colmap_input->legacy_shared_frames;
  a.legacy_content_identity = colmap_input->legacy_identity;
  return a;
}

Result<SourceAssets> source_assets(const project::Uuid& id, const AssetServices& services) {
  TZ_TRY(loaded, project::load_registered_project(id));
  auto& [folder, metadata] = loaded;
  TZ_TRY(complete, project::project_is_durably_completed(folder, metadata));
  if (!complete) return fail(invalid("只有已完成且结果完整的项目可以进行高清补拍"));
  if (metadata.imported) return services.imported_source_assets(folder, metadata);
  return internal_source_assets(folder, metadata, services);
}

}  // namespace tz::pipeline::reshoot_source
