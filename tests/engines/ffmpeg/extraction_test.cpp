#include "engines/ffmpeg/extraction/extraction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "core/records/json.h"
#include "engines/ffmpeg/features.h"
#include "engines/ffmpeg/support.h"
#include "image/codecs/header.h"
#include "image/codecs/image.h"

namespace tz::engines {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

const stdfs::path kFfmpeg = "/usr/bin/ffmpeg";

// Creates only the temporary folder; the paths under it are just names until an extraction or a
// test makes them. The log lies outside the work folder, so a listing of that folder shows only
// what the extraction itself left.
struct Workspace {
  TempDir dir;
  stdfs::path work = dir.path() / "work";
  stdfs::path frames = work / "frames", colmap = work / "colmap", masks = work / "masks";
  stdfs::path log = dir.path() / "ffmpeg.log";

  // The default process manager is a temporary that lives until the call has returned. A test that
  // cancels passes its own. The nullopt means no target size, so frames keep the size of the
  // video.
  Result<FrameExtractionResult> extract(const stdfs::path& ffmpeg, const stdfs::path& video,
                                        const std::vector<media::PlannedFrame>& plan, bool alpha,
                                        const process::ProcessManager& pm = {}) {
    ExtractionOptions o;
    o.log_path = log;
    return extract_selected_frames(ffmpeg, video, frames, colmap, masks, plan, pm, std::nullopt,
                                   alpha, o);
  }
  std::vector<std::string> names(const stdfs::path& folder) const {
    std::vector<std::string> out;
    // With an error code the iterator does not throw on a missing folder; the list is then simply
    // empty. Sorting is needed because directory order is unspecified.
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Text that does not parse yields a default value instead of stopping the test here.
  json::Value frame_map() const {
    auto v = json::parse(read_bytes(work / "frame-extraction-map.json"));
    return v ? *v : json::Value();
  }
};

// Writes a shell script that can be passed in place of FFmpeg; without the execute permission set
// below it could not be started.
stdfs::path fake_program(const stdfs::path& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  write_bytes(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// Prefers the text of the innermost error, so wrapping layers do not matter to the comparisons,
// and falls back to the display form for errors without text.
std::string message(const Error& e) {
  const Error& in = e.innermost();
  return in.text() ? *in.text() : in.display();
}

// Each road: the system's FFmpeg 5.1 (statistics from showinfo lines) and the 6.1 stand-in
// (statistics written by "FFmpeg" itself).
class ExactExtraction : public ::testing::TestWithParam<bool> {
 protected:
  stdfs::path ffmpeg() const { return GetParam() ? ffmpeg61_standin() : kFfmpeg; }
};

TEST_P(ExactExtraction, WritesExactlyThePlannedFramesUnderTheirSourceNames) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  const auto argv_log = r.dir.path() / "argv.txt";
  ::setenv("TZ_FFMPEG_STANDIN_ARGV", argv_log.c_str(), 1);
  // The plan is deliberately out of order. The files are named after source indices, not after the
  // position in the plan or in the output.
  auto res = r.extract(ffmpeg(), clip, plan_of({30, 3, 17, 49, 0}), false);
  ::unsetenv("TZ_FFMPEG_STANDIN_ARGV");
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(*res, (FrameExtractionResult{5, 0, 96, 64, false}));
  const std::vector<std::string> expected = {"frame_0000000000.jpg", "frame_0000000003.jpg",
                                             "frame_0000000017.jpg", "frame_0000000030.jpg",
                                             "frame_0000000049.jpg"};
  EXPECT_EQ(r.names(r.frames), expected);
  EXPECT_EQ(r.names(r.colmap), expected);
  // Only the frame map stays beside the folders: the script and statistics are gone.
  EXPECT_EQ(r.names(r.work),
            (std::vector<std::string>{"colmap", "frame-extraction-map.json", "frames"}));

  const json::Value map = r.frame_map();
  EXPECT_TRUE(map.find("mappingValid")->as_bool());
  EXPECT_EQ(map.find("error"), nullptr);
  // Without alpha the key is absent rather than an empty list, just as "error" is absent after a
  // success.
  EXPECT_EQ(map.find("emittedMasks"), nullptr);
  EXPECT_EQ(map.find("dropFrames")->as_uint(), 0u);
  const auto& emitted = map.find("emittedFrames")->items();
  ASSERT_EQ(emitted.size(), 5u);
  // Records follow source order 0, 3, 17, 30, 49, so position 3 is frame 30. Its PTS of 15360 in
  // units of 1/12800 is 1.2 seconds, or 512 units per frame at 25 frames a second.
  EXPECT_EQ(
      emitted[3].dump(),
      R"({"outputSequence":3,"sourceFrameIndex":30,"inputPts":15360,"inputTimeBase":"1/12800"})");
  EXPECT_NE(
      read_bytes(r.log).find("\n[Quintavor] FFmpeg exact frame mapping: planned=5, unique=5, "
                             "emitted=5, images=5, masks=0, drop_frames=0, sequence_valid=true"),
      std::string::npos);

  if (GetParam()) {
    const std::string argv = read_bytes(argv_log);
    // FFmpeg writes the statistics into the run's own staging folder, through the descriptor
    // it inherits, never by a name beside the frames folder.
    const size_t stats = argv.find("-stats_enc_pre\n/proc/self/fd/");
    ASSERT_NE(stats, std::string::npos) << argv;
    // The searched prefix is 29 characters long, so the search for '/' starts at the descriptor
    // number. The next slash after that number must be the one that opens "/frame-selection-".
    EXPECT_EQ(argv.find("/frame-selection-", stats), argv.find('/', stats + 29)) << argv;
    EXPECT_NE(argv.find("-stats_enc_pre_fmt\n{n}\t{ni}\t{ptsi}\t{tbi}\n"), std::string::npos);
    EXPECT_NE(argv.find("-i\nfile:" + clip.string() + "\n"), std::string::npos);
  } else {
    // The image named after source frame 17 is the image FFmpeg writes for frame 17 alone.
    auto single = r.dir.path() / "single.jpg";
    // Extracts frame 17 independently, with the backslash keeping the filter parser from splitting
    // at the comma. Equal bytes show that the name and the picture belong together, which a check
    // of names alone could not.
    ASSERT_TRUE(run_quiet(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-v", "error", "-i", clip.string(), "-vf", "select=eq(n\\,17)",
        "-fps_mode", "passthrough", "-q:v", "2", "-frames:v", "1", single.string()}));
    EXPECT_EQ(read_bytes(single), read_bytes(r.frames / "frame_0000000017.jpg"));
  }
}

TEST_P(ExactExtraction, AlphaFramesAndTheirMasks) {
  Workspace r;
  const auto clip = make_alpha_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  auto res = r.extract(ffmpeg(), clip, plan_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10), true);
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(*res, (FrameExtractionResult{10, 10, 64, 48, true}));
  EXPECT_EQ(r.names(r.frames).front(), "frame_0000000000.png");
  // The mask name is the full frame name with ".png" added, hence the double extension.
  EXPECT_EQ(r.names(r.masks).back(), "frame_0000000009.png.png");
  EXPECT_EQ(r.names(r.colmap), r.names(r.frames));
  auto mask = image::decode_file(r.masks / "frame_0000000004.png.png");
  ASSERT_TRUE(mask);
  // The clip is 64 pixels wide, so x = 0 and x = 63 are the two ends of the top row. Seeing both 0
  // and 255 rules out a mask of one constant value.
  EXPECT_EQ(mask->image.sample(0, 0, 0), 0);
  EXPECT_EQ(mask->image.sample(63, 0, 0), 255);
  EXPECT_EQ(r.frame_map().find("emittedMasks")->items().size(), 10u);
}

TEST_P(ExactExtraction, APlannedFrameTheVideoDoesNotHaveFailsWithTheSummary) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  ::setenv("TZ_FFMPEG_STANDIN_MODE", "drop-last", 1);
  // The clip has 50 frames: 60 is never decoded (on the stand-in, the last record is dropped).
  auto res = r.extract(ffmpeg(), clip, plan_of({5, 10, 60}), false);
  ::unsetenv("TZ_FFMPEG_STANDIN_MODE");
  ASSERT_FALSE(res);
  // The same summary must appear in three places: the returned error, the "error" entry of the
  // frame map and the run log.
  const std::string summary = message(res.error());
  EXPECT_TRUE(summary.starts_with("FFmpeg exact frame mapping: planned=3, unique=3, emitted=2"))
      << summary;
  EXPECT_TRUE(summary.ends_with("missing=60, unexpected=none")) << summary;
  const json::Value map = r.frame_map();
  EXPECT_FALSE(map.find("mappingValid")->as_bool());
  EXPECT_EQ(map.find("error")->as_string(), summary);
  // Lists the source index 60, not its position in the plan.
  EXPECT_EQ(map.find("missingSourceIndices")->dump(), "[60]");
  EXPECT_NE(read_bytes(r.log).find("[Quintavor] " + summary), std::string::npos);
  // The two frames that came out went with the staging folder: nothing that looks like a result
  // is left, only the frame map that records why.
  EXPECT_EQ(r.names(r.work), (std::vector<std::string>{"frame-extraction-map.json"}));

