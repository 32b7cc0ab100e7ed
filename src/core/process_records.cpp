/*
 * Turns records of how a process ended and what it used into text and JSON, and reads the JSON
 * back. Each from_json decodes its fields through a RecordReader into locals and fills the record
 * only after the last of them has passed, so a caller gets a complete record or an error. A
 * resource sample nests its GPU records, which go through their own conversions.
 */
#include "core/process_records.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/time.h"
#include "core/utf8.h"

namespace tz::process {

// A killed process gives, for example, "exit_code: None; signal: 9; core_dumped: Some(false)". The
// core_dumped part appears only together with a signal.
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

// A plain non-zero exit code does not count as abnormal: it takes a signal or one of the listed
// status values. These are compared as text, so "0xc0000005" in lower case would not match.
bool ProcessTermination::abnormal() const {
  if (signal) return true;
  if (!windows_status) return false;
  static constexpr std::array<std::string_view, 8> kFatal = {
      "0xC0000005", "0xC000001D", "0xC0000094", "0xC0000096",
      "0xC00000FD", "0xC0000374", "0xC0000409", "0x80000003"};
  return std::find(kFatal.begin(), kFatal.end(), *windows_status) != kFatal.end();
}

json::Value ProcessTermination::to_json() const {
  json::Value v = json::Value::object();
  v.set("exitCode", exit_code);
  v.set_opt("windowsStatus", windows_status);
  v.set_opt("signal", signal);
  v.set_opt("coreDumped", core_dumped);
  return v;
}

Result<ProcessTermination> ProcessTermination::from_json(const json::Value& v) {
  json::RecordReader r(v, "ProcessTermination",
                       {"exitCode", "windowsStatus", "signal", "coreDumped"});
  ProcessTermination t;
  TZ_TRY(exit_code, r.opt<int32_t>("exitCode"));
  TZ_TRY(windows_status, r.opt<std::string>("windowsStatus"));
  TZ_TRY(signal, r.opt<int32_t>("signal"));
  TZ_TRY(core_dumped, r.opt<bool>("coreDumped"));
  t.exit_code = exit_code;
  t.windows_status = std::move(windows_status);
  t.signal = signal;
  t.core_dumped = core_dumped;
  return t;
}

std::string ProcessOutput::failure_detail() const {
  // Standard output is used only when standard error is blank after trimming. The tail is kept,
  // and both views point into this record until the final copy.
  std::string_view text = utf8::trim(stderr_text);
  if (text.empty()) text = utf8::trim(stdout_text);
  return std::string(utf8::last_chars(text, 4096));
}

json::Value GpuResources::to_json() const {
  json::Value v = json::Value::object();
  v.set("uuid", uuid);
  v.set("name", name);
  v.set("utilizationPercent", utilization_percent);
  v.set("memoryUsedMib", memory_used_mib);
  v.set("memoryTotalMib", memory_total_mib);
  return v;
}

Result<GpuResources> GpuResources::from_json(const json::Value& v) {
  json::RecordReader r(v, "GpuResources",
                       {"uuid", "name", "utilizationPercent", "memoryUsedMib", "memoryTotalMib"},
                       true);
  GpuResources g;
  TZ_TRY(uuid, r.req<std::string>("uuid"));
  TZ_TRY(name, r.req<std::string>("name"));
  TZ_TRY(util, r.opt<float>("utilizationPercent"));
  TZ_TRY(used, r.opt<uint64_t>("memoryUsedMib"));
  TZ_TRY(total, r.opt<uint64_t>("memoryTotalMib"));
  g.uuid = std::move(uuid);
  g.name = std::move(name);
  g.utilization_percent = util;
  g.memory_used_mib = used;
  g.memory_total_mib = total;
  return g;
}

json::Value ProcessResources::to_json() const {
  json::Value v = json::Value::object();
  v.set("processId", process_id);
  v.set("sampledAt", sampled_at);
  v.set("cpuPercent", cpu_percent);
  v.set("memoryBytes", memory_bytes);
  // The list is written even when it is empty, because from_json requires the field.
  json::Value list = json::Value::array();
  for (const auto& g : gpus) list.push_back(g.to_json());
  v.set("gpus", std::move(list));
  v.set("gpuStatus", gpu_status);
  return v;
}

Result<ProcessResources> ProcessResources::from_json(const json::Value& v) {
  json::RecordReader r(v, "ProcessResources",
                       {"processId", "sampledAt", "cpuPercent", "memoryBytes", "gpus", "gpuStatus"},
                       true);
  ProcessResources p;
  TZ_TRY(pid, r.req<uint32_t>("processId"));
  TZ_TRY(at, r.req<std::string>("sampledAt"));
  // The time is parsed only to check it; the record keeps the text as it came. The field was read
  // just above, so its position is there for the error.
  if (!timefmt::parse_rfc3339(at))
    return std::unexpected(json::error_at(
        fmt::format("invalid value: string \"{}\", expected an RFC 3339 date and time", at),
        r.get("sampledAt")->pos));
  TZ_TRY(cpu, r.opt<float>("cpuPercent"));
  TZ_TRY(mem, r.opt<uint64_t>("memoryBytes"));
  TZ_TRY(gpus, r.req<std::vector<GpuResources>>("gpus"));
  TZ_TRY(status, r.req<std::string>("gpuStatus"));
  p.process_id = pid;
  p.sampled_at = std::move(at);
  p.cpu_percent = cpu;
  p.memory_bytes = mem;
  p.gpus = std::move(gpus);
  p.gpu_status = std::move(status);
  return p;
}

}  // namespace tz::process
