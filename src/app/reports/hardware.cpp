/*
 * Gathers a description of the system and its GPUs and renders it as JSON. collect() does the work
 * on the pool: the lspci listing gives the first GPU entries, the os-release text fills in the
 * system, and the GPU probe replaces or extends the entries. finish_environment() then passes
 * names and versions through redaction and puts the given device last in the list. A source that
 * yields nothing leaves its part as it was, so the others still count.
 */
#include "app/reports/hardware.h"

#include <future>
#include <memory>

#include "core/files/fs.h"
#include "core/process/process.h"
#include "core/text/redact.h"
#include "core/text/utf8.h"
#include "core/threads/pool.h"
#include "engines/gpu/probe.h"

namespace tz::app::reports {

namespace {

constexpr size_t kNameChars = 256;
constexpr size_t kToolOutputBytes = 262144;

// Counts decoded characters, not bytes, so a cut never splits a multi-byte one: with n = 1, "éa"
// gives "é", which is two bytes. decode_at moves `pos` on.
std::string first_chars(std::string_view text, size_t n) {
  std::string out;
  size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    utf8::append(out, utf8::decode_at(text, pos));
    ++count;
  }
  return out;
}

std::string strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return first_chars(v, kNameChars);
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and a last empty
// line; an empty text gives one empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// One external tool: its standard output, or nothing when it could not start, failed, took more
// than 3 s or wrote too much.
std::optional<std::string> command(const std::string& program, std::vector<std::string> args) {
  auto path = fs::find_program(program);
  if (!path) return std::nullopt;
  process::ProcessSpec spec;
  spec.program = *path;
  spec.args = std::move(args);
  spec.timeout = std::chrono::seconds(3);
  auto out = process::ProcessManager().with_structured_stdout_limit(kToolOutputBytes).run(spec);
  if (!out || !out->success || out->stdout_text.size() > kToolOutputBytes) return std::nullopt;
  return utf8::lossy(out->stdout_text);
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
  return utf8::ascii_lower(a) == utf8::ascii_lower(b);
}

}  // namespace

json::Value Environment::to_json() const {
  json::Value sys = json::Value::object();
  sys.set("name", system.name);
  sys.set("version", json::Value(system.version));
  sys.set("arch", system.arch);
  json::Value list = json::Value::array();
  for (const auto& g : gpus) {
    json::Value v = json::Value::object();
    v.set("name", g.name);
    v.set("driverVersion", json::Value(g.driverVersion));
    v.set("totalMemoryMb", g.totalMemoryMb ? json::Value(*g.totalMemoryMb) : json::Value());
    v.set("computeCapability", json::Value(g.computeCapability));
    list.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out.set("system", std::move(sys));
  out.set("gpus", std::move(list));
  out.set("actualDevice", json::Value(actualDevice));
  return out;
}

Environment blank_environment() {
  return {};
}

void read_os_release(std::string_view text, SystemInfo& system) {
  for (auto line : lines(text)) {
    // Matching at the start of the line keeps PRETTY_NAME= from being taken for NAME=. When a key
    // is repeated, the last one wins.
    if (line.starts_with("NAME="))
      system.name = strip_quotes(line.substr(5));
    else if (line.starts_with("VERSION_ID="))
      system.version = strip_quotes(line.substr(11));
  }
}

void linux_gpus(std::string_view lspci, std::vector<GpuInfo>& gpus) {
  for (auto line : lines(lspci)) {
    if (line.find("VGA compatible controller:") == line.npos &&
        line.find("3D controller:") == line.npos && line.find("Display controller:") == line.npos)
      continue;
    // The first ": " ends the device class, since the colons of a slot number have no space after
    // them: "01:00.0 VGA compatible controller: Card X" gives "Card X".
    size_t at = line.find(": ");
    if (at == line.npos) continue;
    gpus.push_back(GpuInfo{first_chars(line.substr(at + 2), kNameChars), {}, {}, {}});
  }
}

// A match replaces the whole entry, so fields the listing leaves empty, such as the memory size,
// are filled in. A device with no match is appended.
void merge_device(std::vector<GpuInfo>& gpus, GpuInfo device) {
  for (auto& g : gpus)
    if (equal_ascii_case(g.name, device.name)) {
      g = std::move(device);
      return;
    }
  gpus.push_back(std::move(device));
}

Environment collect(std::chrono::milliseconds limit, const ProbeSources& sources) {
  // The probe runs on the blocking pool; a probe that outlives the limit finishes there alone.
  auto job = std::make_shared<std::promise<Environment>>();
  auto done = job->get_future();
  // The promise is shared and `sources` copied because the job may still run after this function
  // has returned; its late result is then read by no one.
  pool::submit([job, sources] {
    Environment env;
    // Started before lspci so that the two can overlap and share the time limit.
    auto nvidia = sources.nvidia ? std::optional(pool::spawn([] {
      return engines::probe_gpu_devices(std::chrono::seconds(3));
    }))
                                 : std::nullopt;
    if (auto listing = command(sources.lspci, {"-k"})) linux_gpus(*listing, env.gpus);
    if (auto text = fs::read_file(sources.os_release_path, 1 << 20))
      read_os_release(utf8::lossy(*text), env.system);
    if (nvidia) {
      auto devices = nvidia->get();
      if (devices)
        for (const auto& d : *devices)
          merge_device(env.gpus,
                       GpuInfo{d.name, d.driverVersion, d.totalMemoryMb, d.computeCapability});
    }
    if (env.gpus.size() > kMaxGpus) env.gpus.resize(kMaxGpus);
    job->set_value(std::move(env));
  });
  // On a time-out nothing partial is returned, even if some sources have already answered.
  if (done.wait_for(limit) != std::future_status::ready) return blank_environment();
  return done.get();
}

Environment finish_environment(Environment env, const std::vector<std::string>& private_values,
                               const std::optional<pipeline::BrushDeviceSnapshot>& device) {
  auto clean = [&](const std::string& s) { return redact::sanitize(s, private_values); };
  env.system.name = clean(env.system.name);
  if (env.system.version) env.system.version = clean(*env.system.version);
  for (auto& g : env.gpus) {
    g.name = clean(g.name);
    if (g.driverVersion) g.driverVersion = clean(*g.driverVersion);
  }
  // Only `device` may set this; a value that came in with `env` is dropped.
  env.actualDevice.reset();
  if (device) {
    // Cleaned like the names in the list, because the comparison below is between cleaned names.
    std::string name = clean(device->name);
    std::erase_if(env.gpus, [&](const GpuInfo& g) { return equal_ascii_case(g.name, name); });
    // Leaves one place free, so that the device appended below survives the final cut to kMaxGpus.
    if (env.gpus.size() > kMaxGpus - 1) env.gpus.resize(kMaxGpus - 1);
    std::optional<std::string> driver;
    if (device->driverVersion) driver = clean(*device->driverVersion);
    env.gpus.push_back(GpuInfo{name, driver, device->totalMemoryMb, std::nullopt});
    env.actualDevice = name;
  }
  if (env.gpus.size() > kMaxGpus) env.gpus.resize(kMaxGpus);
  return env;
}

}  // namespace tz::app::reports
