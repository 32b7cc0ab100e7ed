/*
 * Runs the Gaussian-splat trainer once and, after an out-of-memory failure that qualifies, a
 * second time with a smaller preset. The main function keeps its progress in the state's training
 * checkpoint, which the attempt helper reads and changes through a reference, so each change is
 * visible to both. Each attempt passes through the same steps: announce the checkpoint, log the
 * profile, verify the initialisation, train, then note whether a retry's process came up. The
 * order matters because the retry flag in the checkpoint also selects the log file and decides
 * whether a start is recorded. Errors of earlier attempts are attached to the later failure.
 */
#include "pipeline/training/trainer_run.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "core/errors/debug_form.h"
#include "engines/trainer/launch.h"
#include "pipeline/planning/splat_budget.h"
#include "pipeline/training/initialization_receipt.h"

namespace tz::pipeline {

namespace {

using presets::ResolvedBrushTrainingPreset;
// At this count four fifths is exactly 2^32, one more than a uint32_t holds; one count lower gives
// 4,294,967,295, which still fits. The bound also keeps 4 * count far from overflowing 64 bits.
constexpr uint64_t kRetryCountLimit = 5'368'709'120ull;  // 5 × 2^30: four fifths exceed 32 bits
// Cap for a warm retry whose fallback preset sets none.
constexpr uint32_t kWarmDefaultCap = 10'000'000;

std::string opt_text(const std::optional<uint32_t>& v, std::string_view none) {
  return v ? std::to_string(*v) : std::string(none);
}

// The warm-start settings of a re-shoot whose actual plan trains warm.
Result<std::optional<engines::TrainerWarmStart>> warm_start(const project::PipelineStateFile& s) {
  if (!s.reshoot || !s.reshoot->recipe) return std::nullopt;
  const project::ReshootRecipe& recipe = *s.reshoot->recipe;
  // The plan that was carried out decides here; a warm plan without parameters gives no warm-start
  // settings.
  if (recipe.actual.training != project::TrainingMode::Warm || !recipe.warm_parameters)
    return std::nullopt;
  const project::WarmStartParameters& w = *recipe.warm_parameters;
  engines::TrainerWarmStart ws;
  ws.growth_start = w.growth_start;
  ws.sh_degree = w.sh_degree;
  ws.lr_mean = w.lr_mean;
  ws.lr_mean_end = w.lr_mean_end;
  ws.lr_coeffs_dc = w.lr_coeffs_dc;
  ws.lr_opac = w.lr_opac;
  ws.lr_scale = w.lr_scale;
  ws.lr_rotation = w.lr_rotation;
  ws.mean_noise_weight = w.mean_noise_weight;
  return ws;
}

// Reads the degree from the state's loosely typed inputs. A missing key, a non-number, a negative
// value or one above UINT32_MAX counts as not given, and a fraction is cut off, so 2.7 gives 2.
std::optional<uint32_t> init_sh_degree(const project::PipelineStateFile& s) {
  if (!s.inputs || !s.inputs->is_object()) return std::nullopt;
  const json::Value* v = s.inputs->find("initShDegree");
  if (!v || !v->is_number() || v->as_double() < 0 || v->as_double() > UINT32_MAX)
    return std::nullopt;
  return static_cast<uint32_t>(v->as_double());
}

// The last reported splat count of a failed trainer process (the error itself, not a wrapper).
std::optional<uint64_t> reported_splats(const Error& e) {
  const EngineProcessFailure* f = e.engine_failure();
  return f ? f->last_reported_splats : std::nullopt;
}

// A saved retry budget: four fifths of the count the trainer reached before it ran out.
std::optional<uint32_t> saved_budget(uint64_t count, uint64_t initial_points) {
  // Example: a count of 1,000,000 gives a budget of 800,000, which accepts 800,000 initial points
  // and refuses 800,001. A count of 0 or 1 rounds down to a zero budget and is refused too.
  if (count >= kRetryCountLimit) return std::nullopt;
  const uint64_t budget = 4 * count / 5;
  if (budget == 0 || initial_points > budget) return std::nullopt;
  return static_cast<uint32_t>(budget);
}

// Binds one run's context and state by reference, so both must outlive it. Its const methods still
// change the caller's state through s_.
class Attempts {
 public:
  Attempts(const TrainerRunContext& c, project::PipelineStateFile& s) : c_(c), s_(s) {}

