/*
 * Turns typed usage events into JSON envelopes and checks JSON trees for forbidden key names.
 * Payload::make stamps the time and writes the event's fields into a properties object; to_json
 * then wraps that object with the install id, version and platform and sorts the result.
 * Enumerations become fixed strings through tables indexed by enumerator value, while the bucket
 * functions reduce exact counts and seconds to ranges for whoever fills in the event. Neither make
 * nor to_json runs validate_privacy, so the caller has to apply it to the finished tree. No state
 * is kept between calls.
 */
#include "app/telemetry/event.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "core/records/record_codecs.h"
#include "core/text/utf8.h"

namespace tz::app::telemetry {

namespace {

// Looks a name up by the enumerator's numeric value, so each table must list its strings in the
// declaration order of its enum. Stage::Matching is 3 and therefore yields the fourth entry,
// "matching". The index is not checked: a new enumerator needs its string at the same position.
template <class E, size_t N>
std::string_view pick(E v, const std::array<std::string_view, N>& names) {
  return names[static_cast<size_t>(v)];
}

json::Value text(std::string_view s) {
  return json::Value(std::string(s));
}

// Keeps the key present with a null value when the optional is empty, unlike the fields that make
// leaves out altogether.
template <class E>
json::Value nullable(const std::optional<E>& v) {
  return v ? text(to_json_string(*v)) : json::Value();
}

// Works depth first: each member's value is sorted before the members themselves are reordered.
// Arrays keep their item order, since it may carry meaning, and only the insides of their items
// change. Scalars come back as they are.
json::Value sorted(json::Value v) {
  if (v.is_object()) {
    auto& members = v.members();
    for (auto& m : members) m.value = sorted(std::move(m.value));
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  } else if (v.is_array()) {
    for (auto& item : v.items()) item = sorted(std::move(item));
  }
  return v;
}

// The sixteen names of the rules, and the snake-case forms of userName and hostName, which
// carry the same data as username and hostname.
constexpr std::array<std::string_view, 18> kForbidden = {
    "ply",       "sog",        "path",         "image",           "video",     "frame",
    "stdout",    "stderr",     "filename",     "username",        "hostname",  "file_path",
    "file_name", "video_name", "project_name", "project_content", "user_name", "host_name"};

}  // namespace

std::string_view to_json_string(EventName v) {
  static constexpr std::array<std::string_view, 6> n = {
      "daily_active",      "generation_started",       "generation_completed",
      "generation_failed", "pipeline_stage_completed", "planner_evaluation"};
  return pick(v, n);
}
std::string_view to_json_string(InputType v) {
  static constexpr std::array<std::string_view, 4> n = {"video", "images", "scan", "unknown"};
  return pick(v, n);
}
std::string_view to_json_string(Stage v) {
  static constexpr std::array<std::string_view, 9> n = {
      "probing_video",   "extracting_frames", "extracting_features",
      "matching",        "reconstructing",    "validating_reconstruction",
      "training_splats", "exporting",         "unknown"};
  return pick(v, n);
}
std::string_view to_json_string(ErrorCode v) {
  static constexpr std::array<std::string_view, 14> n = {"engine_unavailable",
                                                         "invalid_input",
                                                         "ffprobe_failed",
                                                         "ffmpeg_failed",
                                                         "colmap_feature_failed",
                                                         "colmap_matching_failed",
                                                         "colmap_mapper_failed",
                                                         "low_registered_images",
                                                         "brush_failed",
                                                         "brush_out_of_memory",
                                                         "brush_device_lost",
                                                         "disk_space_low",
                                                         "io_failed",
                                                         "unknown"};
  return pick(v, n);
}
std::string_view to_json_string(RunKind v) {
  static constexpr std::array<std::string_view, 2> n = {"new", "resume"};
  return pick(v, n);
}
std::string_view to_json_string(PlannerOutcome v) {
  static constexpr std::array<std::string_view, 2> n = {"completed", "failed"};
  return pick(v, n);
}
std::string_view to_json_string(FrameCountBucket v) {
  static constexpr std::array<std::string_view, 6> n = {"0-100",    "101-300",   "301-500",
                                                        "501-1000", "1001-2000", "2000+"};
  return pick(v, n);
}
std::string_view to_json_string(DurationBucket v) {
  static constexpr std::array<std::string_view, 6> n = {"0-10s", "10-30s", "30-60s",
                                                        "1-2m",  "2-5m",   "5m+"};
  return pick(v, n);
}
// Relies on presets::Quality counting from zero in the order fast, balanced, high; reordering that
// enum would change the reported names without a compile error.
std::string_view quality_json_string(presets::Quality q) {
  static constexpr std::array<std::string_view, 3> n = {"fast", "balanced", "high"};
  return pick(q, n);
}

// Upper bounds are inclusive and tested in ascending order, so 100 gives UpTo100, 101 gives
// UpTo300 and Over2000 starts at 2001.
FrameCountBucket frame_count_bucket(uint64_t n) {
  if (n <= 100) return FrameCountBucket::UpTo100;
  if (n <= 300) return FrameCountBucket::UpTo300;
  if (n <= 500) return FrameCountBucket::UpTo500;
  if (n <= 1000) return FrameCountBucket::UpTo1000;
  if (n <= 2000) return FrameCountBucket::UpTo2000;
  return FrameCountBucket::Over2000;
}

// Bounds are inclusive here too: 10.0 is UpTo10s and 10.5 is UpTo30s. NaN fails every comparison
// and so reaches the last return.
DurationBucket duration_bucket(double s) {
  if (s <= 10) return DurationBucket::UpTo10s;
  if (s <= 30) return DurationBucket::UpTo30s;
  if (s <= 60) return DurationBucket::UpTo60s;
  if (s <= 120) return DurationBucket::UpTo2m;
  if (s <= 300) return DurationBucket::UpTo5m;
  return DurationBucket::Over5m;
}

// The variant's alternatives and the EventName enumerators must stay in the same order.
// StageCompleted, for example, has index 4, which is PipelineStageCompleted.
EventName name_of(const Event& event) {
  return static_cast<EventName>(event.index());
}

Payload Payload::make(std::string install_id, Event event) {
  Payload p;
  p.install_id = std::move(install_id);
  p.event = name_of(event);
  p.timestamp = std::chrono::system_clock::now();
  json::Value& props = p.properties;
  // The branch is chosen at compile time from the alternative's type. DailyActive matches none of
  // them, so its properties stay an empty object.
  std::visit(
      [&props](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, GenerationStarted>) {
          props.set("qualityPreset", text(quality_json_string(e.quality)));
          props.set("inputType", text(to_json_string(e.input_type)));
        } else if constexpr (std::is_same_v<T, GenerationCompleted>) {
          props.set("qualityPreset", text(quality_json_string(e.quality)));
          // The cap is 24 hours in milliseconds: a run of 90,000,000 ms is reported as 86,400,000.
          props.set("durationMs", std::min(e.duration_ms, kDurationCapMs));
          props.set("frameCountBucket", text(to_json_string(e.frames)));
          if (e.input_duration)
            props.set("inputDurationBucket", text(to_json_string(*e.input_duration)));
        } else if constexpr (std::is_same_v<T, GenerationFailed>) {
          // With no known stage the key is omitted rather than written as null.
          if (e.stage) props.set("stage", text(to_json_string(*e.stage)));
          props.set("errorCode", text(to_json_string(e.code)));
        } else if constexpr (std::is_same_v<T, StageCompleted>) {
          props.set("durationMs", std::min(e.duration_ms, kDurationCapMs));
          props.set("stage", text(to_json_string(e.stage)));
        } else if constexpr (std::is_same_v<T, PlannerEvaluation>) {
          props.set("qualityPreset", text(quality_json_string(e.quality)));
          props.set("inputType", text(to_json_string(e.input_type)));
          props.set("plannerSchemaVersion", e.planner_schema_version);
          props.set("runId", json::write_uuid(e.run_id));
          props.set("runKind", text(to_json_string(e.run_kind)));
          props.set("outcome", text(to_json_string(e.outcome)));
          props.set("plannerEnabled", e.planner_enabled);
          if (e.planner_version) props.set("plannerVersion", *e.planner_version);
          props.set("totalDurationMs", e.total_duration_ms);
          props.set("failureStage", nullable(e.failure_stage));
          props.set("errorCode", nullable(e.error_code));
          // The metrics become direct members of properties, beside the fields above, not a nested
          // object. The tree is a local value, so its members can be moved out.
          json::Value metrics = e.metrics.planner_evaluation_properties();
          for (auto& m : metrics.members()) props.set(m.key, std::move(m.value));
        }
      },
      event);
  return p;
}

