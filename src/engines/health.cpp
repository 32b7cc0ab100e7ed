/*
 * Checks engines by running them and records the outcome in an EngineStatus, where a failure
 * becomes canStart = false plus a detail text. check_basic tests that the file exists, runs one
 * command and takes the version from its output; check_brush builds on that result, then compares
 * the version and searches the help text. Commands go through run_check_command, and their default
 * time limit is one process-wide value that callers can change at run time.
 */
#include "engines/health.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors/debug_form.h"
#include "core/process/ffmpeg_input.h"
#include "core/text/utf8.h"

namespace tz::engines {

namespace {
// Milliseconds, held in an atomic so that one thread may change the limit while another starts a
// check.
std::atomic<int64_t> g_command_limit_ms{60000};
}

std::chrono::milliseconds engine_command_limit() {
  return std::chrono::milliseconds(g_command_limit_ms.load());
}
void set_engine_command_limit(std::chrono::milliseconds limit) {
  g_command_limit_ms.store(limit.count());
}

std::string_view to_json_string(EngineKind k) {
  switch (k) {
    case EngineKind::Ffmpeg:
      return "ffmpeg";
    case EngineKind::Ffprobe:
      return "ffprobe";
    case EngineKind::Colmap:
      return "colmap";
    case EngineKind::Brush:
      return "brush";
  }
  return "ffmpeg";
}

std::string_view debug_name(EngineKind k) {
  switch (k) {
    case EngineKind::Ffmpeg:
      return "Ffmpeg";
    case EngineKind::Ffprobe:
      return "Ffprobe";
    case EngineKind::Colmap:
      return "Colmap";
    case EngineKind::Brush:
      return "Brush";
  }
  return "Ffmpeg";
}

std::string check_command_failure(EngineKind kind, const Error& e,
                                  std::chrono::milliseconds limit) {
  // Only a passed deadline gets the time-out text below; a program that could not be started, for
  // example, keeps its own error text.
  if (!process::is_deadline_exceeded(e)) return e.display();
  std::string_view engine = "FFmpeg";
  switch (kind) {
    case EngineKind::Ffmpeg:
      break;
    case EngineKind::Ffprobe:
      engine = "FFprobe";
      break;
    case EngineKind::Colmap:
      engine = "COLMAP";
      break;
    case EngineKind::Brush:
      engine = "Brush";
      break;
  }
  // The {:g} format drops needless zeros: 60000 ms prints as 60 and 1500 ms as 1.5.
  return fmt::format("帮助命令超时：{} 在 {:g} 秒内没有结束，已停止", engine,
                     static_cast<double>(limit.count()) / 1000.0);
}

const std::vector<std::string_view> kRequiredBrushOptions = {
    "--total-train-iters", "--max-resolution",        "--refine-every",
    "--max-splats",        "--growth-grad-threshold", "--growth-select-fraction",
    "--growth-stop-iter",  "--growth-start-iter",     "--sh-degree",
    "--export-every",      "--export-path",           "--export-name"};

Result<json::Value> EngineStatus::to_json() const {
  const std::string p = path.string();
  // Checked before anything is built, because JSON text must be valid UTF-8 while a Linux path may
  // hold other bytes.
  if (!utf8::valid(p))
    return std::unexpected(Error::json("path contains invalid UTF-8 characters"));
  json::Value v = json::Value::object();
  v.set("kind", to_json_string(kind));
  v.set("path", p);
  v.set("exists", exists);
  v.set("canStart", canStart);
  // An absent version, cpuOnly or acceleration keeps its key with an empty value, unlike
  // colmapCliFamily.
  v.set("version", version ? json::Value(*version) : json::Value());
  v.set("cpuOnly", cpuOnly ? json::Value(*cpuOnly) : json::Value());
  v.set("acceleration", acceleration ? acceleration->to_json() : json::Value());
  if (colmapCliFamily) v.set("colmapCliFamily", engines::to_json(*colmapCliFamily));
  v.set("detail", detail);
  return v;
}

Result<json::Value> statuses_to_json(const std::vector<EngineStatus>& statuses) {
  json::Value arr = json::Value::array();
  for (const auto& s : statuses) {
    // One status that cannot be converted fails the whole list.
    TZ_TRY(v, s.to_json());
    arr.push_back(std::move(v));
  }
  return arr;
}

bool names_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload does not throw for a path that cannot be examined; the answer is then
  // false.
  return std::filesystem::is_regular_file(p, ec);
}

