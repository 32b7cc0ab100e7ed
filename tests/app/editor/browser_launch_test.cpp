/*
 * Checks how a browser is found, started, reaped and kept alive, with shell scripts standing in
 * for real browsers. The fixture builds a scratch tree per process. The tests that start a browser
 * point PATH at one of its bin folders and XDG_DATA_HOME at its data folder, so the search finds
 * only the script and the desktop entry lands inside the tree. The scripts report back through
 * files there, which the tests poll for or read once the process is gone. TearDown puts PATH back
 * for the next test.
 */
#include "app/editor/browser_launch.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/files/fs.h"

namespace tz::app::editor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class BrowserLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = stdfs::temp_directory_path() / ("tz-browser-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "bin1");
    stdfs::create_directories(dir_ / "bin2");
    // getenv gives null for an unset variable, and a std::string must not be assigned from null.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    stdfs::remove_all(dir_);
  }
  void script(const stdfs::path& path, const std::string& body) {
    // The temporary stream closes at the end of this statement. A script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  static WebRoot root() {
    return [](std::string_view) -> std::optional<std::pair<std::string, std::string>> {
      return std::pair{std::string("<editor>"), std::string("text/html")};
    };
  }
  stdfs::path dir_;
  std::string old_path_;
};

TEST_F(BrowserLaunchTest, FindsTheBrowserByNameBeforePathOrder) {
  // chromium comes first in path order and google-chrome second, so only a search that puts the
  // name first picks bin2.
  script(dir_ / "bin1/chromium", "");
  script(dir_ / "bin2/google-chrome", "");
  std::string path = (dir_ / "bin1").string() + ":" + (dir_ / "bin2").string();
  auto found = find_browser(path.c_str());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, dir_ / "bin2/google-chrome");
  EXPECT_TRUE(found->leading.empty());

  stdfs::remove(dir_ / "bin1/chromium");
  stdfs::remove(dir_ / "bin2/google-chrome");
  // With no browser left on the path, the host wrapper is accepted, and leading carries the
  // browser name to run through it.
  script(dir_ / "bin1/distrobox-host-exec", "");
  found = find_browser(path.c_str());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->leading, std::vector<std::string>{"google-chrome"});
  EXPECT_FALSE(find_browser(nullptr));
  EXPECT_EQ(browser_arguments("/p", "http://a").back(), "--app=http://a");
}

