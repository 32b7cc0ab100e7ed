/*
 * Turns what the services tell about a finished project into a report. An unsuitable project
 * becomes a refusal inside that report, while a project that fails to load or a job that is lost
 * comes back as an error. Camera facts come either from the imported COLMAP record or from the
 * project's own reconstruction, and both roads end in the same structure. The capture probe builds
 * on this report: it stops at a refusal, checks novelty before it scans, then estimates the run
 * time and compares sizes.
 */
#include "pipeline/roads/reshoot/entry/legacy_reports.h"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/roads/reshoot/entry/novelty.h"
#include "presets/await_blocking.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;
using reshoot_source::ReshootSourceInfo;

namespace {

// Marks the report, not the call, as failed. Nothing here sets `eligible` back to true, so one
// refusal is final, while a later refusal replaces the reason of an earlier one.
void refuse(ReshootSourceInfo& info, std::string reason) {
  info.eligible = false;
  info.reason = std::move(reason);
}

std::string text_of(const Error& e) {
  return e.display();
}

// A service call as one blocking job; a job lost before it answered fails with `lost` and the
// failure's text, apart from what the call itself answered.
template <class F>
auto read_in_job(std::string lost, F&& read) {
  using Answer = std::invoke_result_t<std::decay_t<F>>;
  // The answer is wrapped in a second Result: the outer one tells whether the job ran, the inner
  // one is what the call returned. Callers therefore unwrap twice and can treat the two failures
  // differently.
  return presets::await_blocking(
      "", [read = std::forward<F>(read)] { return Result<Answer>(std::in_place, read()); },
      presets::failure_message(std::move(lost)));
}

// Steps 4 to 6: the model's facts, or a reason why the source has none usable.
Result<std::optional<ModelFacts>> source_model(ReshootSourceInfo& info, const stdfs::path& folder,
                                               const project::ProjectMetadata& metadata,
                                               const project::PipelineStateFile& state,
                                               const LegacyReportServices& s) {
  // An imported project is judged by its COLMAP record alone; the panorama, database and
  // reconstruction checks below apply only to projects made here. The flag is set first so that a
  // refused report still shows the import.
  if (metadata.imported) {
    info.imported = true;
    if (!metadata.imported->colmap) {
      refuse(info, "外部项目没有可复用的 COLMAP 数据");
      return std::optional<ModelFacts>{};
    }
    const auto& colmap = *metadata.imported->colmap;
    // Only a lost job leaves as an error here. A record that cannot be read is the inner failure
    // and becomes a refusal carrying its text.
    TZ_TRY(facts, read_in_job("读取外部相机信息失败：", [&] { return s.read_imported(colmap); }));
    if (!facts) {
      refuse(info, text_of(facts.error()));
      return std::optional<ModelFacts>{};
    }
    return std::optional<ModelFacts>(std::move(*facts));
  }
  // This refusal and the database one do not return, so the later checks still run and the camera
  // facts can still reach the report, which stays ineligible.
  if (state.video_projection == media::VideoProjection::Equirectangular || state.panorama)
    refuse(info, "全景项目暂不支持高清补拍。");
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as a missing database
  // instead of throwing.
  if (!stdfs::is_regular_file(folder / "work" / "colmap" / "database.db", ec))
    refuse(info, "原项目缺少相机重建数据库，无法进行增量补拍");
  auto model = s.reusable_reconstruction(folder, state);
  if (!model) {
    refuse(info, "原项目的相机重建结果不可用：" + text_of(model.error()));
    return std::optional<ModelFacts>{};
  }
  if (auto resolved = s.resolve_colmap_input(folder, *model, metadata, state); !resolved) {
    refuse(info, "原项目的 COLMAP 专用图片不完整或与原始帧不一致，无法安全进行增量补拍：" +
                     text_of(resolved.error()));
    return std::optional<ModelFacts>{};
  }
  // Unlike the imported road, both layers are passed on as errors: by now the model was found and
  // its images resolved, so a failed read ends the inspection instead of refusing the project.
  TZ_TRY(read, read_in_job("读取原项目相机信息失败：", [&] { return s.read_model(*model); }));
  TZ_TRY(facts, std::move(read));
  return std::optional<ModelFacts>(std::move(facts));
}

}  // namespace

