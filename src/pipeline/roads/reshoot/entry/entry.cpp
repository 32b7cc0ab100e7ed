/*
 * Starts a re-shoot project from a source project and new footage. A request takes one of three
 * routes: the general input generator, the older road when no options were given, or the one built
 * here. That one confirms source and input against the identities in the options, creates the
 * project and compares both identities again. It then adds provenance to the metadata and a recipe
 * to the state, and runs the project from those files. Every outside step is a callable in
 * EntryServices, so the order of the calls is what this code decides.
 */
#include "pipeline/roads/reshoot/entry/entry.h"

#include "pipeline/roads/reshoot/entry/novelty.h"
#include "project/store/manager.h"
#include "sfm/gps/gps.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;
using reshoot_source::changed;

namespace {

// Steps 1 to 7: everything the user confirmed, checked before anything is created.
struct Confirmed {
  reshoot_source::SourceAssets assets;
  reshoot_source::ReshootSourceInfo source;
  ReshootInputInfo input;
};

// Nothing here creates the project, so a refusal at this stage leaves none behind. Either identity
// differing from the options ends in the same "changed" error.
Result<Confirmed> confirm(const ReshootRequest& request, const project::ReshootOptions& options,
                          const EntryServices& s) {
  TZ_TRY(assets, s.source_assets(request.source_id));
  TZ_TRY(source, s.inspect_source(request.source_id));
  if (source.source_identity != options.source_identity) return fail(changed());
  TZ_TRY(input, s.probe_input(request));
  if (!input.source_identity || *input.source_identity != options.input_identity)
    return fail(changed());
  // Comes before the compatibility test, so the plan is also recorded for an input that is then
  // refused.
  TZ_CHECK(s.record_input_plan(request));
  if (!input.compatible)
    return fail(reshoot_source::invalid(input.incompatibility_reason.value_or("Invalid input")));
  TZ_TRY(materials, source_materials(assets.project_dir, assets.metadata));
  // Compares the new input with the materials the source was made from, so footage already in it
  // is not taken as new.
  TZ_CHECK(ensure_reshoot_input_is_new(assets.project_dir, materials, request.input,
                                       request.input_is_folder, s.open_input));
  TZ_CHECK(s.verify_engines());
  return Confirmed{std::move(assets), std::move(source), std::move(input)};
}

project::ReshootProvenance provenance(const ReshootRequest& request, const Confirmed& c,
                                      const EntryServices& s) {
  project::ReshootProvenance p;
  p.source_project_id = request.source_id;
  p.source_project_path = c.assets.project_dir;
  // Falls back to final.ply in the source folder when the service names no model.
  p.source_final_ply = s.source_model_path(c.assets).value_or(c.assets.project_dir / "final.ply");
  p.reshoot_source_path = request.input;
  p.camera_id = c.source.camera_id;
  p.camera_model = c.source.camera_model;
  p.width = c.source.width;
  p.height = c.source.height;
  p.has_alpha = c.input.has_alpha;
  p.mask_count = 0;
  p.source_image_count = c.source.source_image_count;
  p.reshoot_frame_count = c.input.estimated_frames;
  // Starts at zero because nothing is registered yet; the hand-off to the shared executor sets the
  // real count.
  p.registered_reshoot_count = 0;
  return p;
}

project::ReshootRecipe recipe_for(const project::ReshootOptions& options, const EntryServices& s,
                                  bool imported) {
  project::ReshootRecipe r;
  r.version = project::kReshootRecipeVersion;
  // The hand-off to the shared executor accepts only this version.
  r.normal_parameters_version = 1;
  r.options = options;
  r.batch_id = s.batch_id();
  // A model whose geometry changed is registered anew; one that is not in good condition (or an
  // imported one) is trained from the registered points, not from the source's model.
  project::ReshootPlan plan;
  // The two choices are independent. Geometry gives Full and Cold; Good gives Incremental and
  // Warm, or Incremental and Cold if the source was imported.
  plan.reconstruction = options.condition == project::ModelCondition::Geometry
                            ? project::ReconstructionMode::Full
                            : project::ReconstructionMode::Incremental;
  plan.training = options.condition != project::ModelCondition::Good || imported
                      ? project::TrainingMode::Cold
                      : project::TrainingMode::Warm;
  // Both start out equal. The hand-off reads actual when it checks whether a warm start has its
  // model.
  r.initial = plan;
  r.actual = plan;
  r.stored_input_identity = options.input_identity;
  return r;
}

}  // namespace

std::string reshoot_project_name(std::string_view source_name) {
  return std::string(source_name) + "_补拍";
}

Result<PipelineResult> generate_incremental_reshoot(const ReshootRequest& request,
                                                    const EntryServices& s) {
  if (s.has_generation_request) return s.generate_inputs(request);
  if (!s.options) return s.legacy(request);
  const project::ReshootOptions& options = *s.options;

  TZ_TRY(confirmed, confirm(request, options, s));
  TZ_TRY(paths, s.create_project(request));

  // The project exists now; what it was made from must still be what the user confirmed.
  TZ_TRY(input_identity, s.input_identity(request.input));
  if (input_identity != options.input_identity) return fail(changed());
  TZ_TRY(source_identity, s.source_identity(confirmed.assets));
  if (source_identity != options.source_identity) return fail(changed());

  // The record of the new project is read, amended and written back, so fields not set here keep
  // their values.
  TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
  metadata.name = reshoot_project_name(confirmed.assets.metadata.name);
  metadata.reshoot = provenance(request, confirmed, s);
  TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, metadata));

  TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
  s.save_hardware_plan(state);
  state.generation_policy = s.policy;
  state.planner_enabled = s.planner_enabled;
  if (s.gps) state.gps = sfm::gps::Checkpoint::pending();
  state.configuration = s.configuration();
  // A fresh record drops any earlier re-shoot progress, and the recipe is then added to it.
  state.reshoot = project::ReshootState{};
  state.reshoot->recipe = recipe_for(options, s, confirmed.assets.metadata.imported.has_value());
  // Has to be on disk before the next call, which is given only the paths.
  TZ_CHECK(project::ProjectManager(request.projects_root).write_state(paths.state_json, state));
  return s.execute_project(paths);
}

}  // namespace tz::pipeline::reshoot_runner
