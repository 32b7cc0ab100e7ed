/*
 * Takes a generation request from raw input to a running project. The request is authorised,
 * canonicalised, validated and inspected while nothing exists on disk; only then does
 * create_collection claim a folder and write the first project.json and state.json.
 * generate_inputs reads that state back, adds the run's policy, versions and re-shoot data, writes
 * both records again and passes them to the runner. A creation intent, when present, fixes the
 * project id, folder and policy versions, so a repeated run reaches the same project and can adopt
 * it if it was already completed. The other two entry points only parse JSON and call
 * generate_inputs.
 */
#include "pipeline/roads/collection/creation.h"

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "pipeline/materials/access/invocation_access.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/materials/inputs/validation.h"
#include "pipeline/reshoot/source/assets.h"
#include "pipeline/roads/reshoot/entry/entry.h"
#include "pipeline/roads/reshoot/entry/novelty.h"
#include "pipeline/roads/reshoot/services.h"
#include "pipeline/roads/reshoot/source_inspection.h"
#include "presets/config_scope.h"
#include "project/store/catalog.h"
#include "project/store/roots.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline::collection {

namespace {

using project::PipelineStateFile;
using project::ProjectInputType;
using project::ProjectMetadata;
using project::ProjectPaths;

constexpr std::string_view kSubfolders[] = {"source",     "work/frames", "work/colmap_frames",
                                            "work/masks", "work/colmap", "work/brush",
                                            "logs"};

// A runner without a policy gets the default one. The result is stored in the state, which matters
// because run_inputs_with_reconstruction refuses a state that has no policy.
media::GenerationPolicy effective_policy(const PipelineRunner& runner) {
  return runner.policy().value_or(media::GenerationPolicy{});
}

// All paths of the request go into one access request, so a single refused path stops the whole
// generation. The driver repeats this check on the stored request before it prepares sources.
Status authorize(const PipelineRunner& runner, const GenerationInputs& request) {
  TZ_TRY(paths, request.authorized_paths());
  InputsAccessRequest access;
  access.read_paths = std::move(paths);
  return runner.authorize_external_inputs(access);
}

// Fills every material's identity and projection from its inspection (or the imported model's
// identity). In a re-shoot every perspective material must say how its camera relates to the
// source project's cameras.
Status inspect_request(const PipelineRunner& runner, GenerationInputs& request,
                       const media::GenerationPolicy& policy, project::Quality quality,
                       bool reshoot) {
  // An imported model has one identity for the whole request and no items to project, so the loop
  // below does not apply to it.
  if (request.mode == GenerationInputs::Mode::Colmap) {
    TZ_TRY(inspection, sfm::inspect(request.input));
    request.input.identity = inspection.identity;
    return {};
  }
  for (auto& item : request.items) {
    TZ_TRY(analysis, inputs::inspect_material(item, policy, quality, runner.engine_paths()));
    // An item that carries an identity must still match it; an item without one accepts whatever
    // the inspection finds.
    if (item.identity && *item.identity != analysis.identity) return fail_message("INPUT_CHANGED");
    TZ_TRY(projection, inputs::projection(item, analysis));
    item.projection = projection;
    // Only perspective material needs the relation; an equirectangular item passes a re-shoot
    // without it.
    if (reshoot && projection == media::VideoProjection::Perspective && !item.cameraRelation)
      return fail_message("CONFIRMATION_REQUIRED");
    // Storing the identity also arms the later checks: changed_materials in the driver skips items
    // that have none.
    item.identity = analysis.identity;
  }
  return {};
}

// The folder of a new project: the intent's destination, else a free name under the root, claimed
// with an exclusive mkdir so that two creations never share one folder.
Result<std::pair<project::Uuid, stdfs::path>> project_folder(const project::ProjectManager& manager,
                                                             const std::string& name) {
  // The intent already names the folder, so nothing is made here and the name argument is ignored.
  if (const auto& intent = manager.creation_intent())
    return std::pair{intent->project_id, intent->project_path};
  // Another creation may take the free name between the lookup and the mkdir. EEXIST therefore
  // asks for a new name, while any other error ends the loop at once. Attempts run from 0 to 16,
  // so the seventeenth collision is returned as the error.
  for (int attempt = 0;; ++attempt) {
    stdfs::path dest = project::unique_project_path(manager.root(), name);
    auto made = fs::make_dir_exclusive(dest);
    if (made) return std::pair{project::new_uuid(), dest};
    const IoError* io = made.error().io_error();
    if (!io || io->code != EEXIST || attempt >= 16) return std::unexpected(made.error());
  }
}

// The state is left out on purpose of the flow: the caller reads it back from state.json, which
// works alike for new and adopted projects.
struct Created {
  ProjectPaths paths;
  ProjectMetadata metadata;
};

Result<Created> create_collection(const project::ProjectManager& manager,
                                  const GenerationInputs& request, project::Quality quality) {
  TZ_CHECK(project::ProjectManager::validate_root(manager.root()));
  const ProjectInputType input_type = project_input_type(request);
  // The display name is read off the clock now, also for a folder reserved earlier.
  const std::string name = fmt::format("{}_{}", timefmt::local_stamp(project::now_utc()),
                                       project::sanitize_project_name(project_base_name(request)));
  TZ_TRY(folder, project_folder(manager, name));
  Created out{ProjectPaths::existing(folder.first, folder.second), {}};
  const ProjectPaths& paths = out.paths;

  TZ_TRY(begun, manager.begin_creation(paths, quality, input_type));
  // A state that was begun but is not ready falls through, and its folders and records are written
  // again below.
  if (begun && begun->creation && begun->creation->ready) {
    // Completed by an earlier run under the same intent: adopted unchanged.
    TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
    // The earlier name and creation time survive; the name computed above is dropped.
    out.metadata = std::move(metadata);
    return out;
  }
  for (std::string_view sub : kSubfolders) TZ_CHECK(fs::make_dirs(paths.root / sub));

  const auto& intent = manager.creation_intent();
  ProjectMetadata& m = out.metadata;
  m.id = paths.identifier;
  if (intent) m.workspace_task_id = intent->task_id;
  m.name = name;
  m.created_at = project::now_utc();
  m.status = project::ProjectStatus::Running;
  m.source_path = paths.source;
  m.input_type = input_type;
  m.quality = quality;
  m.project_path = paths.root;
  TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, m));

  // A begun state is continued rather than replaced, so its creation record is kept. It is moved
  // from here, so begun must not be read afterwards.
  PipelineStateFile state =
      begun ? std::move(*begun) : PipelineStateFile::created_for(quality, input_type);
  // The intent's versions are taken as they stand. Only without an intent do the values 1, 2 and 1
  // apply to image preparation, camera grouping and ba policy.
  state.ordinary_image_preparation_version =
      intent ? intent->ordinary_image_preparation_version : std::optional<uint32_t>(1);
  state.camera_grouping_policy_version =
      intent ? intent->camera_grouping_policy_version : std::optional<uint32_t>(2);
  state.ba_policy_version = intent ? intent->ba_policy_version : std::optional<uint32_t>(1);
  InputCheckpoint checkpoint = InputCheckpoint::make(request);
  // Two versions live both in the state and in the checkpoint and must agree; generate_inputs also
  // changes them in pairs.
  checkpoint.cameraGroupingPolicyVersion = state.camera_grouping_policy_version;
  checkpoint.ordinaryImagePreparationVersion = state.ordinary_image_preparation_version;
  set_input_checkpoint(state, checkpoint);
  state.stage = project::PipelineStage::Created;
  state.preset = quality;
  state.input_type = input_type;
  state.planner_enabled = true;
  state.image_matching_strategy = project::ImageMatchingStrategy::Sequential;
  // Fixed for every collection; the projection found for each item stays with the request in the
  // checkpoint.
  state.video_projection = media::VideoProjection::Perspective;
  TZ_CHECK(manager.write_state(paths.state_json, state));
  // Registration comes last, so a catalogue entry made here points to a folder that already holds
  // both records. A project created under an intent is not registered here.
  if (manager.registers_new_projects() && !intent)
    TZ_CHECK(project::register_project(paths.identifier, paths.root));
  return out;
}

