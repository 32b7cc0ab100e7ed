// "extract" never loses or overwrites a user's file, never writes outside the folders it was
// given, leaves nothing behind when it fails or is interrupted, and names the path and the
// system's reason in its errors. The real program on real files, engines and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bin/korvanthium/run_program.h"
#include "image/codecs/header.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using testing::run_program;

const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const stdfs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry under a folder, recursively, with the content of its files (links as targets).
std::map<std::string, std::string> tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    else
      out[rel] = it->is_regular_file() ? slurp(it->path()) : "/";
  }
  return out;
}

class CliExtractSafety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tz-cli-safety-XXXXXX";
    root_ = mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);  // the unprivileged runs read the inputs too
    video_ = root_ / "clip.mp4";
    auto v = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                          "3", "-pix_fmt", "yuv420p", video_.string()});
    ASSERT_EQ(v.status, 0) << v.err;
    photo_a_ = root_ / "a.png";
    photo_b_ = root_ / "b.png";
    for (const auto& [p, n] : {std::pair{photo_a_, "1"}, std::pair{photo_b_, "2"}}) {
      auto i =
          run_program("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                          std::string("testsrc=size=64x48:rate=1:decimals=") + n,
                                          "-frames:v", "1", p.string()});
      ASSERT_EQ(i.status, 0) << i.err;
    }
  }
  static void TearDownTestSuite() { stdfs::remove_all(root_); }

  void SetUp() override {
    dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stdfs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0777);
  }

  static testing::ProgramResult cli(std::vector<std::string> args, const stdfs::path& cwd = {},
                                    bool as_nobody = false, const std::string& engines = kEngines) {
    args.insert(args.begin() + 1, {"--engine-dir", engines});
    return run_program(TZ_KORVANTHIUM, args, cwd.string(), {}, as_nobody);
  }

  // A folder of photographs: a.png, and the user's own frame_000001.png (another picture).
  stdfs::path photos(const stdfs::path& folder) const {
    stdfs::create_directories(folder);
    stdfs::copy_file(photo_a_, folder / "a.png");
    stdfs::copy_file(photo_b_, folder / "frame_000001.png");
    return folder;
  }

  static inline stdfs::path root_, video_, photo_a_, photo_b_;
  stdfs::path dir_;
};

TEST_F(CliExtractSafety, TheSiblingFoldersAndTheFrameMapSitBesideTheOutputWhateverItsForm) {
  struct Case {
    std::string output;  // as typed, in the working folder dir_/N
    std::string folder;  // the output folder, relative to the working folder
  };
  const Case cases[] = {
      {"out", "out"}, {"out/", "out"}, {"./out", "out"}, {"a/b/out/", "a/b/out"}, {"", "abs/out"}};
  int n = 0;
  for (const Case& c : cases) {
    const stdfs::path cwd = dir_ / std::to_string(n++);
    stdfs::create_directories(cwd);
    const std::string output = c.output.empty() ? (cwd / c.folder).string() : c.output;
    SCOPED_TRACE(output);
    auto r =
        cli({"extract", video_.string(), "--output", output, "--frame-sampling-fps", "2"}, cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    const stdfs::path out = cwd / c.folder, parent = out.parent_path();
    EXPECT_TRUE(stdfs::is_directory(parent / "colmap_frames"));
    EXPECT_TRUE(stdfs::is_regular_file(parent / "frame-extraction-map.json"));
    for (const auto& [name, content] : tree(out))
      EXPECT_TRUE(name.starts_with("frame_") && name.ends_with(".jpg") && name.size() == 20)
          << name;
    // Nothing else is left beside it: no script, statistics or staging folder.
    for (const auto& e : stdfs::directory_iterator(parent)) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "colmap_frames" || name == "frame-extraction-map.json" || e.path() == out)
          << name;
    }
  }
}

