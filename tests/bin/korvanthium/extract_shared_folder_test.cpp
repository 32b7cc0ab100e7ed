// `korvanthium extract` into a folder that others may write (a world-writable folder with or
// without the sticky bit, a group's team folder): it writes only what it makes, gives that the
// user's umask as it makes it and changes nothing that was there, and another user who watches
// the folder and plants links or files at the names it uses reaches nothing of the user's. The
// real program, its engines, and another user in a child process.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bin/korvanthium/run_program.h"
#include "core/unprivileged.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using testing::run_program;

const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const stdfs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Another user watching `folder` while it lives: for every filter script that appears there, a
// link to `victim` at its statistics names and a filter graph of hers over the script.
class Watcher {
 public:
  Watcher(const stdfs::path& folder, const stdfs::path& victim) {
    int stop[2];
    if (::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      const unprivileged::User u = unprivileged::user();
      if (::setgroups(0, nullptr) != 0 || ::setresgid(u.gid, u.gid, u.gid) != 0 ||
          ::setresuid(u.uid, u.uid, u.uid) != 0)
        ::_exit(1);
      pollfd p{stop[0], POLLIN, 0};
      while (::poll(&p, 1, 1) == 0) {
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;
        std::vector<std::string> scripts;
        while (const dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name.ends_with(".ffscript")) scripts.push_back(name);
        }
        ::closedir(d);
        for (const std::string& name : scripts) {
          const std::string base = (folder / name.substr(0, name.size() - 9)).string();
          (void)::symlink(victim.c_str(), (base + "-frames.stats").c_str());
          (void)::symlink(victim.c_str(), (base + "-masks.stats").c_str());
          const std::string mine = (folder / ".hers").string();
          std::ofstream(mine) << "select='eq(n\\,0)'";
          (void)::rename(mine.c_str(), (folder / name).c_str());
        }
      }
      ::_exit(0);
    }
    ::close(stop[0]);
    stop_ = stop[1];
  }
  ~Watcher() {
    if (pid_ <= 0) return;
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

class CliExtractSharedFolders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tz-extract-shared-XXXXXX";
    base_ = mkdtemp(tmpl);
    ::chmod(base_.c_str(), 0755);
    video_ = base_ / "clip.mp4";
    auto v = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                          "3", "-pix_fmt", "yuv420p", video_.string()});
    ASSERT_EQ(v.status, 0) << v.err;
    // The user's photos, open to others' reading as photos often are: the run takes copies.
    photos_ = base_ / "photos";
    stdfs::create_directories(photos_);
    auto i = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1",
                          "-frames:v", "3", (photos_ / "img_%02d.png").string()});
    ASSERT_EQ(i.status, 0) << i.err;
    for (const auto& e : stdfs::directory_iterator(photos_)) ::chmod(e.path().c_str(), 0644);
  }
  static void TearDownTestSuite() { stdfs::remove_all(base_); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another user is needed";
    dir_ = base_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stdfs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    // The user's private file elsewhere, which another user may name but not open.
    home_ = dir_ / "home";
    stdfs::create_directories(home_);
    ::chmod(home_.c_str(), 0755);
    victim_ = home_ / "notes.txt";
    spit(victim_, "the user's notes\n", 0600);
  }

  // A folder `mode` (group nogroup for a team folder) in which another user may write.
  stdfs::path shared(const std::string& name, mode_t mode, gid_t group) const {
    const stdfs::path p = dir_ / name;
    stdfs::create_directories(p);
    (void)::chown(p.c_str(), 0, group);
    ::chmod(p.c_str(), mode);
    return p;
  }

  static testing::ProgramResult extract(const stdfs::path& input, const stdfs::path& output) {
    const mode_t before = ::umask(022);
    auto r = run_program(TZ_KORVANTHIUM, {"extract", "--engine-dir", kEngines, input.string(),
                                          "--output", output.string()});
    ::umask(before);
    return r;
  }

  static inline stdfs::path base_, video_, photos_;
  stdfs::path dir_, home_, victim_;
};

