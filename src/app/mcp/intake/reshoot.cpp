// inspect_reshoot_input: whether a new capture can be added to a finished project, and what the
// program would make of it. The work is a one-material preflight with the source project; the
// answer keeps the records' own camelCase names.
#include "app/mcp/intake/single.h"
#include "core/records/record_codecs.h"

namespace tz::app::mcp::intake {

using json::Value;

// The three arguments are read straight from the JSON, and a missing or mistyped one gets the same
// refusal as an unknown quality or a malformed project id. The analysis itself is left to
// `preflight`; unlike `inspect`, this path keeps no inspection in the cache, and its answer
// carries no preflight id.
ServiceResult<Value> inspect_reshoot_tool(const McpTools& tools, const Value& arguments) {
  const Value* source = arguments.find("source_project_id");
  const Value* path = arguments.find("input_path");
  const Value* quality = arguments.find("quality");
  if (!source || !source->is_string() || !path || !path->is_string() || !quality)
    return std::unexpected(invalid_arguments());
  auto q = presets::quality_from_json(*quality);
  auto id = json::parse_uuid(source->as_string());
  if (!q || !id) return std::unexpected(invalid_arguments());

  std::error_code ec;
  const std::filesystem::path input = path->as_string();
  pipeline::MaterialInput material;
  material.id = "input";
  // The overload taking `ec` does not throw: a path that cannot be examined counts as no folder
  // and goes on as a video for `preflight` to judge.
  material.source = std::filesystem::is_directory(input, ec)
                        ? pipeline::InputSource::image_folder(input)
                        : pipeline::InputSource::video(input);
  Request request;
  request.inputs = pipeline::GenerationInputs::materials({std::move(material)});
  request.quality = *q;
  request.source_project_id = *id;
  auto p = preflight(tools, request);
  if (!p) return std::unexpected(p.error());
  // `front()` below needs at least one analysed material.
  if (p->materials.empty())
    return service_fail("INVALID_DATA", "The inspection did not analyse the input");
  const auto& a = p->materials.front();

  Value in = Value::object();
  // Absent parts are written as null, not left out, so a video and a photo folder yield the same
  // set of keys.
  in.set("video", a.video ? a.video->to_json() : Value());
  in.set("sourceIdentity", a.legacyIdentity ? Value(*a.legacyIdentity) : Value());
  Value detection = a.projectionDetection.to_json();
  in.set("projectionDetection", detection);
  in.set("imageSequence", a.imageSequence ? a.imageSequence->to_json() : Value());
  in.set("inputType", a.video ? "video" : "images");
  in.set("imageCount", a.imageSequence ? Value(a.imageSequence->image_count) : Value());
  in.set("duration", a.video ? Value(a.video->duration) : Value());
  const uint64_t width = a.video ? a.video->width : a.imageSequence ? a.imageSequence->width : 0;
  const uint64_t height = a.video ? a.video->height : a.imageSequence ? a.imageSequence->height : 0;
  const bool alpha = a.video ? a.video->has_alpha : a.imageSequence && a.imageSequence->has_alpha;
  in.set("preparedWidth", width);
  in.set("preparedHeight", height);
  // The plan's estimate wins, then the number of images, then 0. A folder of 40 photos without a
  // plan gives 40 frames, and a mask count of 40 if it has alpha, otherwise 0.
  const uint64_t frames = a.plan            ? a.plan->estimated_frames
                          : a.imageSequence ? a.imageSequence->image_count
                                            : 0;
  in.set("estimatedFrames", frames);
  in.set("hasAlpha", alpha);
  in.set("maskCount", alpha ? frames : uint64_t{0});
  // Constant here, because a failed preflight has already returned its error above.
  in.set("compatible", true);
  in.set("incompatibilityReason", Value());
  in.set("estimate", p->estimate ? p->estimate->to_json() : Value());

  Value v = Value::object();
  v.set("source", p->source ? p->source->to_json() : Value());
  v.set("input", std::move(in));
  return v;
}

}  // namespace tz::app::mcp::intake
