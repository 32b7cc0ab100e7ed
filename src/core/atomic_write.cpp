/*
 * Writes JSON into a hidden sibling file, syncs it, checks its length and renames it over the
 * target, so a reader sees either the old content or the complete new one. The JSON entry points
 * funnel into atomic_write_json_to_temporary, while the replace functions do only the rename and
 * folder sync for a file the caller has already written. Filesystem failures pass through the
 * context, which can name the failed stage. A folder sync failure is reported after the rename,
 * when the target already holds the new content.
 */
#include "core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/utf8.h"

namespace tz::fs {

namespace {

// Context layers around an I/O error are dropped here; an error of another kind survives only as
// its display text, with code 0.
IoError io_of(const Error& e) {
  if (const IoError* io = e.io_error()) return *io;
  return IoError::custom(e.display());
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "a.json" has an empty parent path, which cannot be opened for syncing, so
  // the current folder stands in.
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

// With diagnostics on, the stage becomes an outer Context layer such as "io_substep=" plus the
// stage name; otherwise the plain I/O error is returned.
Error AtomicWriteContext::error(std::string_view stage, IoError e) const {
  Error err = Error::io(std::move(e));
  if (!diagnostics) return err;
  return std::move(err).with_io_diagnostic(std::string("io_substep=") + std::string(stage));
}

Error AtomicWriteContext::error(std::string_view stage, Error e) const {
  return error(stage, io_of(e));
}

// The temporary stays in the target's folder because rename cannot cross filesystems, and the UUID
// keeps concurrent writers apart. An unusable name is replaced by "data.json" in the temporary's
// name only; the target path is unchanged.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) name = "data.json";
  return target.parent_path() / ("." + name + "." + crypto::uuid_v4() + ".tmp");
}

Status atomic_write_json(const std::filesystem::path& path, const json::Value& value) {
  return atomic_write_json_with_context(path, value, AtomicWriteContext::none());
}

Status atomic_write_json_with_context(const std::filesystem::path& path, const json::Value& value,
                                      const AtomicWriteContext& ctx) {
  std::string bytes = value.pretty();
  // Checked before the temporary is created, so a rejected value leaves nothing on disk.
  if (!utf8::valid(bytes)) return fail(Error::json("path contains invalid UTF-8 characters"));
  return atomic_write_json_to_temporary(atomic_temporary_path(path), bytes, path, ctx);
}

Status atomic_write_json_to_temporary(const std::filesystem::path& temporary,
                                      std::string_view bytes, const std::filesystem::path& target,
                                      const AtomicWriteContext& ctx) {
  // Create-new: a leftover of the same name is never overwritten or followed.
  int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Returns without unlinking: a file already present under this name was not created by this
  // call.
  if (raw < 0) return fail(ctx.error(atomic_stage::kCreate, IoError::from_errno(errno)));
  fs::Fd fd(raw);

  auto stages = [&]() -> Status {
    if (auto w = fs::write_all(fd.get(), bytes); !w)
      return fail(ctx.error(atomic_stage::kWrite, w.error()));
    // Plain descriptor writes are unbuffered: the flush stage has nothing left to push.
    if (auto s = fs::fsync_fd(fd.get()); !s) return fail(ctx.error(atomic_stage::kSync, s.error()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(ctx.error(atomic_stage::kVerify, IoError::from_errno(errno)));
    if (static_cast<uint64_t>(st.st_size) != bytes.size())
      return fail(ctx.error(
          atomic_stage::kVerify,
          IoError::custom("JSON temporary file length does not match serialized data", EINVAL)));
    // Closed before the rename, so an error that surfaces only at close still keeps the old target
    // in place.
    if (auto c = fd.close(); !c) return fail(ctx.error(atomic_stage::kFlush, c.error()));
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      return fail(ctx.error(atomic_stage::kReplace, IoError::from_errno(errno)));
    return {};
  }();
  if (!stages) {
    // The stage's error is the one reported; a failed removal only leaves a hidden leftover.
    ::unlink(temporary.c_str());
    return stages;
  }
  // The rename is durable only once the folder entry is on disk.
  if (auto d = fs::fsync_dir(folder_of(target)); !d)
    return fail(ctx.error(atomic_stage::kSyncDir, d.error()));
  return {};
}

// Neither syncs the temporary's content nor removes it when the rename fails; both are left to the
// caller.
Status atomic_replace_with_context(const std::filesystem::path& temporary,
                                   const std::filesystem::path& target,
                                   const AtomicWriteContext& ctx) {
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(ctx.error(atomic_stage::kReplace, IoError::from_errno(errno)));
  if (auto d = fs::fsync_dir(folder_of(target)); !d)
    return fail(ctx.error(atomic_stage::kSyncDir, d.error()));
  return {};
}

Status atomic_replace_file(const std::filesystem::path& temporary,
                           const std::filesystem::path& target) {
  return atomic_replace_with_context(temporary, target, AtomicWriteContext::none());
}

}  // namespace tz::fs
