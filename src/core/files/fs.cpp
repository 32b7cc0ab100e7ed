/*
 * Wraps the POSIX file calls, mostly returning failures as Io errors, with descriptors owned by an
 * Fd that closes them when it goes out of scope. The readers, the syncs and the writers that
 * create or extend files get their descriptor from open(), then work in loops that resume after
 * EINTR and short transfers. Partial output is undone: copy_file_exclusive unlinks its target, and
 * write_piece_at cuts the file back to the acknowledged length. The remaining functions query
 * paths, create folders and find programs.
 */
#include "core/files/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace tz::fs {

std::unexpected<Error> fail_at(const stdfs::path& path, int err) {
  IoError e = IoError::from_errno(err);
  e.message = path.string() + ": " + e.message;
  return std::unexpected<Error>(Error::io(std::move(e)));
}

std::unexpected<Error> fail_at(const stdfs::path& path, const Error& e) {
  const IoError* io = e.io_error();
  // Only the errno survives: the text of `e` is replaced by the system's text for that number.
  return fail_at(path, io && io->code != 0 ? io->code : EIO);
}

namespace {

Error write_zero() {
  return Error::io(IoError::custom("failed to write whole buffer"));
}

}  // namespace

Result<std::string> read_all(Fd fd, uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes)
    return fail_errno(EFBIG);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  // The size check above is advisory (the file may grow, or report no size at all); the cap is
  // enforced on what is actually read.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    // Tested before the append, so `out` never grows past the cap. With a cap of 10 and 8 bytes
    // held, a read of 3 fails, while a read of 2 fits exactly.
    if (out.size() + static_cast<uint64_t>(n) > max_bytes) return fail_errno(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Status Fd::close() {
  // Ownership is given up before the close, so the destructor cannot close the same number again
  // after another open has reused it.
  int f = release();
  if (f < 0) return {};
  // On Linux the descriptor is gone even when close reports EINTR; it must not be retried.
  if (::close(f) != 0 && errno != EINTR) return fail_errno(errno);
  return {};
}

Result<Fd> open(const stdfs::path& p, int flags, unsigned mode) {
  // A read can name a FIFO, a socket or a terminal, whose open or reads would wait for a writer
  // that may never come: the open never waits, and only regular files and folders are kept.
  // A caller that asks for O_NONBLOCK itself checks what it opened.
  const bool reading =
      (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_DIRECTORY | O_PATH)) && !(flags & O_NONBLOCK);
  const int extra = reading ? O_NONBLOCK | O_NOCTTY : 0;
  for (;;) {
    int raw = ::open(p.c_str(), flags | extra | O_CLOEXEC, static_cast<mode_t>(mode));
    if (raw < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    Fd fd(raw);
    if (!reading) return fd;
    struct stat st {};
    if (::fstat(raw, &st) != 0) return fail_errno(errno);
    // A folder passes here and is turned away with EISDIR only if read_all gets it.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return fail(Error::io(IoError::custom(p.string() + ": not a regular file", EINVAL)));
    ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
}

Result<Fd> open_read_nofollow(const stdfs::path& p) {
  return open(p, O_RDONLY | O_NOFOLLOW);
}

Result<Fd> create_exclusive(const stdfs::path& p, unsigned mode) {
  return open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Status copy_file_exclusive(const stdfs::path& from, const stdfs::path& to) {
  // Passing O_NONBLOCK switches off the type check in open(), so the S_ISREG test below does that
  // work. It is also stricter, since it refuses folders.
  auto in = open(from, O_RDONLY | O_NONBLOCK);
  if (!in) return fail_at(from, in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return fail_at(from, errno);
  if (!S_ISREG(st.st_mode)) return fail_at(from, EINVAL);
  auto out = create_exclusive(to, 0600);
  if (!out) return fail_at(to, out.error());
  bool ok = false;
  // The steps sit in a lambda so that each early return still reaches the unlink below. Removing
  // `to` there cannot hit an older file, because create_exclusive succeeds only when it made the
  // file itself.
  auto copy = [&]() -> Status {
    std::string buf(65536, '\0');
    for (;;) {
      const ssize_t n = ::read(in->get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_at(from, errno);
      if (n == 0) break;
      auto w = write_all(out->get(), std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!w) return fail_at(to, w.error());
    }
    // The owner's bits alone: what the program writes is the user's alone.
    if (::fchmod(out->get(), st.st_mode & 0700) != 0) return fail_at(to, errno);
    // Closed explicitly because a late write error may surface only here, and the destructor would
    // drop it.
    auto closed = out->close();
    if (!closed) return fail_at(to, closed.error());
    ok = true;
    return {};
  };
  Status r = copy();
  if (!ok) ::unlink(to.c_str());
  return r;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    size_t step = std::min<size_t>(data.size(), SSIZE_MAX);
    ssize_t n = ::write(fd, data.data(), step);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // A zero-byte write makes no progress, so carrying on could loop for ever.
    if (n == 0) return fail(write_zero());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_piece_at(const stdfs::path& p, uint64_t acknowledged, std::string_view bytes,
                      bool create) {
  // File offsets are signed 64-bit. The second test subtracts instead of adding, so it cannot
  // wrap: with `acknowledged` 5 below INT64_MAX, 5 bytes pass and 6 fail.
  if (acknowledged > static_cast<uint64_t>(INT64_MAX) ||
      bytes.size() > static_cast<uint64_t>(INT64_MAX) - acknowledged)
    return fail_errno(EFBIG);
  // Non-blocking, so that a FIFO put in the file's place cannot hold the writer.
  TZ_TRY(fd, open(p, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0666));
  const auto cut_back = [&] {
    while (::ftruncate(fd.get(), static_cast<off_t>(acknowledged)) != 0 && errno == EINTR) {
    }
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode))
    return fail(Error::io(IoError::custom(p.string() + ": not a regular file", EINVAL)));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // Writing at `acknowledged` in a shorter file would leave a gap that reads as zeros in place of
  // bytes the sender believes are stored.
  if (static_cast<uint64_t>(st.st_size) < acknowledged)
    return fail(Error::io(
        IoError::custom(p.string() + ": shorter than the bytes already acknowledged", EIO)));
  // With 100 bytes acknowledged and 130 on disk, the last 30 come from an unconfirmed attempt and
  // go. cut_back reports nothing, so the size is read again to prove that the cut worked.
  if (static_cast<uint64_t>(st.st_size) > acknowledged) {
    cut_back();
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (static_cast<uint64_t>(st.st_size) != acknowledged) return fail_errno(EIO);
  }
  uint64_t at = acknowledged;
  while (!bytes.empty()) {
    const size_t step = std::min<size_t>(bytes.size(), SSIZE_MAX);
    const ssize_t n = ::pwrite(fd.get(), bytes.data(), step, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because the ftruncate in cut_back may overwrite errno. A zero-byte write sets
      // no errno and is reported as EIO.
      const int err = n < 0 ? errno : EIO;
      cut_back();
      return fail_errno(err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  // release() keeps the destructor from closing the number a second time. The descriptor is gone
  // after this call, so the cut after a failure goes by path.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    while (::truncate(p.c_str(), static_cast<off_t>(acknowledged)) != 0 && errno == EINTR) {
    }
    return fail_errno(err);
  }
  return {};
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

Status fsync_path(const stdfs::path& p) {
  TZ_TRY(fd, open(p, O_RDONLY));
  TZ_CHECK(fsync_fd(fd.get()));
  return fd.close();
}

Status fsync_dir(const stdfs::path& dir) {
  TZ_TRY(fd, open(dir.empty() ? stdfs::path(".") : dir, O_RDONLY | O_DIRECTORY));
  TZ_CHECK(fsync_fd(fd.get()));
  return fd.close();
}

Result<std::string> read_file(const stdfs::path& p, uint64_t max_bytes) {
  TZ_TRY(fd, open(p, O_RDONLY));
  return read_all(std::move(fd), max_bytes);
}

Result<std::string> read_file_nofollow(const stdfs::path& p, uint64_t max_bytes) {
  TZ_TRY(fd, open_read_nofollow(p));
  return read_all(std::move(fd), max_bytes);
}

Result<uint64_t> free_bytes(const stdfs::path& p) {
  // Climbs until statvfs finds something that exists: for /a/b/c with only /a present, it answers
  // on the third try. The root, or a relative name with no parent left, ends the climb with the
  // error.
  stdfs::path at = p;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0)
      return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    if (errno != ENOENT || !at.has_parent_path() || at.parent_path() == at)
      return fail_at(at, errno);
    at = at.parent_path();
  }
}

Result<bool> is_symlink(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // Nothing there is not a link.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail_errno(errno);
  }
  return S_ISLNK(st.st_mode);
}

// A dangling link counts as existing, and a failed lstat of whatever cause counts as absent.
bool exists_nofollow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Status make_dir_exclusive(const stdfs::path& p, unsigned mode) {
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  return {};
}

Status make_parent_dirs(const stdfs::path& file) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (ec) return fail_at(file.parent_path(), ec.value());
  return {};
}

// Builds the path one component at a time, so /a/b tries /a and then /a/b. An empty path succeeds
// without doing anything.
Status make_dirs(const stdfs::path& p) {
  if (p.empty()) return {};
  stdfs::path cur;
  for (const auto& part : p) {
    cur /= part;
    // These parts still extend `cur`, but there is no folder of that name to make. A trailing
    // slash yields the empty part.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return fail_errno(err);
    // EEXIST also covers files, so the type decides. stat follows links, which lets a link to a
    // folder stand in for one.
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0) return fail_errno(errno);
    if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
  }
  return {};
}

std::vector<stdfs::path> path_candidates(std::string_view path_var, std::string_view name) {
  std::vector<stdfs::path> out;
  size_t start = 0;
  // For "/a:/b" (size 5) the passes start at 0 and 3, and then `start` becomes 6 and the loop
  // ends. An empty list gets one pass, which adds nothing.
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    const std::string_view dir = path_var.substr(start, end - start);
    start = end + 1;
    if (!dir.empty() && dir.front() == '/') out.push_back(stdfs::path(dir) / stdfs::path(name));
  }
  return out;
}

std::optional<stdfs::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The regular-file test matters because a folder's search permission would also satisfy X_OK.
  auto runnable = [](const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is not searched for, and its execute permission is not tested here.
  if (name.find('/') != std::string_view::npos) {
    stdfs::path p(name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    return std::nullopt;
  }
  std::string path_var;
  if (const char* env = std::getenv("PATH")) {
    path_var = env;
  } else {
    // Only an unset PATH falls back to the system's default list; one that is set but empty finds
    // nothing.
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path_var.resize(n);
      ::confstr(_CS_PATH, path_var.data(), n);
      // confstr counts the terminating NUL in `n`, and it must not become part of the last entry.
      path_var.resize(n - 1);
    }
  }
  for (stdfs::path& candidate : path_candidates(path_var, name))
    if (runnable(candidate)) return std::move(candidate);
  return std::nullopt;
}

}  // namespace tz::fs
