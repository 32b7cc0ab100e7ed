#include "core/files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "core/threads/job.h"
#include "core/threads/pool.h"

namespace tz::fs {

namespace {

IoError io_of(const Error& e) {
  if (const IoError* io = e.io_error()) return *io;
  return IoError::custom(e.display());
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// The file name that temporaries of `target` carry between "." and ".{uuid}.tmp".
std::string temporary_stem(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) name = "data.json";
  return name;
}

// Syncs the folder so that the rename survives a crash. The target has been replaced by then,
// so a failure is only worth a warning unless the context requires the sync.
Status sync_folder_after_replace(const std::filesystem::path& target,
                                 const AtomicWriteContext& ctx) {
  auto d = fs::fsync_dir(folder_of(target));
  if (d) return {};
  if (ctx.folder_sync_required) return fail(ctx.error(atomic_stage::kSyncFolder, d.error()));
  spdlog::warn("Could not sync the folder after replacing a file; path={} error={}",
               target.string(), d.error().display());
  return {};
}

// Runs one step of the write as a blocking job and waits for it; a job that ends without an
// answer fails the write at `stage` with the failure's text. On a pool worker the step runs
// here: the pool is bounded, and workers that all wait for jobs queued behind them would never
// see those jobs run.
template <class F>
Status blocking_step(std::string_view job, std::string_view stage, const AtomicWriteContext& ctx,
                     F&& step) {
  if (pool::on_worker()) return step();
  return pool::await_job(job, std::forward<F>(step), [&](const std::string& why) -> Status {
    return fail(ctx.error(stage, IoError::custom(why)));
  });
}

// Renames the temporary over the target and syncs the folder, as one blocking step; `renamed`
// tells whether the target was replaced.
Status replace_step(const std::filesystem::path& temporary, const std::filesystem::path& target,
                    const AtomicWriteContext& ctx, bool& renamed) {
  return blocking_step(atomic_job::kReplace, atomic_stage::kReplace, ctx, [&]() -> Status {
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      return fail(ctx.error(atomic_stage::kReplace, IoError::from_errno(errno)));
    renamed = true;
    return sync_folder_after_replace(target, ctx);
  });
}

}  // namespace

Error AtomicWriteContext::error(std::string_view stage, IoError e) const {
  Error err = Error::io(std::move(e));
  if (!diagnostics) return err;
  return std::move(err).with_io_diagnostic(std::string("io_substep=") + std::string(stage));
}

Error AtomicWriteContext::error(std::string_view stage, Error e) const {
  return error(stage, io_of(e));
}

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + temporary_stem(target) + "." + crypto::uuid_v4() + ".tmp");
}

Status atomic_write_json(const std::filesystem::path& path, const json::Value& value) {
  return atomic_write_json_with_context(path, value, AtomicWriteContext::none());
}

Status atomic_write_json_with_context(const std::filesystem::path& path, const json::Value& value,
                                      const AtomicWriteContext& ctx) {
  std::string bytes = value.pretty();
  if (!utf8::valid(bytes)) return fail(Error::json("path contains invalid UTF-8 characters"));
  return atomic_write_json_to_temporary(atomic_temporary_path(path), bytes, path, ctx);
}

namespace {

// The protocol around `write`, which fills the temporary and says how many bytes it wrote.
Status write_through_temporary(const std::filesystem::path& temporary,
                               const std::function<Result<uint64_t>(int fd)>& write,
                               const std::filesystem::path& target, const AtomicWriteContext& ctx) {
  // The file is this user's alone, whatever the one it replaces allowed: a record another user
  // could read or write would hand them the user's paths or a say in what the program does.
  // Create-new: a leftover of the same name is never overwritten or followed.
  int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail(ctx.error(atomic_stage::kCreate, IoError::from_errno(errno)));
  fs::Fd fd(raw);

  bool renamed = false;
  auto stages = [&]() -> Status {
    auto written = write(fd.get());
    if (!written) return fail(ctx.error(atomic_stage::kWrite, written.error()));
    // Plain descriptor writes are unbuffered: the flush stage has nothing left to push.
    TZ_CHECK(blocking_step(atomic_job::kSync, atomic_stage::kSync, ctx,
                           [raw = fd.get(), &ctx]() -> Status {
                             if (auto s = fs::fsync_fd(raw); !s)
                               return fail(ctx.error(atomic_stage::kSync, s.error()));
                             return {};
                           }));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(ctx.error(atomic_stage::kVerify, IoError::from_errno(errno)));
    if (static_cast<uint64_t>(st.st_size) != *written)
      return fail(ctx.error(
          atomic_stage::kVerify,
          IoError::custom("JSON temporary file length does not match serialized data", EINVAL)));
    if (auto c = fd.close(); !c) return fail(ctx.error(atomic_stage::kFlush, c.error()));
    return replace_step(temporary, target, ctx, renamed);
  }();
  if (!stages && !renamed) {
    // The stage's error is the one reported; a failed removal only leaves a hidden leftover.
    (void)blocking_step(atomic_job::kCleanup, atomic_stage::kCleanup, ctx, [&]() -> Status {
      ::unlink(temporary.c_str());
      return {};
    });
  }
  return stages;
}

}  // namespace

Status atomic_write_json_to_temporary(const std::filesystem::path& temporary,
                                      std::string_view bytes, const std::filesystem::path& target,
                                      const AtomicWriteContext& ctx) {
  return write_through_temporary(
      temporary,
      [bytes](int fd) -> Result<uint64_t> {
        TZ_CHECK(fs::write_all(fd, bytes));
        return bytes.size();
      },
      target, ctx);
}

Status atomic_write_streamed(const std::filesystem::path& target,
                             const std::function<Result<uint64_t>(int fd)>& write) {
  return write_through_temporary(atomic_temporary_path(target), write, target,
                                 AtomicWriteContext::none());
}

Status atomic_replace_with_context(const std::filesystem::path& temporary,
                                   const std::filesystem::path& target,
                                   const AtomicWriteContext& ctx) {
  bool renamed = false;
  return replace_step(temporary, target, ctx, renamed);
}

Status atomic_replace_file(const std::filesystem::path& temporary,
                           const std::filesystem::path& target) {
  return atomic_replace_with_context(temporary, target, AtomicWriteContext::none());
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view data) {
  return atomic_write_json_to_temporary(atomic_temporary_path(target), data, target,
                                        AtomicWriteContext::none());
}

}  // namespace tz::fs