  // The same extraction runs again without anyone clearing up, and its frame map replaces the
  // failed one.
  auto again = r.extract(ffmpeg(), clip, plan_of({5, 10}), false);
  // Works only because the failed run left no images; any in the output folders would make the
  // clean-output check refuse this one.
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(r.names(r.frames),
            (std::vector<std::string>{"frame_0000000005.jpg", "frame_0000000010.jpg"}));
  EXPECT_TRUE(r.frame_map().find("mappingValid")->as_bool());
}

TEST(ExactExtraction, AFailedRunKeepsTheFrameMapThatWasThere) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  stdfs::create_directories(r.work);
  write_bytes(r.work / "frame-extraction-map.json", "the map of an earlier extraction");
  // Two ways to fail: frame 60 is missing after FFmpeg has run, and an empty plan is refused.
  // Neither may replace a map that is already there, whereas a later success does replace one, as
  // the test above shows.
  for (const auto& plan : {plan_of({5, 60}), plan_of({})}) {
    ASSERT_FALSE(r.extract(kFfmpeg, clip, plan, false));
    EXPECT_EQ(read_bytes(r.work / "frame-extraction-map.json"), "the map of an earlier extraction");
    EXPECT_EQ(r.names(r.work), (std::vector<std::string>{"frame-extraction-map.json"}));
  }
}

