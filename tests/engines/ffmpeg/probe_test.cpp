/*
 * Runs probe_video and probe_video_metadata against the system's FFprobe and against small shell
 * scripts that take its place, then checks the parsed facts or the kind and text of the error.
 * Each test has its own temporary folder and process manager. Real clips come from make_clip and
 * make_lavfi_video; runs that must be killed, stay silent or stall come from fake(). Two tests
 * change settings that outlast them, the working folder and the probe time limit, and restore them
 * before checking the result.
 */
#include "engines/ffmpeg/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process/ffmpeg_input.h"
#include "engines/ffmpeg/support.h"

namespace tz::engines {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

const stdfs::path kFfprobe = "/usr/bin/ffprobe";

// The file name is fixed, so within one folder a new fake replaces the last one. Finish probing
// with one script before writing the next.
stdfs::path fake(const stdfs::path& dir, const std::string& body) {
  auto p = dir / "fake-ffprobe";
  write_bytes(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(ProbeVideo, RealFfprobeGivesFactsAndTheWholeDocument) {
  TempDir dir;
  auto clip = make_clip(dir.path());
  ASSERT_FALSE(clip.empty());
  process::ProcessManager pm;
  auto log = dir.path() / "probe.log";
  auto r = probe_video_metadata(log, kFfprobe, clip, pm);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->first.width, 96u);
  EXPECT_EQ(r->first.total_frames, 50u);
  ASSERT_NE(r->second.find("streams"), nullptr);
  EXPECT_NE(r->second.find("format"), nullptr);
  // The log puts each argument on its own line, indented by two spaces, and starts with -v error.
  EXPECT_NE(read_bytes(log).find("arguments:\n  -v\n  error\n"), std::string::npos);
  auto info = probe_video(pm, kFfprobe, clip);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, r->first);
}

TEST(ProbeVideo, NamesThatLookLikeOptionsOrProtocolsAreFiles) {
  TempDir dir;
  process::ProcessManager pm;
  // A leading dash reads as an option, and concat: and http: are FFmpeg protocol prefixes. Here
  // the names still follow the folder's path; the bare -v.mp4 further down is the one passed with
  // its dash in front.
  for (const char* name : {"-v.mp4", "concat:a.mp4", "http:x.mp4"}) {
    auto clip = make_clip(dir.path(), "plain.mp4");
    ASSERT_FALSE(clip.empty());
    auto odd = dir.path() / name;
    stdfs::rename(clip, odd);
    auto r = probe_video(pm, kFfprobe, odd);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    EXPECT_EQ(r->height, 64u);
  }
  // A bare file name is resolved against the working folder, where FFprobe also runs.
  const auto cwd = stdfs::current_path();
  // The -v.mp4 that the loop's first round left behind is the file found here.
  stdfs::current_path(dir.path());
  auto bare = probe_video(pm, kFfprobe, "-v.mp4");
  stdfs::current_path(cwd);
  EXPECT_TRUE(bare) << bare.error().display();
}

TEST(ProbeVideo, RefusesFoldersAndMissingFilesWithoutStartingFfprobe) {
  TempDir dir;
  process::ProcessManager pm;
  for (const stdfs::path& v : {dir.path(), dir.path() / "missing.mp4"}) {
    // The engine is missing too, so getting UnsupportedPath instead of EngineNotFound shows that
    // the video path is checked first.
    auto r = probe_video(pm, dir.path() / "no-ffprobe", v);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(Error::Kind::UnsupportedPath)) << r.error().display();
    EXPECT_EQ(*r.error().path(), v);
  }
}

