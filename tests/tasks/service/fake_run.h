#pragma once
// A scripted pipeline run for the task-service tests: each road runs the given script with the
// run's observers and a cancellation token that cancel() sets.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/records/crypto.h"
#include "core/threads/cancel.h"
#include "pipeline/roads/reshoot/source_inspection.h"
#include "tasks/registry.h"

namespace tz::tasks::testing {

struct FakeScript {
  // Returns the run's result; called for every road with the road's name ("generate", "resume",
  // "reshoot").
  std::function<Result<json::Value>(const RunObservers&, const CancellationToken&,
                                    const std::string& road)>
      body;
  // Where the run says it stood when it failed, and the retry preparation it went through.
  RunFailureContext context;
  std::optional<pipeline::PreparationDiagnosticContext> preparation;
  // The failed engine's output tail the run reports; none: no tail.
  std::function<std::optional<logs::DiagnosticTail>(const Error&, engines::EngineKind)> failure_log;
  // The source inspection; none inspects the real project with a real runner.
  std::function<Result<pipeline::reshoot_source::ReshootSourceInfo>(const std::string& source)>
      inspect;
  // The COLMAP acceleration the run reports while it runs.
  std::optional<engines::ColmapAccelerationStatus> acceleration;
};

class FakeRun : public PipelineRun {
 public:
  FakeRun(FakeScript script, RunSettings settings, RunObservers observers)
      : script_(std::move(script)),
        settings_(std::move(settings)),
        observers_(std::move(observers)) {}
  Result<json::Value> generate(const std::filesystem::path&,
                               const std::filesystem::path& projects_root,
                               presets::Quality) override {
    road_projects_root = projects_root;
    return road("generate");
  }
  Result<json::Value> resume(const std::string& project_id) override {
    resumed_project = project_id;
    return road("resume");
  }
  Result<json::Value> reshoot(const std::string&, const std::filesystem::path&, bool,
                              const std::filesystem::path& projects_root,
                              presets::Quality) override {
    road_projects_root = projects_root;
    return road("reshoot");
  }
  Result<pipeline::reshoot_source::ReshootSourceInfo> inspect_reshoot_source(
      const std::string& source) const override {
    if (script_.inspect) return script_.inspect(source);
    pipeline::PipelineRunner runner =
        pipeline::PipelineRunner(settings_.engine_paths, [](pipeline::PipelineEvent) {
        }).with_invocation_access(settings_.invocation_access);
    return pipeline::inspect_reshoot_source_v2(runner, source);
  }
  void cancel() override { token_.cancel(); }
  RunFailureContext failure_context() const override { return script_.context; }
  std::optional<pipeline::PreparationDiagnosticContext> preparation() const override {
    return script_.preparation;
  }
  std::optional<logs::DiagnosticTail> failure_log(const Error& error,
                                                  engines::EngineKind engine) const override {
    return script_.failure_log ? script_.failure_log(error, engine) : std::nullopt;
  }
  std::optional<engines::ResolvedHardwarePlan> resolved_hardware() const override {
    return std::nullopt;
  }
  std::optional<engines::ColmapAccelerationStatus> current_acceleration() const override {
    return script_.acceleration;
  }
  std::chrono::steady_clock::time_point started() const override { return started_; }

  const RunSettings& settings() const { return settings_; }
  std::string resumed_project;
  std::filesystem::path road_projects_root;  // what generate or reshoot was given

 private:
  // The observers hold the service, which holds the factory that keeps this run: they are let
  // go when the road ends, as a real runner's are.
  Result<json::Value> road(const std::string& name) {
    auto r = script_.body(observers_, token_, name);
    observers_ = {};
    return r;
  }

  FakeScript script_;
  RunSettings settings_;
  RunObservers observers_;
  CancellationToken token_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// A factory that remembers the runs it built.
struct FakeFactory {
  FakeScript script;
  std::shared_ptr<std::vector<std::shared_ptr<FakeRun>>> runs =
      std::make_shared<std::vector<std::shared_ptr<FakeRun>>>();
  // The service holds the factory and a run's observers hold the service, so the factory only
  // refers to the list that the test owns.
  PipelineFactory factory() const {
    return [script = script, runs = std::weak_ptr(runs)](RunSettings s, RunObservers o) {
      auto run = std::make_shared<FakeRun>(script, std::move(s), std::move(o));
      if (auto list = runs.lock()) list->push_back(run);
      return run;
    };
  }
};

// A run that hands its observers to the test once it runs, then waits until the test releases it
// and ends with an empty result (the cancelled error when it was cancelled meanwhile).
struct HeldRun {
  std::shared_ptr<RunObservers> observers = std::make_shared<RunObservers>();
  std::shared_ptr<CancellationToken> release = std::make_shared<CancellationToken>();
  std::shared_ptr<CancellationToken> entered = std::make_shared<CancellationToken>();

  FakeFactory factory() const {
    FakeFactory f;
    f.script.body = [o = observers, release = release, entered = entered](
                        const RunObservers& given, const CancellationToken& token,
                        const std::string&) -> Result<json::Value> {
      *o = given;
      entered->cancel();
      release->wait();
      *o = {};
      if (token.cancelled()) return fail(Error::cancelled());
      return json::Value::object();
    };
    return f;
  }
  // Waits (up to 10 s) until the run has started.
  void wait_entered() const { entered->wait_for(std::chrono::seconds(10)); }
};

inline pipeline::PipelineEvent event(uint64_t sequence, pipeline::EventKind kind,
                                     project::PipelineStage stage, float progress = 0,
                                     std::string message = "step") {
  pipeline::PipelineEvent e;
  e.sequence = sequence;
  e.kind = kind;
  e.stage = stage;
  e.progress = progress;
  e.message = std::move(message);
  e.timestamp = std::chrono::system_clock::now();
  return e;
}

}  // namespace tz::tasks::testing