TEST(ExactExtraction, ADanglingLinkInTheFramesFolderIsNeverWrittenThrough) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  stdfs::create_directories(r.frames);
  stdfs::create_directories(r.work / "victim");
  // The target is relative to the frames folder, so it means work/victim/x, which does not exist.
  // Opening the link for writing would create that file, and the empty victim folder below shows
  // that nobody did. The link has an image extension, yet the run is not refused.
  stdfs::create_symlink("../victim/x", r.frames / "frame_000001.jpg");
  auto res = r.extract(kFfmpeg, clip, plan_of({3}), false);
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_TRUE(stdfs::is_empty(r.work / "victim"));
  EXPECT_EQ(stdfs::read_symlink(r.frames / "frame_000001.jpg"), "../victim/x");
  // symlink_status does not follow links, so this proves that the result is itself a regular file.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(r.frames / "frame_0000000003.jpg")));
}

// These run under the suite name Roads/ExactExtraction, so the plain TESTs called ExactExtraction
// do not clash with the fixture class.
INSTANTIATE_TEST_SUITE_P(Roads, ExactExtraction, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ffmpeg61" : "Ffmpeg51"; });

TEST(ExactExtraction, ShowinfoStatisticsSurviveForcedLogColours) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  ::setenv("AV_LOG_FORCE_COLOR", "1", 1);
  // Forced colours put escape sequences into the log output that the showinfo statistics are read
  // from; both planned frames must still be recognised.
  auto res = r.extract(kFfmpeg, clip, plan_of({2, 40}), false);
  ::unsetenv("AV_LOG_FORCE_COLOR");
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(res->frame_count, 2u);
}