// The new project of a re-shoot is bound to its source: the source must still be the project the
// user confirmed, and the project's records are seeded with the provenance and the recipe.
// A re-shoot takes new captures only: no material may lie inside the source project or repeat
// the material the source was made from or its prepared frames. Checked before anything is
// created.
Status refuse_reused_material(const PipelineRunner& runner, const project::Uuid& source,
                              const GenerationInputs& request) {
  // The source must be authorised before its records are loaded on the next line.
  TZ_CHECK(reshoot_source::authorize_reshoot_source(source, reshoot_inspection_services(runner)));
  TZ_TRY(loaded, project::load_registered_project(source));
  const auto& [folder, metadata] = loaded;
  TZ_TRY(materials, reshoot_runner::source_materials(folder, metadata));
  // Files are opened through the invocation's own input access. The lambda holds the runner by
  // reference and is meant for this call only.
  const fs::InputOpen open = [&runner](const stdfs::path& p) {
    return open_outside_input(runner.invocation_input_access(), p);
  };
  for (const MaterialInput& item : request.items) {
    const InputSource& s = item.source;
    // A file list is compared as a set of paths; a video or folder has one path, and the flag
    // tells the two apart.
    if (s.kind == InputSource::Kind::Images)
      TZ_CHECK(reshoot_runner::ensure_reshoot_images_are_new(folder, materials, s.paths, open));
    else
      TZ_CHECK(reshoot_runner::ensure_reshoot_input_is_new(
          folder, materials, s.path, s.kind == InputSource::Kind::ImageFolder, open));
  }
  return {};
}

