/*
 * Decides whether a video takes the panorama road or the ordinary one. Detection runs FFprobe on
 * the first video stream, and a pure function weighs the resulting document, the probed size and
 * rotation, and the MP4 flag into a verdict. Resolving then combines that verdict with the user's
 * choice, without looking at the file again. The source identity is read before and after the
 * probe, so a verdict is returned only when both readings agree.
 */
#include "media/images/projection.h"

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "core/process/ffmpeg_input.h"
#include "core/process/process.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "media/panorama/identity.h"

namespace tz::media {
namespace {

// Indexed by the enum's value, so the order must match VideoProjection; the variant list in
// video_projection_from_json depends on the same order.
constexpr std::string_view kProjectionNames[] = {"auto", "perspective", "equirectangular"};

// "无法仅凭 2:1 尺寸确认全景，请查看素材预览并选择普通视频或完整全景"
constexpr std::string_view kAutoNeedsChoice =
    "无法仅凭 2:1 尺寸确认全景，请查看素材预览并选择普通视频或完整全景";
// "仅支持已拼接、单目、完整 360×180、2:1 ERP MP4；不支持双鱼眼、双目、VR180 或旋转/裁切的球面投影"
constexpr std::string_view kEquirectangularRefused =
    "仅支持已拼接、单目、完整 360×180、2:1 ERP MP4；不支持双鱼眼、双目、VR180 "
    "或旋转/裁切的球面投影";

// Null and non-object values give null, which lets lookups be chained through absent parts of the
// document.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->find(key);
}

// The pointer refers into the document and is valid only as long as that lives.
const std::string* string_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Absent and non-numeric values count as zero, so a missing bound is no sign of cropping.
bool nonzero_number(const json::Value* v) {
  if (!v || !v->is_number()) return false;
  switch (v->type()) {
    case json::Type::Int:
      return v->as_int() != 0;
    case json::Type::UInt:
      return v->as_uint() != 0;
    default:
      return v->as_double() != 0.0;
  }
}

}  // namespace

std::string_view to_json_string(VideoProjection p) {
  return kProjectionNames[static_cast<size_t>(p)];
}

json::Value to_json(VideoProjection p) {
  return json::Value(to_json_string(p));
}

Result<VideoProjection> video_projection_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"auto", "perspective", "equirectangular"}));
  return static_cast<VideoProjection>(i);
}

Result<VideoProjection> video_projection_from_buffered_json(const json::Value& v) {
  if (v.type() == json::Type::UInt || v.type() == json::Type::Int) {
    // The signed case tests for negatives itself, because -1 cast to unsigned would become a huge
    // index.
    bool in_range =
        v.type() == json::Type::UInt ? v.as_uint() <= 2 : (v.as_int() >= 0 && v.as_int() <= 2);
    if (!in_range) {
      std::string shown =
          v.type() == json::Type::UInt ? std::to_string(v.as_uint()) : std::to_string(v.as_int());
      return std::unexpected(json::error_at(
          fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", shown),
          v.pos));
    }
    uint64_t i = v.type() == json::Type::UInt ? v.as_uint() : static_cast<uint64_t>(v.as_int());
    return static_cast<VideoProjection>(i);
  }
  return video_projection_from_json(v);
}

constexpr auto kProjectionDetection = json::record<ProjectionDetection>(
    "ProjectionDetection", json::skip_unknown,
    json::field("sourceIdentity", &ProjectionDetection::source_identity, json::defaulted),
    json::field("unsupported", &ProjectionDetection::unsupported, json::defaulted),
    json::field("confirmedErp", &ProjectionDetection::confirmed_erp),
    json::field("requiresChoice", &ProjectionDetection::requires_choice),
    json::field("supportedErp", &ProjectionDetection::supported_erp),
    json::field("reason", &ProjectionDetection::reason),
    json::field("previewJpeg", &ProjectionDetection::preview_jpeg));
TZ_JSON_RECORD(ProjectionDetection, kProjectionDetection)

bool is_mp4_path(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  return utf8::ascii_lower(ext) == ".mp4";
}

