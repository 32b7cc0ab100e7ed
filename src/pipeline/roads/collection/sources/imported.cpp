#include "pipeline/roads/collection/sources/imported.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/files/fs.h"
#include "media/images/image_sequence.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {

namespace {

constexpr int32_t kEquirectangularModel = 17;

// A real copy, never a link: COLMAP writes into its working database, and the user's own file
// must not change with it.
Status copy_database(const stdfs::path& from, const stdfs::path& to) {
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return fs::fail_at(to, errno);
  return fs::copy_file_exclusive(from, to);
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
  TZ_TRY(read, sfm::read_model_with_observation_policy(input.model,
                                                       sfm::ObservationPolicy::NormalizeUnlinked));
  const sfm::Model& model = read.first;
  for (const auto& image : model.images) {
    TZ_CHECK(ctx.check_cancelled());
    TZ_TRY(file, sfm::image_path(input.images, image.name));
    for (const auto& folder : {ctx.paths.frames, ctx.paths.colmap_frames}) {
      TZ_CHECK(fs::make_parent_dirs(folder / image.name));
      TZ_CHECK(media::link_or_copy(file, folder / image.name));
    }
  }
  TZ_CHECK(model.write(ctx.authoritative_model()));
  ctx.inputs.importedReconstruction = true;
  ctx.inputs.reshootEligible = inspection.reshoot_eligible;
  if (inspection.reshoot_eligible && input.database)
    TZ_CHECK(copy_database(*input.database, ctx.paths.colmap / "database.db"));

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