// Changes only the metadata and state in memory; generate_inputs writes them afterwards. The
// source is authorised and its identity computed anew, so a source that changed since the options
// were confirmed gives INPUT_CHANGED.
Status seed_reshoot(const PipelineRunner& runner, const project::Uuid& source,
                    const media::GenerationPolicy& policy, const ProjectPaths& paths,
                    ProjectMetadata& metadata, PipelineStateFile& state) {
  const reshoot_source::InspectionServices services = reshoot_inspection_services(runner);
  TZ_CHECK(reshoot_source::authorize_reshoot_source(source, services));
  TZ_TRY(assets, reshoot_source::source_assets(source, services.assets));
  if (!runner.reshoot_options()) return fail_message("CONFIRMATION_REQUIRED");
  TZ_TRY(options, project::ReshootOptions::from_json(*runner.reshoot_options()));
  TZ_TRY(identity, reshoot_source::source_identity(assets));
  if (identity != options.source_identity) return fail_message("INPUT_CHANGED");

  // Replaces the time-stamped name given by create_collection; the folder keeps its own name.
  metadata.name = reshoot_runner::reshoot_project_name(assets.metadata.name);
  metadata.transform = assets.metadata.transform;
  project::ReshootProvenance provenance;
  provenance.source_project_id = source;
  provenance.source_project_path = assets.project_dir;
  // Falls back to final.ply in the source folder when no model path is found.
  provenance.source_final_ply =
      project::project_model_path(assets.project_dir, assets.metadata.imported)
          .value_or(assets.project_dir / "final.ply");
  provenance.reshoot_source_path = paths.source;
  // A first count; record_frame_counts in the driver later replaces it with the number of frozen
  // images prepared.
  provenance.source_image_count = assets.names.size();
  metadata.reshoot = std::move(provenance);

  project::ReshootRecipe recipe;
  recipe.version = project::kReshootRecipeVersion;
  recipe.normal_parameters_version = 1;
  recipe.options = std::move(options);
  // The run's policy overrides the fallback choice in the confirmed options. Since options was
  // moved on the line above, it must be read through the recipe from here on.
  recipe.options.allow_fallback = policy.auto_retry_enabled;
  recipe.batch_id = project::uuid_simple(paths.identifier);
  const project::ModelCondition condition = recipe.options.condition;
  project::ReshootPlan plan;
  // Geometry rebuilds in full; the other conditions extend the existing reconstruction.
  plan.reconstruction = condition == project::ModelCondition::Geometry
                            ? project::ReconstructionMode::Full
                            : project::ReconstructionMode::Incremental;
  // Warm training needs a Good source that was not imported. Good and not imported gives
  // Incremental with Warm, Good but imported gives Incremental with Cold, and Geometry gives Full
  // with Cold.
  plan.training = condition != project::ModelCondition::Good || assets.metadata.imported.has_value()
                      ? project::TrainingMode::Cold
                      : project::TrainingMode::Warm;
  // Both plans start out equal.
  recipe.initial = plan;
  recipe.actual = plan;
  // Starts from an empty re-shoot state. The driver needs the recipe set below to build an
  // execution plan.
  state.reshoot = project::ReshootState{};
  state.reshoot->recipe = std::move(recipe);
  return {};
}

}  // namespace

std::string project_base_name(const GenerationInputs& request) {
  if (request.mode == GenerationInputs::Mode::Colmap) return "colmap";
  // An empty item list also ends here, so front() below has an element.
  if (request.items.size() != 1) return "mixed";
  const InputSource& source = request.items.front().source;
  if (source.kind == InputSource::Kind::Images) return "images";
  stdfs::path p = source.path;
  // A path with a trailing slash has no file name: "/data/trip/" becomes "/data/trip" and yields
  // "trip".
  if (!p.has_filename()) p = p.parent_path();
  // Only the last extension goes, also for folders: "walk.v2.mp4" gives "walk.v2".
  // create_collection sanitises the result before using it.
  return utf8::lossy(p.stem().native());
}

ProjectInputType project_input_type(const GenerationInputs& request) {
  // Two videos, or a video with images, count as Images.
  const bool one_video = request.mode == GenerationInputs::Mode::Materials &&
                         request.items.size() == 1 &&
                         request.items.front().source.kind == InputSource::Kind::Video;
  return one_video ? ProjectInputType::Video : ProjectInputType::Images;
}

