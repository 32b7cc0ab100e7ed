// The subcommands run as a user runs them: the built program, the engines folder laid out by the
// build (real FFmpeg and FFprobe, stand-in COLMAP and trainer), real inputs in temporary folders.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bin/korvanthium/run_program.h"
#include "core/records/json.h"
#include "image/codecs/png_chunks.h"
#include "image/test_support.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using testing::run_program;

// The absolute form of the folder; tests that pass it do not depend on the working folder.
const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

TEST(CliHealth, ReportsFourProgramsAndSucceedsEvenWhenAllAreMissing) {
  struct Case {
    std::string engine_dir;
    bool exist;
  };
  // A relative folder is taken against the working folder (here the build's folder).
  const std::string relative =
      std::filesystem::relative(kEngines, std::string(TZ_BINARY_DIR)).string();
  // `relative` comes out as "engines", which exists only as seen from the build folder. That is
  // why the run below gets that folder as its working folder.
  const Case cases[] = {
      {kEngines, true}, {relative, true}, {relative + "/", true}, {"/nonexistent/engines", false}};
  for (const auto& c : cases) {
    auto r = run_program(TZ_KORVANTHIUM, {"health", "--engine-dir", c.engine_dir},
                         std::string(TZ_BINARY_DIR));
    // A missing engine is a finding, not a failure: the status stays 0 and standard error stays
    // empty for /nonexistent/engines too.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    ASSERT_EQ(doc->size(), 4u);
    // The order is part of the output; the next test picks FFmpeg and FFprobe by position.
    const char* kinds[] = {"ffmpeg", "ffprobe", "colmap", "brush"};
    for (size_t i = 0; i < 4; ++i) {
      const auto& s = doc->items()[i];
      EXPECT_EQ(s.find("kind")->as_string(), kinds[i]);
      EXPECT_EQ(s.find("exists")->as_bool(), c.exist) << c.engine_dir << " " << kinds[i];
      if (c.exist) {
        EXPECT_TRUE(s.find("canStart")->as_bool()) << s.dump();
      }
    }
  }
}

TEST(CliHealth, FfmpegOnPathIsTakenEvenWhenItCannotRun) {
  // Without --engine-dir the engines are discovered: the folder named by TREMOZIN_ENGINE_DIR holds
  // no FFmpeg, so PATH is searched, and its first FFmpeg file is reported although it cannot run.
  char tmpl[] = "/tmp/tz-cli-path-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template must be a writable array and
  // not a literal.
  const stdfs::path root = mkdtemp(tmpl);
  stdfs::create_directories(root / "engines");
  stdfs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "ffmpeg") << "not a program\n";
  // No execute permission: a search that looked for executables only would pass over this file and
  // report the one in /usr/bin.
  stdfs::permissions(root / "bin" / "ffmpeg", stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The test's folder stands first in PATH and the system's come after it, so FFmpeg has a working
  // second candidate that must not be taken.
  auto r = run_program(TZ_KORVANTHIUM, {"health"}, root.string(),
                       {{"TREMOZIN_ENGINE_DIR", (root / "engines").string()},
                        {"PATH", (root / "bin").string() + ":/usr/bin:/bin"}},
                       false, {"TREMOZIN_FFMPEG", "TREMOZIN_FFPROBE", "TREMOZIN_BRUSH"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const auto& ffmpeg = doc->items()[0];
  EXPECT_EQ(ffmpeg.find("path")->as_string(), (root / "bin" / "ffmpeg").string());
  EXPECT_TRUE(ffmpeg.find("exists")->as_bool());
  EXPECT_FALSE(ffmpeg.find("canStart")->as_bool());
  // Each program is searched for on its own: FFprobe is not in the test's folder and comes from
  // /usr/bin, which the machine must provide.
  EXPECT_EQ(doc->items()[1].find("path")->as_string(), "/usr/bin/ffprobe");
  stdfs::remove_all(root);
}

TEST(CliHealth, GlobalOptionMayFollowOrPrecedeTheSubcommand) {
  auto a = run_program(TZ_KORVANTHIUM, {"--engine-dir", "/nonexistent", "health"});
  auto b = run_program(TZ_KORVANTHIUM, {"health", "--engine-dir", "/nonexistent"});
  EXPECT_EQ(a.status, 0);
  // Equal output shows that the option took effect in both places, not merely that it was
  // accepted.
  EXPECT_EQ(a.out, b.out);
}

}  // namespace
}  // namespace tz

