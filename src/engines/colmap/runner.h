#pragma once
// The COLMAP command runner: every COLMAP step (feature extraction, matching, retrieval, mapping)
// runs through `run_colmap`, which appends the run to the stage's step log, gathers failure
// evidence from the output and turns an unsuccessful run into a classified engine failure. Also
// the small probes that adapt command lines to the installed COLMAP (help texts and GPU option
// names), the step-log writers and the path normaliser the mapper output guards rest on.
//
// Blocking: each call waits for its COLMAP process; cancellation comes from the process manager.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "engines/colmap/cli.h"

namespace tz::engines {

namespace stdfs = std::filesystem;
using ColmapArgs = std::vector<std::string>;

// The use-GPU switch and the GPU index option of one command kind.
struct GpuOptionPair {
  std::string use_gpu;
  std::string gpu_index;
  bool operator==(const GpuOptionPair&) const = default;
};

inline constexpr std::string_view kPanoramaCameraFile = "panorama-camera.json";

// Runs COLMAP with `args` (subcommand first) in `working_directory`, appending the run record to
// `log_path`. A "feature_extractor" run in a folder holding "panorama-camera.json" gets the
// equirectangular camera of that record.
Status run_colmap(const process::ProcessManager& manager, const stdfs::path& colmap,
                  ColmapArgs args, const stdfs::path& working_directory,
                  const stdfs::path& log_path, process::UpdateCallback on_update = {});

// Replaces the value after "--ImageReader.camera_model" with "EQUIRECTANGULAR" and sets
// "--ImageReader.camera_params" to "W,H": the value of an existing option is replaced (COLMAP is
// never given the option twice), else the option is appended. A command without a camera model
// is unchanged.
void apply_panorama_camera(ColmapArgs& args, uint32_t width, uint32_t height);

// Appends bytes to a log file, creating its folder and the file when missing.
Status append_log(const stdfs::path& path, std::string_view bytes);
// append_log that only warns on failure.
void append_explanation(const stdfs::path& path, std::string_view text);

// "<subcommand> -h": stdout, a newline, stderr.
Result<std::string> command_help(const process::ProcessManager& manager, const stdfs::path& colmap,
                                 std::string_view subcommand);
Result<GpuOptionPair> feature_gpu_options(const process::ProcessManager& manager,
                                          const stdfs::path& colmap);
Result<GpuOptionPair> matching_gpu_options(const process::ProcessManager& manager,
                                           const stdfs::path& colmap, std::string_view matcher);
// The pair chosen from a help text (4.x names first).
std::optional<GpuOptionPair> feature_gpu_options_from_help(std::string_view help);
std::optional<GpuOptionPair> matching_gpu_options_from_help(std::string_view help);

// Success when the path names an existing regular file (links followed).
Status require_verified_cli(const stdfs::path& colmap);

// Absolute, lexically normalised, with the deepest existing ancestor canonicalised.
Result<stdfs::path> resolved_path(const stdfs::path& path, const stdfs::path& base);

// The folder that holds a database file: its parent, or "." when it has none.
stdfs::path database_folder(const stdfs::path& database);

}  // namespace tz::engines
