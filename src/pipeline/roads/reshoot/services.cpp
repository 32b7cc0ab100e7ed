/*
 * Fills the tables of callbacks through which the re-shoot code reaches COLMAP reuse, image
 * analysis, FFprobe and the runner's events. The tables nest: the snapshot services hold the
 * inspection services, which hold the asset services, while the probe builds a new inspection
 * table for each source it inspects. Lambdas that need the run capture a plain pointer to the
 * runner, so the runner must outlive the tables made from it. The asset services depend on no
 * runner, only on a cancellation token. Failures come back to the caller as Result or Status
 * values.
 */
#include "pipeline/roads/reshoot/services.h"

#include <memory>

#include "engines/ffmpeg/probe.h"
#include "media/images/image_sequence.h"
#include "media/panorama/frames/folder.h"
#include "media/panorama/identity.h"
#include "media/video/frame_plan.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/access/invocation_access.h"
#include "pipeline/reshoot/source/imported_colmap.h"
#include "pipeline/roads/reshoot/imported_source.h"
#include "pipeline/roads/reshoot/incremental/colmap_input.h"
#include "presets/await_blocking.h"
#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"
#include "project/store/manager.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using project::PipelineStage;
using project::PipelineStateFile;
using project::ProjectMetadata;
using reshoot_source::SourceAssets;

// Narrows the check's result to a Status, the form in which imported_source_assets receives it as
// a callback below.
Status revalidate_imported_source(const project::ImportedColmapProvenance& colmap) {
  TZ_TRY(checked, reshoot_source::revalidate_imported_colmap(colmap));
  (void)checked;
  return {};
}

// The probe services hold this same function, so an identity taken by the probe and one taken by a
// direct caller are computed alike.
Result<std::string> reshoot_input_identity(const stdfs::path& input) {
  return media::panorama::source_identity(input);
}

reshoot_source::AssetServices reshoot_asset_services(const CancellationToken& cancel) {
  reshoot_source::AssetServices s;
  s.reusable_reconstruction = [](const stdfs::path& project,
                                 const PipelineStateFile& state) -> Result<stdfs::path> {
    const stdfs::path colmap = project / "work" / "colmap";
    // A completed GPS stage settles the choice before any search: for a project at /p the answer
    // is /p/work/colmap/gps-v1/model, and the published counts are not read.
    if (state.gps && state.gps->status == "complete") return colmap / "gps-v1" / "model";
    // The published counts narrow the choice to the model the result was trained from.
    std::optional<project::ProjectOutput> recorded;
    // Unreadable metadata is no error here: recorded stays empty and the search runs without the
    // published counts.
    if (auto metadata = project::ProjectManager::read_metadata(project / "project.json"))
      recorded = metadata->output;
    TZ_TRY(best, video_road::reusable_reconstruction(project, project / "work" / "colmap_frames",
                                                     recorded));
    return best.folder;
  };
  s.best_sparse_model = [](const stdfs::path& parent) -> Result<stdfs::path> {
    // parent is <project>/work/colmap/<pool>; the images COLMAP saw are
    // <project>/work/colmap_frames.
    const stdfs::path images = parent.parent_path().parent_path() / "colmap_frames";
    // For /p/work/colmap/sparse the two parent steps give /p/work, hence /p/work/colmap_frames.
    // The path must come without a trailing slash, which would use up one of the steps.
    TZ_TRY(best, video_road::best_sparse_model(parent, images));
    return best.folder;
  };
  // The token is captured by value, so the callback may outlive the caller's reference. A failure
  // is returned as an error; an empty optional is not produced here.
  s.model_identity = [cancel](const stdfs::path& model) -> Result<std::optional<std::string>> {
    TZ_TRY(identity, video_road::model_identity(model, cancel));
    return std::optional(std::move(identity));
  };
  s.resolve_colmap_input = [](const stdfs::path& project, const stdfs::path& model,
                              const stdfs::path& database, const ProjectMetadata& metadata,
                              const PipelineStateFile& state) {
    return reshoot_incremental::resolve_reshoot_colmap_input(project, model, database, metadata,
                                                             state);
  };
  s.imported_source_assets = [](const stdfs::path& project,
                                const ProjectMetadata& metadata) -> Result<SourceAssets> {
    return reshoot_runner::imported_source_assets(project, metadata, revalidate_imported_source);
  };
  return s;
}

reshoot_source::InspectionServices reshoot_inspection_services(const PipelineRunner& runner) {
  reshoot_source::InspectionServices s;
  s.assets = reshoot_asset_services(runner.child_token());
  // Without an invocation access on the run, s.access keeps its default and none of these
  // callbacks is installed.
  if (runner.invocation_input_access()) {
    const PipelineRunner* r = &runner;
    reshoot_source::SourceAccess access;
    access.authorize_external_path = [r](const stdfs::path& p) {
      return r->authorize_external_path(p);
    };
    access.authorize_model = [r](const stdfs::path& p) -> Status {
      // The access is fetched again at each call instead of being captured, so this answers by
      // what the runner holds at that moment.
      auto a = r->invocation_input_access();
      return a ? a->authorize_model(p) : Status{};
    };
    access.authorize_external_images = [r](const stdfs::path& p) {
      return r->authorize_external_images(p);
    };
    s.access = std::move(access);
  }
  return s;
}