namespace tz {
namespace {

// A temporary folder with a short real video and a small image folder made by FFmpeg.
class CliMedia : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since making the media starts FFmpeg twice. The tests share
  // these files and must leave them unchanged; what they write goes under other names in the same
  // folder.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tz-cli-XXXXXX";
    root_ = mkdtemp(tmpl);
    video_ = root_ + "/clip.mp4";
    images_ = root_ + "/photos";
    stdfs::create_directories(images_);
    // 4 s at 10 frames per second, so about 40 frames of 320x240; the probe test relies on this
    // size.
    auto v = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
                          "4", "-pix_fmt", "yuv420p", video_});
    ASSERT_EQ(v.status, 0) << v.err;
    // Exactly three images; the counts in the probe, plan and extract tests rest on this number.
    auto i = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1",
                          "-frames:v", "3", images_ + "/img_%02d.png"});
    ASSERT_EQ(i.status, 0) << i.err;
  }
  static void TearDownTestSuite() { stdfs::remove_all(root_); }

  // Puts the engines folder right after the subcommand: {"probe", x} becomes probe --engine-dir
  // <engines> x. `args` must therefore hold at least the subcommand. Tests that need other engines
  // call run_program themselves.
  static testing::ProgramResult cli(std::vector<std::string> args, const std::string& cwd = {}) {
    args.insert(args.begin() + 1, {"--engine-dir", kEngines});
    return run_program(TZ_KORVANTHIUM, args, cwd);
  }

  static inline std::string root_, video_, images_;
};

TEST_F(CliMedia, ProbeReadsAVideoAndAnImageFolder) {
  auto v = cli({"probe", video_});
  ASSERT_EQ(v.status, 0) << v.err;
  auto doc = json::parse(v.out);
  ASSERT_TRUE(doc) << v.out;
  EXPECT_EQ(doc->find("width")->as_uint(), 320u);
  EXPECT_EQ(doc->find("height")->as_uint(), 240u);

  auto f = cli({"probe", images_});
  ASSERT_EQ(f.status, 0) << f.err;
  auto fdoc = json::parse(f.out);
  ASSERT_TRUE(fdoc) << f.out;
  EXPECT_EQ(fdoc->find("imageCount")->as_uint(), 3u);
}

TEST_F(CliMedia, PlanOfAVideoAndOfAnImageFolder) {
  auto v = cli({"plan", video_, "--frame-sampling-fps", "2"});
  ASSERT_EQ(v.status, 0) << v.err;
  auto doc = json::parse(v.out);
  ASSERT_TRUE(doc) << v.out;
  // 4 s at 2 frames per second makes about 8 frames, but the exact number is left open here.
  EXPECT_GT(doc->find("estimatedFrames")->as_uint(), 0u);

  auto f = cli({"plan", images_, "--frame-sampling-ratio", "0.5"});
  ASSERT_EQ(f.status, 0) << f.err;
  auto fdoc = json::parse(f.out);
  ASSERT_TRUE(fdoc);
  // The ratio of 0.5 does not thin out a folder of images: all three are kept. Comparing the
  // dumped text also pins the notation, since 1.0 must not turn into 1.
  EXPECT_EQ(fdoc->find("retentionRatio")->dump(), "1.0");
  EXPECT_EQ(fdoc->find("samplingFps")->dump(), "0.0");
  EXPECT_EQ(fdoc->find("estimatedFrames")->as_uint(), 3u);
  // Null from find means the key is absent, which differs from a key that holds a JSON null.
  EXPECT_EQ(fdoc->find("bridgeSourceFrames"), nullptr);
}

