#pragma once
// Which optimisation configuration is in force. The process-wide document is loaded once (the
// file named by TREMOZIN_PIPELINE_CONFIG, else the compiled-in document); a task pins its own
// snapshot for the threads that work for it with a PipelineConfigScope (or with_pipeline_config),
// and spawn_pipeline_blocking carries the caller's configuration into a blocking-pool job.
//
// Lookup order on a thread: the configuration installed for the blocking job running on it, then
// the innermost task scope installed on it, then the process-wide document.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/threads/pool.h"
#include "presets/config.h"

namespace tz::presets {

// A shared, read-only handle to one configuration value.
using ConfigHandle = std::shared_ptr<const PipelineOptimizationConfig>;

inline constexpr std::string_view kPipelineConfigEnv = "TREMOZIN_PIPELINE_CONFIG";

// The compiled-in document's text.
std::string_view embedded_pipeline_config_text();

// The configuration in force for the calling thread. Never fails; the first call that reaches
// the process-wide document loads it.
ConfigHandle pipeline_optimization_config();

// One load of the process-wide document, without storing it: `override_path` is the value of
// TREMOZIN_PIPELINE_CONFIG (none when unset). `warning` receives the line that the loader writes
// to standard error when the override is refused (without its newline), or stays empty.
struct ConfigLoad {
  PipelineOptimizationConfig config;
  std::string warning;
};
ConfigLoad load_pipeline_config(const std::optional<std::string>& override_path);

// Installs a configuration as the task scope of the current thread for the guard's lifetime and
// puts back what was there before. Scopes nest; the guard must be destroyed on the thread that
// made it.
class PipelineConfigScope {
 public:
  explicit PipelineConfigScope(ConfigHandle config);
  explicit PipelineConfigScope(PipelineOptimizationConfig config)
      : PipelineConfigScope(std::make_shared<const PipelineOptimizationConfig>(std::move(config))) {
  }
  ~PipelineConfigScope();
  PipelineConfigScope(const PipelineConfigScope&) = delete;
  PipelineConfigScope& operator=(const PipelineConfigScope&) = delete;

 private:
  ConfigHandle previous_;
};

// Runs `job` on the current thread with `config` in force for it (a task's pipeline run, a saved
// work order) and returns what it returns.
template <class F>
decltype(auto) with_pipeline_config(PipelineOptimizationConfig config, F&& job) {
  PipelineConfigScope scope(std::move(config));
  return std::forward<F>(job)();
}

// Wraps `fn` so that, wherever it runs (a thread started for the task, a channel consumer), it
// runs with the configuration in force at the moment of this call.
template <class F>
auto carry_pipeline_config(F&& fn) {
  return [config = pipeline_optimization_config(),
          fn = std::forward<F>(fn)](auto&&... args) mutable -> decltype(auto) {
    PipelineConfigScope scope(config);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

namespace detail {
// Installs a configuration for one blocking job on the current thread, restoring the previous
// one when the job ends, also by an exception.
class BlockingConfigRestore {
 public:
  explicit BlockingConfigRestore(ConfigHandle config);
  ~BlockingConfigRestore();
  BlockingConfigRestore(const BlockingConfigRestore&) = delete;
  BlockingConfigRestore& operator=(const BlockingConfigRestore&) = delete;

 private:
  ConfigHandle previous_;
};
}  // namespace detail

// Runs `closure` on the blocking pool with the caller's configuration in force (taken now, not
// when the closure starts). get() on the result yields the closure's value, or rethrows what it
// threw.
template <class F>
auto spawn_pipeline_blocking(F&& closure) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  return pool::spawn(
      [config = pipeline_optimization_config(), closure = std::forward<F>(closure)]() mutable {
        detail::BlockingConfigRestore restore(std::move(config));
        return closure();
      });
}

}  // namespace tz::presets
