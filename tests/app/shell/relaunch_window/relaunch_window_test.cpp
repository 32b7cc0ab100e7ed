// A start that meets the instance it would hand itself to just as that instance leaves the
// session bus: the leaving instance ends while answering the start's first call, as the program
// of a window that was just closed does, and the start must become the primary instance itself.
// Many times in a row, on a machine loaded by busy child processes. Runs under the test command's
// virtual display and private session bus; no WebDriver.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/window/session.h"

extern char** environ;

namespace tz::desktop_testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApplicationId = "app.quintavor.desktop";

// A child of the test, killed and reaped with the object unless it was reaped before.
struct Child {
  pid_t pid = 0;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The wait status once the child has ended; nothing while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    pid = 0;
    return status;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
    return status;
  }
};

// Starts `program` with this process's environment and `env` over it; its standard output goes
// to `out_fd` and its standard error to `err_fd`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const process::Environment& env, int out_fd, int err_fd) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [key, value] : env) replaced = replaced || entry.starts_with(key + "=");
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// Busy children that keep every core of the machine at work while they live.
struct Load {
  std::vector<pid_t> children;
  explicit Load(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) children.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  }
};

// The process that owns the application's name on the session bus; nothing when none does.
std::optional<pid_t> name_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// One line from `fd` within `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!line.ends_with('\n')) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Relaunch, AStartMeetingALeavingInstanceBecomesThePrimaryEveryTimeOnALoadedMachine) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "no session bus: run the window tests under dbus-run-session";
  SessionRoot where;
  ASSERT_NO_FATAL_FAILURE(make_session_root("relaunch", {}, &where));
  const Load load(std::max(2u, std::thread::hardware_concurrency()));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);

  constexpr int kStarts = 20;
  for (int start = 0; start < kStarts && !HasFatalFailure(); ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    // The instance that leaves: it holds the name, and ends at the new start's first call.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Child leaving;
    leaving.pid = spawn(TZ_LEAVING_INSTANCE, {kApplicationId}, {}, out[1], STDERR_FILENO);
    ::close(out[1]);
    const std::string owned = read_line(out[0], 30s);
    ::close(out[0]);
    ASSERT_GT(leaving.pid, 0);
    ASSERT_EQ(owned, "owned\n");

    const stdfs::path log = where.root / fmt::format("program-{}.log", start);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd, 0);
    Child program;
    program.pid = spawn(TZ_QUINTAVOR, {}, where.env, null_fd, log_fd);
    ::close(log_fd);
    ASSERT_GT(program.pid, 0);

    // The new start holds the name once the leaving instance has gone.
    bool primary = false;
    std::optional<int> early_end;
    for (const auto until = std::chrono::steady_clock::now() + 90s;
         !primary && !early_end && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      primary = name_owner(bus) == program.pid;
      if (!primary) early_end = program.ended();
    }
    ASSERT_TRUE(primary) << (early_end
                                 ? fmt::format("the start ended with exit code {}: ",
                                               WIFEXITED(*early_end) ? WEXITSTATUS(*early_end) : -1)
                                 : std::string("the start never held the name: "))
                         << slurp(log);
    // The leaving instance was asked, and left without answering.
    const int left = leaving.wait();
    EXPECT_TRUE(WIFEXITED(left) && WEXITSTATUS(left) == 0) << left;

    // The next round begins with the name free again.
    ::kill(program.pid, SIGTERM);
    program.wait();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (name_owner(bus) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(name_owner(bus)) << "the name outlived the program";
  }
  ::close(null_fd);
  g_object_unref(bus);
  remove_session_root(where);
}

}  // namespace
}  // namespace tz::desktop_testing