// The video is replaced by a link to another one while FFprobe starts (a wrapper around the real
// FFprobe swaps it): both engines still read the file the command opened, so every frame is of
// the 4:3 clip and none of the 3:1 one the name now leads to.
TEST_F(CliExtractSafety, FramesComeFromTheOpenedVideoEvenWhenItsNameIsSwapped) {
  const stdfs::path input = dir_ / "clip.mp4", other = dir_ / "other.mp4";
  stdfs::copy_file(video_, input);
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=480x160:rate=10", "-t",
                        "3", "-pix_fmt", "yuv420p", other.string()});
  ASSERT_EQ(v.status, 0) << v.err;
  const stdfs::path engines = dir_ / "engines";
  stdfs::create_directories(engines);
  stdfs::create_symlink("/usr/bin/ffmpeg", engines / "ffmpeg");
  const stdfs::path marker = dir_ / "swap-now";
  spit(marker, "");
  spit(engines / "ffprobe", "#!/bin/sh\nif [ -e '" + marker.string() + "' ]; then rm -f '" +
                                marker.string() + "' '" + input.string() + "'; ln -s '" +
                                other.string() + "' '" + input.string() +
                                "'; fi\nexec /usr/bin/ffprobe \"$@\"\n");
  stdfs::permissions(engines / "ffprobe", stdfs::perms::owner_all);
  auto r = cli(
      {"extract", input.string(), "--output", (dir_ / "out").string(), "--frame-sampling-fps", "2"},
      dir_, false, engines.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(stdfs::exists(marker)) << "the swap happened";
  size_t frames = 0;
  for (const auto& e : stdfs::directory_iterator(dir_ / "out")) {
    auto header = image::read_header_file(e.path());
    ASSERT_TRUE(header) << e.path();
    EXPECT_EQ(header->width * 3, header->height * 4) << e.path();
    ++frames;
  }
  EXPECT_GT(frames, 0u);
}

TEST_F(CliExtractSafety, AFileSystemRootIsRefusedAsOutput) {
  // Refused before anything else is looked at, even the engines.
  auto r = cli({"extract", video_.string(), "--output", "/"}, dir_, false, "/nonexistent");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "不支持的文件路径：/\n");
  EXPECT_FALSE(stdfs::exists("/frame-extraction-map.json"));
}

