/*
 * Starts COLMAP through the process manager and turns an unsuccessful run into a classified engine
 * failure. run_colmap first puts in the panorama camera when the working folder holds a record for
 * it, then feeds each output line to an evidence collector that is read after the process has
 * ended. The help probes take a shorter path: they run a subcommand with -h, join both output
 * streams and pick option names by searching that text. The remaining functions write the step log
 * and normalise paths, and start no process.
 */
#include "engines/colmap/runner.h"

#include <fcntl.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/errors/failure.h"
#include "core/files/fs.h"
#include "core/records/json.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "media/panorama/checkpoint.h"

namespace tz::engines {

namespace {

// The equirectangular size of the panorama checkpoint record in `text`, read by the panorama
// record reader (a video's checkpoint has no image sources).
Result<std::pair<uint32_t, uint32_t>> panorama_size(std::string_view text) {
  TZ_TRY(c, media::PanoramaCheckpoint::from_bytes(text));
  return std::pair{c.sfm_width, c.sfm_height};
}

// A JSON reader failure becomes the unreadable-output case; other errors pass unchanged.
Error as_unreadable(Error e) {
  // A Message error that carries text is rewrapped as a Json error with the same text, so both
  // kinds reach the caller of run_colmap as one.
  if (e.is(Error::Kind::Json)) return e;
  if (const std::string* t = e.text(); t && e.is(Error::Kind::Message)) return Error::json(*t);
  return e;
}

// Whether a finished COLMAP mapper run ended without a model for geometric reasons: it said that
// it could not create any sparse model, and nothing else in its output points to a crash, a
// storage problem or another failure.
bool geometric_no_model(std::string_view label, const process::ProcessOutput& out,
                        const EngineFailureEvidence::Data& d) {
  // Each condition narrows the case: an abnormal end, a recorded failure line or storage evidence
  // is enough to answer false even when the no-model message was seen.
  return label == "mapper" && !out.termination.abnormal() && d.no_sparse_model && !d.failure_line &&
         d.storage.empty();
}

std::string optional_code(const std::optional<int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

// Only the first camera-model option is handled, since the list is rebuilt and the function
// returns. With size 4096 by 2048, a list holding camera_model SIMPLE_RADIAL and no camera_params
// ends with camera_model EQUIRECTANGULAR in the same place and camera_params 4096,2048 added at
// the end.
void apply_panorama_camera(ColmapArgs& args, uint32_t width, uint32_t height) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--ImageReader.camera_model") continue;
    if (i + 1 < args.size()) args[i + 1] = "EQUIRECTANGULAR";
    // The camera parameters are given once: an existing option takes the panorama size, any
    // further copy is dropped; without one the option is appended. COLMAP refuses an option
    // given twice, so appending a second copy would fail the extraction.
    const std::string params = fmt::format("{},{}", width, height);
    bool placed = false;
    ColmapArgs out;
    out.reserve(args.size() + 2);
    for (size_t k = 0; k < args.size(); ++k) {
      if (args[k] == "--ImageReader.camera_params" && k + 1 < args.size()) {
        if (!placed) {
          out.push_back(args[k]);
          out.push_back(params);
          placed = true;
        }
        // Steps over the old value too, which would otherwise be copied as a stray argument.
        ++k;
        continue;
      }
      out.push_back(std::move(args[k]));
    }
    if (!placed) {
      out.emplace_back("--ImageReader.camera_params");
      out.push_back(params);
    }
    args = std::move(out);
    return;
  }
}

Status run_colmap(const process::ProcessManager& manager, const stdfs::path& colmap,
                  ColmapArgs args, const stdfs::path& working_directory,
                  const stdfs::path& log_path, process::UpdateCallback on_update) {
  const stdfs::path panorama = working_directory / kPanoramaCameraFile;
  std::error_code ec;
  // This must come before args is moved into the spec, because it rewrites the list in place. The
  // error_code overload makes a folder that cannot be examined count as having no record instead
  // of throwing.
  if (!args.empty() && args.front() == "feature_extractor" &&
      stdfs::is_regular_file(panorama, ec)) {
    TZ_TRY(text, fs::read_file(panorama));
    auto size = panorama_size(text);
    if (!size) return fail(as_unreadable(std::move(size).error()));
    apply_panorama_camera(args, size->first, size->second);
  }
  std::string label = args.empty() ? std::string() : utf8::lossy(args.front());
  // Shared ownership keeps the collector alive for the stored callback as well as for the failure
  // report built after the run.
  auto evidence = std::make_shared<EngineFailureEvidence>();

  process::ProcessSpec spec;
  spec.program = colmap;
  spec.args = std::move(args);
  spec.working_dir = working_directory;
  spec.log_path = log_path;
  spec.on_update = [evidence, cb = std::move(on_update)](const process::ProcessUpdate& u) {
    if (const auto* line = std::get_if<process::ProcessUpdate::Output>(&u.event))
      evidence->observe(line->line);
    if (cb) cb(u);
  };
  // Returns here when the manager reports an error of its own; a process that ran but did not
  // succeed comes back as a value and is classified below.
  TZ_TRY(out, manager.run(std::move(spec)));
  if (out.success) return {};
  EngineProcessFailure f =
      EngineProcessFailure::from_output_with_evidence(kEngineColmap, label, out, *evidence);
  f.geometric_no_model = geometric_no_model(label, out, evidence->snapshot());
  return fail(Error::engine_failed(std::move(f)));
}

Status append_log(const stdfs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) TZ_CHECK(fs::make_dirs(path.parent_path()));
  TZ_TRY(fd, fs::open(path, O_WRONLY | O_APPEND | O_CREAT, 0666));
  TZ_CHECK(fs::write_all(fd.get(), bytes));
  // The status of close is passed on so that a write error reported only at that point still
  // reaches the caller.
  return fd.close();
}

