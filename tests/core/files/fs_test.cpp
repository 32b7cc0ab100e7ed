/*
 * Exercises the file helpers on real files: opening descriptors, refusing links, capped reads,
 * syncing, folder creation, atomic replacement and program lookup. Each test works in its own
 * TempDir, which is deleted at scope end, so the tests share no files. Many failures are reduced
 * by errno_of to a plain errno, so that a test pins the cause and not just the fact of failing.
 * The FindProgram test also changes the PATH and working directory of the whole process and must
 * put both back before it ends.
 */
#include "core/files/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "core/files/atomic_write.h"
#include "core/result_checks.h"
#include "core/unprivileged.h"

namespace tz::fs {
namespace {

struct TempDir {
  stdfs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a mutable buffer and not a
    // temporary or a literal.
    std::string t = (stdfs::temp_directory_path() / "tz-fs-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may leave the folder read-only, and then remove_all could not unlink its entries. The
    // error_code overloads keep this destructor from throwing.
    stdfs::permissions(path, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(path, ec);
  }
  static std::vector<std::string> list(const stdfs::path& p) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(p)) out.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting lets callers compare with ElementsAre.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> names() const { return list(path); }
};

void write(const stdfs::path& p, std::string_view data) {
  // The length is passed explicitly, so NUL bytes in the data are kept. The temporary stream
  // closes at the end of the statement, so the next line of a test sees the whole file.
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

int errno_of(const Error& e) {
  // -1 marks an error that carries no I/O error; it matches no errno constant.
  return e.io_error() ? e.io_error()->code : -1;
}

bool cloexec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(FsOpen, EveryDescriptorIsCloseOnExec) {
  TempDir dir;
  write(dir.path / "f", "x");
  auto a = open(dir.path / "f", O_RDONLY);
  auto b = open_read_nofollow(dir.path / "f");
  auto c = create_exclusive(dir.path / "g");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(cloexec(a->get()));
  EXPECT_TRUE(cloexec(b->get()));
  EXPECT_TRUE(cloexec(c->get()));
  EXPECT_TRUE(c->close());
  EXPECT_FALSE(*c);

  // Closing the descriptor left "g" on disk, so a second exclusive creation has to fail.
  auto again = create_exclusive(dir.path / "g");
  ASSERT_FALSE(again);
  EXPECT_EQ(errno_of(again.error()), EEXIST);
  auto missing = open(dir.path / "none", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().io_error()->not_found());
}

TEST(FsOpen, NoFollowRefusesLinksButNotTheirTargets) {
  TempDir dir;
  write(dir.path / "real", "content");
  stdfs::create_symlink(dir.path / "real", dir.path / "link");
  stdfs::create_symlink(dir.path / "absent", dir.path / "dangling");

  auto r = read_file_nofollow(dir.path / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(errno_of(r.error()), ELOOP);
  EXPECT_EQ(value_of(read_file_nofollow(dir.path / "real")), "content");
  EXPECT_EQ(value_of(read_file(dir.path / "link")), "content");  // the plain read follows

  // Exclusive creation never writes through a link, dangling or not.
  auto c = create_exclusive(dir.path / "dangling");
  ASSERT_FALSE(c);
  EXPECT_EQ(errno_of(c.error()), EEXIST);
  // Creation that followed the link would have made "absent", so its absence shows that the target
  // was not touched.
  EXPECT_FALSE(stdfs::exists(dir.path / "absent"));

  EXPECT_TRUE(value_of(fs::is_symlink(dir.path / "link")));
  EXPECT_TRUE(value_of(fs::is_symlink(dir.path / "dangling")));
  EXPECT_FALSE(value_of(fs::is_symlink(dir.path / "real")));
  // A missing name is answered with false, not with an error.
  EXPECT_FALSE(value_of(fs::is_symlink(dir.path / "nothing")));
  // Looks at the link itself; stdfs::exists follows links and would answer false for a dangling
  // one.
  EXPECT_TRUE(exists_nofollow(dir.path / "dangling"));
  EXPECT_FALSE(exists_nofollow(dir.path / "nothing"));
}

TEST(FsRead, SizeCapAndErrors) {
  TempDir dir;
  write(dir.path / "f", "0123456789");
  // The cap is inclusive: 10 bytes pass a cap of 10, while a cap of 9 gives EFBIG.
  EXPECT_EQ(value_of(read_file(dir.path / "f", 10)), "0123456789");
  auto big = read_file(dir.path / "f", 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(errno_of(big.error()), EFBIG);
  EXPECT_EQ(value_of(read_file(dir.path / "f")), "0123456789");
  // Files that report no size are capped on what is read.
  auto proc = read_file("/proc/self/status", 8);
  ASSERT_FALSE(proc);
  EXPECT_EQ(errno_of(proc.error()), EFBIG);
  auto d = read_file(dir.path);
  ASSERT_FALSE(d);
  EXPECT_EQ(errno_of(d.error()), EISDIR);
}

TEST(FsWrite, WriteAllAndSyncs) {
  TempDir dir;
  // 3 << 20 is 3145728 bytes. A single write() may accept fewer bytes than asked, so the file size
  // checked below shows that write_all delivered the rest.
  std::string big(3 << 20, 'q');
  {
    auto fd = create_exclusive(dir.path / "f", 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), big));
    EXPECT_TRUE(fsync_fd(fd->get()));
  }
  EXPECT_EQ(stdfs::file_size(dir.path / "f"), big.size());
  EXPECT_TRUE(fsync_path(dir.path / "f"));
  EXPECT_TRUE(fsync_dir(dir.path));
  EXPECT_FALSE(fsync_dir(dir.path / "f"));  // not a folder
  EXPECT_FALSE(fsync_path(dir.path / "none"));
}

TEST(FsDirs, ExclusiveAndRecursiveCreation) {
  TempDir dir;
  EXPECT_TRUE(make_dir_exclusive(dir.path / "a"));
  auto again = make_dir_exclusive(dir.path / "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(errno_of(again.error()), EEXIST);

  // "a" exists from the exclusive creation above, so only "b" and "c" are new here.
  EXPECT_TRUE(make_dirs(dir.path / "a" / "b" / "c"));
  EXPECT_TRUE(stdfs::is_directory(dir.path / "a" / "b" / "c"));
  EXPECT_TRUE(make_dirs(dir.path / "a" / "b" / "c"));  // existing is fine
  write(dir.path / "file", "");
  auto under_file = make_dirs(dir.path / "file" / "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(errno_of(under_file.error()), ENOTDIR);
  // mkdir reports EEXIST for a file and a folder alike, so make_dirs has to tell them apart: an
  // existing folder is success, an existing file is ENOTDIR.
  auto is_file = make_dirs(dir.path / "file");
  ASSERT_FALSE(is_file);
  EXPECT_EQ(errno_of(is_file.error()), ENOTDIR);
}

TEST(FsAtomicWrite, ReplacesTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path / "project.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second, longer"));
  EXPECT_EQ(value_of(read_file(target)), "second, longer");
  EXPECT_THAT(dir.names(), testing::ElementsAre("project.json"));
  // Empty data is a valid write, and no bytes of the longer content may remain.
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(value_of(read_file(target)), "");

  // The target's symbolic link is replaced, never written through.
  write(dir.path / "elsewhere", "keep");
  stdfs::create_symlink(dir.path / "elsewhere", dir.path / "link.json");
  ASSERT_TRUE(write_file_atomic(dir.path / "link.json", "new"));
  EXPECT_EQ(value_of(read_file(dir.path / "elsewhere")), "keep");
  EXPECT_FALSE(value_of(fs::is_symlink(dir.path / "link.json")));
}

TEST(FsAtomicWrite, FailureLeavesTargetAndRemovesTemporary) {
  TempDir dir;
  // Renaming a file over a non-empty folder fails after the temporary was written.
  make_dirs(dir.path / "busy" / "inner");
  auto r = write_file_atomic(dir.path / "busy", "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(stdfs::is_directory(dir.path / "busy" / "inner"));
  EXPECT_THAT(dir.names(), testing::ElementsAre("busy"));

  // Without write permission on the folder nothing can be created.
  write(dir.path / "t", "old");
  ASSERT_TRUE(unprivileged::give(dir.path));
  // Read and search rights without write: names in the folder can still be looked up, but no entry
  // can be created or renamed.
  stdfs::permissions(dir.path, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  // Root passes permission checks, so the same call made as root could succeed here. The callback
  // returns an empty string for the expected refusal and a message otherwise, which EXPECT_EQ then
  // prints.
  EXPECT_EQ(unprivileged::run([&] {
              return write_file_atomic(dir.path / "t", "new") ? "a read-only folder was written"
                                                              : "";
            }),
            "");
  stdfs::permissions(dir.path, stdfs::perms::owner_all);
  EXPECT_EQ(value_of(read_file(dir.path / "t")), "old");
}

// Names of the files created in `dir` while `fn` runs, as inotify reports them.
template <class F>
std::vector<std::string> created_during(const stdfs::path& dir, F fn) {
  // Non-blocking, so the read loop below ends once the queue is drained; a blocking read would
  // wait forever for another event.
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(in, 0);
  // A rename into the folder is reported as IN_MOVED_TO, not IN_CREATE. A target that arrives by
  // rename is therefore not listed, only the temporary is.
  EXPECT_GE(::inotify_add_watch(in, dir.c_str(), IN_CREATE), 0);
  fn();
  std::vector<std::string> names;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len) names.emplace_back(ev->name);
      // Events vary in size: len counts the name with its NUL padding, so the next header starts
      // after header plus len. The name itself is read as a C string, which drops the padding.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  return names;
}

TEST(FsAtomicWrite, TemporaryIsNamedAfterTargetBesideIt) {
  TempDir dir;
  auto names = created_during(
      dir.path, [&] { ASSERT_TRUE(write_file_atomic(dir.path / "project.json", "{}")); });
  ASSERT_EQ(names.size(), 1u);
  // Expects a leading dot, the target's name, a version 4 UUID (fixed 4, then a variant digit of
  // 8, 9, a or b) and ".tmp".
  EXPECT_TRUE(std::regex_match(
      names[0],
      std::regex(
          R"(\.project\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)")))
      << names[0];
  EXPECT_THAT(dir.names(), testing::ElementsAre("project.json"));

  // A target without a file name uses "data.json" in the temporary's name, and fails cleanly.
  make_dirs(dir.path / "busy" / "inner");
  names = created_during(dir.path / "busy",
                         [&] { EXPECT_FALSE(write_file_atomic(dir.path / "busy" / "", "x")); });
  // One creation shows that the failure came after the temporary was made, so the listing below
  // really tests its removal.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".data.json.") && names[0].ends_with(".tmp")) << names[0];
  EXPECT_THAT(TempDir::list(dir.path / "busy"), testing::ElementsAre("inner"));
}

TEST(FindProgram, SkipsEmptyAndRelativePathEntries) {
  TempDir dir;
  make_dirs(dir.path / "bin");
  make_dirs(dir.path / "rel");
  // Three copies of "tool": the one in "bin" is reached through an absolute entry, the other two
  // are decoys that a relative or empty PATH entry would find.
  for (auto p : {dir.path / "bin" / "tool", dir.path / "rel" / "tool", dir.path / "tool"}) {
    write(p, "#!/bin/sh\n");
    stdfs::permissions(p, stdfs::perms::owner_all);
  }
  write(dir.path / "bin" / "plain", "not executable");
  stdfs::permissions(dir.path / "bin" / "plain", stdfs::perms::owner_read);
  make_dirs(dir.path / "bin" / "folder");

  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  const stdfs::path cwd = stdfs::current_path();
  // From here "rel", "." and an empty entry would each lead to a real "tool", so a nullopt result
  // means that they were skipped, not that nothing was there.
  stdfs::current_path(dir.path);

  ::setenv("PATH", ":rel:.::", 1);
  EXPECT_EQ(find_program("tool"), std::nullopt);
  ::setenv("PATH", (":rel:" + (dir.path / "bin").string()).c_str(), 1);
  EXPECT_EQ(find_program("tool"), dir.path / "bin" / "tool");
  // Folders usually carry execute bits too, so an access check alone would accept this one.
  EXPECT_EQ(find_program("folder"), std::nullopt);
  EXPECT_EQ(find_program("plain"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  // A name with a slash is taken as a path.
  EXPECT_EQ(find_program("./tool"), stdfs::path("./tool"));
  EXPECT_EQ(find_program((dir.path / "bin" / "tool").string()), dir.path / "bin" / "tool");
  EXPECT_EQ(find_program("./missing"), std::nullopt);
  EXPECT_EQ(find_program("bin/folder"), std::nullopt);

  // Must come before the TempDir is destroyed, or the process would be left in a deleted folder.
  stdfs::current_path(cwd);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(find_program("sh").has_value());
}

}  // namespace
}  // namespace tz::fs
