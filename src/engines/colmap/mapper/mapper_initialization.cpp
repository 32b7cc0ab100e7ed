/*
 * Tries again to initialise a mapper run that ended without a model or with invalid camera
 * parameters. The recovery first inspects the output, then checks that the command and its cameras
 * qualify and obtains seed images, and then runs the mapper once per seed in a new folder beside
 * the output. A candidate replaces the best model only through the promotion step, and the
 * selection is saved when a valid model is accepted. Failures are gathered in a history that is
 * attached to later errors. The blocking reads run as pool jobs on copied data and share one
 * cancellation token.
 */
#include "engines/colmap/mapper/mapper_initialization.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors/io_kinds.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "engines/colmap/assessment/mapper_outcome.h"
#include "engines/colmap/mapper/mapper.h"
#include "engines/colmap/mapper/mapper_backend.h"
#include "engines/colmap/mapper/mapper_selection_record.h"
#include "presets/await_blocking.h"
#include "sfm/inputs/direct_input.h"

namespace tz::engines {

namespace {

// The mere presence of one of these rules recovery out, whatever its value, because the command
// then already constrains the start or the thresholds.
constexpr std::string_view kIneligibleOptions[] = {"--input_path",
                                                   "--Mapper.init_image_id1",
                                                   "--Mapper.init_image_id2",
                                                   "--Mapper.constant_camera_list_path",
                                                   "--Mapper.min_focal_length_ratio",
                                                   "--Mapper.max_focal_length_ratio",
                                                   "--Mapper.max_extra_param",
                                                   "--Mapper.min_num_matches",
                                                   "--Mapper.ignore_watermarks"};
// Used only as the total in the log messages; the number of runs follows from the seed list.
constexpr int kAttempts = 3;

// Accepts ids 0 to 4 and 6.
bool accepted_model(int64_t model) {
  return model >= 0 && model <= 6 && model != 5;
}

// Runs one blocking step of the recovery on the pool as the job `name`; a lost job becomes
// `lost` with its text.
template <class F>
auto blocking_item(std::string_view name, std::string_view lost, F&& fn) -> decltype(fn()) {
  // `lost` is a runtime format string and needs exactly one placeholder for the reason. `fn` must
  // return a Result, because a lost job is reported through the same type.
  return presets::await_blocking(name, std::forward<F>(fn), [lost](const std::string& why) {
    return fail_message(fmt::format(fmt::runtime(lost), why));
  });
}

std::string joined_lines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

// Finds the separate and the joined form, --name value and --name=value. The equals sign in the
// prefix keeps a longer option that merely begins with the same name from matching.
bool option_present(const ColmapArgs& arguments, std::string_view name) {
  const std::string joined = fmt::format("{}=", name);
  for (const auto& a : arguments)
    if (a == name || (utf8::valid(a) && a.starts_with(joined))) return true;
  return false;
}

// An absent option is a success with an empty optional; a repeated option or one without a value
// is an error, so no choice between two paths is ever made.
Result<std::optional<stdfs::path>> option_path(const ColmapArgs& arguments, std::string_view name,
                                               const stdfs::path& working_directory) {
  std::optional<size_t> at;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (at) return fail_message(fmt::format("Duplicate protected mapper option {}", name));
    at = i;
  }
  if (!at) return std::optional<stdfs::path>{};
  if (*at + 1 >= arguments.size())
    return fail_message(fmt::format("Mapper option {} has no value", name));
  TZ_TRY(resolved, resolved_path(arguments[*at + 1], working_directory));
  return std::optional<stdfs::path>{std::move(resolved)};
}

// Returns one entry per occurrence, in either form, holding the value as written. It does not
// judge whether the value disables anything; the caller does. An entry is empty when the value is
// missing or is not valid UTF-8.
std::vector<std::optional<std::string>> option_explicitly_disabled(const ColmapArgs& arguments,
                                                                   std::string_view name) {
  std::vector<std::optional<std::string>> out;
  const std::string joined = fmt::format("{}=", name);
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == name) {
      if (i + 1 < arguments.size() && utf8::valid(arguments[i + 1]))
        out.emplace_back(arguments[i + 1]);
      else
        out.emplace_back(std::nullopt);
    } else if (utf8::valid(arguments[i]) && arguments[i].starts_with(joined)) {
      out.emplace_back(arguments[i].substr(joined.size()));
    }
  }
  return out;
}

