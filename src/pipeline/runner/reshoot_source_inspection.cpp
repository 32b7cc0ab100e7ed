#include "pipeline/runner/reshoot_source_inspection.h"

#include "pipeline/reshoot_incremental/colmap_input.h"
#include "pipeline/video_road/reuse.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// The folder COLMAP was fed in a project made by this system.
stdfs::path colmap_frames_of(const stdfs::path& project) {
  return project / "work" / "colmap_frames";
}

}  // namespace

reshoot_source::InspectionServices reshoot_inspection_services(const PipelineRunner& runner) {
  reshoot_source::InspectionServices s;
  if (auto access = runner.invocation_input_access()) {
    reshoot_source::SourceAccess a;
    a.authorize_external_path = [access](const stdfs::path& p) { return access->authorize(p); };
    a.authorize_model = [access](const stdfs::path& p) { return access->authorize_model(p); };
    a.authorize_external_images = [access](const stdfs::path& p) {
      return access->authorize_image_directory(p);
    };
    s.access = std::move(a);
  }
  reshoot_source::AssetServices& assets = s.assets;
  // A finished reconstruction's reusable model: the best of work/colmap/sparse, judged against
  // the frames COLMAP was fed.
  assets.reusable_reconstruction = [](const stdfs::path& project,
                                      const project::PipelineStateFile&) -> Result<stdfs::path> {
    auto best = video_road::best_sparse_model(project / "work" / "colmap" / "sparse",
                                              colmap_frames_of(project));
    if (!best) return fail_message("读取可复用重建模型失败：" + best.error().display());
    return best->folder;
  };
  // A pool below work/colmap ("sparse-full"), judged against the same frames.
  assets.best_sparse_model = [](const stdfs::path& pool) -> Result<stdfs::path> {
    TZ_TRY(best, video_road::best_sparse_model(
                     pool, colmap_frames_of(pool.parent_path().parent_path().parent_path())));
    return best.folder;
  };
  assets.model_identity =
      [token = runner.token()](const stdfs::path& model) -> Result<std::optional<std::string>> {
    TZ_TRY(identity, video_road::model_identity(model, token));
    return std::optional<std::string>(std::move(identity));
  };
  assets.resolve_colmap_input = &reshoot_incremental::resolve_reshoot_colmap_input;
  // This program has no re-check of an imported COLMAP reconstruction, so an imported project
  // cannot serve as a source rather than being reused unchecked.
  assets.imported_source_assets =
      [](const stdfs::path&,
         const project::ProjectMetadata&) -> Result<reshoot_source::SourceAssets> {
    return fail_message("外部项目没有可复用的 COLMAP 数据");
  };
  return s;
}

Result<reshoot_source::ReshootSourceInfo> inspect_reshoot_source_v2(const PipelineRunner& runner,
                                                                    const project::Uuid& source) {
  return reshoot_source::inspect_reshoot_source_v2(source, reshoot_inspection_services(runner));
}

}  // namespace tz::pipeline
