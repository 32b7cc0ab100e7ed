/*
 * Builds the trainer's command line, runs it in the export folder and judges the result by exit
 * status, console evidence and the exported file. Old exports are deleted before the start,
 * because a file found afterwards is taken as the new model. While the process runs, the output
 * handler records splat counts, failure evidence and the opened device in cells shared with
 * train(). Once the run ends, the device findings are weighed first, then the run's own error, and
 * last the output file.
 */
#include "engines/trainer/trainer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "engines/diagnostics.h"

namespace tz::engines {

namespace {

// Picked by index: 0 for creating the folder, 1 for inspecting an old export, 2 for removing it.
// Keep the order in step with those uses.
constexpr std::string_view kPrepareDiag[] = {
    "training_preparation_operation=prepare_brush_output\npath_role=brush_output\n"
    "io_substep=create_directory",
    "training_preparation_operation=prepare_brush_output\npath_role=brush_candidate\n"
    "io_substep=inspect_incomplete_candidate",
    "training_preparation_operation=prepare_brush_output\npath_role=brush_candidate\n"
    "io_substep=remove_incomplete_candidate",
};
constexpr std::string_view kRunDiag =
    "training_preparation_operation=run_brush\npath_role=brush_process_io\n"
    "io_substep=execute_and_capture";
constexpr std::string_view kValidateDiag =
    "training_preparation_operation=validate_brush_output\npath_role=brush_candidate\n"
    "io_substep=read_metadata";

// Fixed notation writes 0.0000001 where the general form would give 1e-07. 512 characters hold any
// finite double, whose longest fixed forms need roughly 330 to 350, so the fmt fallback is a last
// resort.
template <class T>
std::string shortest_fixed(T v) {
  std::array<char, 512> buf{};
  auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), p);
}

// The first token of `s` split at Unicode white space.
std::string_view first_token(std::string_view s) {
  s = utf8::trim_start(s);
  size_t i = 0;
  while (i < s.size()) {
    // The position is decoded into a copy and taken over only for a non-space character, so the
    // token ends just before the white space even when that is several bytes long.
    size_t q = i;
    if (utf8::is_white_space(utf8::decode_at(s, q))) break;
    i = q;
  }
  return s.substr(0, i);
}

// Follows links, and answers false for a missing path or any other stat error.
bool regular_file(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Falls back to the path as given when the absolute form can't be computed. The normalising is
// purely textual: "a/../b" becomes "b" without looking at the disk, even if "a" is a link.
stdfs::path absolute_of(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path a = stdfs::absolute(p, ec);
  return ec ? p : a.lexically_normal();
}

// Removes a stale export without following a link; a folder in its place fails.
Status remove_stale_export(const stdfs::path& p) {
  struct stat st {};
  // lstat sees a dangling link, which stat would report as missing and so leave in place.
  if (::lstat(p.c_str(), &st) != 0) {
    // Nothing to remove is the normal case of a first run and counts as success.
    if (errno == ENOENT) return {};
    return fail(Error::io_errno(errno).with_io_diagnostic(kPrepareDiag[1]));
  }
  if (::unlink(p.c_str()) != 0)
    return fail(Error::io_errno(errno).with_io_diagnostic(kPrepareDiag[2]));
  return {};
}

// The state shared between the output handler and the run.
struct RunCells {
  explicit RunCells(uint64_t total_steps) : evidence(total_steps) {}
  EngineFailureEvidence evidence;  // locks itself
  // Guards the three optionals below. They are written by the output handler and copied out by
  // train() after the run.
  std::mutex mu;
  std::optional<uint64_t> last_splats;
  std::optional<std::string> observed_device;
  std::optional<std::string> mismatch;
};

}  // namespace

std::string trainer_number(double v) {
  return shortest_fixed(v);
}
// Kept apart from the double overload: 0.1f prints as "0.1", but widened to double it would print
// as "0.10000000149011612".
std::string trainer_number(float v) {
  return shortest_fixed(v);
}