TEST(ExactExtraction, DetectsEncoderStatisticsPerBinary) {
  // Drops answers remembered from earlier tests in this process, so both programs are probed
  // afresh.
  clear_ffmpeg_feature_cache();
  process::ProcessManager pm;
  auto old = ffmpeg_features(pm, kFfmpeg);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->encoder_stats);
  auto standin = ffmpeg_features(pm, ffmpeg61_standin());
  ASSERT_TRUE(standin);
  // Asked right after the other binary and with a different answer, so a remembered result must
  // belong to one program and not to FFmpeg in general.
  EXPECT_TRUE(standin->encoder_stats);
  auto missing = ffmpeg_features(pm, "/nonexistent/ffmpeg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::EngineNotFound));
}

TEST(ExactExtraction, StatisticsThatCannotBeReadAreReportedAndRecorded) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  ::setenv("TZ_FFMPEG_STANDIN_MODE", "no-stats", 1);
  auto res = r.extract(ffmpeg61_standin(), clip, plan_of({1, 2}), false);
  ::unsetenv("TZ_FFMPEG_STANDIN_MODE");
  ASSERT_FALSE(res);
  const std::string text = message(res.error());
  EXPECT_TRUE(text.starts_with("FFmpeg exact frame statistics are unavailable: ")) << text;
  EXPECT_NE(text.find("cannot open frame statistics: No such file or directory"),
            std::string::npos);
  const json::Value map = r.frame_map();
  EXPECT_EQ(map.find("error")->as_string(), text);
  // The images are counted separately from the statistics: two files were written, but no record
  // says which source frames they are, so the run fails with an empty list of emitted frames.
  EXPECT_EQ(map.find("outputFrameCount")->as_uint(), 2u);
  EXPECT_EQ(map.find("emittedFrames")->items().size(), 0u);
}

TEST(ExactExtraction, RefusesBadPlansBeforeFfmpegStarts) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  const stdfs::path none = "/nonexistent/ffmpeg";  // reaching FFmpeg would be "engine not found"
  auto nan = plan_of({1});
  nan[0].timestamp_seconds = std::nan("");
  // The duplicates in 4, 2, 4 are not adjacent, so comparing neighbours in the given order would
  // miss them.
  struct Case {
    std::vector<media::PlannedFrame> plan;
    std::string expected;
  } cases[] = {{{}, "Quality v2 did not select any source frames"},
               {nan, "Quality v2 frame plan contains a non-finite timestamp"},
               {plan_of({4, 2, 4}), "Quality v2 frame plan contains duplicate source indices"}};
  for (const auto& c : cases) {
    auto res = r.extract(none, clip, c.plan, false);
    ASSERT_FALSE(res);
    EXPECT_EQ(message(res.error()), c.expected);
  }
  // The plan is checked before any folder is created, so a refused plan leaves no trace.
  EXPECT_FALSE(stdfs::exists(r.work));
}

