/*
 * Converts progress events to and from JSON. The field tables kOperation and kEvent drive both
 * directions, so reading and writing can't drift apart, and the enumerations go through name
 * arrays indexed by the enumerator's number. The journal line, its byte count and the JSON value
 * come from the same event table. Parse errors come back in a Result.
 */
#include "pipeline/progress/events/event.h"

#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::pipeline {

namespace {

// The order must follow EventKind, because the enumerator's number is the index: Heartbeat is 3
// and gives "heartbeat". A new enumerator needs its name at the same position. The two arrays
// below are bound to their enumerations in the same way.
constexpr std::string_view kKinds[] = {"stage",     "progress",   "log",
                                       "heartbeat", "capability", "runtime"};
constexpr std::string_view kLevels[] = {"info", "warning", "error"};
constexpr std::string_view kEngines[] = {"system", "ffmpeg", "colmap", "brush"};

// Finds the position of the text among the names and casts it to the enumerator, the reverse of
// the to_json_string() lookups.
template <class E, size_t N>
Result<E> enum_from_json(const json::Value& v, const std::string_view (&names)[N]) {
  // decode_variant() takes a written-out list, so each supported size needs its own branch below.
  // All branches are compiled for each N, but just the one matching N is evaluated, so names[3]
  // isn't read from a three-name array.
  static_assert(N >= 3 && N <= 6);
  Result<size_t> i = N == 3   ? json::decode_variant(v, {names[0], names[1], names[2]})
                     : N == 4 ? json::decode_variant(v, {names[0], names[1], names[2], names[3]})
                              : json::decode_variant(v, {names[0], names[1], names[2], names[3],
                                                         names[4], names[N - 1]});
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<E>(*i);
}

constexpr auto kOperation = json::record<PipelineOperation>(
    "PipelineOperation", json::skip_unknown,
    json::field("sourceId", &PipelineOperation::sourceId, json::omitted),
    json::field("id", &PipelineOperation::id), json::field("attempt", &PipelineOperation::attempt));

// The stage enumeration belongs to the project records, so its texts come from there too and agree
// with the saved state.
constexpr auto kStageCodec =
    json::text_codec<PipelineStage>(&project::to_json_string, &project::pipeline_stage_from_json);
constexpr auto kKindCodec = json::text_codec<EventKind>(&to_json_string, &event_kind_from_json);
constexpr auto kLevelCodec = json::text_codec<EventLevel>(&to_json_string, &event_level_from_json);
constexpr auto kEngineCodec =
    json::text_codec<PipelineEngine>(&to_json_string, &pipeline_engine_from_json);

// A member of PipelineEvent that isn't listed here is neither written nor read, though operator==
// still compares it. A new member therefore needs a line here, with the rule for its absence:
// `omitted` drops the key, `nullable` writes null.
constexpr auto kEvent = json::record<PipelineEvent>(
    "PipelineEvent", json::skip_unknown,
    json::field("operation", &PipelineEvent::operation, json::omitted),
    json::field("taskId", &PipelineEvent::taskId, json::nullable, json::uuid_codec),
    json::field("runId", &PipelineEvent::runId, json::nullable, json::uuid_codec),
    json::field("revision", &PipelineEvent::revision, json::defaulted),
    json::field("sequence", &PipelineEvent::sequence),
    json::field("timestamp", &PipelineEvent::timestamp, json::required, json::datetime_codec),
    json::field("kind", &PipelineEvent::kind, json::required, kKindCodec),
    json::field("level", &PipelineEvent::level, json::required, kLevelCodec),
    json::field("stage", &PipelineEvent::stage, json::required, kStageCodec),
    json::field("substage", &PipelineEvent::substage, json::omitted),
    json::field("engine", &PipelineEvent::engine, json::nullable, kEngineCodec),
    json::field("progress", &PipelineEvent::progress),
    json::field("stageProgress", &PipelineEvent::stageProgress, json::nullable),
    json::field("indeterminate", &PipelineEvent::indeterminate),
    json::field("message", &PipelineEvent::message),
    json::field("current", &PipelineEvent::current, json::nullable),
    json::field("total", &PipelineEvent::total, json::nullable),
    json::field("unit", &PipelineEvent::unit, json::nullable),
    json::field("elapsedMs", &PipelineEvent::elapsedMs),
    json::field("acceleration", &PipelineEvent::acceleration, json::nullable),
    json::field("runtime", &PipelineEvent::runtime, json::omitted));

}  // namespace

// The index isn't checked, so the value must be a declared enumerator; a number cast from
// elsewhere could read past the array. The same holds for the two overloads below.
std::string_view to_json_string(EventKind k) {
  return kKinds[static_cast<size_t>(k)];
}
std::string_view to_json_string(EventLevel l) {
  return kLevels[static_cast<size_t>(l)];
}
std::string_view to_json_string(PipelineEngine e) {
  return kEngines[static_cast<size_t>(e)];
}
Result<EventKind> event_kind_from_json(const json::Value& v) {
  return enum_from_json<EventKind>(v, kKinds);
}
Result<EventLevel> event_level_from_json(const json::Value& v) {
  return enum_from_json<EventLevel>(v, kLevels);
}
Result<PipelineEngine> pipeline_engine_from_json(const json::Value& v) {
  return enum_from_json<PipelineEngine>(v, kEngines);
}

// The macros supply the to_json(), from_json() and write_json() members that the header declares,
// built from the tables above.
TZ_JSON_RECORD(PipelineOperation, kOperation)
TZ_JSON_RECORD_COMPACT(PipelineOperation, kOperation)
TZ_JSON_RECORD(PipelineEvent, kEvent)
TZ_JSON_RECORD_COMPACT(PipelineEvent, kEvent)

std::string to_compact(const PipelineEvent& e) {
  std::string out;
  // The writer appends straight to `out`, so no json::Value tree is built for a journal line.
  json::Writer w(out);
  e.write_json(w);
  return out;
}

size_t compact_size(const PipelineEvent& e) {
  // A writer made without a target string just counts. Calling the same write_json() as
  // to_compact() keeps the two lengths equal, escapes included, when fields change.
  json::Writer counter;
  e.write_json(counter);
  return counter.size();
}

Result<PipelineEvent> event_from_line(std::string_view line) {
  return json::from_text<PipelineEvent>(line);
}

Result<std::vector<PipelineEvent>> events_from_json(const json::Value& v) {
  // The caller gets either a vector or an error, not a partial list beside an error.
  return json::decode<std::vector<PipelineEvent>>(v);
}

}  // namespace tz::pipeline