// Signs against a full panorama are gathered first and outweigh everything else, even an explicit
// equirectangular projection. Confirmation comes next, and what remains is judged by shape alone.
ProjectionDetection detect_metadata(const json::Value& document, const VideoInfo& info, bool mp4) {
  const json::Value* first = nullptr;
  if (const json::Value* streams = member(&document, "streams");
      streams && streams->is_array() && !streams->items().empty())
    first = &streams->items().front();

  // Static, so that the reference below can bind to it when there is no side data list.
  static const std::vector<json::Value> kNone;
  const json::Value* side = member(first, "side_data_list");
  const std::vector<json::Value>& entries = side && side->is_array() ? side->items() : kNone;

  const json::Value* tags = member(first, "tags");
  // The whole tags object is searched as text, so keys and values both count. Lower case and
  // hyphens let "TOP_BOTTOM" match "top-bottom"; missing tags become "null", which matches no
  // needle.
  std::string tag_text = utf8::ascii_lower(tags ? tags->dump() : std::string("null"));
  for (char& c : tag_text)
    if (c == '_') c = '-';

  const json::Value* spherical = nullptr;
  for (const auto& e : entries) {
    const std::string* type = string_member(&e, "side_data_type");
    if (type && type->find("Spherical") != std::string::npos) {
      spherical = &e;
      break;
    }
  }
  // Stays empty without a spherical entry or a projection string, and empty is not held against
  // the video below.
  std::string projection;
  if (const std::string* p = string_member(spherical, "projection")) projection = *p;

  bool stereo_clue = false;
  for (const auto& e : entries) {
    const std::string* type = string_member(&e, "side_data_type");
    if (!type || type->find("Stereo") == std::string::npos) continue;
    const std::string* stereo = string_member(&e, "type");
    // A stereo entry with no readable type counts as stereo; just the exact values "mono" and "2D"
    // clear it.
    if (!stereo || (*stereo != "mono" && *stereo != "2D")) stereo_clue = true;
  }
  bool tag_clue = false;
  for (std::string_view needle :
       {"top-bottom", "left-right", "vr180", "dual-fisheye", "side by side"})
    if (tag_text.find(needle) != std::string::npos) tag_clue = true;
  bool bounds_clue = false;
  if (spherical)
    for (std::string_view key : {"bound_left", "bound_right", "bound_top", "bound_bottom"})
      if (nonzero_number(member(spherical, key))) bounds_clue = true;

  // The remainder keeps the sign of the rotation: -90 gives -90 and then 90, which is rotated,
  // while -180 gives 0, which is upright.
  int32_t rem = info.rotation % 180;
  if (rem < 0) rem += 180;
  bool rotated = rem != 0;
  // Doubling in 64 bits keeps a large height from wrapping. 3840x1920 matches, and the width test
  // below keeps 0x0 from passing as 2:1.
  uint64_t doubled = std::min<uint64_t>(uint64_t{info.height} * 2, UINT32_MAX);
  bool two_to_one = info.width != 0 && uint64_t{info.width} == doubled;
  bool wide_enough = info.width >= 64;
  bool mp4_two = mp4 && two_to_one;

  ProjectionDetection d;
  // Rotation counts only with a spherical entry or a 2:1 MP4; an ordinary video filmed in portrait
  // is not marked unsupported.
  bool unsupported =
      stereo_clue || tag_clue || bounds_clue || (rotated && (spherical != nullptr || mp4_two));
  if (!unsupported && !projection.empty() && projection != "equirectangular") unsupported = true;
  if (unsupported) {
    d.unsupported = true;
    // Still asks for a choice when the shape looks like a panorama, so Auto refuses instead of
    // silently taking the ordinary road.
    d.requires_choice = mp4_two;
    d.reason = kUnsupportedProjectionReason;
  } else if (projection == "equirectangular" && mp4_two && wide_enough) {
    d.confirmed_erp = true;
    d.supported_erp = true;
    d.reason = kConfirmedProjectionReason;
  } else {
    // A file that names equirectangular but missed the branch above failed on shape, container or
    // width, so it is not offered as a panorama. A 2:1 MP4 without projection metadata is, from 64
    // pixels of width.
    d.supported_erp = projection != "equirectangular" && mp4_two && wide_enough;
    d.requires_choice = mp4_two;
    d.reason = two_to_one ? kClueProjectionReason : kRequirementProjectionReason;
  }
  return d;
}

Result<ProjectionDetection> detect(const std::filesystem::path& ffprobe,
                                   const std::filesystem::path& video, const VideoInfo& info,
                                   const process::ProcessManager& manager) {
  TZ_TRY(identity, panorama::source_identity(video));
  // The limits, 64 KiB for the output tail and 8 MiB for the JSON, apply to this derived manager.
  process::ProcessManager probe =
      manager.with_output_tail_limit(65536).with_structured_stdout_limit(8388608);
  process::ProcessSpec spec;
  spec.program = ffprobe;
  spec.args = {"-v", "error", "-select_streams", "v:0", "-show_streams", "-of", "json"};
  ffmpeg_input::append_ffprobe_input(spec.args, video);
  ffmpeg_input::pass_input(spec, video);
  spec.timeout = ffmpeg_input::probe_time_limit();
  auto out = probe.run_with_environment(std::move(spec), {});
  if (!out) return fail(ffmpeg_input::probe_run_error(std::move(out).error()));
  // The run itself worked but FFprobe reported failure, so its own detail becomes the message.
  if (!out->success) return fail_message(out->failure_detail());
  TZ_TRY(document, json::parse(out->stdout_text));
  // A video handed over by descriptor is judged by the name it was opened under.
  std::error_code ec;
  // If the link cannot be read, the error code overload yields an empty path, which then counts as
  // not MP4 instead of throwing.
  const std::filesystem::path named =
      fs::descriptor_of(video) ? std::filesystem::read_symlink(video, ec) : video;
  ProjectionDetection d = detect_metadata(document, info, is_mp4_path(named));
  d.source_identity = identity;
  TZ_TRY(again, panorama::source_identity(video));
  if (again != identity) return fail_message(std::string(kSourceChangedMessage));
  return d;
}

// Auto needs confirmation from metadata, while an explicit Equirectangular needs only
// supported_erp, so the user can vouch for a 2:1 MP4 without metadata. Perspective is accepted for
// any verdict.
Result<bool> resolve(VideoProjection choice, const ProjectionDetection& detection) {
  switch (choice) {
    case VideoProjection::Auto:
      if (detection.confirmed_erp) return true;
      if (detection.requires_choice) return fail_message(std::string(kAutoNeedsChoice));
      return false;
    case VideoProjection::Perspective:
      return false;
    case VideoProjection::Equirectangular:
      if (detection.supported_erp) return true;
      return fail_message(std::string(kEquirectangularRefused));
  }
  return false;
}

}  // namespace tz::media
