/*
 * Turns the CSV text of nvidia-smi into typed GPU rows or a single ProbeError. Each probe passes a
 * query kind to run_query, which finds the tool, runs it under the limit and maps process trouble
 * to an error; the captured stdout then goes to the parser for the same columns. Query strings and
 * parsers must agree on column order, because fields are picked by position. No state is kept
 * between calls, since each query builds its own process manager.
 */
#include "engines/gpu/probe.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/errors/debug_form.h"
#include "core/process/process.h"
#include "core/process/time_limit.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "engines/diagnostics.h"

namespace tz::engines {

constexpr auto kGpuDeviceInfo = json::record<GpuDeviceInfo>(
    "GpuDeviceInfo", json::array_form, json::field("index", &GpuDeviceInfo::index),
    json::field("name", &GpuDeviceInfo::name),
    json::field("driverVersion", &GpuDeviceInfo::driverVersion),
    json::field("computeCapability", &GpuDeviceInfo::computeCapability),
    json::field("totalMemoryMb", &GpuDeviceInfo::totalMemoryMb, json::omitted));
TZ_JSON_RECORD(GpuDeviceInfo, kGpuDeviceInfo)
TZ_JSON_RECORD_COMPACT(GpuDeviceInfo, kGpuDeviceInfo)

std::string_view probe_error_name(ProbeError e) {
  switch (e) {
    case ProbeError::NotFound:
      return "NotFound";
    case ProbeError::Failed:
      return "Failed";
    case ProbeError::Timeout:
      return "Timeout";
    case ProbeError::NoGpu:
      return "NoGpu";
    case ProbeError::InvalidOutput:
      return "InvalidOutput";
  }
  // Reached only for a value outside the enumerators; with no default case, a compiler can still
  // warn when a new enumerator is not handled.
  return "Failed";
}

bool is_transient(ProbeError e) {
  return e == ProbeError::Failed || e == ProbeError::Timeout || e == ProbeError::InvalidOutput;
}

namespace {

// Non-blank rows, each split at commas with every field trimmed.
std::vector<std::vector<std::string>> csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // the loop ends.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    // Without this skip a blank line would become a row with one empty field, and the parsers
    // would reject the whole output.
    if (utf8::trim(line).empty()) continue;
    std::vector<std::string> fields;
    size_t f = 0;
    // A line with k commas gives k + 1 fields, empty ones included: "a,,b" gives "a", "", "b".
    // Quotes have no special meaning.
    while (true) {
      size_t comma = line.find(',', f);
      std::string_view field =
          line.substr(f, comma == std::string_view::npos ? line.npos : comma - f);
      fields.emplace_back(utf8::trim(field));
      if (comma == std::string_view::npos) break;
      f = comma + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Joins the half-open range [from, to). The fields were trimmed, so ", " restores a name such as
// "A, B" that was split at its comma.
std::string join_fields(const std::vector<std::string>& fields, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ", ";
    out += fields[i];
  }
  return out;
}

std::optional<std::string> present(const std::string& field) {
  if (field.empty() || utf8::ascii_lower(field) == "n/a") return std::nullopt;
  return field;
}

enum class QueryKind { Devices, Identities };

// Runs one query; `log` says whether the device probe's diagnostics line is written.
ProbeResult<process::ProcessOutput> run_query(QueryKind kind, std::chrono::milliseconds timeout) {
  const bool log = kind == QueryKind::Devices;
  auto tool = find_nvidia_smi();
  if (!tool) {
    if (log) append_acceleration_diagnostic("outcome=NotFound path=nvidia-smi");
    return std::unexpected(ProbeError::NotFound);
  }
  process::ProcessManager manager;
  process::ProcessSpec spec;
  spec.program = *tool;
  // The parsers rely on these flags: a header row would fail the index parse, and a unit after the
  // memory figure would keep it from being a plain number.
  spec.args = {kind == QueryKind::Devices
                   ? "--query-gpu=index,name,driver_version,compute_cap,memory.total"
                   : "--query-gpu=index,name,pci.bus_id,uuid",
               "--format=csv,noheader,nounits"};
  // At the limit the probe's own manager is cancelled: the tool gets SIGTERM, then SIGKILL 3 s
  // later, and the run is awaited to its end before the time-out is reported.
  auto [out, timed_out] =
      process::run_with_limit(manager, std::move(spec), {}, timeout, [&] { manager.cancel(); });
  // Tested before `out`, so a run stopped at the limit is reported as Timeout whatever the
  // cancelled run returned.
  if (timed_out) {
    if (log)
      append_acceleration_diagnostic(
          fmt::format("path={} timeout_ms={}", tool->string(), timeout.count()));
    return std::unexpected(ProbeError::Timeout);
  }
  if (!out) {
    if (log)
      append_acceleration_diagnostic(fmt::format("path={} process_error={}", tool->string(),
                                                 bounded_diagnostic(out.error().display())));
    return std::unexpected(ProbeError::Failed);
  }
  // Written before the success test, so that a failed exit is logged with its output too.
  if (log)
    append_acceleration_diagnostic(
        fmt::format("path={} exit={} stdout={} stderr={}", tool->string(),
                    debug_opt(out->termination.exit_code), bounded_diagnostic(out->stdout_text),
                    bounded_diagnostic(out->stderr_text)));
  if (!out->success) return std::unexpected(ProbeError::Failed);
  return std::move(*out);
}

}  // namespace

ProbeResult<std::vector<GpuDeviceInfo>> parse_nvidia_smi_csv(std::string_view text) {
  std::vector<GpuDeviceInfo> out;
  for (const auto& f : csv_rows(text)) {
    const size_t n = f.size();
    // Besides rejecting short rows, this keeps n - 3 at 2 or more, so the unsigned subtraction
    // cannot wrap and the name has at least one field.
    if (n < 5) return std::unexpected(ProbeError::InvalidOutput);
    auto index = parse_plain_unsigned<uint32_t>(f[0]);
    if (!index) return std::unexpected(ProbeError::InvalidOutput);
    GpuDeviceInfo d;
    d.index = *index;
    // A device name may hold commas, so the last three columns are counted from the end. For "0,
    // A, B, 580.10, 8.9, 24576" n is 6: the name joins fields 1 and 2 to "A, B", and the driver is
    // field 3.
    d.name = join_fields(f, 1, n - 3);
    d.driverVersion = f[n - 3];
    d.computeCapability = f[n - 2];
    // Unlike the index, a memory figure that does not parse leaves the value absent and keeps the
    // row.
    d.totalMemoryMb = parse_plain_unsigned<uint64_t>(f[n - 1]);
    out.push_back(std::move(d));
  }
  if (out.empty()) return std::unexpected(ProbeError::NoGpu);
  return out;
}

// One bad row discards the rows already read. Only two columns follow the name here, so with n = 5
// the name joins fields 1 and 2.
ProbeResult<std::vector<LocalGpuIdentity>> parse_nvidia_smi_identity_csv(std::string_view text) {
  std::vector<LocalGpuIdentity> out;
  for (const auto& f : csv_rows(text)) {
    const size_t n = f.size();
    if (n < 4) return std::unexpected(ProbeError::InvalidOutput);
    auto index = parse_plain_unsigned<uint32_t>(f[0]);
    if (!index) return std::unexpected(ProbeError::InvalidOutput);
    LocalGpuIdentity id;
    id.index = *index;
    id.name = join_fields(f, 1, n - 2);
    id.pciBusId = present(f[n - 2]);
    id.uuid = present(f[n - 1]);
    out.push_back(std::move(id));
  }
  if (out.empty()) return std::unexpected(ProbeError::NoGpu);
  return out;
}

ProbeResult<std::vector<GpuDeviceInfo>> probe_gpu_devices(std::chrono::milliseconds timeout) {
  auto out = run_query(QueryKind::Devices, timeout);
  if (!out) return std::unexpected(out.error());
  return parse_nvidia_smi_csv(out->stdout_text);
}

ProbeResult<std::vector<LocalGpuIdentity>> probe_gpu_identities(std::chrono::milliseconds timeout) {
  auto out = run_query(QueryKind::Identities, timeout);
  if (!out) return std::unexpected(out.error());
  return parse_nvidia_smi_identity_csv(out->stdout_text);
}

std::vector<GpuDeviceInfo> diagnostic_gpu_devices() {
  auto r = probe_gpu_devices();
  // An empty list can therefore mean a missing tool or a time-out as well as no GPU.
  return r ? std::move(*r) : std::vector<GpuDeviceInfo>{};
}

std::vector<LocalGpuIdentity> diagnostic_gpu_identities() {
  auto r = probe_gpu_identities();
  return r ? std::move(*r) : std::vector<LocalGpuIdentity>{};
}

}  // namespace tz::engines