Result<sqlite::Database> open_database(const stdfs::path& path) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::ReadOnly;
  // With URI handling off, a path that starts with "file:" is taken as a plain file name.
  options.uri = false;
  options.mapper = sfm::database_read_error;
  return sqlite::Database::open(path, options);
}

// An empty optional means the command does not qualify and the first outcome stands. An error
// means that the question could not be answered, and it is reported as such.
Result<std::optional<InitializationRequest>> eligible_request(
    const ColmapArgs& arguments, const stdfs::path& working_directory) {
  using None = std::optional<InitializationRequest>;
  if (arguments.empty() || arguments.front() != "mapper") return None{};
  for (std::string_view option : kIneligibleOptions)
    if (option_present(arguments, option)) return None{};
  if (option_present(arguments, "--Mapper.fix_existing_frames")) {
    auto entries = option_explicitly_disabled(arguments, "--Mapper.fix_existing_frames");
    // Tolerated only when given exactly once with 0 or false; given twice it disqualifies the
    // command, even if both values are 0.
    if (entries.size() != 1 || !entries[0] || (*entries[0] != "0" && *entries[0] != "false"))
      return None{};
  }
  // option_path below reads only the separate form, so a joined path would be missed and the
  // request would describe the wrong set of images.
  for (const auto& a : arguments)
    if (utf8::valid(a) &&
        (a.starts_with("--database_path=") || a.starts_with("--Mapper.image_list_path=")))
      return None{};
  TZ_TRY(database, option_path(arguments, "--database_path", working_directory));
  if (!database) return None{};
  TZ_TRY(list, option_path(arguments, "--Mapper.image_list_path", working_directory));
  InitializationRequest request{*database, std::nullopt};
  if (list) {
    TZ_TRY(text, fs::read_file(*list));
    if (!utf8::valid(text))
      return fail(Error::io(invalid_data_error("stream did not contain valid UTF-8")));
    std::unordered_set<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string_view line(text.data() + start,
                            (end == std::string::npos ? text.size() : end) - start);
      start = end == std::string::npos ? text.size() : end + 1;
      if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      // Repeats are an error here, whereas file_names folds them silently.
      if (!names.emplace(line).second)
        return fail_message("Mapper image list contains duplicate names");
    }
    request.image_names = std::move(names);
  }
  TZ_TRY(db, open_database(*database));
  TZ_TRY(st,
         db.prepare("SELECT images.name,cameras.model FROM images JOIN cameras USING(camera_id)"));
  while (true) {
    TZ_TRY(row, st.step());
    if (!row) break;
    TZ_TRY(name, st.get_text(0));
    if (request.image_names && !request.image_names->contains(name)) continue;
    TZ_TRY(model, st.get_i64(1));
    // An out-of-range id is reported as a database error and not as an unsupported model, since
    // the stored value itself is invalid.
    if (model < INT32_MIN || model > INT32_MAX)
      return fail(
          db.map(sqlite::Failure{sqlite::Failure::kOutOfRange, 0, "camera model out of range"}));
    // One selected image with another camera model is enough to disqualify the whole command.
    if (!accepted_model(model)) return None{};
  }
  return None{std::move(request)};
}

