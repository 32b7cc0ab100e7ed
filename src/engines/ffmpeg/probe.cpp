/*
 * Builds the FFprobe command line, runs it on one video and turns the printed JSON into a
 * VideoInfo. The work sits in probe_video_metadata: it checks the path, sets output and time
 * limits, runs the process, then hands the finished run to parse_probe_output. The facts and the
 * whole document come from two separate parses of the same stdout text, and probe_video drops the
 * second.
 */
#include "engines/ffmpeg/probe.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/process/ffmpeg_input.h"

namespace tz::engines {

std::vector<std::string> ffprobe_arguments(const stdfs::path& video) {
  std::vector<std::string> args = {
      "-v", "error", "-select_streams", "v:0", "-show_streams", "-show_format", "-of", "json"};
  ffmpeg_input::append_ffprobe_input(args, video);
  return args;
}

Error probe_parse_error(const process::ProcessOutput& output, Error error) {
  if (!error.is(Error::Kind::Json)) return error;
  return Error::context(
      fmt::format("ffprobe_output=invalid_json\nstdout_bytes={}\nstdout_complete=true\n{}",
                  output.stdout_text.size(), output.termination.display()),
      std::move(error));
}

Result<media::VideoInfo> parse_probe_output(const stdfs::path& ffprobe,
                                            const process::ProcessOutput& output) {
  if (!output.success) {
    // A run can end without an exit code, in which case the message shows "N/A" in its place.
    const auto& code = output.termination.exit_code;
    return fail_message(fmt::format("FFprobe 视频分析失败，退出码 {}，引擎 {}\n{}",
                                    code ? std::to_string(*code) : std::string("N/A"),
                                    ffprobe.string(), output.failure_detail()));
  }
  auto info = media::parse_ffprobe_json(output.stdout_text);
  if (!info) return fail(probe_parse_error(output, std::move(info).error()));
  return info;
}

Result<std::pair<media::VideoInfo, json::Value>> probe_video_metadata(
    const std::optional<stdfs::path>& log_path, const stdfs::path& ffprobe,
    const stdfs::path& video, const process::ProcessManager& manager) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory, a pipe or
  // a dangling link is refused.
  if (::stat(video.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(Error::unsupported_path(video));
  // The two limits are 64 KiB for the output tail and 8 MiB (8u << 20 = 8388608 bytes) for the
  // structured stdout.
  auto limited = manager.with_output_tail_limit(65536).with_structured_stdout_limit(8u << 20);
  process::ProcessSpec spec;
  spec.program = ffprobe;
  spec.args = ffprobe_arguments(video);
  ffmpeg_input::pass_input(spec, video, true);
  spec.log_path = log_path;
  spec.timeout = ffmpeg_input::probe_time_limit();
  auto out = limited.run_with_environment(std::move(spec), {});
  // An error here means that the manager returned no process output. A run that finished
  // unsuccessfully still has an output and is reported by parse_probe_output.
  if (!out) return fail(ffmpeg_input::probe_run_error(std::move(out).error()));
  TZ_TRY(info, parse_probe_output(ffprobe, *out));
  auto doc = json::parse(out->stdout_text);
  if (!doc) return fail(probe_parse_error(*out, std::move(doc).error()));
  return std::pair{std::move(info), std::move(*doc)};
}

Result<media::VideoInfo> probe_video(const process::ProcessManager& manager,
                                     const stdfs::path& ffprobe, const stdfs::path& video,
                                     const std::optional<stdfs::path>& log_path) {
  TZ_TRY(r, probe_video_metadata(log_path, ffprobe, video, manager));
  return std::move(r.first);
}

}  // namespace tz::engines
