#pragma once
// Permission failures under test: root reads and writes any file, and CI runs as root, so a test
// of an unreadable or unwritable path runs its body in a forked child that has dropped to the
// unprivileged user "nobody" (or stays the current user when that is not root already).
//
//   ASSERT_TRUE(unprivileged::give(dir));
//   EXPECT_EQ(unprivileged::run([&] { ... return std::string(); }), "");
//
// The body returns an empty text on success or a description of what went wrong; gtest
// assertions inside it would not reach the parent.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tz::unprivileged {

struct User {
  uid_t uid;
  gid_t gid;
};

// "nobody" when we run as root, else ourselves.
inline User user() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const passwd* pw = ::getpwnam("nobody");
  return pw ? User{pw->pw_uid, pw->pw_gid} : User{65534, 65534};
}

// Hands a folder tree to the unprivileged user, so that its permission bits alone decide.
inline bool give(const std::filesystem::path& root) {
  const User u = user();
  if (::geteuid() != 0) return true;
  if (::lchown(root.c_str(), u.uid, u.gid) != 0) return false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (::lchown(it->path().c_str(), u.uid, u.gid) != 0) return false;
  return !ec;
}

// Runs `body` in a child process as the unprivileged user and returns its text ("" = passed),
// or a description of how the child failed.
inline std::string run(const std::function<std::string()>& body) {
  const User u = user();
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    std::string text;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(u.gid, u.gid, u.gid) != 0 ||
         ::setresuid(u.uid, u.uid, u.uid) != 0))
      text = "could not drop to the unprivileged user";
    else if (::geteuid() == 0)
      text = "still root after dropping privileges";
    else
      text = body();
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(p[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return out + " (the unprivileged child ended with status " + std::to_string(status) + ")";
  return out;
}

}  // namespace tz::unprivileged