// Rewrites a command for one seed: the output goes to the attempt folder, earlier random seeds are
// dropped, and the first image and seed 0 are appended. For image 5, {mapper, --output_path,
// /a/out, --Mapper.random_seed, 7} becomes {mapper, --output_path, /a/try,
// --Mapper.init_image_id1, 5, --Mapper.random_seed, 0}. The second image is left for COLMAP to
// choose.
Result<ColmapArgs> recovery_args(const ColmapArgs& arguments, const stdfs::path& attempt_folder,
                                 uint32_t image_id) {
  if (arguments.empty() || arguments.front() != "mapper" ||
      option_present(arguments, "--input_path") ||
      option_present(arguments, "--Mapper.init_image_id1") ||
      option_present(arguments, "--Mapper.init_image_id2") ||
      option_present(arguments, "--Mapper.constant_camera_list_path"))
    return fail_message("Constrained Mapper initialization cannot be replaced");
  if (image_id < 1 || image_id > 2147483646)
    return fail_message("Invalid COLMAP initialization image");
  ColmapArgs out;
  bool output_seen = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--output_path") {
      if (output_seen || i + 1 == arguments.size())
        return fail_message("Invalid mapper output option");
      out.push_back(a);
      out.push_back(attempt_folder.string());
      output_seen = true;
      // Skips the old output folder, which has just been replaced; otherwise it would be copied as
      // a stray argument.
      ++i;
    } else if (a == "--Mapper.random_seed") {
      if (i + 1 == arguments.size()) return fail_message("Mapper random seed is missing");
      ++i;
    } else {
      out.push_back(a);
    }
  }
  if (!output_seen) return fail_message("Mapper output path is missing");
  out.insert(out.end(),
             {"--Mapper.init_image_id1", std::to_string(image_id), "--Mapper.random_seed", "0"});
  return out;
}

Result<stdfs::path> create_attempt_output(const stdfs::path& output) {
  // The parent of a root is the root itself, so there is no place for a sibling folder.
  if (!output.has_parent_path() || output.parent_path() == output)
    return fail(Error::unsupported_path(output));
  // A sibling keeps the attempt apart from the first output, and a random name with exclusive
  // creation ensures that no existing folder is reused.
  const stdfs::path folder =
      output.parent_path() / fmt::format("initialization-attempt-{}", crypto::uuid_v4());
  TZ_CHECK(fs::make_dir_exclusive(folder, 0777));
  return folder;
}

// Needs both a low registration ratio and invalid cameras. 30 of 100 images give 0.3, which is
// compared with the configured good ratio; the zero test prevents a division by zero.
bool should_recover(const ModelAssessment& model, uint64_t input_images) {
  if (input_images == 0) return false;
  const double ratio =
      static_cast<double>(model.registered_images) / static_cast<double>(input_images);
  return ratio < presets::pipeline_optimization_config()->shared.good_registration_ratio &&
         !model.cameras_valid;
}