TEST(ExactExtraction, BadInputsGiveClearErrors) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  const auto plan = plan_of({1});
  // A directory and a missing file get the same kind of error, and it carries the offending path.
  for (const stdfs::path& v : {r.dir.path(), r.dir.path() / "missing.mp4"}) {
    auto res = r.extract(kFfmpeg, v, plan, false);
    ASSERT_FALSE(res);
    ASSERT_TRUE(res.error().is(Error::Kind::UnsupportedPath));
    EXPECT_EQ(*res.error().path(), v);
  }
  auto missing = r.extract(r.dir.path() / "no-ffmpeg", clip, plan, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::EngineNotFound)) << missing.error().display();

  // Both files exist, so FFmpeg does start and exits with 1. The newline after the exit code
  // separates the summary from the detail that follows it.
  for (const std::string& content : {std::string("this is not a video"), std::string()}) {
    Workspace bad;
    auto v = bad.dir.path() / "input.mp4";
    write_bytes(v, content);
    auto res = bad.extract(kFfmpeg, v, plan, false);
    ASSERT_FALSE(res);
    EXPECT_TRUE(
        message(res.error())
            .starts_with("FFmpeg failed to extract the Quality v2 frame list, exit code Some(1)\n"))
        << message(res.error());
    // FFmpeg itself failed, so there was no mapping to judge and no map is written. The loop below
    // allows the two output folders to remain, but nothing else.
    EXPECT_FALSE(stdfs::exists(bad.work / "frame-extraction-map.json"));
    for (const auto& n : bad.names(bad.work)) EXPECT_TRUE(n == "frames" || n == "colmap") << n;
  }

  // A playlist naming a FIFO is refused by the demuxer whitelist; were it followed, FFmpeg would
  // block on the FIFO until the watchdog below cancels the run.
  Workspace listed;
  const auto playlist = tz::testing::make_fifo_playlist(listed.dir.path());
  process::ProcessManager pm;
  // Held in an optional so that it can be destroyed as soon as the extraction returns, before any
  // assertion. The process manager is declared first and therefore outlives it.
  std::optional<tz::testing::CancelAfter> watchdog(std::in_place, pm, std::chrono::seconds(10));
  auto refused = listed.extract(kFfmpeg, playlist, plan, false, pm);
  watchdog.reset();
  ASSERT_FALSE(refused);
  EXPECT_NE(message(refused.error()).find("not on whitelist"), std::string::npos)
      << message(refused.error());
}

TEST(ExactExtraction, KilledCancelledAndOccupiedRuns) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  // In the script $$ is the shell's own process id, so it kills itself. A process ended by a
  // signal has no exit code, which gives "None", and it printed nothing that could follow the
  // message.
  auto killer = fake_program(r.dir.path(), "ffmpeg-killed", "kill -9 $$");
  auto killed = r.extract(killer, clip, plan_of({1}), false);
  ASSERT_FALSE(killed);
  EXPECT_EQ(message(killed.error()),
            "FFmpeg failed to extract the Quality v2 frame list, exit code None");

  Workspace c;
  process::ProcessManager pm;
  // Cancelled before the run begins: the outcome must be a cancellation and not an ordinary
  // failure, and no script file may stay behind.
  pm.cancel();
  auto cancelled = c.extract(kFfmpeg, clip, plan_of({1}), false, pm);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  for (const auto& n : c.names(c.work)) EXPECT_FALSE(n.ends_with(".ffscript")) << n;

  Workspace o;
  stdfs::create_directories(o.colmap);
  // One old image in the COLMAP folder is enough to refuse the run, although the frames folder
  // does not exist yet.
  write_bytes(o.colmap / "old.jpg", "x");
  auto occupied = o.extract(kFfmpeg, clip, plan_of({1}), false);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(
      message(occupied.error()),
      fmt::format("输出目录 {} 中已有图像；为避免混用残缺结果，任务已停止", o.colmap.string()));
}

TEST(ExactExtraction, WithoutRunLogAndWithATargetSize) {
  Workspace r;
  const auto clip = make_clip(r.dir.path());
  ASSERT_FALSE(clip.empty());
  process::ProcessManager pm;
  int lines = 0;
  ExtractionOptions o;
  // Captures the counter by reference, so the counter has to outlive the extraction call.
  o.observer = [&lines](const process::ProcessUpdate& u) {
    if (std::holds_alternative<process::ProcessUpdate::Output>(u.event)) ++lines;
  };
  // Calls the function directly because the workspace helper always sets a log path and never a
  // target size. The clip is 96x64, so 48x32 halves both sides.
  auto res = extract_selected_frames(kFfmpeg, clip, r.frames, r.colmap, r.masks, plan_of({12}), pm,
                                     TargetSize{48, 32}, false, o);
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(*res, (FrameExtractionResult{1, 0, 48, 32, false}));
  EXPECT_EQ(r.names(r.frames), (std::vector<std::string>{"frame_0000000012.jpg"}));
  EXPECT_FALSE(stdfs::exists(r.log));
  // Without a log file the program's output still reaches the observer.
  EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace tz::engines