std::vector<std::string> train_args_for_mode(const stdfs::path& dataset,
                                             const stdfs::path& export_dir,
                                             const presets::BrushTrainingPreset& preset,
                                             bool panorama) {
  std::vector<std::string> args;
  if (panorama) {
    // train_arguments looks for this "--sh-degree" and replaces its value when the initial model
    // has a degree of its own.
    for (const char* a : {"--growth-start-iter", "0", "--sh-degree", "3"}) args.emplace_back(a);
  }
  auto pair = [&](const char* name, std::string value) {
    args.emplace_back(name);
    args.push_back(std::move(value));
  };
  pair("--total-train-iters", std::to_string(preset.total_steps));
  pair("--max-resolution", std::to_string(preset.max_resolution));
  pair("--refine-every", std::to_string(preset.refine_every));
  // Without a cap the option is left out altogether, so the trainer's own default applies.
  if (preset.max_splats) pair("--max-splats", std::to_string(*preset.max_splats));
  if (const auto& d = preset.densification) {
    pair("--growth-grad-threshold", trainer_number(d->growth_grad_threshold));
    pair("--growth-select-fraction", trainer_number(d->growth_select_fraction));
    pair("--growth-stop-iter", std::to_string(d->growth_stop_iter));
  }
  // Decided by what the dataset folder holds, not by the panorama argument; both files must be
  // there.
  if (regular_file(dataset / "manifest.json") && regular_file(dataset / "signature.json"))
    pair("--max-scene-batch-cache-size", "2GiB");
  // The interval equals the run length: a 30000-step run reaches it once, at its last step.
  pair("--export-every", std::to_string(preset.total_steps));
  // Absolute paths: a folder name can never read as an option.
  pair("--export-path", absolute_of(export_dir).string());
  pair("--export-name", std::string(kTrainerExportName));
  args.push_back(absolute_of(dataset).string());
  return args;
}

Result<std::vector<std::string>> train_arguments(const TrainRequest& r) {
  // A warm start brings its own growth start and degree, so the panorama pair is suppressed;
  // otherwise both options would appear twice.
  std::vector<std::string> args =
      train_args_for_mode(r.dataset, r.export_dir, r.preset, r.panorama && !r.warm_start);
  // Under a warm start the initial degree is ignored, and its range is not checked either.
  if (!r.warm_start && r.init_sh_degree) {
    if (*r.init_sh_degree > 3) return fail_message("Unsupported initialization SH degree");
    auto it = std::find(args.begin(), args.end(), "--sh-degree");
    // For a panorama with initial degree 2, the preset "--sh-degree 3" becomes "--sh-degree 2"
    // while "--growth-start-iter 0" stays. Other runs have no such option yet and get the pair
    // added.
    if (it != args.end() && it + 1 != args.end()) {
      *(it + 1) = std::to_string(*r.init_sh_degree);
    } else {
      args.emplace_back("--sh-degree");
      args.push_back(std::to_string(*r.init_sh_degree));
    }
  }
  if (r.alpha_mode) {
    args.emplace_back("--alpha-mode");
    args.push_back(*r.alpha_mode);
  }
  if (const auto& w = r.warm_start) {
    std::vector<std::string> front = {"--growth-start-iter", std::to_string(w->growth_start),
                                      "--sh-degree",         std::to_string(w->sh_degree),
                                      "--lr-mean",           trainer_number(w->lr_mean),
                                      "--lr-mean-end",       trainer_number(w->lr_mean_end),
                                      "--lr-coeffs-dc",      trainer_number(w->lr_coeffs_dc),
                                      "--lr-opac",           trainer_number(w->lr_opac),
                                      "--lr-scale",          trainer_number(w->lr_scale),
                                      "--lr-rotation",       trainer_number(w->lr_rotation),
                                      "--mean-noise-weight", trainer_number(w->mean_noise_weight)};
    args.insert(args.begin(), front.begin(), front.end());
  }
  return args;
}

// Traced on "Refine iter 200, 15000 splats": the text after the marker splits at the comma into
// "200" and "15000 splats", and the part before the space is returned as 15000. A line with the
// refine marker but another shape gives nothing; the initial form is not tried on it.
std::optional<uint64_t> brush_splat_count(std::string_view line) {
  constexpr std::string_view kRefine = "Refine iter ";
  constexpr std::string_view kInitial = "Initial splats initialized in";
  if (size_t at = line.find(kRefine); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + kRefine.size());
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // The iteration is parsed just to confirm the line's shape; its value is dropped.
    if (!parse_plain_unsigned<uint64_t>(utf8::trim(rest.substr(0, comma)))) return std::nullopt;
    std::string_view after = utf8::trim(rest.substr(comma + 1));
    size_t space = after.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!after.substr(space + 1).starts_with("splats")) return std::nullopt;
    return parse_plain_unsigned<uint64_t>(after.substr(0, space));
  }
  if (line.find(kInitial) != std::string_view::npos) {
    // The last ": " is used, so colons in a log prefix do no harm. In "Initial splats initialized
    // in 1.2s: 15000" it leaves "15000", and text after that token is ignored.
    size_t colon = line.rfind(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view token = first_token(line.substr(colon + 2));
    if (token.empty()) return std::nullopt;
    return parse_plain_unsigned<uint64_t>(token);
  }
  return std::nullopt;
}

