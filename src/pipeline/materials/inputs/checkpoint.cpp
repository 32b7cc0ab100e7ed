/*
 * Converts the input checkpoint and its sources to and from JSON, and answers queries over the
 * sources it holds. Two field tables tie members to their JSON names and say how absent values are
 * treated; the conversions further down rest on them. The pipeline state keeps the checkpoint as a
 * JSON value, so input_checkpoint_of hands out a decoded copy, and changes to that copy reach the
 * state only through set_input_checkpoint. Some queries leave out the re-shoot source and others
 * include it, so the choice between them matters to callers.
 */
#include "pipeline/materials/inputs/checkpoint.h"

#include <fmt/format.h>

#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::pipeline {

namespace {

// Absent or null means none, written as null, and the array form may end before it.
constexpr json::Rule<json::Presence::Optional, true, true> kTrailingNullable{};

// A pair is stored as a two-element array with its first member in front, so {1920, 1080} becomes
// [1920, 1080]. read_pair relies on the same order.
json::Value write_pair(const Dimensions& d) {
  return json::Value::array({d.first, d.second});
}

Result<Dimensions> read_pair(const json::Value& v) {
  if (!v.is_array())
    return fail(json::error_at(
        fmt::format("invalid type: {}, expected a tuple of size 2", json::unexpected(v)), v.pos));
  // The length is checked before items are indexed, so a shorter array is an error and not a read
  // past its end. A longer one is refused too, and its extra values are not dropped silently.
  if (v.items().size() != 2)
    return fail(json::error_at(
        fmt::format("invalid length {}, expected a tuple of size 2", v.items().size()), v.pos));
  TZ_TRY(w, json::decode<uint32_t>(v.items()[0]));
  TZ_TRY(h, json::decode<uint32_t>(v.items()[1]));
  return Dimensions{w, h};
}

json::Value write_pairs(const std::vector<Dimensions>& ds) {
  json::Value out = json::Value::array();
  for (const auto& d : ds) out.push_back(write_pair(d));
  return out;
}

// The first element that is not a valid pair fails the whole read, so a caller never gets a
// partial list. An empty array gives an empty list.
Result<std::vector<Dimensions>> read_pairs(const json::Value& v) {
  if (!v.is_array())
    return fail(json::error_at(
        fmt::format("invalid type: {}, expected a sequence", json::unexpected(v)), v.pos));
  std::vector<Dimensions> out;
  for (const auto& item : v.items()) {
    TZ_TRY(d, read_pair(item));
    out.push_back(d);
  }
  return out;
}

// Stores the projection as text through the media conversion functions, so the stored form does
// not depend on the enum's numeric values.
constexpr auto kProjectionCodec = json::text_codec<media::VideoProjection>(
    &media::to_json_string, &media::video_projection_from_json);

using S = SourceCheckpoint;
// In the array form a value is matched to its field by position, so the order of these entries is
// part of the stored format: moving or inserting one changes what existing arrays mean. Pairs and
// path lists are given explicit codecs to convert them.
constexpr auto kSource =
    json::record<S>("SourceCheckpoint", json::array_form, json::field("id", &S::id),
                    json::field("identity", &S::identity),
                    json::field("ordinaryImagePreparationVersion",
                                &S::ordinaryImagePreparationVersion, json::omitted),
                    json::field("cameraIds", &S::cameraIds, json::defaulted),
                    json::field("cameraAssignment", &S::cameraAssignment, json::nullable),
                    json::field("projection", &S::projection, json::required, kProjectionCodec),
                    json::field("names", &S::names),
                    json::field("originals", &S::originals, json::required,
                                json::codec(&paths_to_json, &paths_from_json)),
                    json::field("video", &S::video, json::nullable),
                    json::field("imageSequence", &S::imageSequence, kTrailingNullable),
                    json::field("dimensions", &S::dimensions, json::defaulted,
                                json::codec(&write_pairs, &read_pairs)),
                    json::field("workingDimensions", &S::workingDimensions, json::omitted,
                                json::codec(&write_pair, &read_pair)),
                    json::field("frames", &S::frames, kTrailingNullable),
                    json::field("panoramaRecords", &S::panoramaRecords, json::defaulted),
                    json::field("adopted", &S::adopted, json::defaulted),
                    json::field("bridgeFrames", &S::bridgeFrames, json::defaulted));

using C = InputCheckpoint;
// The order of entries matters here for the same reason as in kSource. Optional members differ in
// how absence is written: those marked json::omitted leave their key out, while those under
// kTrailingNullable are written as null, so changing a rule changes the output.
constexpr auto kCheckpoint = json::record<C>(
    "InputCheckpoint", json::array_form, json::field("version", &C::version),
    json::field("cameraGroupingPolicyVersion", &C::cameraGroupingPolicyVersion, json::omitted),
    json::field("ordinaryImagePreparationVersion", &C::ordinaryImagePreparationVersion,
                json::omitted),
    json::field("request", &C::request),
    json::field("executionPlan", &C::executionPlan, json::omitted),
    json::field("sources", &C::sources, json::defaulted),
    json::field("recoverySources", &C::recoverySources, json::defaulted_left_out),
    json::field("prepared", &C::prepared, json::defaulted),
    json::field("bridgeUsed", &C::bridgeUsed, json::defaulted),
    json::field("telemetry", &C::telemetry, json::omitted),
    json::field("expandedMatching", &C::expandedMatching, json::defaulted),
    json::field("importedReconstruction", &C::importedReconstruction, json::defaulted),
    json::field("reshootEligible", &C::reshootEligible, json::defaulted),
    json::field("unused", &C::unused, json::defaulted),
    json::field("sourceAdoption", &C::sourceAdoption, json::defaulted_left_out),
    json::field("gpsAssistance", &C::gpsAssistance, json::omitted),
    json::field("referenceImage", &C::referenceImage, kTrailingNullable),
    json::field("initShDegree", &C::initShDegree, kTrailingNullable),
    json::field("temporaryPngFocalRecords", &C::temporaryPngFocalRecords, json::omitted),
    json::field("temporaryPngFocalPendingRecords", &C::temporaryPngFocalPendingRecords,
                json::omitted));

}  // namespace