TEST_F(CliExtractSafety, AnImageFolderIsNeverPreparedIntoItselfOrItsSiblings) {
  // The output is the input: the user's frame_000001.png would be replaced by a link to a.png.
  const stdfs::path same = photos(dir_ / "same");
  // The input is the folder the output's COLMAP copy goes to.
  const stdfs::path sibling = photos(dir_ / "run" / "colmap_frames");
  // The output and its sibling already hold the user's own frames.
  const stdfs::path taken = dir_ / "taken";
  stdfs::create_directories(taken / "out");
  stdfs::create_directories(taken / "colmap_frames");
  stdfs::copy_file(photo_b_, taken / "out" / "frame_000001.png");
  stdfs::copy_file(photo_b_, taken / "colmap_frames" / "frame_000002.png");
  const stdfs::path input = photos(dir_ / "photos");
  struct Case {
    stdfs::path input, output;
  } const cases[] = {{same, same},
                     {sibling, dir_ / "run" / "out"},
                     {input, taken / "out"},
                     {input, taken / "out2"}};
  const auto before = tree(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = cli({"extract", c.input.string(), "--output", c.output.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(tree(dir_), before);
}

// An extraction ended by a signal (the program ends as any program does, its FFmpeg with it)
// leaves the destination as it was: the partial frame lies only in the run's hidden staging
// folder beside it, which the same run made; the same run then succeeds beside it.
TEST_F(CliExtractSafety, ARunEndedBySignalLeavesTheDestinationAsItWasAndTheSameRunThenSucceeds) {
  // An FFmpeg that answers the feature probe, writes one frame where it was told to, then hangs.
  const stdfs::path engines = dir_ / "engines";
  stdfs::create_directories(engines);
  stdfs::create_symlink("/usr/bin/ffprobe", engines / "ffprobe");
  spit(engines / "ffmpeg",
       "#!/bin/sh\n"
       "case \"$*\" in *'-h long'*) exit 0;; esac\n"
       "for a in \"$@\"; do case \"$a\" in */frame_%06d.jpg) d=$(dirname \"$a\");; esac; done\n"
       "echo partial > \"$d/frame_000001.jpg\"\n"
       "echo $$ > " +
           (dir_ / "ffmpeg.pid").string() +
           "\n"
           "exec sleep 60\n");
  stdfs::permissions(engines / "ffmpeg", stdfs::perms::owner_all);
  const stdfs::path run = dir_ / "run";
  stdfs::create_directories(run);
  const stdfs::path out = run / "out";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    stdfs::remove(dir_ / "ffmpeg.pid");
    const stdfs::path err_file = dir_ / "stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
      FILE* e = freopen(err_file.c_str(), "w", stderr);
      (void)e;
      execl(TZ_KORVANTHIUM, TZ_KORVANTHIUM, "extract", "--engine-dir", engines.c_str(),
            video_.c_str(), "--output", out.c_str(), nullptr);
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stdfs::exists(dir_ / "ffmpeg.pid") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(stdfs::exists(dir_ / "ffmpeg.pid")) << slurp(err_file);
    ASSERT_EQ(kill(pid, sig), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), sig);
    EXPECT_EQ(slurp(err_file), "");
    // Nothing at a destination name: only staging folders of the ended runs.
    for (const auto& [name, content] : tree(run))
      EXPECT_TRUE(name.starts_with(".frame-extraction-")) << name;
  }
  const auto left = tree(run);
  auto again = cli({"extract", video_.string(), "--output", out.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("extracted ")) << again.out;
  // What the ended runs left is left as it is.
  for (const auto& [name, content] : left) EXPECT_EQ(tree(run).at(name), content) << name;
}

TEST_F(CliExtractSafety, ADanglingLinkInTheOutputIsNotWrittenThrough) {
  const stdfs::path out = dir_ / "out", victim = dir_ / "victim";
  stdfs::create_directories(out);
  stdfs::create_directories(victim);
  stdfs::create_symlink("../victim/x", out / "frame_000001.jpg");
  auto r = cli({"extract", video_.string(), "--output", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(stdfs::is_empty(victim));
  EXPECT_EQ(stdfs::read_symlink(out / "frame_000001.jpg"), "../victim/x");
  for (const auto& e : stdfs::directory_iterator(out)) {
    if (e.path().filename() != "frame_000001.jpg") {
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(e.path()))) << e.path();
    }
  }
}

TEST_F(CliExtractSafety, ErrorsNameThePathAndTheSystemsReason) {
  const stdfs::path unreadable = photos(dir_ / "unreadable");
  ::chmod(unreadable.c_str(), 0300);
  const stdfs::path unsearchable = photos(dir_ / "unsearchable");
  ::chmod(unsearchable.c_str(), 0644);
  const stdfs::path file = dir_ / "file.txt";
  spit(file, "x");
  const stdfs::path readonly_parent = dir_ / "ro", readonly = readonly_parent / "out";
  stdfs::create_directories(readonly);
  ::chmod(readonly_parent.c_str(), 0777);
  ::chmod(readonly.c_str(), 0555);
  const stdfs::path input = photos(dir_ / "photos");
  struct Case {
    stdfs::path input, output;
    std::string err_start, err_end;
  } const cases[] = {
      {unreadable, dir_ / "o1", "文件读写失败：" + unreadable.string() + ": ",
       "Permission denied (os error 13)\n"},
      {unsearchable, dir_ / "o2", "文件读写失败：" + unsearchable.string() + "/",
       ": Permission denied (os error 13)\n"},
      {input, file, "文件读写失败：" + file.string() + ": ", "Not a directory (os error 20)\n"},
      {video_, file, "文件读写失败：" + file.string() + ": ", "Not a directory (os error 20)\n"},
      {video_, readonly, "文件读写失败：" + readonly.string() + "/frame_",
       ": Permission denied (os error 13)\n"},
      {input, readonly, "文件读写失败：" + readonly.string() + "/frame_",
       ": Permission denied (os error 13)\n"},
  };
  // A build folder below a private one (mktemp -d makes 0700 folders) cannot be reached by
  // "nobody": the program does not start (127) and nothing here can be judged.
  if (cli({"--version"}, {}, true).status == 127)
    GTEST_SKIP() << "the built program is not reachable by the unprivileged user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.string() + " -> " + c.output.string());
    auto r = cli({"extract", c.input.string(), "--output", c.output.string()}, {}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The failed runs left nothing beside their outputs.
  for (const auto& e : stdfs::directory_iterator(readonly_parent))
    EXPECT_EQ(e.path(), readonly) << e.path();
  EXPECT_TRUE(stdfs::is_empty(readonly));
}

}  // namespace
}  // namespace tz
