/*
 * Chooses the bridge frames of a collection and decides the status they lead to. plan_joint_bridge
 * matches each source's prepared images with the initial model, has the planner pick frames,
 * resolves them against the source's input folder and sums what was requested. joint_bridge_status
 * turns the plans and that sum into a status, and observe_joint_selection copies the figures into
 * the telemetry. Checkpoint and state are changed together at the very end, so an error on the way
 * leaves both as they were. planning_is_stale later tells whether a stored plan has to be made
 * again.
 */
#include "pipeline/roads/collection/bridge/planning.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "media/panorama/frames/frame_times.h"
#include "pipeline/roads/video/bridge/bridge.h"

namespace tz::pipeline::joint_bridge {

using media::BridgeBackfillStatus;

namespace {

constexpr std::string_view kFrozenSource = "__source";

// Whether a source's input folder holds a frame-time index (anything at its name counts, so a
// damaged index is read and refused rather than passed over). A source whose preparation
// measured no frame times has none, and its bridge frames are timed by its frame rate.
bool has_frame_time_index(const stdfs::path& folder) {
  struct stat st {};
  const stdfs::path index = folder / media::kFrameTimesFile;
  // errno is read only after lstat has failed, and just ENOENT means absent; a permission error
  // counts as present.
  return ::lstat(index.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

Result<size_t> material_batch_index(const GenerationInputs& request, std::string_view id) {
  if (request.mode == GenerationInputs::Mode::Colmap)
    return fail_message("COLMAP direct training does not have video bridge batches");
  // The zero-based position also names the input folder, so the third item has index 2 and the
  // folder inputs/0002. The first match wins.
  for (size_t i = 0; i < request.items.size(); ++i)
    if (request.items[i].id == id) return i;
  return fail_message("Missing bridge source batch");
}

BridgeBackfillStatus joint_bridge_status(const std::vector<media::BridgeBackfillPlan>& plans,
                                         uint64_t requested) {
  if (requested > 0) return BridgeBackfillStatus::Running;
  const double trigger = media::bridge_trigger_ratio();
  // The comparison is strict: a source exactly at the trigger ratio is not short of frames. No
  // plans at all also gives NotNeeded.
  for (const auto& p : plans)
    if (p.initial_registration_ratio < trigger) return BridgeBackfillStatus::NoBudget;
  return BridgeBackfillStatus::NotNeeded;
}

Status observe_joint_selection(InputCheckpoint& checkpoint,
                               const std::vector<media::BridgeBackfillPlan>& plans,
                               uint64_t requested, BridgeBackfillStatus status) {
  // The telemetry is kept whole as its JSON value here; only the selection keys of its bridge
  // metrics change.
  if (!checkpoint.telemetry || !checkpoint.telemetry->is_object()) return {};
  // The pointer reaches into the checkpoint's own JSON, so the set() calls below edit it in place
  // and keys not named here stay.
  json::Value* bridge = checkpoint.telemetry->find("bridge");
  if (!bridge || !bridge->is_object()) return {};
  uint64_t budget = 0, internal = 0, edge = 0;
  for (const auto& p : plans) {
    // Figures are summed over the sources: budgets of 12 and 8 give 20.
    budget += p.available_budget;
    internal += p.internal_bridge_count;
    edge += p.edge_extension_count;
  }
  // With no plans the telemetry says "notApplicable", although the status passed in, and kept in
  // the state, is NotNeeded.
  bridge->set("status", json::Value(std::string(plans.empty() ? std::string_view("notApplicable")
                                                              : media::to_json_string(status))));
  bridge->set("availableBudget", json::Value(budget));
  bridge->set("requestedFrames", json::Value(requested));
  bridge->set("internalBridgeCount", json::Value(internal));
  bridge->set("edgeExtensionCount", json::Value(edge));
  return {};
}

Result<std::vector<media::BridgeBackfillPlan>> plan_joint_bridge(InputCheckpoint& checkpoint,
                                                                 project::PipelineStateFile& state,
                                                                 const InitialModel& initial,
                                                                 const stdfs::path& work,
                                                                 const CancellationToken& cancel) {
  InputCheckpoint planned = checkpoint;
  planned.bridgeUsed = true;
  // Without an execution plan this is false, and the frozen source is planned like the others.
  const bool new_only = planned.executionPlan && planned.executionPlan->bridge.newVideoSourcesOnly;
  const double trigger = media::bridge_trigger_ratio();
  std::vector<media::BridgeBackfillPlan> plans;
  uint64_t requested = 0;
  for (auto& source : planned.sources) {
    if ((new_only && source.id == kFrozenSource) || !source.frames) continue;
    TZ_TRY(batch, material_batch_index(planned.request, source.id));
    // A set of frame indices, because several prepared images can come from one frame: three
    // registered images of frame 40 count as one registered frame.
    std::set<uint64_t> registered;
    for (const auto& r : source.panoramaRecords)
      if (initial.names.contains(r.prepared_name)) registered.insert(r.source_index);
    const media::FramePlan frame_plan = source.frames->to_plan();
    TZ_TRY(plan, media::plan_bridge_backfill_cancellable(frame_plan, registered, registered.size(),
                                                         cancel.child()));
    // Frames of an earlier planning are dropped first, so a source that no longer qualifies ends
    // up with none.
    source.bridgeFrames.clear();
    // Frames are requested only if at least one frame registered, the ratio is below the trigger
    // and the planner selected something.
    if (!registered.empty() && plan.initial_registration_ratio < trigger &&
        !plan.selected_frame_indices.empty()) {
      const std::optional<double> rate =
          source.video ? std::optional<double>(source.video->fps) : std::nullopt;
      const stdfs::path folder = work / fmt::format("inputs/{:04}", batch);
      TZ_TRY(frames,
             video_road::resolve_bridge_frames(folder, has_frame_time_index(folder), frame_plan,
                                               plan.selected_frame_indices, rate));
      // Counts the frames actually resolved, so the status becomes Running only if there is
      // something to extract.
      requested += frames.size();
      source.bridgeFrames = std::move(frames);
    }
    // The plan is kept even when it yields no frames; this is how a source below the trigger leads
    // to NoBudget.
    plans.push_back(std::move(plan));
  }
  const BridgeBackfillStatus status = joint_bridge_status(plans, requested);
  TZ_CHECK(observe_joint_selection(planned, plans, requested, status));
  checkpoint = std::move(planned);
  state.bridge_backfill.status = status;
  return plans;
}

bool planning_is_stale(const InputCheckpoint& checkpoint, const project::PipelineStateFile& state,
                       bool publication_exists) {
  const auto s = state.bridge_backfill.status;
  // A publication on disk belongs to the reconciliation, and planning again would replace the
  // checkpoint it builds on.
  if (!checkpoint.bridgeUsed || publication_exists) return false;
  // Other statuses are settled results, for which having no bridge frames is normal. Running or
  // NotEvaluated without a single frame means there is nothing to attempt.
  if (s != BridgeBackfillStatus::Running && s != BridgeBackfillStatus::NotEvaluated) return false;
  for (const auto& source : checkpoint.sources)
    if (!source.bridgeFrames.empty()) return false;
  return true;
}

}  // namespace tz::pipeline::joint_bridge
