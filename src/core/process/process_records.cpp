/*
 * Turns the result of a finished process into text and judgements, and maps the process records to
 * and from JSON. The text methods work only on the record's own fields, so they can be called in
 * any order. The JSON side is a set of constexpr field tables, bound to their types by the macros
 * at the end; the timestamp alone goes through its own codec.
 */
#include "core/process/process_records.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/records/record.h"
#include "core/text/time.h"
#include "core/text/utf8.h"

namespace tz::process {

// Builds the text from left to right, adding the later parts only when their fields are set. A
// child ended by signal 9 without a core gives "exit_code: None; signal: 9; core_dumped:
// Some(false)"; a plain exit with 2 gives "exit_code: Some(2)".
std::string ProcessTermination::display() const {
  std::string out = "exit_code: ";
  out += exit_code ? fmt::format("Some({})", *exit_code) : "None";
  if (windows_status) out += fmt::format(" ({})", *windows_status);
  if (signal) {
    out += fmt::format("; signal: {}; core_dumped: ", *signal);
    out += core_dumped ? (*core_dumped ? "Some(true)" : "Some(false)") : "None";
  }
  return out;
}

// A signal decides at once. Otherwise the status is compared as exact text, so "0xc0000005" in
// lower case would not match.
bool ProcessTermination::abnormal() const {
  if (signal) return true;
  if (!windows_status) return false;
  static constexpr std::array<std::string_view, 8> kFatal = {
      "0xC0000005", "0xC000001D", "0xC0000094", "0xC0000096",
      "0xC00000FD", "0xC0000374", "0xC0000409", "0x80000003"};
  return std::find(kFatal.begin(), kFatal.end(), *windows_status) != kFatal.end();
}

std::string ProcessOutput::failure_detail() const {
  std::string_view text = utf8::trim(stderr_text);
  // Standard output is used only when standard error is empty or all white space.
  if (text.empty()) text = utf8::trim(stdout_text);
  // Trimming came first, so trailing blanks don't use up the 4096 characters kept from the end.
  // The copy is needed because the view points into this object's strings.
  return std::string(utf8::last_chars(text, 4096));
}

namespace {

// "sampledAt": an RFC 3339 date-time, kept as its text.
json::Value write_sampled_at(const std::string& text) {
  return json::Value(text);
}
void stream_sampled_at(json::Writer& w, const std::string& text) {
  w.string(text);
}
Result<std::string> read_sampled_at(const json::Value& v) {
  TZ_TRY(text, json::decode<std::string>(v));
  // The parsed time is only a check; the original text is returned, so its precision and offset
  // survive a round trip.
  if (!timefmt::parse_rfc3339(text))
    return std::unexpected(json::error_at(
        fmt::format("invalid value: string \"{}\", expected an RFC 3339 date and time", text),
        v.pos));
  return text;
}

// The three records skip keys they do not know; a termination has no array form.
constexpr auto kProcessTermination = json::record<ProcessTermination>(
    "ProcessTermination", json::skip_unknown,
    json::field("exitCode", &ProcessTermination::exit_code, json::nullable),
    json::field("windowsStatus", &ProcessTermination::windows_status, json::omitted),
    json::field("signal", &ProcessTermination::signal, json::omitted),
    json::field("coreDumped", &ProcessTermination::core_dumped, json::omitted));

constexpr auto kGpuResources = json::record<GpuResources>(
    "GpuResources", json::array_form, json::field("uuid", &GpuResources::uuid),
    json::field("name", &GpuResources::name),
    json::field("utilizationPercent", &GpuResources::utilization_percent, json::nullable),
    json::field("memoryUsedMib", &GpuResources::memory_used_mib, json::nullable),
    json::field("memoryTotalMib", &GpuResources::memory_total_mib, json::nullable));

constexpr auto kProcessResources = json::record<ProcessResources>(
    "ProcessResources", json::array_form, json::field("processId", &ProcessResources::process_id),
    json::field("sampledAt", &ProcessResources::sampled_at, json::required,
                json::codec(&write_sampled_at, &read_sampled_at, &stream_sampled_at)),
    json::field("cpuPercent", &ProcessResources::cpu_percent, json::nullable),
    json::field("memoryBytes", &ProcessResources::memory_bytes, json::nullable),
    json::field("gpus", &ProcessResources::gpus),
    json::field("gpuStatus", &ProcessResources::gpu_status));

}  // namespace

TZ_JSON_RECORD(ProcessTermination, kProcessTermination)
TZ_JSON_RECORD(GpuResources, kGpuResources)
TZ_JSON_RECORD_COMPACT(GpuResources, kGpuResources)
TZ_JSON_RECORD(ProcessResources, kProcessResources)
TZ_JSON_RECORD_COMPACT(ProcessResources, kProcessResources)

}  // namespace tz::process
