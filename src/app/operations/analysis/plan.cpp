/*
 * Turns one input path into a ProbeAndPlan record: measured facts, a frame plan and a runtime
 * estimate. A folder takes the image route and every other path the video route, where the
 * analysis comes from the process-wide cache when the source's identity still matches, else from a
 * fresh FFprobe run. Both routes then read the cached COLMAP acceleration status, turn it into a
 * trainer preset and working resolution, and feed those with the catalog samples to the estimator.
 * The analysis has to come first, because the frame plan, the preset and the estimate are all
 * computed from its dimensions and counts.
 */
#include "app/operations/analysis/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "core/process/process.h"
#include "engines/colmap/check.h"
#include "engines/ffmpeg/probe.h"
#include "media/images/image_set_plan.h"
#include "media/panorama/identity.h"
#include "pipeline/planning/catalog_samples.h"
#include "presets/trainer_profile.h"

namespace tz::app::operations::analysis {

namespace stdfs = std::filesystem;

namespace {

// What the estimator needs from the preset resolution, bundled so that both routes of plan_input
// get it the same way.
struct Training {
  presets::ResolvedBrushTrainingPreset preset;
  uint32_t working_long_edge = 0;
  std::optional<uint32_t> policy_version;
};

// Resolves the resolution plan first, then the trainer preset on top of it. With High quality and
// 8192 MB detected, the plan is made as if memory were unlimited while the preset is still given
// 8192. `fit` is passed through to the planner: false for image folders, true for videos.
Training resolve_training(presets::Quality quality, const engines::ColmapAccelerationStatus& status,
                          uint32_t width, uint32_t height, bool fit) {
  const std::optional<uint64_t> memory = known_gpu_memory(status);
  // High quality plans for the largest profile whatever was detected; the trainer preset still
  // follows the detected memory.
  const std::optional<uint64_t> plan_memory =
      quality == presets::Quality::High ? std::optional(std::numeric_limits<uint64_t>::max())
                                        : memory;
  const presets::PlannerResolutionPlan plan =
      presets::resolve_planner_resolution_plan(quality, plan_memory, width, height, fit);
  const uint32_t long_edge = std::max(width, height);
  Training t;
  t.preset = presets::resolve_brush_training_preset_for_plan(quality, memory, long_edge, 0, plan);
  // The longer side whatever the orientation: a working size of 1080 by 1920 gives 1920.
  t.working_long_edge = std::max(plan.working_width, plan.working_height);
  t.policy_version = plan.policy_version;
  return t;
}

// Follows links, so a link to a folder counts as a folder. A path that cannot be read is false and
// takes the video route, which then reports the error.
bool is_dir(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A probe that no cache answers: the identity is read before and after, so facts measured from
// a file rewritten meanwhile never go out under its new identity.
Result<VideoAnalysis> probe_fresh(const engines::EnginePaths& engines, const stdfs::path& path) {
  TZ_TRY(before, media::panorama::source_identity(path));
  // FFprobe reads the file opened here, never the name.
  auto opened = fs::open_input(path, std::nullopt);
  // Flattens the structured error into one "code: message" text.
  if (!opened)
    return fail_message(fmt::format("{}: {}", opened.error().code, opened.error().message));
  process::ProcessManager manager;
  TZ_TRY(probed, engines::probe_video_metadata(std::nullopt, engines.ffprobe,
                                               opened->descriptor_path(), manager));
  VideoAnalysis a;
  // Has to run before the move below, since it still reads the video facts in `probed.first`.
  a.projectionDetection =
      media::detect_metadata(probed.second, probed.first, media::is_mp4_path(path));
  a.video = std::move(probed.first);
  TZ_TRY(after, media::panorama::source_identity(path));
  if (after != before) return fail_message(std::string(media::kSourceChangedMessage));
  // Stamps the facts with the identity they were measured under; video_analysis_for compares this
  // value when the analysis comes back.
  a.projectionDetection.source_identity = before;
  return a;
}

// Picks the video facts in order: a supplied input analysis wins over a supplied video analysis,
// and with neither the file is probed at once. The supplied records contribute only an identity. A
// changed source, or an identity no longer among the cached ones, also ends in a fresh probe
// rather than an error.
Result<VideoAnalysis> video_analysis_for(const engines::EnginePaths& engines,
                                         const stdfs::path& path,
                                         const std::optional<VideoAnalysis>& video_analysis,
                                         const std::optional<InputAnalysis>& input_analysis) {
  std::optional<std::string> named;  // the identity the analysis at hand was measured for
  if (input_analysis) {
    TZ_TRY(analysis, input_analysis_for_plan(input_analysis, path, engines));
    if (!analysis.video) return fail(Error::unsupported_path(path));
    named = analysis.projectionDetection.source_identity;
  } else if (video_analysis) {
    named = video_analysis->projectionDetection.source_identity;
  }
  if (named) {
    // Computed again even after input_analysis_for_plan, so a file replaced in between does not
    // match and is probed anew.
    TZ_TRY(identity, media::panorama::source_identity(path));
    // Facts come from what this process measured: an identity that still matches selects the
    // cached analysis, never the copy the page holds.
    if (identity == *named) {
      if (auto cached = cached_analysis(identity); cached && cached->video)
        return VideoAnalysis{*cached->video, cached->projectionDetection};
    }
  }
  return probe_fresh(engines, path);
}

}  // namespace

json::Value ProbeAndPlan::to_json() const {
  json::Value v = json::Value::object();
  v.set("projectionDetection", json::encode(projectionDetection));
  v.set("inputType", json::Value(std::string(project::to_json_string(inputType))));
  v.set("video", json::encode(video));
  v.set("imageSequence", json::encode(imageSequence));
  v.set("plan", plan.to_json());
  v.set("estimate", estimate.to_json());
  return v;
}

// Gives nothing unless the backend is Gpu, detection is available and a device is named, so a
// device listed beside another backend does not count. Callers pass the empty value on as unknown
// memory, not as zero.
std::optional<uint64_t> known_gpu_memory(const engines::ColmapAccelerationStatus& status) {
  if (status.backend != engines::ColmapBackend::Gpu) return std::nullopt;
  if (status.detectionState == engines::GpuDetectionState::Unavailable) return std::nullopt;
  if (!status.device) return std::nullopt;
  return status.device->totalMemoryMb;
}

Result<ProbeAndPlan> plan_input(bool diagnostics, const engines::EnginePaths& engines,
                                const stdfs::path& path, presets::Quality quality,
                                const std::optional<VideoAnalysis>& video_analysis,
                                const std::optional<InputAnalysis>& input_analysis,
                                const std::optional<media::GenerationPolicy>& given_policy) {
  const std::vector<pipeline::RuntimeSample> samples = pipeline::catalog_runtime_samples();
  media::GenerationPolicy policy;
  // An invalid policy fails here, before the path is examined. Without one, the
  // default-constructed policy applies.
  if (given_policy) {
    TZ_TRY(valid, given_policy->validate());
    policy = valid;
  }
  ProbeAndPlan out;
  // A folder keeps every image, so the policy is not consulted for its frame plan, and
  // `diagnostics` and `video_analysis` have no effect on this route.
  if (is_dir(path)) {
    TZ_TRY(analysis, input_analysis_for_plan(input_analysis, path, engines));
    if (!analysis.imageSequence) return fail(Error::unsupported_path(path));
    const media::ImageSequenceInfo& images = *analysis.imageSequence;
    out.plan = media::every_image_plan(images.image_count);
    const auto status = engines::check_colmap_acceleration_cached(engines);
    const Training t = resolve_training(quality, status, images.width, images.height, false);
    out.estimate = pipeline::estimate_runtime_for_images_with_brush_and_resolution(
        images.image_count, out.plan, quality, samples, t.preset, t.policy_version,
        t.working_long_edge);
    out.projectionDetection = analysis.projectionDetection;
    out.inputType = project::ProjectInputType::Images;
    out.imageSequence = images;
    return out;
  }
  auto analysis = video_analysis_for(engines, path, video_analysis, input_analysis);
  // Only a failed analysis gets the diagnostic log; an error from the frame plan further down is
  // returned as it is.
  if (!analysis) {
    if (diagnostics)
      return fail(video_preflight_diagnostics(engines, path, std::move(analysis).error()));
    return std::unexpected(std::move(analysis).error());
  }
  // A reference into `analysis`, which must stay alive and unmoved until the copy into
  // `out.video`.
  const media::VideoInfo& video = analysis->video;
  TZ_TRY(plan, policy.frame_plan(video, quality));
  out.plan = std::move(plan);
  const auto status = engines::check_colmap_acceleration_cached(engines);
  // The preset is resolved for the displayed size, not for the raw width and height fields.
  const auto [width, height] = displayed_size(video);
  const Training t = resolve_training(quality, status, width, height, true);
  out.estimate =
      pipeline::estimate_runtime_for_input(video.total_frames, out.plan, quality, samples, false,
                                           t.working_long_edge, t.preset, t.policy_version);
  out.projectionDetection = analysis->projectionDetection;
  out.inputType = project::ProjectInputType::Video;
  out.video = video;
  return out;
}

}  // namespace tz::app::operations::analysis