  void log(EventLevel level, std::string message) const {
    if (!c_.events) return;
    PipelineEvent e;
    e.kind = EventKind::Log;
    e.level = level;
    e.stage = PipelineStage::TrainingSplats;
    e.engine = PipelineEngine::Brush;
    e.indeterminate = true;
    e.message = std::move(message);
    c_.events(std::move(e));
  }
  void profile(std::string_view label, const ResolvedBrushTrainingPreset& p,
               EventLevel level) const {
    for (auto& line : brush_profile_lines(label, p)) log(level, std::move(line));
  }
  // Without a write_state hook this succeeds and the change stays in memory only.
  Status write() const { return c_.write_state ? c_.write_state(s_) : Status{}; }
  void prepared() const {
    if (c_.attempt_prepared) c_.attempt_prepared(s_.brush_training);
  }

  // One verified trainer run; `started` tells whether its process came up.
  Result<std::filesystem::path> run(const TrainerRunInputs& in,
                                    const ResolvedBrushTrainingPreset& preset,
                                    const engines::TrainRequest& base, bool& started) const {
    // The progress callback holds its own share of the flag, so the flag stays valid for as long
    // as any copy of the callback does; it is atomic so that the callback may run on another
    // thread.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    process::UpdateCallback observer =
        c_.process_observer ? c_.process_observer(preset.preset.total_steps) : nullptr;
    engines::TrainRequest request = base;
    request.preset = preset.preset;
    request.panorama = preset.panorama.has_value();
    // A retry, resumed ones included, logs to its own file and leaves the first attempt's log in
    // place.
    request.log_path =
        c_.paths.logs / (s_.brush_training.oom_retry_used ? "brush-retry.log" : "brush.log");
    request.progress = [flag, observer](const process::ProcessUpdate& u) {
      if (std::holds_alternative<process::ProcessUpdate::Started>(u.event)) flag->store(true);
      if (observer) observer(u);
    };
    const CancellationToken child = c_.token.child();
    // A failed verification returns before `started` is assigned, so the caller must set it to
    // false beforehand.
    TZ_CHECK(verify_start(c_.paths, in.dataset, in.contract, child));
    auto out = engines::train(request, *c_.processes);
    started = flag->load();
    return out;
  }

  // After an attempt of the retry: "oomRetryStarted" once its process came up.
  Status mark_started(bool started) const {
    // Does nothing for a fresh first attempt. A resumed retry runs as the caller's first attempt
    // with the flag already set, which is why the caller calls this after both attempts.
    if (!s_.brush_training.oom_retry_used || !started) return {};
    s_.brush_training.oom_retry_started = true;
    TZ_CHECK(write());
    if (c_.retry_started) c_.retry_started();
    return {};
  }

