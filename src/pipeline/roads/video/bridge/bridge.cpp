/*
 * Runs the backfill as a state machine over the stored `bridge_backfill` status. Settled statuses
 * return a model at once; otherwise a plan is made or reloaded, checked and turned into timed
 * frames, a snapshot is prepared, the status is written as Running, and the attempt is executed.
 * Its outcome goes either to adoption, which records the new model, or to the rollback, which
 * restores the snapshot and returns the initial model. The checkpoint state and the prepared
 * frames are shared by reference with the attempt and the recovery code, so the rollback has to
 * bring both back. The free functions at the end check a plan's budget and resolve its indices,
 * and change no state.
 */
#include "pipeline/roads/video/bridge/bridge.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>

#include "engines/colmap/assessment/mapper_outcome.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/publication/candidates.h"
#include "pipeline/roads/video/bridge/recovery.h"
#include "presets/await_blocking.h"
#include "sfm/model/validator.h"

namespace tz::pipeline::video_road {

using media::BridgeBackfillStatus;
using project::PipelineStage;
namespace recovery = legacy_bridge_recovery;

namespace {

constexpr PipelineStage kStage = PipelineStage::ValidatingReconstruction;

// The one error for a checkpoint that does not fit together: no recorded model, a planned frame
// that cannot be resolved, or an initial model that no longer matches its counts.
std::unexpected<Error> incomplete() {
  return fail_message(std::string(kUnrestorable));
}

double percent(double ratio) {
  return ratio * 100.0;
}

// The cast truncates to whole milliseconds, and the steady clock keeps the result from going
// negative when the system time is changed.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

// The initial model folder relative to work/colmap, "/"-joined; none when it lies elsewhere.
std::optional<std::string> below_colmap(const project::ProjectPaths& paths,
                                        const stdfs::path& folder) {
  const stdfs::path rel =
      folder.lexically_normal().lexically_relative(paths.colmap.lexically_normal());
  // The relative path is empty when the two have no common root, "." when the folder is
  // work/colmap itself, and starts with ".." when it lies outside. A folder work/colmap/a/0 gives
  // "a/0".
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

// Finding no model is a success with an empty optional, so callers can tell it from a selection or
// validation that failed. The report is measured against `input`, which sets the registered ratio.
Result<std::optional<SparseModel>> with_report(std::optional<engines::SelectedModel> selected,
                                               uint64_t input) {
  if (!selected) return std::optional<SparseModel>();
  TZ_TRY(report, sfm::ReconstructionValidator::validate_with_input_images(input, selected->path));
  return std::optional<SparseModel>(SparseModel{selected->path, report});
}

// The model of a folder (itself or a numbered sub-folder) with its report against `input`.
Result<std::optional<SparseModel>> select_model(const stdfs::path& folder, uint64_t input) {
  TZ_TRY(selected, engines::select_reconstruction_model(folder, input));
  return with_report(std::move(selected), input);
}

// Lives for one call and holds references only, so everything passed in must outlive `run`.
// `in.paths` is dereferenced in the constructor, and the manager and metadata are used later
// without a check: none of them may be null.
class Backfill {
 public:
  Backfill(const RoadRun& run, const BridgeBackfillInputs& in, project::PipelineStateFile& state,
           PreparedFrames& prepared, const SparseModel& initial)
      : run_(run),
        in_(in),
        paths_(*in.paths),
        state_(state),
        prepared_(prepared),
        initial_(initial) {}

  // Returns the model to go on with. An error means that the run was cancelled, that a step before
  // the attempt failed, or that the result could not be recorded or rolled back; a failed attempt
  // by itself is not an error here.
  Result<SparseModel> run() {
    auto& b = state_.bridge_backfill;
    // A copy, because `b` refers to the live state, whose status is overwritten below while
    // `running` must keep telling how this call began.
    const BridgeBackfillStatus status = b.status;
    if (!state_.planner_enabled || prepared_.from_images ||
        status == BridgeBackfillStatus::NotNeeded || status == BridgeBackfillStatus::NoBudget ||
        status == BridgeBackfillStatus::FailedRolledBack)
      return initial_;
    if (status == BridgeBackfillStatus::Completed) return completed();

    const bool running = status == BridgeBackfillStatus::Running;

    const double trigger = media::bridge_trigger_ratio();
    const auto& r = initial_.report;
    // Reaching the trigger exactly is enough. The decision is written, so the next run returns
    // through the first check without planning.
    if (r.registered_ratio >= trigger) {
      b.status = BridgeBackfillStatus::NotNeeded;
      TZ_CHECK(write_state());
      run_.stage(kStage,
                 fmt::format("初始注册 {}/{} 张（{:.1f}%）达到 {:.1f}% 阈值，无需 Bridge Backfill",
                             r.registered_images, r.input_images, percent(r.registered_ratio),
                             percent(trigger)),
                 1.0);
      return initial_;
    }

    media::BridgeBackfillPlan plan;
    if (running) {
      // A resumed attempt takes the stored plan instead of planning again, so it works on the same
      // frame indices as the interrupted one.
      if (b.plan) plan = *b.plan;
    } else {
      TZ_TRY(registered, media::read_registered_source_indices(initial_.folder));
      // The plan, the count and a child token are taken as locals so that the `[=]` job captures
      // copies and not `this`. The pool job then never reads members that belong to the caller.
      const media::FramePlan frame_plan = prepared_.plan;
      const uint64_t count = r.registered_images;
      const CancellationToken token = run_.cancel.child();
      TZ_TRY(planned, presets::await_blocking(
                          kBridgePlanningJob,
                          [=] {
                            return media::plan_bridge_backfill_cancellable(frame_plan, registered,
                                                                           count, token);
                          },
                          presets::failure_message()));
      plan = std::move(planned);
      b.plan = plan;
      // Set before the budget check so that the initial model is recorded whether the status
      // becomes NoBudget here or Running further down.
      b.initial_model = relative_model_path(paths_, initial_.folder);
      if (plan.selected_frame_indices.empty()) {
        b.status = BridgeBackfillStatus::NoBudget;
        TZ_CHECK(write_state());
        run_.log(kStage,
                 fmt::format("初始注册 {}/{} 张（{:.1f}%）低于 {:.1f}%，但 Bridge Backfill "
                             "没有可用补帧预算",
                             r.registered_images, r.input_images, percent(r.registered_ratio),
                             percent(trigger)),
                 LogDetail{EventLevel::Warning, 1.0, std::nullopt, std::nullopt, std::nullopt});
        return initial_;
      }
    }

    // Fresh and stored plans both pass this check, and it comes before the snapshot and the
    // attempt, so a plan outside its budget is refused before any frame is extracted.
    TZ_CHECK(validate_manual_bridge_plan(prepared_.plan, plan));
    const stdfs::path work = paths_.work;
    const bool frame_times = state_.panorama.has_value();
    const media::FramePlan frame_plan = prepared_.plan;
    const std::vector<uint64_t> indices = plan.selected_frame_indices;
    const std::optional<double> rate =
        prepared_.video ? std::optional<double>(prepared_.video->fps) : std::nullopt;
    TZ_TRY(frames,
           presets::await_blocking(
               kBridgeFramesJob,
               [=] { return resolve_bridge_frames(work, frame_times, frame_plan, indices, rate); },
               presets::failure_message()));
    // Resolving through the candidate list silently drops an index it cannot find; this is where
    // that shows. Indices {12, 40} with only 12 among the candidates give one frame for two
    // indices, and the run stops.
    if (frames.size() != indices.size()) return incomplete();

    TZ_CHECK(run_.check_cancelled());
    const std::optional<std::string> initial_model = below_colmap(paths_, initial_.folder);
    if (!state_.frames || !initial_model) return incomplete();
    recovery::PrepareRequest request;
    request.frames = *state_.frames;
    request.plan = prepared_.plan;
    request.bridge_plan = plan;
    request.initial_model = *initial_model;
    request.initial_registered = r.registered_images;
    request.initial_points = r.points3d;
    // Tells the preparation whether the checkpoint was already Running when this call began, that
    // is, whether an earlier attempt may have changed the working files.
    request.status_running = running;
    request.actual_transparency = state_.actual_transparency;
    {
      const project::ProjectPaths paths = paths_;
      const CancellationToken token = run_.cancel.child();
      // A lost job is the job's own failure, as the snapshot's preparation defines its job; the
      // road's habit of wrapping it in a sentence of the step around it gives way here.
      TZ_CHECK(presets::await_blocking(
          recovery::kPrepareJob, [=] { return recovery::prepare(paths, request, token); },
          presets::failure_message()));
    }

    // Written only after the snapshot's preparation has succeeded. In the other order, an
    // interruption between the two would leave a Running checkpoint with nothing to roll back to.
    b.status = BridgeBackfillStatus::Running;
    b.plan = plan;
    TZ_CHECK(write_state());
    if (!plan.selection_trace.empty()) {
      const auto& t = plan.selection_trace.front();
      run_.log(kStage,
               fmt::format("Bridge Backfill 最长未注册区 {}..{}，选择中点候选帧 {}",
                           t.gap_start_frame_index, t.gap_end_frame_index, t.selected_frame_index),
               LogDetail{EventLevel::Info, 0.0, 1, frames.size(), "frames"});
    }
    run_.log(kStage,
             fmt::format("Bridge Backfill 已触发：初始注册={}/{}（{:.1f}%），剩余预算={}，补帧={}，"
                         "内部桥接={}，边缘延伸={}",
                         plan.initial_registered_images, plan.initial_input_images,
                         percent(plan.initial_registration_ratio), plan.available_budget,
                         frames.size(), plan.internal_bridge_count, plan.edge_extension_count),
             LogDetail{EventLevel::Warning, 0.0, frames.size(), plan.available_budget, "frames"});
    // A refused video leaves the checkpoint "running": the next run repeats the attempt.
    TZ_TRY(video, run_.authorize_external_path(in_.metadata->source_path));

    // The clock starts after planning and the snapshot, so the recorded duration covers the
    // attempt alone.
    const auto start = std::chrono::steady_clock::now();
    BridgeAttemptRequest attempt;
    attempt.manager = in_.manager;
    attempt.paths = &paths_;
    attempt.video = video;
    attempt.quality = in_.metadata->quality;
    attempt.colmap = in_.colmap;
    attempt.initial = initial_;
    // The frames are moved out here; the log lines that read `frames.size()` have to stay above
    // this point.
    attempt.frames = std::move(frames);
    // The attempt changes `state_` and `prepared_` in place even when it ends in a rejection or an
    // error, which is why both of those paths go through `roll_back`.
    Result<BridgeAttemptOutcome> outcome = execute_bridge_attempt(run_, attempt, state_, prepared_);
    const uint64_t duration = elapsed_ms(start);
    if (!outcome) {
      // A cancelled run stops here and the next run repeats the attempt with the stored plan;
      // any other failure is rolled back like a rejection, so the run goes on with the model it
      // already has instead of failing on every resume.
      if (outcome.error().is_cancelled()) return std::unexpected(std::move(outcome).error());
      return roll_back(std::move(outcome).error(), plan, duration);
    }
    if (auto* rejected = std::get_if<BridgeRejected>(&*outcome))
      return roll_back(std::move(rejected->reason), plan, duration);
    return adopt(std::get<SparseModel>(*outcome), duration);
  }

 private:
  Status write_state() { return in_.manager->write_state(paths_.state_json, state_); }

  // Selects and validates the recorded model again, against the current frame count, instead of
  // relying on the figures in the checkpoint. A missing record or model is an error: it does not
  // fall back to the initial model, since the prepared frames already include the added ones.
  Result<SparseModel> completed() {
    const std::optional<std::string>& selected = state_.bridge_backfill.selected_model;
    if (!selected) return incomplete();
    TZ_TRY(folder, recorded_model_folder(paths_, *selected));
    TZ_TRY(model, select_model(folder, prepared_.frame_count));
    if (!model) return incomplete();
    return *model;
  }

  // The fields are filled before the single write, so the stored status Completed always comes
  // with the model path that `completed` needs on the next run.
  Result<SparseModel> adopt(const SparseModel& model, uint64_t duration) {
    auto& b = state_.bridge_backfill;
    b.status = BridgeBackfillStatus::Completed;
    b.selected_model = relative_model_path(paths_, model.folder);
    b.final_registered_images = model.report.registered_images;
    b.final_points3d = model.report.points3d;
    b.duration_ms = duration;
    TZ_CHECK(write_state());
    const auto& r0 = initial_.report;
    const auto& r1 = model.report;
    run_.log(kStage,
             fmt::format("Bridge Backfill 完成：注册 {}（{:.1f}%）→ {}（{:.1f}%），三维点 "
                         "{} → {}，耗时 {}；采用增量模型",
                         r0.registered_images, percent(r0.registered_ratio), r1.registered_images,
                         percent(r1.registered_ratio), r0.points3d, r1.points3d,
                         format_duration(duration)),
             LogDetail{EventLevel::Info, 1.0, r1.registered_images, r1.input_images, "images"});
    return model;
  }

  // The snapshot's database, frames and checkpoint back in place, then the state written and the
  // snapshot's pending mark cleared.
  Status restore(uint64_t duration) {
    const CancellationToken token = run_.cancel.child();
    // Checked before the rollback is marked, so a run cancelled by now leaves the snapshot and the
    // Running status as they are.
    if (token.cancelled()) return fail(Error::cancelled());
    TZ_CHECK(recovery::mark_rollback(paths_, duration, token));
    TZ_TRY(restored, recovery::recover_pending(state_, paths_, token));
    if (!restored) return fail(recovery::stopped());
    // The attempt added its frames to `prepared_` in place, so plan and counts are read back from
    // the restored files. Otherwise later stages would count frames that are gone.
    TZ_TRY(frames, recovery::restore_prepared(paths_));
    prepared_.plan = std::move(frames.plan);
    prepared_.frame_count = frames.frame_count;
    prepared_.mask_count = frames.mask_count;
    TZ_CHECK(write_state());
    // Must stay last: if writing the state fails, the pending mark is still there and the rollback
    // is not taken for finished.
    return recovery::acknowledge_rollback(paths_);
  }

  // Confirms that the initial model is still usable before restoring anything, then returns it
  // with a fresh report. `reason` is only logged when the rollback succeeds.
  Result<SparseModel> roll_back(Error reason, const media::BridgeBackfillPlan& plan,
                                uint64_t duration) {
    const stdfs::path folder = initial_.folder;
    // The count from planning time, because `prepared_.frame_count` may include the added frames
    // by now. With 300 registered of 400 images the ratio is 75%; measured against 460 it would
    // drop to about 65%.
    const uint64_t input = plan.initial_input_images;
    TZ_TRY(initial,
           presets::await_blocking(
               kBridgeRollbackSelectionJob, [folder, input] { return select_model(folder, input); },
               presets::failure_message()));
    // The initial model must show the same registered images and points as at the start. A
    // difference means that it was changed meanwhile, and going on with it would not be a return
    // to the earlier result.
    if (!initial || initial->report.registered_images != initial_.report.registered_images ||
        initial->report.points3d != initial_.report.points3d)
      return incomplete();
    // The restore error is the one returned, with the attempt's own failure attached so that
    // neither is lost. `reason` is moved only in this failing branch and is still intact for the
    // log below.
    if (Status restored = restore(duration); !restored)
      return std::unexpected(std::move(restored).error().with_previous_attempt(std::move(reason)));
    run_.log(kStage,
             fmt::format("Bridge Backfill 失败并回退可用初始模型（耗时 {}）：{}",
                         format_duration(duration), reason.display()),
             LogDetail{EventLevel::Warning, 1.0, initial->report.registered_images,
                       initial->report.input_images, "images"});
    return SparseModel{initial_.folder, initial->report};
  }

  const RoadRun& run_;
  const BridgeBackfillInputs& in_;
  const project::ProjectPaths& paths_;
  project::PipelineStateFile& state_;
  PreparedFrames& prepared_;
  const SparseModel& initial_;
};

}  // namespace

Result<SparseModel> maybe_run_bridge_backfill(const RoadRun& run, const BridgeBackfillInputs& in,
                                              project::PipelineStateFile& state,
                                              PreparedFrames& prepared,
                                              const SparseModel& initial) {
  return Backfill(run, in, state, prepared, initial).run();
}

// Recomputes the budget from the plan's own counts and compares it with the stored values, so a
// checkpoint that belongs to another frame plan is refused. Plans without `bridge_source_frames`
// pass unchecked.
Status validate_manual_bridge_plan(const media::FramePlan& plan,
                                   const media::BridgeBackfillPlan& bridge) {
  if (!plan.bridge_source_frames) return {};
  const uint64_t total = *plan.bridge_source_frames;
  const uint64_t n = bridge.initial_input_images;
  auto invalid = [] { return fail_message("Invalid manual bridge checkpoint"); };
  // Keeps the unsigned `total - n` below from wrapping round.
  if (total < n) return invalid();
  // A fifth of the initial images, rounded down, but no more than the source frames left over.
  // With n = 400, a total of 1000 gives 80 and a rescue limit of 480; a total of 420 gives 20 and
  // a limit of 420. Fewer than five images give 0, so any selected index is refused.
  const uint64_t budget = std::min(n / 5, total - n);
  if (bridge.available_budget != budget) return invalid();
  const uint64_t rescue = n + budget < n ? UINT64_MAX : n + budget;
  if (rescue != plan.rescue_max_frames) return invalid();
  if (bridge.selected_frame_indices.size() > budget) return invalid();
  // Each index must lie in 0..total-1 and occur once; `insert` reports a duplicate through its
  // second value.
  std::set<uint64_t> seen;
  for (uint64_t i : bridge.selected_frame_indices)
    if (i >= total || !seen.insert(i).second) return invalid();
  return {};
}

// Keeps the order of `indices`. Plans without `bridge_source_frames` take the frames, times
// included, from their candidate list; the others need a measured time or a frame rate.
Result<std::vector<media::PlannedFrame>> resolve_bridge_frames(const stdfs::path& frame_time_folder,
                                                               bool use_frame_times,
                                                               const media::FramePlan& plan,
                                                               const std::vector<uint64_t>& indices,
                                                               std::optional<double> rate) {
  std::vector<media::PlannedFrame> out;
  if (!plan.bridge_source_frames) {
    for (uint64_t i : indices) {
      for (const auto& c : plan.candidate_frames) {
        // Matches on the source frame index, not on the position in the list. The first match
        // wins, and an index without a match adds nothing, so the caller has to compare the sizes.
        if (c.source_frame_index != i) continue;
        out.push_back(c);
        break;
      }
    }
    return out;
  }
  const uint64_t total = *plan.bridge_source_frames;
  for (uint64_t i : indices)
    if (i >= total) return fail_message("Bridge frame index is out of range");
  // A panorama video's preparation keeps its measured frame times: they are the one source of
  // its bridge frames' times.
  if (use_frame_times) return media::bridge_source_frames(frame_time_folder, total, indices);
  // The finite check is needed besides the comparison, because NaN <= 0 is false and would let a
  // NaN rate through. A zero rate would give infinite or NaN times.
  if (!rate || !std::isfinite(*rate) || *rate <= 0)
    return fail_message("Invalid bridge source frame rate");
  // Assumes a constant frame rate with frame 0 at time zero: index 75 at 25 frames per second is
  // placed at 3.0 seconds.
  for (uint64_t i : indices) out.push_back({i, static_cast<double>(i) / *rate});
  return out;
}

}  // namespace tz::pipeline::video_road