Result<PipelineResult> generate_inputs(PipelineRunner& runner, project::ProjectManager manager,
                                       GenerationInputs inputs,
                                       const std::optional<std::string>& reshoot_source,
                                       project::Quality quality) {
  // Runs on the request as received, before canonicalisation works on its paths.
  TZ_CHECK(authorize(runner, inputs));
  TZ_TRY(request, inputs.canonicalized());
  if (reshoot_source && request.mode == GenerationInputs::Mode::Colmap)
    return fail_message(std::string(kReshootColmapRefused));
  // The manager is a by-value copy, so adding the runner's intent does not affect the caller's.
  if (const auto& intent = runner.creation_intent())
    manager = std::move(manager).with_creation_intent(*intent);
  const media::GenerationPolicy policy = effective_policy(runner);
  TZ_CHECK(inputs::validate_for_camera_policy(request, policy, quality, runner.engine_paths(),
                                              runner.camera_grouping_policy_version()));
  // The list is discarded; the call only confirms that the canonical request can still produce its
  // paths.
  TZ_CHECK(request.authorized_paths());
  // Must precede create_collection, because it fills in the identities and projections that the
  // checkpoint stores.
  TZ_CHECK(inspect_request(runner, request, policy, quality, reshoot_source.has_value()));
  if (reshoot_source) TZ_CHECK(refuse_reused_material(runner, *reshoot_source, request));
  // An engine failure here ends the run before a project folder is claimed.
  TZ_TRY(verification, runner.verify_pipeline_engines());
  runner.events().acceleration(verification.acceleration);

  TZ_TRY(created, create_collection(manager, request, quality));
  // These names refer into created, so later edits to metadata change that object.
  auto& [paths, metadata] = created;
  metadata.workspace_task_id = runner.workspace_task_id();

  TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
  runner.save_hardware_plan(state);
  state.generation_policy = policy;
  state.planner_enabled = true;
  TZ_TRY(stored, input_checkpoint_of(state));
  // A version set on the runner wins over the one just stored; an unset one leaves it alone. For a
  // project without an intent, a runner value of 3 turns the grouping version from 2 into 3 in
  // both places.
  if (auto v = runner.camera_grouping_policy_version()) {
    state.camera_grouping_policy_version = v;
    if (stored) stored->cameraGroupingPolicyVersion = v;
  }
  if (auto v = runner.ordinary_image_preparation_version()) {
    state.ordinary_image_preparation_version = v;
    if (stored) stored->ordinaryImagePreparationVersion = v;
  }
  // The checkpoint was edited apart from the state, so it has to be put back before the state is
  // written.
  if (stored) set_input_checkpoint(state, stored);
  // A single material is inspected once more, for the facts the state keeps of it.
  if (stored && stored->request.mode == GenerationInputs::Mode::Materials &&
      stored->request.items.size() == 1) {
    TZ_TRY(single, inputs::inspect_material(stored->request.items.front(), policy, quality,
                                            runner.engine_paths()));
    state.video = single.video;
    // The else branch clears the field, so an adopted state keeps no sequence from before.
    if (single.imageSequence)
      state.image_sequence = single.imageSequence->to_json();
    else
      state.image_sequence.reset();
  }
  if (reshoot_source)
    TZ_CHECK(seed_reshoot(runner, *reshoot_source, policy, paths, metadata, state));
  // Written after seeding, so the re-shoot name and provenance reach project.json before the run
  // starts.
  TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, metadata));
  state.configuration = *presets::pipeline_optimization_config();
  TZ_CHECK(manager.write_state(paths.state_json, state));
  // State and metadata are moved into the run and must not be used after this call.
  return runner.execute_project(manager, paths, std::move(state), std::move(metadata),
                                std::move(verification));
}

Result<PipelineResult> generate_reshoot_inputs(PipelineRunner& runner,
                                               const project::ProjectManager& manager,
                                               const std::string& source,
                                               project::Quality quality) {
  // The request comes from the runner, not from an argument, so its absence is reported before
  // parsing.
  if (!runner.inputs()) return fail_message("Re-shoot generation request is missing");
  TZ_TRY(inputs, GenerationInputs::from_json(*runner.inputs()));
  return generate_inputs(runner, manager, std::move(inputs), source, quality);
}

Result<PipelineResult> generate_inputs_entry(PipelineRunner& runner,
                                             const project::ProjectManager& manager,
                                             const json::Value& request, project::Quality quality) {
  TZ_TRY(inputs, GenerationInputs::from_json(request));
  // With no source given, the camera relation and reused-material checks and the seeding are
  // skipped.
  return generate_inputs(runner, manager, std::move(inputs), std::nullopt, quality);
}

}  // namespace tz::pipeline::collection
