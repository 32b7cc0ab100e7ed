/*
 * Turns pipeline stages into their JSON texts and back, and checks that a value to be carried
 * whole is a JSON object. Writing indexes a table by the enum's number and reading casts the
 * matched index back, so both lists must keep the enum's declaration order.
 */
#include "project/records/neighbour_types.h"

#include <fmt/format.h>

namespace tz::project {

namespace {
// Position is meaning here: "matching" is entry 5, and so is PipelineStage::Matching. A new stage
// needs the same place in this table, the enum and the reader's list.
constexpr std::string_view kStages[] = {"created",
                                        "probingVideo",
                                        "planningFrames",
                                        "extractingFrames",
                                        "extractingFeatures",
                                        "matching",
                                        "reconstructing",
                                        "validatingReconstruction",
                                        "trainingSplats",
                                        "exporting",
                                        "completed",
                                        "failed",
                                        "cancelled"};
}  // namespace

std::string_view to_json_string(PipelineStage s) {
  return kStages[static_cast<size_t>(s)];
}
Result<PipelineStage> pipeline_stage_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(
                v, {"created", "probingVideo", "planningFrames", "extractingFrames",
                    "extractingFeatures", "matching", "reconstructing", "validatingReconstruction",
                    "trainingSplats", "exporting", "completed", "failed", "cancelled"}));
  return static_cast<PipelineStage>(i);
}

// An object is returned with its contents unread; `what` goes into the error text alone.
Result<json::Value> decode_object(const json::Value& v, std::string_view what) {
  if (!v.is_object())
    return std::unexpected(json::error_at(
        fmt::format("invalid type: {}, expected struct {}", json::unexpected(v), what), v.pos));
  return v;
}

}  // namespace tz::project