// Covers two situations: with `first_failure` the first run ended in a failure, without it the run
// succeeded but its cameras may be invalid. `run` is taken by value because the loop may change
// its arguments and backend decision.
Status recover_mapper_initialization(std::optional<EngineProcessFailure> first_failure,
                                     MapperRun run, const process::ProcessManager& manager) {
  // Reports the first run as if no recovery had been tried. It moves the failure out, so call it
  // only as the final return; the history keeps its own copy.
  auto first_outcome = [&]() -> Status {
    if (first_failure) return fail(Error::engine_failed(std::move(*first_failure)));
    return {};
  };
  const ColmapArgs& args = run.arguments;
  if (args.empty() || args.front() != "mapper") return first_outcome();
  for (const auto& a : args)
    if (a == "--input_path" || (utf8::valid(a) && a.starts_with("--input_path=")))
      return first_outcome();

  std::vector<EngineProcessFailure> history;
  if (first_failure) history.push_back(*first_failure);
  // Tells whether the latest run was rejected geometrically, which decides what kind of error is
  // returned at the end.
  bool rejected = first_failure.has_value();
  auto with_history = [&](Error e) {
    return fail(with_previous_geometry_attempts(std::move(e), history));
  };

  auto output = resolved_path(run.output_path, run.working_directory);
  if (!output) return with_history(std::move(output).error());
  const CancellationToken token = manager.child_token();

  auto first = blocking_item("mapper-output-inspection", "Mapper output inspection failed: {}",
                             [o = *output, token] { return assess_output(o, token); });
  if (!first) return with_history(std::move(first).error());
  std::optional<ModelAssessment> best = std::move(*first);
  const bool no_model_case = first_failure.has_value();
  // A failed run that nevertheless left a model is not a missing initialisation, so its failure is
  // returned unchanged.
  if (first_failure && best) return first_outcome();
  // After a success there is work only if a model exists and its cameras are invalid. Past this
  // point, `best` is empty in the failure case and holds an invalid model in the other.
  if (!first_failure && (!best || best->cameras_valid)) return {};

  // The job captures copies of the arguments and the folder, so it does not depend on the local
  // variables of this call.
  auto selection = blocking_item(
      "mapper-initialization-inspection", "Mapper initialization inspection failed: {}",
      [args, wd = run.working_directory, token]() -> Result<std::optional<SeedSelection>> {
        TZ_TRY(request, eligible_request(args, wd));
        if (!request) return std::optional<SeedSelection>{};
        TZ_TRY(seeds, select_seed_images(*request, token));
        return std::optional<SeedSelection>{std::move(seeds)};
      });
  if (!selection) return with_history(std::move(selection).error());
  // A command that does not qualify keeps its first result, which can be a success with invalid
  // cameras.
  if (!*selection) return first_outcome();
  const SeedSelection seeds = std::move(**selection);

  if (no_model_case) {
    append_explanation(
        run.log_path,
        fmt::format("[Quintavor] The first unconstrained Mapper attempt ended with an explicit "
                    "geometric no-model result; checking at most {} deterministic first-image "
                    "initializations. Original images, masks, matches, camera parameters and "
                    "geometric thresholds are unchanged.\n[Quintavor] "
                    "initialization_rejection=no_sparse_model\n",
                    seeds.image_ids.size()));
  } else {
    // Can be tested only now, because the number of input images comes from the seed selection.
    if (!should_recover(*best, seeds.input_images)) return {};
    append_explanation(
        run.log_path,
        fmt::format("[Quintavor] Invalid cold Mapper intrinsics with {}/{} registered images; "
                    "checking at most {} deterministic first-image initializations. Original "
                    "images, masks, matches and geometric thresholds are unchanged.\n[Quintavor] "
                    "initialization_rejection=invalid_intrinsics\n{}\n",
                    best->registered_images, seeds.input_images, seeds.image_ids.size(),
                    joined_lines(best->camera_problems)));
  }

  // Dereferences `best`, so both callers first check that it holds a valid model.
  auto save_and_finish = [&]() -> Status {
    auto saved = initialization_selection::save(*output, *best, token);
    if (!saved) return with_history(std::move(saved).error());
    return {};
  };

  int i = 0;
  for (uint32_t id : seeds.image_ids) {
    ++i;
    // Cancellation is returned without the history, so it is not presented as a geometric failure.
    if (auto c = initialization_selection::check_cancel(token); !c) return c;
    auto attempt = create_attempt_output(*output);
    if (!attempt) return with_history(std::move(attempt).error());
    auto attempt_args = recovery_args(run.arguments, *attempt, id);
    if (!attempt_args) return with_history(std::move(attempt_args).error());
    // The base arguments get the same folder and seed, so a fallback that starts from them repeats
    // this attempt and does not write to the original output.
    auto attempt_base = recovery_args(run.base_arguments, *attempt, id);
    if (!attempt_base) return with_history(std::move(attempt_base).error());
    append_explanation(run.log_path,
                       fmt::format("[Quintavor] Initialization check {}/{}: first image ID {}. BA "
                                   "remains parallel; no fixed second image or relaxed geometric "
                                   "threshold.\n",
                                   i, kAttempts, id));
    MapperRun attempt_run{*attempt_args, *attempt_base, run.ba_decision,       run.log_path,
                          run.colmap,    *attempt,      run.working_directory, run.on_update};
    auto [outcome, caspar_kept] = run_mapper_with_ceres_fallback_once(attempt_run, manager);
    // Once Caspar has been dropped, the remaining seeds start directly on Ceres. If check 1 falls
    // back, check 2 does not try Caspar again.
    if (run.ba_decision.backend == BaBackend::Caspar && !caspar_kept) {
      run.arguments = run.base_arguments;
      append_explicit_ceres_options(run.arguments);
      run.ba_decision = ceres_selection("Ceres retained after Caspar compatibility fallback");
    }
    if (!outcome) {
      Error e = std::move(outcome).error();
      // Only geometric failures justify another seed; any other error would probably recur or hide
      // a real problem, so it ends the recovery.
      if (!is_recoverable_mapper_geometry_failure(e)) return with_history(std::move(e));
      rejected = true;
      append_explanation(
          run.log_path,
          fmt::format("[Quintavor] Initialization check {}/{} rejected geometrically; {} and "
                      "checking the remaining frozen seeds.\n{}\n",
                      i, kAttempts,
                      best && best->cameras_valid ? "retaining the previous verified candidate"
                                                  : "no verified candidate is available",
                      e.display()));
      // The failure is moved out of `e` only after its text has been logged above.
      if (EngineProcessFailure* f = e.engine_failure()) history.push_back(std::move(*f));
      continue;
    }
    // The run completed, even if the inspection below finds no model, so the final error must not
    // be an earlier engine failure.
    rejected = false;
    auto candidate =
        blocking_item("mapper-output-inspection", "Mapper output inspection failed: {}",
                      [a = *attempt, token] { return assess_recovery_output(a, token); });
    if (!candidate) return with_history(std::move(candidate).error());
    if (*candidate) {
      const ModelAssessment& c = **candidate;
      if (!c.cameras_valid)
        append_explanation(run.log_path,
                           fmt::format("[Quintavor] Initialization check {}: "
                                       "initialization_rejection=invalid_intrinsics\n{}\n",
                                       i, joined_lines(c.camera_problems)));
      // The candidate is offered even if its cameras are invalid; the promotion step decides,
      // working on copies of both assessments, and an empty result leaves `best` as it was.
      auto promoted = blocking_item(
          "mapper-model-admission", "Mapper model admission failed: {}",
          [o = *output, b = best, c, token] { return promote_if_better(o, b, c, token); });
      if (!promoted) return with_history(std::move(promoted).error());
      if (*promoted) {
        best = std::move(**promoted);
        append_explanation(run.log_path,
                           fmt::format("[Quintavor] Valid initialization adopted: {}/{} registered "
                                       "images. Previous model outputs are preserved.\n",
                                       best->registered_images, seeds.input_images));
      }
    }
    // No later seed can register more than every image. With 120 of 120 the loop ends here, while
    // 119 of 120 goes on to the next seed.
    if (best && best->cameras_valid && best->registered_images >= seeds.input_images)
      return save_and_finish();
  }
  // Tested before a result is accepted, so a cancelled recovery saves no selection.
  if (token.cancelled()) return fail(Error::cancelled());
  if (best && best->cameras_valid) return save_and_finish();
  // The last rejection becomes the error itself and leaves the history so that it is not listed
  // twice. If the first run and three checks fail, the third check's failure is returned with the
  // three earlier ones attached.
  if (rejected && !history.empty()) {
    EngineProcessFailure last = std::move(history.back());
    history.pop_back();
    return with_history(Error::engine_failed(std::move(last)));
  }
  // Reached when the last run completed without leading to a valid model, or when no engine
  // failure was recorded. The wording depends on whether there was a model at all.
  return with_history(Error::message(
      best ? "COLMAP initialization produced invalid camera parameters; bounded alternative "
             "initializations did not produce a better valid reconstruction"
           : "COLMAP initialization did not produce a valid sparse model during bounded "
             "alternative initializations"));
}

}  // namespace tz::engines