Result<process::ProcessOutput> run_check_command(const std::filesystem::path& program,
                                                 std::vector<std::string> args,
                                                 std::chrono::milliseconds limit) {
  process::ProcessManager manager;
  process::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  // A bare program name has no parent path, so the working folder is left unset for it.
  if (program.has_parent_path()) spec.working_dir = program.parent_path();
  spec.timeout = limit;
  return manager.run(std::move(spec));
}

std::string report_text(const process::ProcessOutput& out) {
  return out.stdout_text + "\n" + out.stderr_text;
}

std::optional<std::string> first_nonblank_line(std::string_view text) {
  size_t start = 0;
  // start can equal the text size, for empty text or after a final newline; that pass sees an
  // empty line and leaves through the break.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = utf8::trim(line);
    if (!trimmed.empty()) return utf8::lossy(trimmed);
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

// exists and canStart stay at their false defaults.
EngineStatus missing(EngineKind kind, const std::filesystem::path& path) {
  EngineStatus s;
  s.kind = kind;
  s.path = path;
  s.detail = fmt::format("未找到 {}", path.string());
  return s;
}

EngineStatus check_basic(const std::filesystem::path& program, EngineKind kind,
                         const std::vector<std::string>& args) {
  if (!names_regular_file(program)) return missing(kind, program);
  EngineStatus s;
  s.kind = kind;
  s.path = program;
  s.exists = true;
  std::chrono::milliseconds limit = engine_command_limit();
  // The shortened limit is also handed to check_command_failure, so the message names the time
  // that really applied.
  if (kind == EngineKind::Ffmpeg || kind == EngineKind::Ffprobe)
    limit = std::min(limit, ffmpeg_input::probe_time_limit());
  auto out = run_check_command(program, args, limit);
  if (!out) {
    s.detail = check_command_failure(kind, out.error(), limit);
    return s;
  }
  // Set even when the command exits with a failure, so a status can carry a version and still have
  // canStart false. stdout comes first in the report, so stderr supplies the line only when stdout
  // is blank.
  s.version = first_nonblank_line(report_text(*out));
  s.canStart = out->success;
  if (out->success) {
    s.detail = "引擎可启动";
  } else {
    const auto& code = out->termination.exit_code;
    s.detail = fmt::format("帮助命令退出码：{}\n{}", code ? fmt::format("{}", *code) : "N/A",
                           out->failure_detail());
  }
  return s;
}

namespace {

// Compares whole whitespace-separated words, so "--max-splats" is not found in
// "--max-splats-extra" or "--max-splats,". The cast to unsigned char is needed because isspace is
// undefined for negative char values.
bool has_word(std::string_view text, std::string_view word) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start && text.substr(start, i - start) == word) return true;
  }
  return false;
}

}  // namespace

EngineStatus check_brush(const std::filesystem::path& brush) {
  EngineStatus s = check_basic(brush, EngineKind::Brush, {"--version"});
  if (!s.canStart) return s;
  // The whole first line must match: extra text after the version is refused, and so is an absent
  // version, since an empty optional never equals a string.
  if (s.version != kBrushCliVersion) {
    s.canStart = false;
    s.detail = "需要 Pennimar qez-v1.0.0 的无界面 brush-cli；请重新准备 Brush";
    return s;
  }
  auto out = run_check_command(brush, {"--help"});
  if (!out) {
    // check_basic left canStart true, so each failing path from here on has to clear it.
    s.canStart = false;
    s.detail = check_command_failure(EngineKind::Brush, out.error());
    return s;
  }
  const std::string help = report_text(*out);
  // These views point into kRequiredBrushOptions, not into the help text, and keep its order in
  // the message.
  std::vector<std::string_view> absent;
  for (auto opt : kRequiredBrushOptions)
    if (!has_word(help, opt)) absent.push_back(opt);
  // Both conditions count: a help command that lists every option but exits with a failure is
  // refused, and the message then shows an empty list and the exit code.
  if (out->success && absent.empty()) {
    s.canStart = true;
    s.detail = "Pennimar qez-v1.0.0 无界面 CLI 可启动；GPU 训练将在任务中验证";
    return s;
  }
  s.canStart = false;
  s.detail = fmt::format("Pennimar CLI 参数检查失败，缺失参数：{}，退出码：{}",
                         fmt::join(absent, ", "), debug_opt(out->termination.exit_code));
  return s;
}

}  // namespace tz::engines