TEST_F(BrowserLaunchTest, StartsTheBrowserWithAOneTimeAddressAndReapsIt) {
  // The stand-in browser writes its arguments and ends at once.
  script(dir_ / "bin1/chromium",
         "printf '%s\\n' \"$@\" > \"" + (dir_ / "args.txt").string() + "\"");
  ::setenv("PATH", (dir_ / "bin1").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  // The space in the name must arrive percent-encoded in the redirect, which the "a%" check below
  // looks for.
  std::ofstream(dir_ / "a b.ply") << "ply";

  // A folder exists at this path but is not a model file, so it is refused like a missing one.
  EXPECT_EQ(open_editor_in_browser({(dir_ / "bin1").string(), {}, dir_ / "local"}, root()).error(),
            "editor-file-missing");
  auto pid = open_editor_in_browser({(dir_ / "a b.ply").string(), {}, dir_ / "local"}, root());
  ASSERT_TRUE(pid) << pid.error();

  // Reaped once it ends: no zombie of it stays under this process.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // /proc lists an ended child until it is waited for, so the entry vanishes only after reaping.
  // By then args.txt is complete too.
  while (stdfs::exists("/proc/" + std::to_string(*pid)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(*pid)));

  auto args = fs::read_file(dir_ / "args.txt");
  ASSERT_TRUE(args);
  EXPECT_NE(args->find("--user-data-dir=" + (dir_ / "local/editor-browser").string()),
            std::string::npos);
  EXPECT_NE(args->find("--class=QuintavorEditor"), std::string::npos);
  EXPECT_EQ(args->find("/file/"), std::string::npos)
      << *args;  // no key or file id on the command line
  size_t app = args->find("--app=http://127.0.0.1:");
  ASSERT_NE(app, std::string::npos);
  // Skips the 6 characters of "--app=" and stops at the line end, since the script prints one
  // argument per line.
  std::string address = args->substr(app + 6, args->find('\n', app) - app - 6);
  std::string port = address.substr(17, address.find('/', 17) - 17);
  httplib::Client client("127.0.0.1", std::stoi(port));
  // The script never fetched the address, so this is its first use.
  auto opened = client.Get(address.substr(address.find('/', 17)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_NE(opened->get_header_value("Location").find("a%"), std::string::npos);

  auto entry = fs::read_file(dir_ / "data/applications/quintavor-editor.desktop");
  ASSERT_TRUE(entry);
  // StartupWMClass has to equal the --class argument, or the desktop cannot match the window to
  // this entry.
  EXPECT_EQ(*entry, "[Desktop Entry]\nType=Application\nName=Quintavor Editor\nIcon=" +
                        (dir_ / "local/editor-browser/quintavor-editor.png").string() +
                        "\nExec=true\nNoDisplay=true\nStartupWMClass=QuintavorEditor\n");
  EXPECT_TRUE(stdfs::exists(dir_ / "local/editor-browser/quintavor-editor.png"));

  ::setenv("PATH", (dir_ / "bin2").c_str(), 1);
  EXPECT_EQ(open_editor_in_browser({}, root()).error(), "browser-not-found");
}

// The editor's entry has a fixed name in the user's applications folder, which is not the
// program's own: it goes only into that folder when it is the user's alone, as a new file that
// replaces whatever was at its name, never written through a link left there.
TEST_F(BrowserLaunchTest, TheEntryGoesOnlyIntoTheUsersOwnFolderNeverThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed";
  script(dir_ / "bin1/chromium", "exit 0");
  ::setenv("PATH", (dir_ / "bin1").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  const stdfs::path apps = dir_ / "data/applications", entry = apps / "quintavor-editor.desktop";
  const stdfs::path notes = dir_ / "notes.txt";
  std::ofstream(notes) << "the user's notes";
  ::chmod(notes.c_str(), 0600);
  stdfs::create_directories(apps);
  for (const mode_t mode : {mode_t{0777}, mode_t{0700}}) {
    SCOPED_TRACE(mode);
    ::chmod(apps.c_str(), mode);
    // Removes the link itself, not the notes it points to, so the second round can create it
    // again.
    stdfs::remove(entry);
    // Another user's link (or an old one of the user's) to the user's private file.
    stdfs::create_symlink(notes, entry);
    if (mode == 0777) {
      // lchown changes the link's own owner; chown would follow it to the notes.
      ASSERT_EQ(::lchown(entry.c_str(), 65534, 65534), 0);
    }
    // The launch must succeed in both rounds: an entry that cannot be written does not stop the
    // browser.
    auto pid = open_editor_in_browser({{}, {}, dir_ / "local"}, root());
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(*fs::read_file(notes), "the user's notes");
    struct stat st {};
    ASSERT_EQ(::lstat(notes.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // lstat does not follow links, so a link left in place would fail the regular file check
    // below.
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    if (mode == 0777) {
      // A folder others may write is not the user's: nothing is written there.
      EXPECT_EQ(stdfs::read_symlink(entry), notes);
    } else {
      ASSERT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE(fs::read_file(entry)->starts_with("[Desktop Entry]\nType=Application\n"));
    }
  }
}

TEST_F(BrowserLaunchTest, TheBrowserOutlivesTheProgramThatStartedIt) {
  // The stand-in browser outlasts its launcher by a moment, then says it is still there.
  const stdfs::path alive = dir_ / "alive";
  // The script sets its own PATH because the test's holds only bin1, without sleep or mv. The
  // rename makes the file appear with its content complete, so the polling loop cannot read it
  // half written.
  script(dir_ / "bin1/chromium", "export PATH=/usr/bin:/bin; sleep 1; echo $$ > \"" +
                                     alive.string() + ".tmp\"; mv \"" + alive.string() +
                                     ".tmp\" \"" + alive.string() + "\"");
  ::setenv("PATH", (dir_ / "bin1").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The launcher is a process of its own that starts the browser and exits at once.
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    ::close(pipe_fds[0]);
    auto pid = open_editor_in_browser({{}, {}, dir_ / "local"}, root());
    // The pid is known only in the launcher, so it goes back through the pipe, with -1 for a
    // failed start.
    const pid_t browser = pid ? *pid : -1;
    (void)!::write(pipe_fds[1], &browser, sizeof browser);
    ::_exit(pid ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  pid_t browser = -1;
  // The parent has closed its write end, so a launcher that dies early gives a short read here
  // instead of a hang.
  ASSERT_EQ(::read(pipe_fds[0], &browser, sizeof browser), static_cast<ssize_t>(sizeof browser));
  ::close(pipe_fds[0]);
  int status = 0;
  // Collecting the launcher first makes sure it is gone before the wait for the browser's file
  // begins.
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(browser, 0);

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!stdfs::exists(alive) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto said = fs::read_file(alive);
  ASSERT_TRUE(said) << "the browser ended with its launcher";
  // $$ is the script's own pid, so equality shows that the returned pid is the browser's and not
  // that of a process in between.
  EXPECT_EQ(*said, std::to_string(browser) + "\n");
}

}  // namespace
}  // namespace tz::app::editor