void append_explanation(const stdfs::path& path, std::string_view text) {
  if (auto st = append_log(path, text); !st)
    spdlog::warn("Could not append the COLMAP explanation error={}", st.error().display());
}

Result<std::string> command_help(const process::ProcessManager& manager, const stdfs::path& colmap,
                                 std::string_view subcommand) {
  process::ProcessSpec spec;
  spec.program = colmap;
  spec.args = {std::string(subcommand), "-h"};
  if (colmap.has_parent_path()) spec.working_dir = colmap.parent_path();
  TZ_TRY(out, manager.run(std::move(spec)));
  if (!out.success)
    return fail(Error::engine_interface_unsupported(fmt::format(
        "COLMAP {} -h 退出码 {}", subcommand, optional_code(out.termination.exit_code))));
  return out.stdout_text + "\n" + out.stderr_text;
}

std::optional<GpuOptionPair> feature_gpu_options_from_help(std::string_view help) {
  // Only the use-GPU name is searched; the index option is taken to share its prefix. A text
  // naming both families yields the FeatureExtraction pair because it is tested first.
  if (help.find("--FeatureExtraction.use_gpu") != std::string_view::npos)
    return GpuOptionPair{"--FeatureExtraction.use_gpu", "--FeatureExtraction.gpu_index"};
  if (help.find("--SiftExtraction.use_gpu") != std::string_view::npos)
    return GpuOptionPair{"--SiftExtraction.use_gpu", "--SiftExtraction.gpu_index"};
  return std::nullopt;
}

std::optional<GpuOptionPair> matching_gpu_options_from_help(std::string_view help) {
  if (help.find("--FeatureMatching.use_gpu") != std::string_view::npos)
    return GpuOptionPair{"--FeatureMatching.use_gpu", "--FeatureMatching.gpu_index"};
  if (help.find("--SiftMatching.use_gpu") != std::string_view::npos)
    return GpuOptionPair{"--SiftMatching.use_gpu", "--SiftMatching.gpu_index"};
  return std::nullopt;
}

Result<GpuOptionPair> feature_gpu_options(const process::ProcessManager& manager,
                                          const stdfs::path& colmap) {
  TZ_TRY(help, command_help(manager, colmap, "feature_extractor"));
  if (auto pair = feature_gpu_options_from_help(help)) return *pair;
  return fail(
      Error::engine_interface_unsupported("COLMAP feature_extractor 不支持已知的 SIFT GPU 参数"));
}

Result<GpuOptionPair> matching_gpu_options(const process::ProcessManager& manager,
                                           const stdfs::path& colmap, std::string_view matcher) {
  TZ_TRY(help, command_help(manager, colmap, matcher));
  if (auto pair = matching_gpu_options_from_help(help)) return *pair;
  return fail(Error::engine_interface_unsupported(
      fmt::format("COLMAP {} 不支持已知的 SIFT GPU 参数", matcher)));
}

Status require_verified_cli(const stdfs::path& colmap) {
  std::error_code ec;
  if (stdfs::is_regular_file(colmap, ec)) return {};
  return fail(Error::engine_not_found(colmap.string()));
}

Result<stdfs::path> resolved_path(const stdfs::path& path, const stdfs::path& base) {
  stdfs::path absolute = path.is_absolute() ? path : base / path;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    absolute = stdfs::absolute(absolute, ec);
    if (ec) return fail_errno(ec.value());
  }
  // Dot-dot is resolved by name, before links are looked at: /a/b/../c becomes /a/c even when /a/b
  // is a link to another folder. The count of kept names lets a path that climbs above the root be
  // refused instead of stopping at the root.
  stdfs::path normal = absolute.root_path();
  size_t names = 0;
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (names == 0) return fail(Error::unsupported_path(absolute));
      normal = normal.parent_path();
      --names;
      continue;
    }
    normal /= part;
    ++names;
  }
  // Collects names from the deepest upward until an existing ancestor is found. For
  // /data/run/sparse/0 with only /data/run present, missing holds 0 then sparse, and the reverse
  // loop below puts them back as sparse/0 under the canonical /data/run.
  std::vector<stdfs::path> missing;
  stdfs::path existing = normal;
  while (true) {
    std::error_code ec;
    if (stdfs::exists(existing, ec) && !ec) break;
    if (!existing.has_filename() || !existing.has_parent_path() ||
        existing.parent_path() == existing)
      return fail(Error::unsupported_path(normal));
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  stdfs::path out = stdfs::canonical(existing, ec);
  if (ec) return fail_errno(ec.value());
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

stdfs::path database_folder(const stdfs::path& database) {
  stdfs::path parent = database.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

}  // namespace tz::engines