 private:
  const TrainerRunContext& c_;
  project::PipelineStateFile& s_;
};

}  // namespace

std::string_view profile_display_name(presets::BrushTrainingProfile p) {
  using P = presets::BrushTrainingProfile;
  switch (p) {
    case P::Legacy:
      return "legacy";
    case P::Fast:
      return "fast";
    case P::Balanced:
      return "balanced";
    case P::HighLow:
      return "high-low";
    case P::HighStandard:
      return "high-standard";
    case P::HighLarge:
      return "high-large";
    case P::HighEmergency:
      return "high-emergency";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new profile lacks a case.
  return "legacy";
}

std::vector<std::string> brush_profile_lines(std::string_view label,
                                             const ResolvedBrushTrainingPreset& p) {
  // A panorama preset yields two lines, its recipe line first; any other yields one. Unset values
  // print as "default" or "unknown", so the set of keys stays the same.
  std::vector<std::string> out;
  if (p.panorama) {
    const auto& pano = *p.panorama;
    out.push_back(fmt::format(
        "[PanoramaBrushRecipe] version={} quality={} automaticOptimization={} memoryMaxSplats={} "
        "initialPoints={} initialPointsOverride={} growthStart=0 shDegree=3",
        pano.recipe_version, presets::to_json_string(pano.quality), pano.automatic_optimization,
        debug_form::value(pano.memory_max_splats), pano.initial_points,
        pano.initial_points_override));
  }
  const auto& d = p.preset.densification;
  out.push_back(fmt::format(
      "[{}] profile={} vramMiB={} resolution={} steps={} threshold={} fraction={} growthStop={} "
      "configuredMaxSplats={} effectiveMaxSplats={}",
      label, profile_display_name(p.profile),
      p.detected_total_memory_mb ? std::to_string(*p.detected_total_memory_mb) : "unknown",
      p.preset.max_resolution, p.preset.total_steps,
      d ? fmt::format("{}", d->growth_grad_threshold) : "default",
      d ? fmt::format("{}", d->growth_select_fraction) : "default",
      d ? std::to_string(d->growth_stop_iter) : "default",
      opt_text(p.configured_max_splats, "default"), opt_text(p.preset.max_splats, "default")));
  return out;
}

std::optional<ResolvedBrushTrainingPreset> brush_oom_fallback(
    presets::Quality quality, bool planner_enabled, bool retry_used,
    const ResolvedBrushTrainingPreset& failed, uint64_t initial_points) {
  if (!planner_enabled || retry_used) return std::nullopt;
  // Below High quality only panorama presets have a fallback.
  if (quality != presets::Quality::High && !failed.panorama) return std::nullopt;
  return failed.downgrade_after_oom(initial_points);
}

Result<std::filesystem::path> train_brush_with_oom_retry(const TrainerRunContext& context,
                                                         project::PipelineStateFile& state,
                                                         TrainerRunInputs in) {
  Attempts attempts(context, state);
  auto& checkpoint = state.brush_training;
  // The preset is moved out, so in.preset must not be read after this; attempts receive their
  // preset as a separate argument.
  ResolvedBrushTrainingPreset preset = std::move(in.preset);

  // A resumed retry trains under the budget it recorded.
  if (state.generation_policy && checkpoint.oom_retry_used && checkpoint.oom_retry_source_count) {
    const auto budget = saved_budget(*checkpoint.oom_retry_source_count, in.initial_points);
    if (!budget) return fail_message("Initialization exceeds the saved OOM retry budget");
    // The budget only ever lowers the cap: with a budget of 4,000,000, a cap of 6,000,000 or none
    // becomes 4,000,000, while 3,000,000 stays.
    preset.preset.max_splats = std::min(preset.preset.max_splats.value_or(*budget), *budget);
    checkpoint.resolved = preset;
    TZ_CHECK(attempts.write());
  }

  attempts.prepared();
  attempts.profile("BrushProfile", preset, EventLevel::Info);
  TZ_TRY(warm, warm_start(state));
  const bool reshoot = state.reshoot && state.reshoot->recipe;
  TZ_TRY(alpha, checkpoint.alpha_mode(reshoot));
  const auto policy = engines::BrushGpuLaunchPolicy::from_hardware_plan(context.hardware);
  attempts.log(EventLevel::Info, "[BrushGpu] " + policy.log_summary());

  // Holds what both attempts share; preset, panorama flag, log path and progress callback are
  // filled in for each attempt on a copy.
  engines::TrainRequest base;
  base.trainer = context.trainer;
  base.dataset = in.dataset;
  base.export_dir = context.paths.brush;
  base.warm_start = warm;
  base.init_sh_degree = init_sh_degree(state);
  base.alpha_mode = alpha;
  base.policy = policy;

  bool started = false;
  auto first = attempts.run(in, preset, base, started);
  // A cancellation is returned as it is, before the checkpoint is touched, so callers can still
  // recognise it.
  if (!first && first.error().is_cancelled()) return first;
  // Comes before the success return, so a failed state write fails even a finished training. If
  // training failed as well, its error is attached.
  if (auto marked = attempts.mark_started(started); !marked) {
    if (first) return fail(std::move(marked).error());
    return fail(std::move(marked).error().with_previous_attempt(first.error()));
  }
  if (first) return first;
  Error first_error = std::move(first).error();

  // Only an out-of-memory failure of a run that allows one retry goes on.
  if (!first_error.is_brush_oom() || checkpoint.oom_retry_used) return fail(std::move(first_error));
  // With a generation policy its own switch alone decides; otherwise the planner must be on and
  // the run be High quality or panorama.
  const bool allowed =
      state.generation_policy
          ? state.generation_policy->auto_retry_enabled
          : state.planner_enabled && (in.quality == presets::Quality::High || preset.panorama);
  if (!allowed) return fail(std::move(first_error));

  std::optional<ResolvedBrushTrainingPreset> retry;
  if (state.generation_policy) {
    retry = oom_retry(*state.generation_policy, preset, false, reported_splats(first_error),
                      in.initial_points);
  } else {
    retry = brush_oom_fallback(in.quality, state.planner_enabled, false, preset, in.initial_points);
    // A warm retry keeps the failed preset's densification and step count, and its cap may not
    // fall below the initial points. A fallback cap of 2,000,000 with 3,000,000 initial points
    // becomes 3,000,000. The floor is clamped first so that the cast to 32 bits fits.
    if (retry && warm) {
      retry->preset.densification = preset.preset.densification;
      retry->preset.total_steps = preset.preset.total_steps;
      const uint64_t floor = std::min<uint64_t>(in.initial_points, UINT32_MAX);
      retry->preset.max_splats = static_cast<uint32_t>(
          std::max<uint64_t>(retry->preset.max_splats.value_or(kWarmDefaultCap), floor));
    }
  }
  if (!retry) return fail(std::move(first_error));

  // Must be saved before the retry starts: a run interrupted during the retry then finds the flag
  // set on resuming and cannot earn another one. If the write fails, no retry starts.
  checkpoint.oom_retry_used = true;
  // Stores the raw count, not the budget; a resumed run takes the four fifths itself, and skips
  // that step when no count was reported.
  checkpoint.oom_retry_source_count = reported_splats(first_error);
  checkpoint.resolved = *retry;
  if (auto w = attempts.write(); !w)
    return fail(std::move(w).error().with_previous_attempt(first_error));
  attempts.log(
      EventLevel::Warning,
      fmt::format("[BrushRetry] reason=OutOfMemory from={} to={} lastReportedSplats={} "
                  "maxSplats={}，复用现有 SfM 和训练数据重试一次",
                  profile_display_name(preset.profile), profile_display_name(retry->profile),
                  debug_form::value(checkpoint.oom_retry_source_count),
                  debug_form::value(retry->preset.max_splats)));
  attempts.profile("BrushRetryProfile", *retry, EventLevel::Warning);

  // Called only after checkpoint.resolved holds the retry preset, since the hook receives the
  // checkpoint.
  attempts.prepared();
  // Without this reset, a retry stopped by verification would keep the first attempt's true and be
  // recorded as started.
  started = false;
  auto second = attempts.run(in, *retry, base, started);
  if (!second && second.error().is_cancelled()) return second;
  if (auto marked = attempts.mark_started(started); !marked) {
    // The write failure leads, with the first attempt's error attached and then the retry's own,
    // if it failed.
    Error e = std::move(marked).error().with_previous_attempt(first_error);
    if (!second) e = std::move(e).with_previous_attempt(second.error());
    return fail(std::move(e));
  }
  if (second) return second;
  return fail(std::move(second).error().with_previous_attempt(std::move(first_error)));
}

}  // namespace tz::pipeline