Result<ReshootSourceInfo> inspect_reshoot_source(const project::Uuid& id,
                                                 const LegacyReportServices& s) {
  TZ_TRY(loaded, s.load_registered_project(id));
  const auto& [folder, metadata] = loaded;
  TZ_TRY(complete, s.durably_completed(folder, metadata));
  TZ_TRY(state, s.read_state(folder / "state.json"));

  ReshootSourceInfo info;
  info.projection = state.video_projection;
  info.project_id = id;
  info.project_name = metadata.name;
  info.quality = metadata.quality;
  info.planner_enabled = state.planner_enabled;
  // An incomplete project is refused but still inspected, so a later refusal may give the reason
  // that is finally shown.
  if (!complete) refuse(info, "只有已完成且结果完整的项目可以进行高清补拍");
  TZ_TRY(facts, source_model(info, folder, metadata, state, s));
  // No facts means `source_model` has already refused, so the report goes back with its camera
  // fields unfilled.
  if (!facts) return info;
  // Camera fields are filled only when a single camera remains and, for a project made here that
  // records an output, its count matches the model. A record of 120 registered images against a
  // model with 118 is refused.
  if (facts->cameras.size() > 1) {
    refuse(info, "原项目包含多个相机，暂时不能进行同相机增量补拍");
  } else if (!metadata.imported && metadata.output &&
             metadata.output->registered_images != facts->registered_images) {
    refuse(info, "原项目的注册图片记录与稀疏模型统计不一致");
  } else if (!facts->cameras.empty()) {
    const sfm::ColmapCamera& c = facts->cameras.front();
    info.camera_id = c.id;
    info.camera_model = c.model;
    info.width = c.width;
    info.height = c.height;
    info.source_image_count = facts->registered_images;
  }
  return info;
}

std::string same_size_reason(uint64_t source_width, uint64_t source_height, uint32_t prepared_width,
                             uint32_t prepared_height) {
  return fmt::format("补拍画面必须与原项目保持相同分辨率：需要 {}×{}，当前为 {}×{}", source_width,
                     source_height, prepared_width, prepared_height);
}

Result<ReshootInputInfo> probe_reshoot_input(const project::Uuid& id, const stdfs::path& input,
                                             ReshootInputType type, presets::Quality quality,
                                             const LegacyReportServices& s) {
  TZ_TRY(source, inspect_reshoot_source(id, s));
  // A refusal in the report becomes an error here, since a probe against an unusable source has
  // nothing to compare with.
  if (!source.eligible) return fail_message(source.reason.value_or("原项目不能进行高清补拍"));
  // The report carries neither the folder nor the metadata, which the novelty check needs, so the
  // project is loaded again.
  TZ_TRY(loaded, s.load_registered_project(id));
  TZ_TRY(materials, source_materials(loaded.first, loaded.second));
  TZ_CHECK(ensure_reshoot_input_is_new(loaded.first, materials, input,
                                       type == ReshootInputType::Images));
  // An image folder is scanned on the blocking pool; a video is probed by FFprobe.
  auto scanned = [&]() -> Result<CaptureFacts> {
    if (type != ReshootInputType::Images) return s.scan_capture(input, type, quality);
    TZ_TRY(read,
           read_in_job("分析补拍图片失败：", [&] { return s.scan_capture(input, type, quality); }));
    return read;
  }();
  TZ_TRY(capture, std::move(scanned));
  const std::vector<RuntimeSample> samples = s.runtime_samples();

  ReshootInputInfo info;
  info.input_type = type;
  info.video = capture.video;
  info.image_count = capture.image_count;
  if (capture.video) info.duration = capture.video->duration;
  info.prepared_width = capture.width;
  info.prepared_height = capture.height;
  info.estimated_frames = capture.frames;
  info.has_alpha = capture.has_alpha;
  // One mask is counted per frame when the capture has alpha: 240 frames give 240 masks, otherwise
  // 0.
  info.mask_count = capture.has_alpha ? capture.frames : 0;
  const uint32_t long_edge = std::max(capture.width, capture.height);
  media::FramePlan plan;
  plan.estimated_frames = capture.frames;
  // A video is estimated from its own frames, an image folder from the source's registered images
  // plus the new ones: 200 and 50 give 250.
  info.estimate =
      capture.video
          ? estimate_runtime_for_input(capture.video->total_frames, plan, quality, samples, false,
                                       long_edge, std::nullopt, std::nullopt)
          : estimate_runtime_for_images_with_brush_and_resolution(
                source.source_image_count + capture.frames, media::FramePlan::empty(), quality,
                samples, std::nullopt, std::nullopt, long_edge);
  // Width and height must each match exactly, so 1080×1920 does not fit a 1920×1080 source. A
  // mismatch is reported in the result and is not an error.
  info.compatible = capture.width == source.width && capture.height == source.height;
  if (!info.compatible)
    info.incompatibility_reason =
        same_size_reason(source.width, source.height, capture.width, capture.height);
  return info;
}

}  // namespace tz::pipeline::reshoot_runner