Result<stdfs::path> resolve_train_output(const process::ProcessOutput& output,
                                         const stdfs::path& candidate, const stdfs::path& alternate,
                                         const EngineFailureEvidence& evidence) {
  // A zero exit is not enough: if the console evidence recorded a failed final export, the run is
  // reported as an engine failure even when a file exists.
  if (output.success && !evidence.snapshot().final_export_failure) {
    // The requested name is tried first, then the one with the extra ".ply". A missing file or
    // something other than a regular file moves on to the next name, while any other stat error
    // ends the search as an I/O error.
    for (const stdfs::path* p : {&candidate, &alternate}) {
      struct stat st {};
      if (::stat(p->c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return fail(Error::io_errno(errno).with_io_diagnostic(kValidateDiag));
      }
      if (S_ISREG(st.st_mode)) return *p;
    }
    return fail_message(fmt::format("Brush 未生成预期文件：{}", candidate.string()));
  }
  return fail(Error::engine_failed(
      EngineProcessFailure::from_output_with_evidence(kEngineTrainer, "train", output, evidence)));
}

Result<stdfs::path> train(const TrainRequest& r, const process::ProcessManager& manager) {
  // Asked before the disk is touched, so a cancelled caller keeps its earlier exports.
  if (manager.root_token().cancelled()) return fail(Error::cancelled());
  if (auto made = fs::make_dirs(r.export_dir); !made)
    return fail(std::move(made).error().with_io_diagnostic(kPrepareDiag[0]));
  const stdfs::path candidate = r.export_dir / kTrainerExportName;
  const stdfs::path alternate = r.export_dir / kTrainerAlternateExportName;
  // Both names must be gone before the start: resolve_train_output tests existence alone and would
  // return an old model as the new one.
  TZ_CHECK(remove_stale_export(candidate));
  TZ_CHECK(remove_stale_export(alternate));
  const process::Environment env = r.policy.environment();
  TZ_TRY(args, train_arguments(r));

  // Shared ownership, because the output handler keeps its own reference to the cells.
  auto cells = std::make_shared<RunCells>(r.preset.total_steps);
  std::optional<std::string> expected;
  // A name is enforced only together with a selector. If no device was imposed, a different
  // adapter or a silent trainer is no error.
  if (r.policy.expected_device && r.policy.device_selector) expected = r.policy.expected_device;
  // A device mismatch cancels the caller's manager: the trainer stops, and every other run of
  // the manager with it.
  const CancellationToken manager_token = manager.root_token();

  process::ProcessSpec spec;
  spec.program = r.trainer;
  spec.args = std::move(args);
  spec.working_dir = r.export_dir;
  spec.log_path = r.log_path;
  spec.on_update = [cells, expected, manager_token,
                    progress = r.progress](const process::ProcessUpdate& u) {
    if (const auto* o = std::get_if<process::ProcessUpdate::Output>(&u.event)) {
      cells->evidence.observe(o->line);
      const auto splats = brush_splat_count(o->line);
      const auto device = observed_wgpu_device(o->line);
      // Only noted while the lock is held; the cancel happens after its release, so nothing it
      // triggers can block on the cells' mutex.
      bool stop = false;
      if (splats || device) {
        std::lock_guard lk(cells->mu);
        // The latest count wins, and lines without one leave it alone.
        if (splats) cells->last_splats = splats;
        if (device) {
          cells->observed_device = device;
          if (expected && !same_device_name(*expected, *device)) {
            // Stays set once recorded: a later line naming the right device replaces
            // observed_device but does not clear this.
            cells->mismatch = device;
            stop = true;
          }
        }
      }
      if (stop) manager_token.cancel();
    }
    // Forwards updates of all kinds, not just output lines, after the cells are up to date and
    // with no lock held.
    if (progress) progress(u);
  };
  auto run = manager.run_with_environment(std::move(spec), env);

  std::optional<std::string> mismatch, observed;
  std::optional<uint64_t> last_splats;
  {
    std::lock_guard lk(cells->mu);
    mismatch = cells->mismatch;
    observed = cells->observed_device;
    last_splats = cells->last_splats;
  }
  auto mismatch_error = [&](const std::string& actual) {
    return fail_message(
        fmt::format("Brush started on a different graphics device (expected {}, actual {})",
                    expected.value_or("unknown"), actual));
  };
  // Comes before the run's own error: the cancel caused by a mismatch can itself make the run
  // fail, and that error would hide the real cause.
  if (mismatch) return mismatch_error(*mismatch);
  if (!run) return fail(std::move(run).error().with_io_diagnostic(kRunDiag));
  if (expected) {
    // An imposed device must be confirmed on the console; without that the run is refused even if
    // it exported a model.
    if (!observed)
      return fail_message(
          "Brush did not report the selected graphics device; generation was stopped");
    if (!same_device_name(*expected, *observed)) return mismatch_error(*observed);
  }
  auto result = resolve_train_output(*run, candidate, alternate, cells->evidence);
  if (!result) {
    // The count is attached only to an error that carries an engine failure; other errors pass
    // through unchanged.
    if (EngineProcessFailure* f = result.error().engine_failure()) {
      f->last_reported_splats = last_splats;
    }
  }
  return result;
}

}  // namespace tz::engines