reshoot_runner::ProbeServices reshoot_probe_services(const PipelineRunner& runner) {
  reshoot_runner::ProbeServices s;
  const PipelineRunner* r = &runner;
  // The services are built at call time, so each inspection gets its own child token and the
  // invocation access the runner has then.
  s.inspect_source = [r](const project::Uuid& id) {
    return reshoot_source::inspect_reshoot_source_v2(id, reshoot_inspection_services(*r));
  };
  s.input_identity = reshoot_input_identity;
  s.runtime_samples = [] { return std::vector<RuntimeSample>{}; };
  s.analyze_images = [](const stdfs::path& folder,
                        bool panorama) -> Result<reshoot_runner::ImageFolderFacts> {
    reshoot_runner::ImageFolderFacts facts;
    if (panorama) {
      // A panorama source takes only full equirectangular panoramas: the panorama analysis
      // gives the verdict with the facts.
      TZ_TRY(analysis, media::analyze_impl(folder, false));
      facts.sequence = analysis.info;
      facts.projection = analysis.detection;
      facts.count = analysis.info.image_count;
      facts.width = analysis.info.width;
      facts.height = analysis.info.height;
      facts.has_alpha = analysis.info.has_alpha;
      return facts;
    }
    // An ordinary image folder leaves projection at its default, since only the panorama analysis
    // yields a detection; the remaining fields are filled in both branches.
    TZ_TRY(sequence, media::analyze_image_sequence(folder));
    facts.sequence = sequence;
    facts.count = sequence.image_count;
    facts.width = sequence.width;
    facts.height = sequence.height;
    facts.has_alpha = sequence.has_alpha;
    return facts;
  };
  s.probe_video = [r](const stdfs::path& video) -> Result<reshoot_runner::ProbedVideo> {
    // The user's video is opened once, never through a link, and FFprobe reads that open file.
    TZ_TRY(opened, open_outside_input(r->invocation_input_access(), video));
    // The opened input has to stay alive until the probe returns, because the path given to
    // FFprobe refers to its open descriptor.
    TZ_TRY(probed, engines::probe_video_metadata(std::nullopt, r->engine_paths().ffprobe,
                                                 opened.descriptor_path(), r->process_manager()));
    return reshoot_runner::ProbedVideo{std::move(probed.first), std::move(probed.second)};
  };
  // Policy and planner setting are read once, when the table is built, unlike the runner state
  // that the lambdas above read at each call.
  s.policy = runner.policy();
  s.planner_enabled = runner.planner_enabled();
  s.planner_plan = [](const media::VideoInfo& video,
                      presets::Quality quality) -> Result<media::FramePlan> {
    const auto preset = presets::preset(quality);
    const auto config = presets::pipeline_optimization_config();
    // The lower bound on selected frames comes from the shared configuration, whereas the initial
    // and rescue frame rates follow the requested quality.
    media::QualityV2FrameSelection selection(config->shared.minimum_selected_frames);
    return selection.create_plan_with_source(
        video, media::FrameSelection{preset.initial_fps, preset.rescue_max_fps}, false);
  };
  return s;
}

reshoot_source::SnapshotServices reshoot_snapshot_services(const PipelineRunner& runner) {
  reshoot_source::SnapshotServices s;
  const PipelineRunner* r = &runner;
  s.set_event_source = [r](std::string_view id) { r->events().source(std::string(id)); };
  // The numeric first argument is ignored: activities opened here are all filed under
  // ExtractingFrames, whatever the caller passes.
  s.open_activity = [r](uint8_t, std::string_view label) {
    // Both callbacks share one activity, so it lives until the last of them is destroyed, and
    // update and finish act on the same display.
    auto activity = std::make_shared<ApplicationActivity>(
        r->application_activity(PipelineStage::ExtractingFrames, std::string(label), std::nullopt));
    return reshoot_source::Activity{
        [activity](uint64_t done, uint64_t total) { activity->update(done, total); },
        [activity] { activity->finish(); }};
  };
  s.run_blocking = [](const std::function<Status()>& job) {
    // The job is copied into the closure, so the blocking work does not hang on the caller's
    // reference.
    return presets::await_blocking([job] { return job(); });
  };
  // The source services carry a child token of their own, separate from the one the snapshot
  // receives on the next line.
  s.source = reshoot_inspection_services(runner);
  s.cancel = runner.child_token();
  return s;
}

}  // namespace tz::pipeline
