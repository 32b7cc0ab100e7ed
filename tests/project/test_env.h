#pragma once
// A temporary home for tests: HOME, XDG_DATA_HOME, XDG_STATE_HOME and XDG_CONFIG_HOME point
// into a fresh folder that is removed afterwards.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/fs.h"

namespace tz::project::testing {

class TempHome : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tz-project-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    home = dir / "home";
    data = dir / "data";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir, ec);
  }
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    auto fd = fs::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fs::write_all(fd->get(), text));
  }
  static std::string read(const std::filesystem::path& p) {
    auto t = fs::read_file(p);
    return t ? *t : std::string("<unreadable>");
  }
  std::filesystem::path app_data() const { return data / "Korvanthium"; }

  // Runs `body` in a child process and gives its exit status. Under root the child first becomes
  // the unprivileged user nobody, to whom the application-data folder is handed over, so that a
  // file made unreadable there is unreadable for real while the folder stays writable.
  int as_unprivileged(const std::function<int()>& body) {
    const bool root = ::geteuid() == 0;
    if (root) {
      for (const auto& p : {dir, data}) ::chmod(p.c_str(), 0755);
      if (::chown(app_data().c_str(), kNobody, kNobody) != 0) return 125;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (root &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        ::_exit(126);
      ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static constexpr uid_t kNobody = 65534;

  std::filesystem::path dir, home, data;
};

}  // namespace tz::project::testing