TEST_F(CliMedia, FailuresPrintOneLineOnStandardErrorAndNothingOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // A ratio of 0 is refused for the image folder too, although a valid ratio has no effect there,
  // so the policy is checked whatever the input. The first two texts end in a newline, which pins
  // the end of the message as well.
  const Case cases[] = {
      {{"plan", images_, "--frame-sampling-ratio", "0"},
       "外部进程执行失败：Invalid generation policy\n"},
      {{"plan", video_, "--frame-sampling-fps", "0.05"},
       "外部进程执行失败：Invalid generation policy\n"},
      {{"probe", root_ + "/missing.mp4"}, "不支持的文件路径"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Not through cli(), which would add the build's engines folder to the command.
  auto missing = run_program(TZ_KORVANTHIUM, {"extract", video_, "--output", root_ + "/none",
                                              "--engine-dir", root_ + "/no-engines"});
  EXPECT_EQ(missing.status, 1);
  // The whole stream is compared: one line, naming FFprobe with its full path as the first engine
  // missed.
  EXPECT_EQ(missing.err, "找不到本地处理引擎：" + root_ + "/no-engines/ffprobe\n");
}

// A failure that carries diagnostic lines prints the sentence for the user first, then the
// lines (here an FFprobe that answers something other than JSON).
TEST_F(CliMedia, AFailureShowsItsSentenceBeforeItsDiagnosticLines) {
  const std::string engines = root_ + "/bad-probe";
  stdfs::create_directories(engines);
  // FFmpeg is the real one, so only the answer of the FFprobe script can be what fails.
  stdfs::create_symlink("/usr/bin/ffmpeg", engines + "/ffmpeg");
  {
    // The inner block closes the stream, so the script is complete on disk before the program
    // starts it.
    std::ofstream script(engines + "/ffprobe");
    script << "#!/bin/sh\necho not-json\n";
  }
  stdfs::permissions(engines + "/ffprobe", stdfs::perms::owner_all);
  auto r = run_program(TZ_KORVANTHIUM, {"probe", video_, "--engine-dir", engines});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("无法解析引擎输出：")) << r.err;
  // The leading newline demands that the diagnostic begins a line of its own and is not run on
  // after the sentence.
  EXPECT_NE(r.err.find("\nffprobe_output=invalid_json\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
}

TEST_F(CliMedia, ExtractWritesTheFramesAndTheSiblingFolders) {
  std::string run = root_ + "/run";
  stdfs::create_directories(run);
  // The relative output folder is taken against `run`, the working folder, yet the message must
  // repeat it as it was typed.
  auto v = cli({"extract", video_, "--output", "frames", "--frame-sampling-fps", "2"}, run);
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with("extracted ")) << v.out;
  EXPECT_TRUE(v.out.ends_with(" frames to frames\n")) << v.out;
  size_t frames = 0;
  for (auto& e : stdfs::directory_iterator(run + "/frames")) frames += e.is_regular_file();
  EXPECT_GT(frames, 0u);
  // Created beside the output folder, not inside it, so an extraction writes into the parent of
  // the path the user gave.
  EXPECT_TRUE(stdfs::is_directory(run + "/colmap_frames"));

  auto f = cli({"extract", images_, "--output", root_ + "/seq/images"});
  ASSERT_EQ(f.status, 0) << f.err;
  // For images the sibling is `masks`, named even when there are none. The output folder's parent,
  // seq, did not exist before either.
  EXPECT_EQ(f.out, "prepared 3 images in " + root_ + "/seq/images and 0 masks in " + root_ +
                       "/seq/masks\n");
}

// A PNG chunk with its CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
  // Big-endian, as PNG stores its numbers: each cast keeps the low eight bits, so 13 becomes 00 00
  // 00 0d.
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string body = std::string(type) + std::string(data);
  // The length counts the data alone, while the CRC covers type and data. An empty chunk such as
  // IEND still gets its type and CRC.
  return be(static_cast<uint32_t>(data.size())) + body + be(image::png::crc32(0, body));
}

// Inputs whose claims do not hold: a Matroska file whose Duration says 10^6 s, a regular file
// that is a concat playlist naming a FIFO, and a folder of 100000 × 100000 PNGs with almost no
// pixel data. Each is refused with its own clear error before anything is written.
TEST_F(CliMedia, HostileInputsAreRefusedBeforeAnythingIsWritten) {
  const std::string dir = root_ + "/hostile";
  stdfs::create_directories(dir + "/huge");
  const std::string mkv = dir + "/long.mkv";
  auto made = run_program("/usr/bin/ffmpeg",
                          {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t",
                           "1", "-pix_fmt", "yuv420p", mkv});
  ASSERT_EQ(made.status, 0) << made.err;
  // The segment's Duration element (ID 0x4489, eight bytes) holds milliseconds as a big-endian
  // double.
  std::string bytes = testing::read_bytes(mkv);
  // The third byte, 0x88, is the element's size field for eight bytes. Searching for it together
  // with the ID makes a chance match less likely and confirms that the value is a double of that
  // width.
  const size_t at = bytes.find(std::string("\x44\x89\x88", 3));
  ASSERT_NE(at, std::string::npos);
  // 10^9 ms are the 10^6 s claimed, for a clip that lasts one second.
  const uint64_t claimed = std::bit_cast<uint64_t>(1e9);
  // Most significant byte first: the shifts run 56, 48, ... 0. The value is overwritten in place,
  // so the file keeps its length and all other sizes in it stay true.
  for (int i = 0; i < 8; ++i) bytes[at + 3 + i] = static_cast<char>(claimed >> (56 - 8 * i));
  testing::write_bytes(mkv, bytes);
  const std::string playlist = tz::testing::make_fifo_playlist(dir);
  // 00 01 86 a0 is 100000, for the width and then the height; 08 02 means 8-bit RGB. Decoded that
  // is 3 * 10^10 bytes, far above the limit of 536870912. The explicit length of 13 is needed
  // because the text contains zero bytes, which would otherwise end it.
  std::string ihdr =
      png_chunk("IHDR", std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x02\x00\x00\x00", 13));
  // The signature and the CRCs are correct, so the refusal comes from the claimed size and not
  // from a damaged file.
  for (const char* name : {"/huge/a.png", "/huge/b.png"})
    testing::write_bytes(dir + name,
                         std::string(image::png::kSignature) + ihdr +
                             png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                             png_chunk("IEND", ""));

  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // Two levels that do not exist yet; the loop checks the upper one, so even an empty folder left
  // by a refused command is noticed.
  const std::string out = dir + "/out/frames";
  // Each input is tried through several subcommands, because the refusal must not depend on which
  // one meets it first.
  const Case cases[] = {
      {{"plan", mkv}, "抽帧计划超出 100 万帧限制"},
      {{"extract", mkv, "--output", out}, "抽帧计划超出 100 万帧限制"},
      {{"probe", playlist}, "not on whitelist"},
      {{"plan", playlist}, "not on whitelist"},
      {{"extract", playlist, "--output", out}, "not on whitelist"},
      {{"probe", dir + "/huge"},
       "The image 100000x100000 exceeds the decoding memory limit of 536870912 bytes"},
      {{"extract", dir + "/huge", "--output", out}, "exceeds the decoding memory limit"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(stdfs::exists(dir + "/out")) << c.args[0] << " " << c.args[1];
  }
}

}  // namespace
}  // namespace tz
