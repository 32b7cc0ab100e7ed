/*
 * Writes a `ReshootInputInfo` as JSON and settles its compatibility verdict. A constant table ties
 * the struct's members to their keys and to what an absent value becomes, and the writer at the
 * end works from that table. The verdict is filled in place from the projection already stored in
 * the info, so the detection must be set before judging and the record written after it.
 */
#include "pipeline/roads/reshoot/entry/reports.h"

#include "core/records/record.h"

namespace tz::pipeline::reshoot_runner {

namespace {

constexpr auto input_type_codec = json::text_codec(&to_json_string, &reshoot_input_type_from_json);

constexpr auto kInputInfo = json::record<ReshootInputInfo>(
    "ReshootInputInfo", json::refuse_unknown,
    json::field("video", &ReshootInputInfo::video, json::omitted),
    json::field("sourceIdentity", &ReshootInputInfo::source_identity, json::omitted),
    json::field("projectionDetection", &ReshootInputInfo::projection_detection, json::omitted),
    json::field("imageSequence", &ReshootInputInfo::image_sequence, json::omitted),
    json::field("inputType", &ReshootInputInfo::input_type, json::required, input_type_codec),
    json::field("imageCount", &ReshootInputInfo::image_count, json::nullable),
    json::field("duration", &ReshootInputInfo::duration, json::nullable),
    json::field("preparedWidth", &ReshootInputInfo::prepared_width, json::required),
    json::field("preparedHeight", &ReshootInputInfo::prepared_height, json::required),
    json::field("estimatedFrames", &ReshootInputInfo::estimated_frames, json::required),
    json::field("hasAlpha", &ReshootInputInfo::has_alpha, json::required),
    json::field("maskCount", &ReshootInputInfo::mask_count, json::required),
    json::field("compatible", &ReshootInputInfo::compatible, json::required),
    json::field("incompatibilityReason", &ReshootInputInfo::incompatibility_reason, json::nullable),
    json::field("estimate", &ReshootInputInfo::estimate, json::required));

}  // namespace

// Anything other than `Images` is written as "video", so a further enumerator would need its own
// branch here.
std::string_view to_json_string(ReshootInputType t) {
  return t == ReshootInputType::Images ? "images" : "video";
}

// The decoded index is cast straight to the enum, so the list must keep the enumerators' order:
// "video" is entry 1 and `Video` is 1.
Result<ReshootInputType> reshoot_input_type_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"images", "video"}));
  return static_cast<ReshootInputType>(i);
}

TZ_JSON_RECORD_WRITER(ReshootInputInfo, kInputInfo)

void judge_compatibility(ReshootInputInfo& info, media::VideoProjection source_projection) {
  const media::ProjectionDetection none;
  const media::ProjectionDetection& d =
      info.projection_detection ? *info.projection_detection : none;
  // A confirmed but unsupported panorama fits neither kind of source: the first test fails on
  // `supported_erp`, the second on `confirmed_erp`.
  info.compatible = source_projection == media::VideoProjection::Equirectangular ? d.supported_erp
                                                                                 : !d.confirmed_erp;
  // Both branches set the reason, so judging the same info again leaves no stale text.
  if (info.compatible)
    info.incompatibility_reason.reset();
  else
    info.incompatibility_reason = std::string(kPanoramaOnlyReason);
}

}  // namespace tz::pipeline::reshoot_runner
