/*
 * Runs COLMAP mapper commands with a bundle-adjustment backend chosen for the data, and falls back
 * from Caspar to Ceres when Caspar fails. The entry points build a command, with_ba_policy picks
 * the backend and decorates it, and a MapperRun carries both the decorated and the undecorated
 * arguments onward. The undecorated ones are the base for a Ceres retry. Once the first run has
 * succeeded or found no usable geometry, recover_mapper_initialization takes over; other failures
 * go straight back to the caller.
 */
#include "engines/colmap/mapper/mapper.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files/fs.h"
#include "engines/colmap/assessment/mapper_outcome.h"
#include "engines/colmap/mapper/mapper_args.h"
#include "engines/colmap/mapper/mapper_backend.h"
#include "presets/await_blocking.h"

namespace tz::engines {

namespace {

// Failures of these kinds do not trigger the Ceres fallback. A failure without a kind is not a
// storage failure.
bool storage_kind(const std::optional<std::string>& kind) {
  return kind && (*kind == "mapper_storage" || *kind == "disk_space_low" || *kind == "mapper_io" ||
                  *kind == "io_failed");
}

// A bare file name such as "scene.db" has no parent path and yields the fallback.
stdfs::path parent_or(const stdfs::path& p, const stdfs::path& fallback) {
  return p.has_parent_path() ? p.parent_path() : fallback;
}

// The command is copied into with_ba and moved into the run only afterwards, so base_arguments
// holds it without backend options.
Status map_with(ColmapArgs command, const MapInputs& in, const process::ProcessManager& manager) {
  TZ_TRY(decorated, with_ba(command, in.gpu_index, in.colmap, in.database, in.log_path,
                            in.optimization_enabled));
  MapperRun run{std::move(decorated.first),
                std::move(command),
                std::move(decorated.second),
                in.log_path,
                in.colmap,
                in.output_folder,
                parent_or(in.database, in.output_folder),
                in.on_update};
  return run_mapper_with_ceres_fallback(std::move(run), manager);
}

}  // namespace

// Chooses the backend by the first case that applies: GPS priors, then panorama cameras, both of
// which force Ceres, then the shared or fresh route, where Caspar is possible, and last the saved
// legacy route, which stays on Ceres. The returned command carries the options of the returned
// selection, so the two must be used together.
Result<std::pair<ColmapArgs, BaSelection>> with_ba_policy(ColmapArgs command,
                                                          const stdfs::path& colmap,
                                                          const stdfs::path& database,
                                                          const stdfs::path& working_directory,
                                                          const stdfs::path& log_path,
                                                          const BaPolicyInputs& policy) {
  bool shared_scope = false;
  // A saved policy of 1 opens the shared route; another value is an error rather than a silent
  // choice of backend.
  if (policy.saved_ba_policy) {
    if (*policy.saved_ba_policy != 1)
      return fail(
          Error::engine_interface_unsupported("Unsupported saved bundle-adjustment policy"));
    shared_scope = true;
  }
  std::error_code ec;
  const bool panorama = database.has_parent_path() &&
                        stdfs::is_regular_file(database.parent_path() / kPanoramaCameraFile, ec);
  // The options are added only if the caller has not set the angle itself, as map_reshoot does for
  // panorama_init, so they never appear twice.
  if (panorama &&
      std::find(command.begin(), command.end(), "--Mapper.init_min_tri_angle") == command.end())
    command.insert(command.end(),
                   {"--Mapper.init_min_tri_angle", "1", "--Mapper.init_max_forward_motion", "1"});
  BaSelection decision;
  if (policy.gps_priors || (!command.empty() && command.front() == "pose_prior_mapper")) {
    decision = ceres_selection(
        "Caspar does not support GPS pose priors; all position constraints "
        "retained");
  } else if (panorama || policy.panorama_cameras) {
    decision = ceres_selection(
        "Caspar does not support EQUIRECTANGULAR cameras; all panorama "
        "observations retained");
  } else if (shared_scope || policy.fresh_route) {
    std::optional<BaSelection> refused;
    // Without a GPU index or with optimisation switched off the capability check is skipped and
    // select_for_mapper decides alone.
    if (policy.optimization_enabled && policy.gpu_index) {
      using Check = decltype(mapper_compatibility(database, command, working_directory));
      auto check = presets::await_blocking(
          "mapper-compatibility",
          [database, command, working_directory] {
            return Result<Check>(std::in_place,
                                 mapper_compatibility(database, command, working_directory));
          },
          presets::failure_message("Caspar capability check failed: "));
      // A check that fails and a check that returns a reason both lead to Ceres with that text;
      // neither fails the mapping. An empty answer means no objection.
      if (!check)
        refused = ceres_selection(*check.error().text());
      else if (*check)
        refused = ceres_selection(**check);
    }
    decision = refused ? std::move(*refused)
                       : select_for_mapper(colmap, policy.gpu_index, database,
                                           policy.optimization_enabled);
  } else {
    decision = ceres_selection("saved legacy BA scope keeps this route on Ceres");
  }
  // Backend options already in the command are taken out before the new ones go in, so old and new
  // choices do not mix.
  command = without_ba_backends(std::move(command));
  if (decision.backend == BaBackend::Caspar)
    append_mapper_options(command, decision);
  else
    append_explicit_ceres_options(command);
  append_explanation(log_path, fmt::format("[Quintavor] {}\n", decision.reason));
  spdlog::info("{}", decision.reason);
  return std::pair{std::move(command), std::move(decision)};
}

// Fills in a policy for a new reconstruction: with fresh_route set and no saved policy, the choice
// is open unless the command or the database folder points to GPS priors or a panorama.
Result<std::pair<ColmapArgs, BaSelection>> with_ba(
    ColmapArgs command, std::optional<uint32_t> gpu_index, const stdfs::path& colmap,
    const stdfs::path& database, const stdfs::path& log_path, bool optimization_enabled) {
  BaPolicyInputs policy;
  policy.gpu_index = gpu_index;
  policy.optimization_enabled = optimization_enabled;
  policy.fresh_route = true;
  return with_ba_policy(std::move(command), colmap, database, database_folder(database), log_path,
                        policy);
}

// Checks that the command and the database belong together before anything is created on disk,
// then decorates and runs it.
Status run_mapper_with_ba(MapperCommandRun r, const BaPolicyInputs& policy,
                          const process::ProcessManager& manager) {
  // Refers into r.command, which is moved from further down, so it must not be read after that
  // move.
  const ColmapArgs& c = r.command;
  if (c.empty() || (c.front() != "mapper" && c.front() != "pose_prior_mapper"))
    return fail_message("BA execution requires a mapper command");
  const std::string* database_value = nullptr;
  // The bound leaves room for a value, so a trailing "--database_path" without one counts as
  // missing. The first occurrence is the one compared.
  for (size_t i = 0; i + 1 < c.size(); ++i)
    if (c[i] == "--database_path") {
      database_value = &c[i + 1];
      break;
    }
  if (!database_value) return fail_message("Mapper database path is missing");
  // Both paths are resolved against the same working directory before comparison. The capability
  // check reads r.database while the mapper reads its argument, so a difference would let one
  // database decide the backend for another.
  TZ_TRY(expected, resolved_path(r.database, r.working_directory));
  TZ_TRY(given, resolved_path(*database_value, r.working_directory));
  if (expected != given)
    return fail_message("Mapper execution database differs from its BA capability database");
  // The guard must pass before the output folder is created.
  TZ_CHECK(guard_mapper_output(r.output_path, r.working_directory, c));
  TZ_CHECK(fs::make_dirs(r.output_path.is_absolute() ? r.output_path
                                                     : r.working_directory / r.output_path));
  ColmapArgs base = without_ba_backends(std::move(r.command));
  TZ_TRY(decorated,
         with_ba_policy(base, r.colmap, r.database, r.working_directory, r.log_path, policy));
  MapperRun run{std::move(decorated.first),
                std::move(base),
                std::move(decorated.second),
                r.log_path,
                r.colmap,
                r.output_path,
                r.working_directory,
                r.on_update};
  return run_mapper_with_ceres_fallback(std::move(run), manager);
}

// Empties the folder by deleting and recreating it. A path whose status cannot be read, such as
// one that does not exist, skips the deletion; a failed deletion stops here so that no retry runs
// on leftovers.
Status reset_mapper_output(const stdfs::path& output) {
  std::error_code ec;
  (void)stdfs::status(output, ec);
  if (!ec) {
    stdfs::remove_all(output, ec);
    if (ec) return fail_errno(ec.value());
  }
  return fs::make_dirs(output);
}

// The flag in the result tells whether Caspar is still the backend in force: true after a Caspar
// success or a failure that does not trigger the fallback, false after a Ceres retry or when the
// run was on Ceres from the start.
std::pair<Status, bool> run_mapper_with_ceres_fallback_once(
    const MapperRun& run, const process::ProcessManager& manager) {
  const bool caspar = run.ba_decision.backend == BaBackend::Caspar;
  if (auto st = guard_mapper_output(run.output_path, run.working_directory, run.base_arguments);
      !st)
    return {std::move(st), caspar};
  Status outcome = run_colmap(manager, run.colmap, run.arguments, run.working_directory,
                              run.log_path, run.on_update);
  if (!caspar) return {std::move(outcome), false};
  if (outcome) return {std::move(outcome), true};
  const EngineProcessFailure* f = outcome.error().engine_failure();
  // Only a COLMAP process failure that is not about storage leads to a retry. Anything else is
  // returned as it is, without disabling Caspar or clearing the output.
  if (!f || f->engine != kEngineColmap || storage_kind(f->kind)) return {std::move(outcome), true};

  // The error is moved out here, so f must not be used below. Its text is taken now because the
  // error itself is moved again if the retry fails.
  Error first = std::move(outcome).error();
  const std::string first_text = first.display();
  disable_after_runtime_failure(run.colmap, run.ba_decision.gpu_index,
                                "Caspar mapper process failed; Ceres fallback activated");
  append_explanation(run.log_path,
                     fmt::format("[Quintavor] Global Caspar mapper failed; resetting mapper output "
                                 "and retrying once with local/global Ceres: {}\n",
                                 first_text));
  spdlog::warn("Global Caspar mapper failed on GPU {}; retrying once with Ceres: {}",
               run.ba_decision.gpu_index, first_text);
  // The lambda catches the early returns of the checks, so a failed guard or reset also ends up in
  // retry and gets the first failure attached.
  auto retry = [&]() -> Status {
    // Checked again because the next step deletes the output folder.
    TZ_CHECK(guard_mapper_output(run.output_path, run.working_directory, run.base_arguments));
    const stdfs::path output =
        run.output_path.is_absolute() ? run.output_path : run.working_directory / run.output_path;
    TZ_CHECK(reset_mapper_output(output));
    // Starts from the base arguments, since run.arguments still carries the Caspar options.
    ColmapArgs ceres = run.base_arguments;
    append_explicit_ceres_options(ceres);
    return run_colmap(manager, run.colmap, std::move(ceres), run.working_directory, run.log_path,
                      run.on_update);
  }();
  // When both attempts fail, the Ceres error is reported and the Caspar error travels with it as
  // the earlier attempt.
  if (!retry)
    return {fail(with_previous_mapper_attempt(std::move(retry).error(), std::move(first))), false};
  append_explanation(run.log_path,
                     "[Quintavor] Ceres fallback completed successfully; Caspar is disabled for "
                     "this engine/GPU for the remainder of the application process.\n");
  return {Status{}, false};
}

// A successful first run also goes on to recover_mapper_initialization, with no first failure to
// pass along.
Status run_mapper_with_ceres_fallback(MapperRun run, const process::ProcessManager& manager) {
  auto [outcome, caspar_kept] = run_mapper_with_ceres_fallback_once(run, manager);
  std::optional<EngineProcessFailure> first_failure;
  if (!outcome) {
    Error e = std::move(outcome).error();
    EngineProcessFailure* f = e.engine_failure();
    // Only a failure marked geometric_no_model is worth a new initialisation; other errors end the
    // run.
    if (!f || !f->geometric_no_model) return fail(std::move(e));
    first_failure = std::move(*f);
  }
  // After a fallback the run is rewritten to Ceres, otherwise the recovery would receive the
  // Caspar arguments that have just failed. A run that began on Ceres needs no change.
  if (run.ba_decision.backend == BaBackend::Caspar && !caspar_kept) {
    run.arguments = run.base_arguments;
    append_explicit_ceres_options(run.arguments);
    run.ba_decision = ceres_selection("Ceres retained after Caspar compatibility fallback");
  }
  return recover_mapper_initialization(std::move(first_failure), std::move(run), manager);
}

// Starts from nothing: no input model is given to the command.
Status map(const MapInputs& in, const process::ProcessManager& manager) {
  TZ_CHECK(fs::make_dirs(in.output_folder));
  return map_with(mapper_args(in.database, in.image_folder, std::nullopt, in.output_folder,
                              in.tri_ignore_two_view_tracks),
                  in, manager);
}

// Same path as map, except that the mapper continues from input_model.
Status map_from_existing(const MapInputs& in, const stdfs::path& input_model,
                         const process::ProcessManager& manager) {
  TZ_CHECK(fs::make_dirs(in.output_folder));
  return map_with(mapper_args(in.database, in.image_folder, input_model, in.output_folder,
                              in.tri_ignore_two_view_tracks),
                  in, manager);
}

Status map_reshoot(const ReshootMapInputs& in, const process::ProcessManager& manager) {
  const MapInputs& b = in.base;
  TZ_CHECK(fs::make_dirs(b.output_folder));
  ColmapArgs command = mapper_args(b.database, b.image_folder, in.input_model, b.output_folder,
                                   b.tri_ignore_two_view_tracks);
  // Existing frames are held fixed only if there is an input model; without one the value is "0".
  command.insert(command.end(), {"--Mapper.image_list_path", in.image_list.string(),
                                 "--Mapper.fix_existing_frames", in.input_model ? "1" : "0",
                                 "--Mapper.ba_refine_principal_point", "0"});
  if (in.constant_camera_list)
    command.insert(command.end(),
                   {"--Mapper.constant_camera_list_path", in.constant_camera_list->string()});
  // Set here from the caller's flag, so it does not depend on the camera file beside the database
  // that with_ba_policy looks for.
  if (in.panorama_init)
    command.insert(command.end(),
                   {"--Mapper.init_min_tri_angle", "1", "--Mapper.init_max_forward_motion", "1"});
  // Filled by position, so the order must follow the fields of BaPolicyInputs. Either panorama
  // flag is enough to rule out Caspar.
  BaPolicyInputs policy{in.saved_ba_policy,
                        b.gpu_index,
                        b.optimization_enabled,
                        in.fresh_route,
                        in.panorama_init || in.panorama_cameras,
                        in.gps_priors};
  // The working directory falls back to the image folder here, whereas map_with falls back to the
  // output folder.
  MapperCommandRun run{std::move(command), b.log_path,      b.colmap,
                       b.database,         b.output_folder, parent_or(b.database, b.image_folder),
                       b.on_update};
  return run_mapper_with_ba(std::move(run), policy, manager);
}

}  // namespace tz::engines