TEST_F(CliExtractSharedFolders, WritesOnlyWhatItMakesWithTheUsersUmaskWhereOthersMayWrite) {
  const gid_t nogroup = unprivileged::user().gid;
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
    bool video;
  } const cases[] = {
      {"sticky-video", 01777, 0, true},       {"open-video", 0777, 0, true},
      {"team-video", 02770, nogroup, true},   {"sticky-photos", 01777, 0, false},
      {"team-photos", 02770, nogroup, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path folder = shared(c.name, c.mode, c.group);
    // The output folder is the user's and holds a private file; so does the COLMAP frames folder
    // beside it. Another user has put a link to the user's notes at the frame map's name.
    const stdfs::path out = folder / "out", colmap = folder / "colmap_frames";
    stdfs::create_directories(out);
    stdfs::create_directories(colmap);
    ::chmod(out.c_str(), 0700);
    ::chmod(colmap.c_str(), 0750);
    spit(out / "notes.txt", "kept\n", 0600);
    spit(colmap / "notes.txt", "kept\n", 0600);
    stdfs::create_symlink(victim_, folder / "frame-extraction-map.json");
    (void)::lchown((folder / "frame-extraction-map.json").c_str(), unprivileged::user().uid,
                   nogroup);
    testing::ProgramResult r;
    {
      Watcher her(folder, victim_);
      r = extract(c.video ? video_ : photos_, out);
    }
    ASSERT_EQ(r.status, 0) << r.err;

    // Nothing of the user's was written, truncated or re-moded.
    EXPECT_EQ(slurp(victim_), "the user's notes\n");
    EXPECT_EQ(mode_of(victim_), 0600u);
    EXPECT_EQ(mode_of(out / "notes.txt"), 0600u);
    EXPECT_EQ(mode_of(colmap / "notes.txt"), 0600u);
    EXPECT_EQ(mode_of(out), 0700u);
    EXPECT_EQ(mode_of(colmap), 0750u);
    // What it made has the user's umask, the frames linked into the COLMAP folder included.
    size_t frames = 0;
    for (const stdfs::path& f : {out, colmap})
      for (const auto& e : stdfs::directory_iterator(f)) {
        if (e.path().filename() == "notes.txt") continue;
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(e.path()))) << e.path();
        EXPECT_EQ(mode_of(e.path()), 0644u) << e.path();
        ++frames;
      }
    EXPECT_GE(frames, 6u);
    if (c.video) {
      const stdfs::path map = folder / "frame-extraction-map.json";
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(map)));
      EXPECT_EQ(mode_of(map), 0644u);
      EXPECT_NE(slurp(map).find("\"mappingValid\": true"), std::string::npos);
    }
    // No work file is left beside the output, and none was ever there to be seen.
    for (const auto& e : stdfs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".ffscript") || name.ends_with(".stats")) << name;
      EXPECT_FALSE(name.starts_with(".frame-extraction-") || name.starts_with(".image-sequence-"))
          << name;
    }
  }
}

TEST_F(CliExtractSharedFolders, ALinkAtASiblingFolderIsRefusedNeverFollowed) {
  const stdfs::path folder = shared("open", 0777, 0);
  // Another user's folder, and her link to it where the COLMAP frames folder goes.
  const stdfs::path hers = dir_ / "hers";
  stdfs::create_directories(hers);
  ::chmod(hers.c_str(), 0777);
  ASSERT_TRUE(unprivileged::give(hers));
  const stdfs::path colmap = folder / "colmap_frames";
  stdfs::create_symlink(hers, colmap);
  (void)::lchown(colmap.c_str(), unprivileged::user().uid, unprivileged::user().gid);
  for (const stdfs::path& input : {video_, photos_}) {
    SCOPED_TRACE(input.string());
    auto r = extract(input, folder / "out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "不支持的文件路径：" + colmap.string() + "\n");
    EXPECT_TRUE(stdfs::is_empty(hers));
    EXPECT_EQ(stdfs::read_symlink(colmap), hers);
    // The frames installed before the refusal went again.
    EXPECT_TRUE(!stdfs::exists(folder / "out") || stdfs::is_empty(folder / "out"));
  }
}

}  // namespace
}  // namespace tz
