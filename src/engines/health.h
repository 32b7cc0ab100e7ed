#pragma once
// Engine health checks: one EngineStatus per engine, never a failure as a whole. FFmpeg and
// FFprobe must start and answer "-version"; the trainer must be the headless brush-cli 1.0.0 and
// list every training option the pipeline passes. The COLMAP check lives in colmap_check.h.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "core/records/json.h"
#include "engines/colmap/acceleration.h"
#include "engines/colmap/cli.h"

namespace tz::engines {

enum class EngineKind { Ffmpeg, Ffprobe, Colmap, Brush };
std::string_view to_json_string(EngineKind k);  // "ffmpeg", "ffprobe", "colmap", "brush"
std::string_view debug_name(EngineKind k);      // "Ffmpeg", "Ffprobe", "Colmap", "Brush"

struct EngineStatus {
  EngineKind kind = EngineKind::Ffmpeg;
  std::filesystem::path path;
  bool exists = false;
  bool canStart = false;
  std::optional<std::string> version;
  std::optional<bool> cpuOnly;
  std::optional<ColmapAccelerationStatus> acceleration;
  std::optional<ColmapCliFamily> colmapCliFamily;  // key left out when absent
  std::string detail;

  // Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
  Result<json::Value> to_json() const;
};

Result<json::Value> statuses_to_json(const std::vector<EngineStatus>& statuses);

inline constexpr std::string_view kBrushCliVersion = "brush-cli 1.0.0";
// Options the pipeline passes to the trainer; each must appear as a word of its "--help".
extern const std::vector<std::string_view> kRequiredBrushOptions;

EngineStatus missing(EngineKind kind, const std::filesystem::path& path);
// FFmpeg and FFprobe answer their version query within the probe time limit
// (ffmpeg_input::probe_time_limit) when it is shorter than the engine command limit.
EngineStatus check_basic(const std::filesystem::path& program, EngineKind kind,
                         const std::vector<std::string>& args);
EngineStatus check_brush(const std::filesystem::path& brush);

// The time an engine check lets one of its commands run (help and version queries). A command
// that has not ended by then is stopped and the check reports it as not startable. 60 s unless
// changed (tests shorten it).
std::chrono::milliseconds engine_command_limit();
void set_engine_command_limit(std::chrono::milliseconds limit);

// The status detail of a check command that did not run to its end: a command stopped at the
// engine command limit gives "帮助命令超时：{engine} 在 {seconds} 秒内没有结束，已停止"; any
// other failure is the error's display text.
std::string check_command_failure(EngineKind kind, const Error& e,
                                  std::chrono::milliseconds limit = engine_command_limit());

// Runs one check command through a fresh process manager, in the program's folder, with the
// given limit (the engine command limit unless said otherwise).
Result<process::ProcessOutput> run_check_command(
    const std::filesystem::path& program, std::vector<std::string> args,
    std::chrono::milliseconds limit = engine_command_limit());

// stdout, "\n", stderr.
std::string report_text(const process::ProcessOutput& out);
// The first line whose trimmed text is not empty, trimmed.
std::optional<std::string> first_nonblank_line(std::string_view text);
bool names_regular_file(const std::filesystem::path& p);

}  // namespace tz::engines
