#pragma once
// File helpers: descriptors opened with O_CLOEXEC, no-follow opens, fsync of files and folders,
// whole-file reads with a size cap, and exclusive creation. All errors are Io errors.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tz::fs {

namespace stdfs = std::filesystem;

// The I/O case of a failure on one path: "{path}: {system text} (os error {n})" with the errno
// kept, so that the user sees which file or folder was refused and why.
std::unexpected<Error> fail_at(const stdfs::path& path, int err);
// The same for an error already made: its errno kept (EIO when it carries none).
std::unexpected<Error> fail_at(const stdfs::path& path, const Error& e);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }
  Status close();  // reports the close error

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added. An open for reading never waits (it is made non-blocking)
// and keeps only a regular file or a folder: a FIFO, socket or device fails with EINVAL
// "{path}: not a regular file". A caller that passes O_NONBLOCK itself makes its own check.
Result<Fd> open(const stdfs::path& p, int flags, unsigned mode = 0666);
// Opens for reading without following a symbolic link in the last component.
Result<Fd> open_read_nofollow(const stdfs::path& p);
// Creates a new file (O_CREAT|O_EXCL|O_NOFOLLOW); fails with EEXIST when anything is there.
Result<Fd> create_exclusive(const stdfs::path& p, unsigned mode = 0666);

// A new file at `to` (created as by create_exclusive) with the content of the regular file `from`
// (a link there is followed) and its owner's permission bits alone (the copy is the user's
// alone); a partial copy is removed. Errors name the path concerned.
Status copy_file_exclusive(const stdfs::path& from, const stdfs::path& to);

Status write_all(int fd, std::string_view data);

// One piece of a file that a peer sends in order: the bytes go at `acknowledged`, the length
// already confirmed to the sender, never appended after whatever a failed earlier write left.
// Bytes past `acknowledged` are cut off first, and a failed write or close cuts the file back to
// `acknowledged`, so the sender may send the same piece again. `create` makes a missing file
// (0666 before the umask); the last component is never followed when it is a link.
Status write_piece_at(const stdfs::path& p, uint64_t acknowledged, std::string_view bytes,
                      bool create);
Status fsync_fd(int fd);
Status fsync_path(const stdfs::path& p);
Status fsync_dir(const stdfs::path& dir);

// Reads what is left of an open file; more than `max_bytes` fails with EFBIG, a folder with
// EISDIR.
Result<std::string> read_all(Fd fd, uint64_t max_bytes = UINT64_MAX);
// Reads a whole file; files larger than `max_bytes` fail with EFBIG.
Result<std::string> read_file(const stdfs::path& p, uint64_t max_bytes = UINT64_MAX);
// Reads a whole file without following a symbolic link in the last component.
Result<std::string> read_file_nofollow(const stdfs::path& p, uint64_t max_bytes = UINT64_MAX);

// lstat-based checks that never follow the last component.
Result<bool> is_symlink(const stdfs::path& p);
bool exists_nofollow(const stdfs::path& p);

// mkdir(2) of one folder (by default for this user alone); EEXIST is an error (exclusive
// creation).
Status make_dir_exclusive(const stdfs::path& p, unsigned mode = 0700);
// Creates missing ancestors and the folder, for this user alone (0700): what the program keeps
// (projects, records) is nobody else's to enter; an existing folder is fine and keeps its mode.
Status make_dirs(const stdfs::path& p);
// Creates the folder `file` goes into, with its missing ancestors; a failure names that folder.
Status make_parent_dirs(const stdfs::path& file);

// The bytes an unprivileged writer can still put on the file system holding `p` (its nearest
// existing ancestor when `p` does not exist yet).
Result<uint64_t> free_bytes(const stdfs::path& p);

// `name` in each absolute entry of the search path `path_var` (a colon-separated list), in order.
// Empty and relative entries name the working folder (or one below it) and are skipped, so that
// a program is never picked up from wherever the process happens to run.
std::vector<stdfs::path> path_candidates(std::string_view path_var, std::string_view name);

// Resolves a program name on PATH, skipping empty and relative PATH entries; an argument holding
// a "/" is returned as given when it is an existing regular file.
std::optional<stdfs::path> find_program(std::string_view name);

}  // namespace tz::fs
