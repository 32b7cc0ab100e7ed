// What korvanthium writes is the user's alone, whatever umask it is started with: the built
// program runs a whole generation under umask 022 and 000 (the projects root, the records, the
// project, what FFmpeg and the engines write), and another user may open none of it. What an
// earlier build left open (an application-data folder of 0777, lock files of 0644 that another
// user holds through a read-only open) is mended before it is used.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "bin/korvanthium/run_program.h"
#include "core/unprivileged.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using testing::run_program;

const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

// Every path below `root` (links aside) whose mode lets anyone but its owner in.
std::vector<std::string> open_to_others(const stdfs::path& root) {
  std::vector<std::string> open;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0)
      open.push_back(fmt::format("{} {:o}", it->path().string(), st.st_mode & 0777));
  }
  return open;
}

// As another user in a child: what of `paths` that user can open, read or list.
std::string reachable_by_another_user(const std::vector<stdfs::path>& paths) {
  return unprivileged::run([&] {
    std::string reached;
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (fd >= 0) {
        reached += p.string() + " ";
        ::close(fd);
      }
    }
    return reached;
  });
}

// Another user holding the lock on `file` through a read-only open, until it is destroyed.
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const stdfs::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const unprivileged::User u = unprivileged::user();
      if (::setresgid(u.gid, u.gid, u.gid) != 0 || ::setresuid(u.uid, u.uid, u.uid) != 0)
        ::_exit(1);
      const int fd = ::open(file.c_str(), O_RDONLY);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 'n';
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    held_ = c == 'y';
  }
  ~ForeignLockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class CliPrivateWrites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tz-private-XXXXXX";
    media_ = mkdtemp(tmpl);
    ::chmod(media_.c_str(), 0755);
    stdfs::create_directories(media_ + "/photos");
    auto f = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1",
                          "-frames:v", "3", media_ + "/photos/img_%02d.png"});
    ASSERT_EQ(f.status, 0) << f.err;
    // The user's photos are open to others' reading, as photos often are: the project's own
    // copies of them must not be.
    for (const auto& e : stdfs::directory_iterator(media_ + "/photos"))
      ::chmod(e.path().c_str(), 0644);
    auto v = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
                          "3", "-pix_fmt", "yuv420p", media_ + "/clip.mp4"});
    ASSERT_EQ(v.status, 0) << v.err;
  }
  static void TearDownTestSuite() { stdfs::remove_all(media_); }

  // A home for one run, open to another user's look (0755), as a home often is.
  std::string new_home(std::string_view name) {
    const std::string home = media_ + "/" + std::string(name);
    stdfs::create_directories(home);
    ::chmod(home.c_str(), 0755);
    return home;
  }
  // `korvanthium generate` of the photo folder into the default projects root, started under
  // `mask`.
  static testing::ProgramResult generate(const std::string& home, mode_t mask) {
    const mode_t before = ::umask(mask);
    auto r = run_program(
        TZ_KORVANTHIUM,
        {"generate", "--engine-dir", kEngines, media_ + "/photos", "--accept-small-image-warning"},
        {}, {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}}, false,
        {"XDG_STATE_HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME"});
    ::umask(before);
    return r;
  }

  // `korvanthium generate --inspect` of the photo folder: a start that reads the application's
  // data and settings and stops before a run.
  static testing::ProgramResult generate_inspect(const std::string& home) {
    return run_program(TZ_KORVANTHIUM,
                       {"generate", "--inspect", "--engine-dir", kEngines, media_ + "/photos",
                        "--accept-small-image-warning"},
                       {}, {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}}, false,
                       {"XDG_STATE_HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME"});
  }

  static inline std::string media_;
};

TEST_F(CliPrivateWrites, NothingARunWritesIsOpenToAnotherUserWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    const std::string home = new_home(fmt::format("home-{:o}", mask));
    auto run = generate(home, mask);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(stdfs::exists(home + "/Documents/Quintavor/.cli-task-records/tasks.json"));
    const auto open = open_to_others(home);
    EXPECT_TRUE(open.empty()) << fmt::format("{}", fmt::join(open, "\n"));
    std::vector<stdfs::path> written;
    for (const auto& e : stdfs::recursive_directory_iterator(home)) written.push_back(e.path());
    EXPECT_GT(written.size(), 20u);
    EXPECT_EQ(reachable_by_another_user(written), "");
  }
}

TEST_F(CliPrivateWrites, AnEarlierBuildsOpenFoldersAndLocksAreMendedAndNeverHeldByAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed to hold the lock";
  const std::string home = new_home("older-build");
  const std::string data = home + "/data/Korvanthium";
  const std::string records = home + "/Documents/Quintavor/.cli-task-records";
  stdfs::create_directories(data);
  stdfs::create_directories(records);
  for (const std::string& folder :
       {home + "/data", data, home + "/Documents", home + "/Documents/Quintavor", records})
    ::chmod(folder.c_str(), 0755);
  ::chmod(data.c_str(), 0777);
  // The locks as earlier builds made them, each held by another user through a read-only open.
  std::vector<std::unique_ptr<ForeignLockHolder>> holders;
  for (const std::string& lock : {data + "/generation.lock", records + "/owner.lock"}) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0644);
    ::close(fd);
    holders.push_back(std::make_unique<ForeignLockHolder>(lock));
    ASSERT_TRUE(holders.back()->held()) << lock;
  }
  auto run = generate(home, 022);
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& lock : {data + "/generation.lock", records + "/owner.lock"}) {
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << lock;
    EXPECT_EQ(st.st_uid, ::geteuid()) << lock;
  }
}

