/*
 * Keeps the record of one trainer process and renders it. While the process runs, update() folds
 * in runtime snapshots, working out which GPU is in use and how much memory it has; finish() then
 * stamps the end and freezes the record. diagnostic_summary() gives one line of text and
 * public_view() a JSON object with fewer fields, which public_executions() collects for the latest
 * runs.
 */
#include "pipeline/progress/runtime/brush_execution.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/numbers.h"
#include "core/text/utf8.h"
#include "presets/quality/quality.h"

namespace tz::pipeline {

namespace {

constexpr auto kDevice = json::record<BrushDeviceSnapshot>(
    "BrushDeviceSnapshot", json::skip_unknown, json::field("name", &BrushDeviceSnapshot::name),
    json::field("totalMemoryMb", &BrushDeviceSnapshot::totalMemoryMb, json::nullable),
    json::field("driverVersion", &BrushDeviceSnapshot::driverVersion, json::nullable));

using X = BrushExecutionSnapshot;
constexpr auto kExecution = json::record<X>(
    "BrushExecutionSnapshot", json::skip_unknown,
    json::field("operation", &X::operation, json::nullable),
    json::field("processId", &X::processId),
    json::field("startedAt", &X::startedAt, json::required, json::datetime_codec),
    json::field("endedAt", &X::endedAt, json::nullable, json::datetime_codec),
    json::field("exitCode", &X::exitCode, json::nullable),
    json::field("backend", &X::backend, json::nullable),
    json::field("device", &X::device, json::nullable), json::field("config", &X::config),
    json::field("configuration", &X::configuration, json::nullable),
    json::field("deviceAmbiguous", &X::deviceAmbiguous, json::defaulted_left_out));

// Tells a driver version from a placeholder word: "unknown" has no digit and is turned down by
// update().
bool has_digit(std::string_view s) {
  return s.find_first_of("0123456789") != std::string_view::npos;
}

// The pointer refers into the map and lasts until that entry is changed or removed; a missing key
// gives null.
const std::string* config_value(const std::map<std::string, std::string>& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? nullptr : &it->second;
}

// A 32-bit float in plain decimal notation, the shortest text that reads back as the same value.
std::string plain_float(float f) {
  // 64 characters are enough for fixed notation: the largest float has 39 digits before the point,
  // the smallest about 45 after it. A value such as 0.0002 is printed that way and not as 2e-04.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

template <class T>
std::string some_or_none(const std::optional<T>& v) {
  // Keeps a missing value apart from zero: exit code 0 reads "Some(0)", an unknown one "None".
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

TZ_JSON_RECORD(BrushDeviceSnapshot, kDevice)
TZ_JSON_RECORD(BrushExecutionSnapshot, kExecution)

void BrushExecutionSnapshot::update(const RuntimeSnapshot& s) {
  // A finished record no longer changes, and a snapshot of another process is ignored, so a late
  // sample can't overwrite what this run used.
  if (endedAt || s.processId != processId) return;
  // Replaced before the device is worked out, because the memory and driver fallbacks below read
  // the new config.
  backend = s.backend;
  config = s.config;
  if (!s.device) {
    device.reset();
    deviceAmbiguous = false;
    return;
  }
  const std::string& name = *s.device;
  // Must be taken before `device` is overwritten. It decides whether memory and driver known from
  // earlier snapshots may be carried over.
  const bool same_device = device && utf8::ascii_equal_ignoring_case(device->name, name);
  const process::GpuResources* match = nullptr;
  size_t matches = 0;
  // The GPU list counts just when it was sampled for this process.
  if (s.resources && s.resources->process_id == processId) {
    for (const auto& g : s.resources->gpus)
      if (utf8::ascii_equal_ignoring_case(g.name, name)) {
        ++matches;
        match = &g;
      }
  }
  // Several GPUs share the reported name, so `match`, which points to the last of them, may be the
  // wrong one. Memory and driver are left unknown.
  if (matches >= 2) {
    deviceAmbiguous = true;
    device = BrushDeviceSnapshot{name, std::nullopt, std::nullopt};
    return;
  }
  if (matches == 1) {
    deviceAmbiguous = false;
  } else if (!same_device) {
    // Ambiguity outlasts a snapshot that has no GPU list: after two equal names, a sample with the
    // same name and no match ends in the branch below and stays unknown. One single match or a
    // different name clears the flag.
    deviceAmbiguous = false;
  } else if (deviceAmbiguous) {
    device = BrushDeviceSnapshot{name, std::nullopt, std::nullopt};
    return;
  }
  std::optional<uint64_t> memory;
  // Sources in order: the matching GPU, the trainer's config, the earlier value for the same
  // device. Zero counts as unknown in the first two, so a GPU reporting 0 with a config of "24576"
  // gives 24576, and with a config of "0" the earlier value stays.
  if (match && match->memory_total_mib && *match->memory_total_mib != 0) {
    memory = match->memory_total_mib;
  } else if (auto* m = config_value(config, "device_total_memory_mb");
             m && parse_plain_unsigned<uint64_t>(*m).value_or(0) != 0) {
    memory = parse_plain_unsigned<uint64_t>(*m);
  } else if (same_device) {
    memory = device->totalMemoryMb;
  }
  std::optional<std::string> driver;
  // The config comes first, then the driver already known for the same device; a newly named
  // device without a usable version gets none.
  if (auto* d = config_value(config, "device_driver_version"); d && has_digit(*d))
    driver = *d;
  else if (same_device)
    driver = device->driverVersion;
  device = BrushDeviceSnapshot{name, memory, std::move(driver)};
}

void BrushExecutionSnapshot::finish(std::optional<int32_t> exit_code) {
  // The first call wins; a second one changes neither the end time nor the exit code.
  if (endedAt) return;
  endedAt = std::chrono::system_clock::now();
  exitCode = exit_code;
}

std::string BrushExecutionSnapshot::diagnostic_summary(size_t index) const {
  const std::string unknown = "unknown";
  // `index` counts from zero and the text from one, so index 0 reads "attempt 1".
  std::string out = fmt::format(
      "Brush attempt {}: device={}; backend={}; totalMemoryMiB={}; driver={}; exitCode={}",
      index + 1, device ? device->name : unknown, backend.value_or(unknown),
      device && device->totalMemoryMb ? std::to_string(*device->totalMemoryMb) : unknown,
      device && device->driverVersion ? *device->driverVersion : unknown, some_or_none(exitCode));
  // These are the planned settings; the config values appended further down are those reported at
  // run time, so the two can be compared in one line.
  if (configuration) {
    const presets::BrushTrainingPreset& p = configuration->preset;
    out += fmt::format("; profile={}; plannedMaxSplats={}; maxResolution={}; totalSteps={}",
                       presets::label(configuration->profile), some_or_none(p.max_splats),
                       p.max_resolution, p.total_steps);
    if (p.densification)
      out += fmt::format("; growthGradThreshold={}; growthSelectFraction={}; growthStopIter={}",
                         plain_float(p.densification->growth_grad_threshold),
                         plain_float(p.densification->growth_select_fraction),
                         p.densification->growth_stop_iter);
  }
  for (const char* key : {"total_iters", "max_resolution", "max_splats", "growth_start_iter",
                          "growth_stop_iter", "refine_every", "seed"}) {
    const std::string* v = config_value(config, key);
    // Just the listed keys are printed, and just when the value parses as a plain unsigned number;
    // other config text stays out of the summary.
    if (v && parse_plain_unsigned<uint64_t>(*v)) out += fmt::format("; {}={}", key, *v);
  }
  return out;
}

json::Value BrushExecutionSnapshot::public_view() const {
  // The process id, the raw config and the ambiguity flag are left out of this view. Absent values
  // stay as null keys.
  json::Value v = json::Value::object();
  v.set("backend", json::Value(backend));
  if (device) {
    // These keys are already added in ascending order; the sort at the end covers the outer object
    // and not the nested ones.
    json::Value d = json::Value::object();
    d.set("driver_version", json::Value(device->driverVersion));
    d.set("name", device->name);
    d.set("total_memory_mb", json::Value(device->totalMemoryMb));
    v.set("device", std::move(d));
  } else {
    v.set("device", json::Value());
  }
  v.set("configuration", configuration ? configuration->to_json() : json::Value());
  v.set("ended_at", endedAt ? json::write_datetime(*endedAt) : json::Value());
  v.set("exit_code", json::Value(exitCode));
  v.set("operation", operation ? operation->to_json() : json::Value());
  v.set("started_at", json::write_datetime(startedAt));
  // "configuration" < "device" in byte order; the object's keys go out ascending.
  std::sort(v.members().begin(), v.members().end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return v;
}

json::Value public_executions(const std::vector<BrushExecutionSnapshot>& runs) {
  json::Value out = json::Value::array();
  // Keeps the last eight runs in their original order: with 10 runs it starts at index 2. The size
  // test comes first because the unsigned subtraction would wrap for fewer than eight.
  const size_t first = runs.size() > 8 ? runs.size() - 8 : 0;
  for (size_t i = first; i < runs.size(); ++i) out.push_back(runs[i].public_view());
  return out;
}

}  // namespace tz::pipeline
