/*
 * Decides which image folder a source's COLMAP data belongs to. A frame checkpoint with an input
 * version takes the current route, which returns the dedicated folder at once when preparation
 * inputs are recorded and otherwise validates a snapshot first. A checkpoint without a version
 * takes the older route: the project must be plain, its recorded counts must agree, and its frames
 * are validated against database and model. Only the older route marks the frames as shared and
 * attaches a digest as their identity.
 */
#include "pipeline/roads/reshoot/incremental/colmap_input.h"

#include <string>
#include <vector>

#include "media/video/legacy_frames.h"
#include "pipeline/reshoot/snapshot/frozen_source.h"
#include "pipeline/road_run/context.h"

namespace tz::pipeline::reshoot_incremental {

namespace stdfs = std::filesystem;
using project::PipelineStateFile;
using project::ProjectMetadata;

namespace {

constexpr std::string_view kNoFrameCheckpoint = "项目缺少已准备图片的检查点记录";
constexpr std::string_view kNoFrameCount = "项目缺少已准备图片数量";
constexpr std::string_view kCountMismatch = "原项目的输入图片记录与已准备图片数量不一致";
constexpr std::string_view kLegacyPreconditions =
    "原项目的 COLMAP 专用图片不完整或与原始帧不一致，无法安全进行增量补拍";
constexpr std::string_view kRegisteredMismatch = "原项目的注册图片记录与稀疏模型统计不一致";

// The legacy fields keep their defaults, which tells this result apart from the older route's.
reshoot_source::ColmapInputResolution current_input(const stdfs::path& project) {
  reshoot_source::ColmapInputResolution r;
  r.image_root = project / "work" / "colmap_frames";
  return r;
}

// Masks are present when the masks path is a folder with an entry, or anything else that exists.
Result<bool> masks_present(const stdfs::path& masks) {
  std::error_code ec;
  if (stdfs::is_directory(masks, ec)) {
    stdfs::directory_iterator it(masks, ec);
    // A folder that cannot be listed is an error and not "no masks", which would let the project
    // pass as plain.
    if (ec) return fail_errno(ec.value());
    return it != stdfs::directory_iterator();
  }
  // The link itself is examined, so even a dangling symbolic link counts as present.
  return stdfs::exists(stdfs::symlink_status(masks, ec));
}

// The re-shoot source's own names (sources then new images), when it is itself a re-shoot.
Result<std::vector<std::string>> expected_names(const PipelineStateFile& state, uint64_t frames) {
  // An empty list means there are no names to compare, not that the project has no images.
  if (!state.reshoot || !state.reshoot->recipe) return std::vector<std::string>{};
  const project::ReshootState& r = *state.reshoot;
  const auto& recipe = *r.recipe;
  // The recipe must account for every prepared frame: 120 source names and 30 new ones need both
  // recorded counts to match and a checkpoint of 150.
  const bool consistent = r.source_snapshot_complete && r.supplemental_frames_complete &&
                          r.colmap_input_version == kColmapInputVersion &&
                          recipe.source_names.size() == r.source_image_count &&
                          recipe.new_names.size() == r.reshoot_frame_count &&
                          r.source_image_count + r.reshoot_frame_count == frames;
  if (!consistent) return fail_message(std::string(kCountMismatch));
  std::vector<std::string> names = recipe.source_names;
  names.insert(names.end(), recipe.new_names.begin(), recipe.new_names.end());
  return names;
}

}  // namespace

Result<ColmapInputSnapshot> current_colmap_input_snapshot(const stdfs::path& project,
                                                          const PipelineStateFile& state) {
  if (!state.frames) return fail_message(std::string(kNoFrameCheckpoint));
  const project::FrameState& checkpoint = *state.frames;
  // An unset version also compares unequal, so a checkpoint without one is refused here too.
  if (checkpoint.colmap_input_version != kColmapInputVersion)
    return fail_message("项目使用旧版或未知的 COLMAP 图片处理语义");
  // A missing count and a recorded zero are refused alike.
  const uint64_t n = checkpoint.extracted_frames.value_or(0);
  if (n == 0) return fail_message(std::string(kNoFrameCount));
  TZ_TRY(expected, expected_names(state, n));
  TZ_TRY(policies, source_preparation_policies(project, state));
  ColmapInputSnapshot s;
  s.folders = {project / "work" / "frames", project / "work" / "colmap_frames",
               project / "work" / "masks"};
  if (!expected.empty()) s.saved_names = std::move(expected);
  s.versioned = state.inputs.has_value();
  // One image with a recorded policy is enough to make the whole snapshot versioned, and then the
  // entries must number exactly the extracted frames. This has to be read before `policies` is
  // moved away below.
  for (const auto& [name, policy] : policies) s.versioned = s.versioned || policy.has_value();
  if (s.versioned && policies.size() != n) return fail_message(std::string(kCountMismatch));
  s.versions = std::move(policies);
  s.expected_images = n;
  s.masks_required = checkpoint.has_alpha;
  return s;
}

Result<reshoot_source::ColmapInputResolution> resolve_reshoot_colmap_input(
    const stdfs::path& project, const stdfs::path& model, const stdfs::path& database,
    const ProjectMetadata& metadata, const PipelineStateFile& state) {
  if (!state.frames) return fail_message(std::string(kNoFrameCheckpoint));
  const project::FrameState& checkpoint = *state.frames;
  // Having any version commits the project to this route, so an unknown one is refused and never
  // tried as an older project.
  if (checkpoint.colmap_input_version) {
    if (*checkpoint.colmap_input_version != kColmapInputVersion)
      return fail_message("原项目使用旧版或未知的 COLMAP 图片处理语义");
    // Past this line `inputs` is unset, so whether the snapshot built next is versioned depends on
    // the image policies alone.
    if (state.inputs) return current_input(project);
    TZ_TRY(snapshot, current_colmap_input_snapshot(project, state));
    TZ_CHECK(pipeline::validate_current_colmap_input_snapshot(std::move(snapshot)));
    return current_input(project);
  }

  const stdfs::path frames = project / "work" / "frames";
  const stdfs::path colmap_frames = project / "work" / "colmap_frames";
  std::error_code ec;
  const bool colmap_frames_exist = stdfs::exists(stdfs::symlink_status(colmap_frames, ec));
  TZ_TRY(masks, masks_present(project / "work" / "masks"));
  // All of these must hold together; a single mask, or anything at the path of the dedicated
  // folder, refuses the project. A missing mask count is read as zero.
  const bool plain = metadata.app_id == project::kAppId && !metadata.imported &&
                     !metadata.reshoot && !state.inputs && !state.panorama &&
                     state.video_projection == media::VideoProjection::Perspective &&
                     !checkpoint.has_alpha && checkpoint.mask_count.value_or(0) == 0 &&
                     state.actual_transparency != true && !masks && !colmap_frames_exist;
  if (!plain) return fail_message(std::string(kLegacyPreconditions));
  const uint64_t n = checkpoint.extracted_frames.value_or(0);
  if (n == 0) return fail_message(std::string(kNoFrameCount));
  if (!metadata.output) return fail_message("原项目缺少已发布结果的统计记录");
  // The image count is compared twice, here with the published statistics and below with what the
  // validation counted, before the frames are accepted.
  if (metadata.output->input_images != n) return fail_message(std::string(kCountMismatch));
  // Only a lost job carries the prefix; a refusal of the check itself reaches the user unchanged,
  // as this road's resolution of the source specifies (the check's own description speaks of the
  // prefix for every failure).
  TZ_TRY(checked, run_blocking("校验旧版 COLMAP 图片快照失败：{}",
                               [=]() -> Result<media::LegacySharedFramesValidation> {
                                 // The lambda holds its own copies of the paths and the count, so
                                 // the job does not lean on this function's variables.
                                 return media::validate_legacy_shared_frames(frames, database,
                                                                             model, n);
                               }));
  if (checked.frame_count != n) return fail_message("旧项目的图片校验数量与检查点记录不一致");
  // The sparse model must still register as many images as the published result recorded.
  if (checked.registered_images != metadata.output->registered_images)
    return fail_message(std::string(kRegisteredMismatch));
  reshoot_source::ColmapInputResolution r;
  r.image_root = frames;
  r.legacy_shared_frames = true;
  // The digest travels with the folder, so the result identifies the validated content and not
  // only its location.
  std::array<uint8_t, 32> identity{};
  std::copy(checked.content_digest.begin(), checked.content_digest.end(), identity.begin());
  r.legacy_identity = identity;
  return r;
}

}  // namespace tz::pipeline::reshoot_incremental
