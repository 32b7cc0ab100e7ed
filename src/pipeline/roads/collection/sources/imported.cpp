#include "pipeline/roads/collection/sources/imported.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "media/images/image_sequence.h"
#include "pipeline/roads/collection/sources/originals.h"
#include "pipeline/run/road_run.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {

namespace {

constexpr int32_t kEquirectangularModel = 17;

// A real copy, never a link: COLMAP writes into its working database, and the user's own file
// must not change with it. Opened once as every input is, and copied from that open file.
Status copy_database(const RoadRun& run, const stdfs::path& from, const stdfs::path& to) {
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return fs::fail_at(to, errno);
  auto opened = run.open_external_input(from);
  if (!opened) return std::unexpected(std::move(opened).error());
  return media::copy_opened_input(*opened, to);
}

// Every file a model folder may hold that the model is read from or its identity takes.
constexpr std::string_view kModelFiles[] = {
    "cameras.bin", "images.bin", "points3D.bin", "rigs.bin", "frames.bin",
    "cameras.txt", "images.txt", "points3D.txt", "rigs.txt", "frames.txt"};

// A refusal of the model or one of its files names it by its role, never by its path.
Error model_refusal(const Error& e, std::string_view role) {
  return media::named_input_refusal(e, role, true);
}

Error service_refusal(const ServiceError& e, std::string_view role) {
  return model_refusal(Error::message(fmt::format("{}: {}", e.code, e.message)), role);
}

// Takes the user's model files into `staging` (made fresh), each opened once without following
// a link and copied from that open file, proves the copies are the files the inspection digested,
// and reads the model from the copies only. Anything that fails leaves no staging behind.
Result<sfm::Model> take_model(const RoadRun& run, const stdfs::path& model_folder,
                              const std::string& inspected_digest, const stdfs::path& staging) {
  std::error_code ec;
  stdfs::remove_all(staging, ec);
  if (ec) return fs::fail_at(staging, ec.value());
  auto taken = [&]() -> Result<sfm::Model> {
    TZ_CHECK(fs::make_dirs(staging));
    const stdfs::path folder = stdfs::canonical(model_folder, ec);
    if (ec) return fail(model_refusal(Error::message(""), "COLMAP 模型文件夹"));
    for (std::string_view name : kModelFiles) {
      const std::string role = fmt::format("COLMAP 模型文件 {}", name);
      const stdfs::path file = folder / name;
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return fail(model_refusal(Error::message(""), role));
      }
      auto opened = run.open_external_input(file);
      if (!opened) return fail(model_refusal(opened.error(), role));
      // The opener resolves the name before its walk: a link there shows as another name.
      if (opened->canonical() != file)
        return fail(service_refusal(
            ServiceError("PATH_NOT_AUTHORIZED", std::string(fs::kOutsideRootsMessage)), role));
      TZ_CHECK(media::copy_opened_input(*opened, staging / name));
    }
    auto digest = sfm::model_digest(staging);
    if (!digest || *digest != inspected_digest)
      return fail(service_refusal(fs::input_changed(), "COLMAP 模型"));
    TZ_TRY(read, sfm::read_model_with_observation_policy(
                     staging, sfm::ObservationPolicy::NormalizeUnlinked));
    return std::move(read.first);
  }();
  if (!taken) stdfs::remove_all(staging, ec);
  return taken;
}

}  // namespace

media::VideoProjection model_projection(const sfm::Model& model) {
  size_t erp = 0;
  for (const auto& image : model.images) {
    auto camera = std::find_if(model.cameras.begin(), model.cameras.end(),
                               [&](const sfm::ColmapCamera& c) { return c.id == image.camera_id; });
    if (camera != model.cameras.end() && camera->model_id == kEquirectangularModel) ++erp;
  }
  if (erp == 0) return media::VideoProjection::Perspective;
  if (erp == model.images.size()) return media::VideoProjection::Equirectangular;
  return media::VideoProjection::Auto;
}

Status prepare_imported_model(CollectionContext& ctx) {
  const ColmapInput& input = ctx.inputs.request.input;
  TZ_TRY(inspection, sfm::inspect(input));
  const RoadRun run = road_run_of(ctx.runner);
  const stdfs::path staging = ctx.paths.colmap / "imported-model";
  TZ_TRY(model, take_model(run, input.model, inspection.model_digest, staging));
  // Each image is opened once, refused when it is a link or lies outside the allowed folders,
  // and taken into the frames from that open file; the COLMAP copy is made from the frame.
  for (size_t k = 0; k < model.images.size(); ++k) {
    const auto& image = model.images[k];
    TZ_CHECK(ctx.check_cancelled());
    TZ_TRY(file, sfm::image_path(input.images, image.name));
    auto opened = run.open_external_input(file);
    if (!opened) return fail(input_refusal(opened.error(), k, model.images.size(), true));
    const stdfs::path frame = ctx.paths.frames / image.name;
    TZ_CHECK(fs::make_parent_dirs(frame));
    if (::unlink(frame.c_str()) != 0 && errno != ENOENT) return fs::fail_at(frame, errno);
    TZ_CHECK(media::take_opened_input(*opened, frame));
    TZ_CHECK(fs::make_parent_dirs(ctx.paths.colmap_frames / image.name));
    TZ_CHECK(media::link_or_copy(frame, ctx.paths.colmap_frames / image.name));
  }
  TZ_CHECK(model.write(ctx.authoritative_model()));
  std::error_code removed;
  stdfs::remove_all(staging, removed);
  ctx.inputs.importedReconstruction = true;
  ctx.inputs.reshootEligible = inspection.reshoot_eligible;
  if (inspection.reshoot_eligible && input.database)
    TZ_CHECK(copy_database(run, *input.database, ctx.paths.colmap / "database.db"));

  SourceCheckpoint source;
  source.id = std::string(kImportedSourceId);
  source.identity = inspection.identity;
  for (const auto& image : model.images) source.names.push_back(image.name);
  std::sort(source.names.begin(), source.names.end());
  for (const auto& name : source.names) {
    media::PanoramaFrameRecord record;
    record.prepared_name = name;
    record.batch_id = source.id;
    record.source_name = name;
    source.panoramaRecords.push_back(std::move(record));
  }
  source.projection = model_projection(model);
  std::set<uint32_t> cameras;
  for (const auto& image : model.images) cameras.insert(image.camera_id);
  source.cameraIds.assign(cameras.begin(), cameras.end());

  project::SnapshotModel snapshot;
  snapshot.relativePath = "colmap/authoritative";
  snapshot.sha256 = inspection.identity;
  snapshot.coordinateFrameId = inspection.identity;
  snapshot.hasErp = std::any_of(model.cameras.begin(), model.cameras.end(),
                                [](const auto& c) { return c.model_id == kEquirectangularModel; });
  for (const auto& image : model.images) snapshot.fixedImages.push_back(image.id);
  for (const auto& camera : model.cameras) snapshot.fixedCameras.push_back(camera.id);
  ctx.inputs.sources = {std::move(source)};
  ctx.inputs.executionPlan = project::ExecutionPlan::imported(std::move(snapshot));
  ctx.state.reconstruction_complete = true;
  ctx.stage(project::PipelineStage::TrainingSplats, std::string(kImportedAnnouncement));
  return {};
}

}  // namespace tz::pipeline::collection
