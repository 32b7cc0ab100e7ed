/*
 * Decides which optimisation configuration a thread works with, and loads the process-wide one on
 * first need. Lookup tries two thread-local handles and then a function-local static. Each of the
 * two guard classes swaps a new handle into its own slot and puts the old one back on destruction.
 * Loading turns an override that cannot be read or parsed into a warning plus the embedded
 * document, and a bad embedded document ends the process.
 */
#include "presets/config_scope.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"

namespace tz::presets {

namespace {

constexpr uint64_t kMaxOverrideBytes = 16u << 20;

// The configuration of the blocking job running on this thread, and the innermost task scope.
thread_local ConfigHandle t_blocking_config;
thread_local ConfigHandle t_run_config;

[[noreturn]] void embedded_invalid(const std::string& error) {
  std::fprintf(stderr, "embedded pipeline-optimization.json must be valid: %s\n", error.c_str());
  std::abort();
}

// There is no further document to fall back on, so a failure here aborts instead of returning an
// error.
PipelineOptimizationConfig embedded_config() {
  auto c = parse_and_validate(embedded_pipeline_config_text());
  if (!c) embedded_invalid(c.error());
  return std::move(*c);
}

// The override file's text, or the reason it cannot be used.
std::expected<std::string, std::string> read_override(const std::string& path) {
  // A document is a few kilobytes; the cap keeps a wrong path (a device, a huge file) harmless.
  auto bytes = fs::read_file(path, kMaxOverrideBytes);
  if (!bytes) {
    const IoError* io = bytes.error().io_error();
    return std::unexpected(io ? io->display() : bytes.error().display());
  }
  if (!utf8::valid(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

const ConfigHandle& process_config() {
  // The static is initialised once even when several threads arrive together, so the environment
  // is read and the warning printed at most once; changing the variable later has no effect.
  static const ConfigHandle config = [] {
    const char* env = std::getenv(std::string(kPipelineConfigEnv).c_str());
    ConfigLoad load = load_pipeline_config(env ? std::optional<std::string>(env) : std::nullopt);
    if (!load.warning.empty()) {
      std::string line = load.warning + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    return std::make_shared<const PipelineOptimizationConfig>(std::move(load.config));
  }();
  return config;
}

}  // namespace

ConfigLoad load_pipeline_config(const std::optional<std::string>& override_path) {
  // A variable set to an empty string still counts as an override and goes through read_override.
  if (!override_path) return ConfigLoad{embedded_config(), {}};
  auto text = read_override(*override_path);
  std::string error;
  if (text) {
    auto c = parse_and_validate(*text);
    if (c) return ConfigLoad{std::move(*c), {}};
    error = std::move(c).error();
  } else {
    error = std::move(text).error();
  }
  std::string warning =
      fmt::format("Quintavor ignored invalid {} override '{}': {}; using embedded defaults",
                  kPipelineConfigEnv, utf8::lossy(*override_path), error);
  return ConfigLoad{embedded_config(), std::move(warning)};
}

ConfigHandle pipeline_optimization_config() {
  // A null handle in either slot falls through to the next source.
  if (t_blocking_config) return t_blocking_config;
  if (t_run_config) return t_run_config;
  return process_config();
}

PipelineConfigScope::PipelineConfigScope(ConfigHandle config)
    : previous_(std::exchange(t_run_config, std::move(config))) {}

PipelineConfigScope::~PipelineConfigScope() {
  t_run_config = std::move(previous_);
}

namespace detail {
BlockingConfigRestore::BlockingConfigRestore(ConfigHandle config)
    : previous_(std::exchange(t_blocking_config, std::move(config))) {}
BlockingConfigRestore::~BlockingConfigRestore() {
  t_blocking_config = std::move(previous_);
}
}  // namespace detail

}  // namespace tz::presets