// The modes of a folder tree (links as links) and its files' contents, to see that nothing in it
// changed.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = fmt::format("{:o}", st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path());
      what += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    tree[it->path().lexically_relative(root).string()] = what;
  }
  struct stat st {};
  ::lstat(root.c_str(), &st);
  tree["."] = fmt::format("{:o}", st.st_mode & 07777);
  return tree;
}

// With the data home open to others (as a build run at umask 000 leaves it), another user turns
// the application's data folder into her link to a folder of the user's, or puts her own folder
// there. The start refuses while the data home is open, naming it and how to close it; once the
// user closed it, her link or folder is set aside, never followed, and the application's folder
// made anew: the user's folder keeps its modes and contents, and nothing is written into it.
TEST_F(CliPrivateWrites, ALinkOrAnotherUsersFolderWhereTheDataGoesIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed to plant the link";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "her link" : "her folder");
    const std::string home = new_home(link ? "planted-link" : "planted-folder");
    const stdfs::path team = home + "/team";
    stdfs::create_directories(team / "drop");
    std::ofstream(team / "run.sh") << "#!/bin/sh\n";
    std::ofstream(team / "doc.txt") << "notes";
    ::chmod(team.c_str(), 0755);
    ::chmod((team / "run.sh").c_str(), 0755);
    ::chmod((team / "doc.txt").c_str(), 0644);
    ::chmod((team / "drop").c_str(), 0777);
    const std::string data = home + "/data";
    stdfs::create_directories(data);
    ::chmod(data.c_str(), 0777);
    ASSERT_EQ(unprivileged::run([&]() -> std::string {
                const std::string place = data + "/Korvanthium";
                const int made =
                    link ? ::symlink(team.c_str(), place.c_str()) : ::mkdir(place.c_str(), 0777);
                return made == 0 ? "" : "could not plant " + place;
              }),
              "");
    const auto before = tree_of(team);
    auto refused = generate_inspect(home);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(
        refused.err.find(fmt::format(
            "应用数据目录的上级目录可被其他用户替换：{}；请执行 chmod go-w {} 后重试", data, data)),
        std::string::npos)
        << refused.err;
    ::chmod(data.c_str(), 0755);
    auto run = generate_inspect(home);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tree_of(team), before);
    struct stat st {};
    ASSERT_EQ(::lstat((data + "/Korvanthium").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    size_t aside = 0;
    for (const auto& e : stdfs::directory_iterator(data))
      aside += e.path().filename().string().starts_with("Korvanthium.corrupt-");
    EXPECT_EQ(aside, 1u);
  }
}

// A projects root given through a link another user owns in a folder others may write (a sticky
// one, as /tmp) is refused as the kernel's protected_symlinks refuses it: she could turn the link
// anywhere. Nothing of the run goes to the folder it names.
TEST_F(CliPrivateWrites, AProjectsRootThroughAnotherUsersLinkInAnOpenFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed to own the link";
  const std::string home = new_home("foreign-link");
  const std::string shared = home + "/shared", mine = home + "/mine";
  stdfs::create_directories(shared);
  stdfs::create_directories(mine);
  ::chmod(shared.c_str(), 01777);
  ::chmod(mine.c_str(), 0700);
  const std::string link = shared + "/projects";
  ASSERT_EQ(unprivileged::run([&]() -> std::string {
              return ::symlink(mine.c_str(), link.c_str()) == 0 ? "" : "could not make the link";
            }),
            "");
  auto r = run_program(TZ_KORVANTHIUM,
                       {"generate", "--engine-dir", kEngines, media_ + "/photos",
                        "--accept-small-image-warning", "--projects-root", link},
                       {}, {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}}, false,
                       {"XDG_STATE_HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("项目根目录的上级目录可被其他用户替换：" + link), std::string::npos)
      << r.err;
  EXPECT_TRUE(stdfs::is_empty(mine));
}

// The frames `korvanthium extract` writes where the user named them are the user's export: the
// folder it makes and the frames have the user's umask, whichever it is.
TEST_F(CliPrivateWrites, ExtractedFramesHaveTheUsersUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    const std::string home = new_home(fmt::format("extract-{:o}", mask));
    stdfs::create_directories(home + "/out");
    const mode_t before = ::umask(mask);
    auto r = run_program(TZ_KORVANTHIUM,
                         {"extract", "--engine-dir", kEngines, media_ + "/clip.mp4", "--output",
                          home + "/out/frames"},
                         {}, {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}});
    ::umask(before);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((home + "/out/frames").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
    size_t frames = 0;
    for (const auto& e : stdfs::directory_iterator(home + "/out/frames")) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << e.path();
      ++frames;
    }
    EXPECT_GT(frames, 0u);
  }
}

}  // namespace
}  // namespace tz
