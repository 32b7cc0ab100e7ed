/*
 * Builds the input part of FFmpeg and FFprobe command lines, prepares the run that reads the
 * input, and keeps the time limit for probes. The append functions fill the arguments, while
 * pass_input changes the process spec, so a run on a descriptor path needs both.
 */
#include "core/process/ffmpeg_input.h"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "core/process/process.h"

namespace tz::ffmpeg_input {

namespace {
std::atomic<int64_t> g_probe_limit_ms{10000};
}  // namespace

// From /work, "a/../-i.mp4" becomes "file:/work/-i.mp4". If no absolute form can be had, the path
// goes in as given, still behind "file:".
std::string url(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return "file:" + (ec ? path : absolute.lexically_normal()).string();
}

namespace {

void append_whitelists(std::vector<std::string>& args) {
  args.emplace_back("-format_whitelist");
  args.emplace_back(kFormatWhitelist);
  args.emplace_back("-protocol_whitelist");
  args.emplace_back("file");
}

}  // namespace

void append_ffprobe_input(std::vector<std::string>& args, const std::filesystem::path& path) {
  append_whitelists(args);
  args.push_back(url(path));
}

// FFmpeg applies input options to the next "-i", so the whitelists must come before it.
void append_ffmpeg_input(std::vector<std::string>& args, const std::filesystem::path& path) {
  append_whitelists(args);
  args.emplace_back("-i");
  args.push_back(url(path));
}

void pass_input(process::ProcessSpec& spec, const std::filesystem::path& path,
                bool working_dir_from_input) {
  // Returns before the folder step, since a descriptor path's parent is not the input's folder.
  if (auto fd = fs::descriptor_of(path)) {
    spec.inherited_fds.push_back(*fd);
    return;
  }
  if (working_dir_from_input && !spec.working_dir && path.has_parent_path())
    spec.working_dir = path.parent_path();
}

std::chrono::milliseconds probe_time_limit() {
  return std::chrono::milliseconds(g_probe_limit_ms.load());
}

void set_probe_time_limit(std::chrono::milliseconds limit) {
  g_probe_limit_ms.store(limit.count());
}

// The limit is read when the error is wrapped, so a change made during the run shows here.
Error probe_run_error(Error error) {
  if (!process::is_deadline_exceeded(error)) return error;
  return Error::context(fmt::format("probe_time_limit_ms={}", probe_time_limit().count()),
                        std::move(error));
}

}  // namespace tz::ffmpeg_input