TZ_JSON_RECORD(SourceCheckpoint, kSource)
TZ_JSON_RECORD(InputCheckpoint, kCheckpoint)

InputCheckpoint InputCheckpoint::make(GenerationInputs request) {
  // Only the request is filled in; the other members keep the values their type starts with.
  InputCheckpoint c;
  c.request = std::move(request);
  return c;
}

Result<InputCheckpoint> InputCheckpoint::from_text(std::string_view text) {
  return json::from_text<InputCheckpoint>(text);
}

const SourceCheckpoint* InputCheckpoint::single_requested_source() const {
  if (request.mode != GenerationInputs::Mode::Materials || request.items.size() != 1)
    return nullptr;
  const MaterialInput& m = request.items.front();
  // The identity must be known before it is dereferenced in the loop below; an item without one
  // matches no source.
  if (sources.empty() || !m.identity) return nullptr;
  // Both id and identity must agree, so a source recorded under the same id for different content
  // is not returned. The pointer refers into sources and is valid only until that vector changes.
  for (const auto& s : sources)
    if (s.id != kReshootSourceId && s.id == m.id && s.identity == *m.identity) return &s;
  return nullptr;
}

std::vector<std::string> InputCheckpoint::new_capture_names() const {
  std::vector<std::string> out;
  // Names are copied in source order and duplicates are kept: a re-shoot source with a, then
  // sources with b, c and d, give b, c, d.
  for (const auto& s : sources)
    if (s.id != kReshootSourceId) out.insert(out.end(), s.names.begin(), s.names.end());
  return out;
}

std::vector<stdfs::path> InputCheckpoint::prepared_image_paths(const stdfs::path& folder) const {
  std::vector<stdfs::path> out;
  // Unlike new_capture_names, this includes the re-shoot source. Paths are only joined to the
  // folder; whether the files exist is not checked.
  for (const auto& s : sources)
    for (const auto& n : s.names) out.push_back(folder / n);
  return out;
}

std::vector<std::pair<const std::string*, const std::vector<std::string>*>>
InputCheckpoint::source_names() const {
  std::vector<std::pair<const std::string*, const std::vector<std::string>*>> out;
  out.reserve(sources.size());
  // The pairs point at the ids and name lists inside this checkpoint, so the result must not
  // outlive it or be used after sources is modified. The re-shoot source is included.
  for (const auto& s : sources) out.emplace_back(&s.id, &s.names);
  return out;
}

json::Value checkpoint_to_json(const std::optional<InputCheckpoint>& c) {
  // No checkpoint becomes a JSON null, since a bare value has no key that could be left out.
  return c ? c->to_json() : json::Value();
}

Result<std::optional<InputCheckpoint>> checkpoint_from_json(const json::Value& v) {
  return json::decode<std::optional<InputCheckpoint>>(v);
}

Result<std::optional<InputCheckpoint>> input_checkpoint_of(
    const project::PipelineStateFile& state) {
  // A state without inputs is a success holding no checkpoint, which callers can tell apart from
  // the error given when stored inputs do not decode.
  if (!state.inputs) return std::optional<InputCheckpoint>{};
  return checkpoint_from_json(*state.inputs);
}

void set_input_checkpoint(project::PipelineStateFile& state,
                          const std::optional<InputCheckpoint>& checkpoint) {
  // The stored value is replaced as a whole, not merged. Without a checkpoint the slot is emptied
  // and no JSON null is stored, so input_checkpoint_of answers without decoding anything.
  if (checkpoint)
    state.inputs = checkpoint->to_json();
  else
    state.inputs.reset();
}

json::Value sources_to_json(const std::vector<SourceCheckpoint>& sources) {
  // Each element takes the form given by kSource, so a change to that table affects these separate
  // lists as well as whole checkpoints.
  return json::encode(sources);
}

Result<std::vector<SourceCheckpoint>> sources_from_json(const json::Value& v) {
  return json::decode<std::vector<SourceCheckpoint>>(v);
}

}  // namespace tz::pipeline