// Leaves the payload unchanged, so repeated calls carry the same timestamp. Insertion order does
// not matter because the final sort also covers properties; the top level comes out as appVersion,
// arch, event, installId, os, properties, timestamp.
json::Value Payload::to_json() const {
  json::Value v = json::Value::object();
  v.set("installId", json::write_uuid(install_id));
  v.set("event", text(to_json_string(event)));
  v.set("timestamp", json::write_datetime(timestamp));
  v.set("appVersion", text(kAppVersion));
  v.set("os", "linux");
  v.set("arch", "x86_64");
  v.set("properties", properties);
  return sorted(std::move(v));
}

// Walks the key by code point, with decode_at moving pos forward. "hostName" becomes "host_name",
// and "Path" becomes "path" because no underscore is added while the output is empty.
std::string normalise_key(std::string_view key) {
  std::string out;
  size_t pos = 0;
  while (pos < key.size()) {
    char32_t cp = utf8::decode_at(key, pos);
    if (cp == U'-') {
      out += '_';
    } else if (cp >= U'A' && cp <= U'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(cp - U'A' + U'a');
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      // The root locale keeps the result independent of the user's language settings. One
      // character can lower to several, so the whole converted string is appended.
      icu::UnicodeString s(static_cast<UChar32>(cp));
      s.toLower(icu::Locale::getRoot());
      std::string lowered;
      s.toUTF8String(lowered);
      out += lowered;
    }
  }
  return out;
}

// Compares whole normalised keys, not parts of them: "frameCountBucket" becomes
// "frame_count_bucket" and passes although "frame" is forbidden. The search stops at the first
// match, and values under permitted keys are still searched. Scalars and empty containers pass.
bool validate_privacy(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& m : value.members()) {
      std::string key = normalise_key(m.key);
      if (std::find(kForbidden.begin(), kForbidden.end(), key) != kForbidden.end()) return false;
      if (!validate_privacy(m.value)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& item : value.items())
      if (!validate_privacy(item)) return false;
  }
  return true;
}

}  // namespace tz::app::telemetry
