/*
 * Builds a table of callbacks through which the re-shoot checks look up a source project, read its
 * COLMAP model and measure a new capture. Project lookups go straight to the project store, and
 * both model readers end in one function, so own and imported reconstructions give the same facts.
 * The capture scan takes separate paths for photo folders and videos but fills one record.
 */
#include "pipeline/program/legacy_report_services.h"

#include <tuple>

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "core/process/process.h"
#include "core/threads/cancel.h"
#include "engines/ffmpeg/probe.h"
#include "media/images/image_sequence.h"
#include "media/video/displayed_size.h"
#include "media/video/frame_plan.h"
#include "pipeline/planning/catalog_samples.h"
#include "pipeline/roads/reshoot/services.h"
#include "presets/quality/quality_preset.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
namespace rr = reshoot_runner;

namespace {

// The image count is still right after the cameras are moved out, because the images are a
// separate member that the move leaves alone.
Result<rr::ModelFacts> model_facts(const stdfs::path& folder) {
  TZ_TRY(model, sfm::read_model(folder));
  rr::ModelFacts facts;
  facts.cameras = std::move(model.cameras);
  facts.registered_images = model.images.size();
  return facts;
}

}  // namespace

rr::LegacyReportServices legacy_report_services(const engines::EnginePaths& engines) {
  rr::LegacyReportServices s;
  s.load_registered_project = [](const project::Uuid& id) {
    return project::load_registered_project(id);
  };
  s.durably_completed = [](const stdfs::path& folder, const project::ProjectMetadata& metadata) {
    return project::project_is_durably_completed(folder, metadata);
  };
  s.read_state = [](const stdfs::path& state_json) {
    return project::ProjectManager::read_state(state_json);
  };
  // These services get a token of their own that nothing here cancels, so the lookups taken from
  // them do not stop with a run.
  const auto assets = reshoot_asset_services(CancellationToken());
  s.reusable_reconstruction = assets.reusable_reconstruction;
  // Adapts the resolver to the checks: the database is looked for at work/colmap/database.db under
  // the project, and the resolved value is dropped, since the caller needs only success or the
  // error.
  s.resolve_colmap_input = [resolve = assets.resolve_colmap_input](
                               const stdfs::path& project, const stdfs::path& model,
                               const project::ProjectMetadata& metadata,
                               const project::PipelineStateFile& state) -> Status {
    TZ_CHECK(resolve(project, model, project / "work/colmap/database.db", metadata, state));
    return {};
  };
  s.read_model = model_facts;
  s.read_imported = [](const project::ImportedColmapProvenance& p) {
    return model_facts(p.sparse_model_path);
  };
  // The engine paths are captured by value, so the callback stays valid after the caller's
  // reference is gone.
  s.scan_capture = [engines](const stdfs::path& input, rr::ReshootInputType type,
                             presets::Quality quality) -> Result<rr::CaptureFacts> {
    rr::CaptureFacts facts;
    if (type == rr::ReshootInputType::Images) {
      TZ_TRY(images, media::analyze_image_sequence(input));
      facts.image_count = images.image_count;
      facts.width = images.width;
      facts.height = images.height;
      // Each photo counts as one frame: a folder of 120 images gives image_count 120 and frames
      // 120. The video facts stay unset on this path.
      facts.frames = images.image_count;
      facts.has_alpha = images.has_alpha;
      return facts;
    }
    // FFprobe reads the file opened here, never the name.
    auto opened = fs::open_input(input, std::nullopt);
    if (!opened)
      return fail_message(fmt::format("{}: {}", opened.error().code, opened.error().message));
    process::ProcessManager manager;
    // The opened input must stay alive until the probe returns, because the descriptor path is
    // usable only while the file is open.
    TZ_TRY(video, engines::probe_video(manager, engines.ffprobe, opened->descriptor_path()));
    // The earlier checks keep the quality's share of the video's frames, whatever policy a
    // newer run would plan with.
    const media::FramePlan plan =
        media::ratio_only_plan(video, presets::preset(quality).frame_retention_ratio);
    // The frames are prepared at the displayed size.
    std::tie(facts.width, facts.height) = media::displayed_size(video);
    facts.frames = plan.estimated_frames;
    facts.has_alpha = video.has_alpha;
    // Moved last, since the plan, the displayed size and the alpha flag are all read from it
    // above.
    facts.video = std::move(video);
    return facts;
  };
  s.runtime_samples = catalog_runtime_samples;
  return s;
}

}  // namespace tz::pipeline