TEST(ProbeVideo, FailedRunsAndUnreadableReports) {
  TempDir dir;
  process::ProcessManager pm;
  auto video = dir.path() / "v.mp4";
  // An empty file passes the path check but holds no container, so FFprobe itself has to fail. The
  // scripts below reuse it because they never read it.
  write_bytes(video, "");
  auto empty = probe_video(pm, kFfprobe, video);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().display().find(
                  "FFprobe 视频分析失败，退出码 1，引擎 /usr/bin/ffprobe\n") != std::string::npos)
      << empty.error().display();

  // The shell kills itself with signal 9, so there is no exit code to report and the message shows
  // N/A.
  auto killed = probe_video(pm, fake(dir.path(), "kill -9 $$"), video);
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().display().find("退出码 N/A"), std::string::npos);

  // Exit code 0 alone is not success: empty output is not JSON. The parse error stays innermost,
  // under a context that records what was received.
  auto silent = probe_video(pm, fake(dir.path(), "exit 0"), video);
  ASSERT_FALSE(silent);
  const auto* ctx = silent.error().context_payload();
  ASSERT_NE(ctx, nullptr) << silent.error().display();
  EXPECT_TRUE(ctx->diagnostic.starts_with(
      "ffprobe_output=invalid_json\nstdout_bytes=0\nstdout_complete=true\nexit_code: Some(0)"))
      << ctx->diagnostic;
  EXPECT_TRUE(silent.error().innermost().is(Error::Kind::Json));

  // This report is valid JSON with no streams, so it is an InvalidVideo error, not a Json one.
  auto no_video = probe_video(pm, fake(dir.path(), "echo '{\"streams\":[]}'"), video);
  ASSERT_FALSE(no_video);
  EXPECT_TRUE(no_video.error().is(Error::Kind::InvalidVideo));

  // A report of several megabytes is read whole; only the error output's tail is kept.
  auto big = probe_video(
      pm,
      fake(dir.path(),
           "printf '{\"streams\":[{\"width\":64,\"height\":48,\"avg_frame_rate\":\"25/1\","
           "\"nb_frames\":\"50\",\"tags\":{\"side\":\"'\n"
           "head -c 3000000 /dev/zero | tr '\\0' a\n"
           "printf '\"}}],\"format\":{\"duration\":\"2.0\"}}'\n"
           "head -c 200000 /dev/zero | tr '\\0' e >&2"),
      video);
  // The closing part with the duration comes after a tag of 3,000,000 bytes, so parsing works only
  // if nothing is cut. The 200,000 bytes on the error output must not block the run either.
  ASSERT_TRUE(big) << big.error().display().substr(0, 300);
  EXPECT_EQ(big->total_frames, 50u);

  auto missing = probe_video(pm, dir.path() / "no-ffprobe", video);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::EngineNotFound));
}

// The demuxer whitelist lets every container the system reads through and refuses a file that
// makes FFprobe open others: a concat playlist naming a FIFO would otherwise block for ever
// (here it would end at the probe time limit, with a deadline error instead of the refusal).
TEST(ProbeVideo, DemuxerWhitelistAdmitsContainersAndRefusesPlaylists) {
  TempDir dir;
  process::ProcessManager pm;
  // The extension picks the container and the second value the encoder. WebM does not take H.264,
  // hence libvpx.
  const std::pair<const char*, const char*> containers[] = {
      {"c.mp4", "libx264"}, {"c.mov", "libx264"}, {"c.mkv", "libx264"},
      {"c.webm", "libvpx"}, {"c.avi", "mpeg4"},   {"c.ts", "libx264"}};
  for (const auto& [name, codec] : containers) {
    ASSERT_TRUE(
        make_lavfi_video(dir.path() / name, "testsrc=size=64x48:rate=10", 1.0, codec, "yuv420p"));
    auto r = probe_video(pm, kFfprobe, dir.path() / name);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    EXPECT_EQ(r->width, 64u) << name;
  }
  auto playlist = tz::testing::make_fifo_playlist(dir.path());
  auto refused = probe_video(pm, kFfprobe, playlist);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("not on whitelist"), std::string::npos)
      << refused.error().display();
  EXPECT_FALSE(process::is_deadline_exceeded(refused.error().innermost()));
}

// A probe that never answers ends at the probe time limit with the deadline error and the limit.
TEST(ProbeVideo, StalledProbeEndsAtTheTimeLimit) {
  TempDir dir;
  process::ProcessManager pm;
  auto video = dir.path() / "v.mp4";
  write_bytes(video, "x");
  const auto before = ffmpeg_input::probe_time_limit();
  // The old limit goes back before the first assertion, because a failed ASSERT leaves the test at
  // once.
  ffmpeg_input::set_probe_time_limit(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto r = probe_video(pm, fake(dir.path(), "sleep 30"), video);
  const auto took = std::chrono::steady_clock::now() - start;
  ffmpeg_input::set_probe_time_limit(before);
  ASSERT_FALSE(r);
  EXPECT_TRUE(process::is_deadline_exceeded(r.error().innermost())) << r.error().display();
  EXPECT_NE(r.error().display().find("probe_time_limit_ms=300"), std::string::npos);
  // Five seconds leaves room above the 300 ms limit on a slow machine, yet is far below the
  // script's 30 seconds.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tz::engines
