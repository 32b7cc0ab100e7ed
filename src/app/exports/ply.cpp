// The two PLY exports: the published model copied unchanged to a place the user chose, and the
// model with the user's transform, the saved crop and the saved deletions as "edit.ply".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/exports/controller.h"
#include "core/files/private_umask.h"
#include "core/records/crypto.h"
#include "presets/await_blocking.h"
#include "project/store/catalog.h"
#include "splat/edits/deletion_mask.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_export.h"

namespace tz::app::exports {

namespace stdfs = std::filesystem;

namespace {

// Two exports that share no steps. The unchanged copy first proves that its source is a catalogued
// model, then checks the target's extension and that it is a different file, and copies on a
// background task. The transformed export holds the export lock while it loads the project, checks
// the saved edits against the model's splat count, builds a filter from crop and deletions, and
// passes both to the PLY writer, which reports progress through emitted events. Each step returns
// a Result, so the first failure ends the export.
Result<stdfs::path> resolve(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return fail_errno(ec.value());
  return c;
}

// The source must resolve to the "final.ply" of a project in the catalogue (the project folder
// or its "output" subfolder).
Result<stdfs::path> registered_final_ply(const std::string& source) {
  TZ_TRY(path, resolve(source));
  // The name is tested after links are resolved: a link called "final.ply" that leads to
  // "other.ply" is refused.
  if (path.filename() != "final.ply") return fail(Error::unsupported_path(path));
  TZ_TRY(index_file, project::index_path());
  TZ_TRY(index, project::load_index_from(index_file));
  for (const auto& entry : index.projects) {
    auto folder = resolve(entry.path);
    // A project whose folder no longer resolves is skipped, so one missing folder does not block
    // exports from the others.
    if (!folder) continue;
    const stdfs::path candidates[] = {*folder / "final.ply", *folder / "output" / "final.ply"};
    for (const stdfs::path& candidate : candidates) {
      // Candidates are resolved too, because `path` is canonical and a link inside the project
      // would otherwise never compare equal.
      auto resolved = resolve(candidate);
      if (resolved && *resolved == path) return path;
    }
  }
  return fail(Error::unsupported_path(path));
}

// The size test counts the dot, so "a.PLY" passes and "a.ply.gz" fails. A file named just ".ply"
// has no extension and fails too.
bool ply_extension(const stdfs::path& p) {
  const std::string ext = p.extension().string();
  if (ext.size() != 4) return false;
  std::string lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == ".ply";
}

// Copies `source` into a temporary file beside `destination`, syncs it and renames it into
// place, so an interrupted copy never leaves a partial file under the destination's name.
// The copy is the user's to share: it has the user's umask, as every export.
Result<uint64_t> copy_staged(const stdfs::path& source, const stdfs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail_errno(errno);
  // The temporary must share the destination's folder because rename cannot cross filesystems. A
  // bare "a.ply" has an empty parent, hence ".".
  const stdfs::path folder = destination.parent_path().empty() ? "." : destination.parent_path();
  const stdfs::path temporary =
      folder / fmt::format(".{}.{}.tmp", destination.filename().string(), crypto::uuid_v4());
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // errno is saved first, since close may overwrite it.
    const int err = errno;
    ::close(in);
    return fail_errno(err);
  }
  // For failures while both descriptors are open. `err` is taken by value, so the cleanup calls
  // cannot change the code that is reported.
  auto failed = [&](int err) {
    ::close(in);
    ::close(out);
    std::error_code ec;
    stdfs::remove(temporary, ec);
    return fail_errno(err);
  };
  if (!tz::fs::give_export_mode(out)) return failed(errno);
  std::string buffer(1 << 20, '\0');
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    ssize_t put = 0;
    // write may take only part of the buffer. If 1,048,576 bytes were read and 400,000 accepted,
    // the next pass starts at 400,000 with 648,576 left.
    while (put < n) {
      const ssize_t w = ::write(out, buffer.data() + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno, so it is reported as EIO instead of looping forever.
      if (w <= 0) return failed(w < 0 ? errno : EIO);
      put += w;
    }
    copied += static_cast<uint64_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fsync(out) != 0) return failed(errno);
  ::close(in);
  // close can still report a write error. `failed` is not used from here on because it would close
  // both descriptors a second time.
  if (::close(out) != 0) {
    const int err = errno;
    std::error_code ec;
    stdfs::remove(temporary, ec);
    return fail_errno(err);
  }
  // Replaces an existing destination in one step; until then the old file stays intact.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    stdfs::remove(temporary, ec);
    return fail_errno(err);
  }
  // Syncing the folder makes the new name itself durable. Its result is ignored because the copy
  // is already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return copied;
}

}  // namespace

Result<uint64_t> ExportController::export_ply(const std::string& source,
                                              const std::string& destination) {
  TZ_TRY(path, registered_final_ply(source));
  const stdfs::path target(destination);
  if (!ply_extension(target)) return fail(Error::unsupported_path(target));
  // Never onto its own source, whatever links lead there.
  struct stat a {
  }, b{};
  // Device and inode together identify a file, so hard links are caught as well as symbolic ones.
  // A target that does not exist yet fails stat and passes.
  if (::stat(path.c_str(), &a) == 0 && ::stat(target.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return fail_message("导出目标就是模型源文件，请选择其他位置");
  return presets::await_blocking(
      "ply-copy", [&] { return copy_staged(path, target); },
      [](const std::string&) -> Result<uint64_t> {
        return fail(Error::io(IoError::custom("background task failed")));
      });
}

Result<json::Value> ExportController::export_transformed(const std::string& project_id,
                                                         const splat::GaussianTransform& given,
                                                         std::optional<uint64_t> edit_revision) {
  TZ_TRY(id, detail::project_uuid(project_id));
  TZ_TRY(transform, given.validate());
  export_lock_.acquire();
  // Releases the lock on every return below, including the early ones hidden in TZ_TRY.
  struct Release {
    ExportLock& lock;
    ~Release() { lock.release(); }
  } release{export_lock_};

  TZ_TRY(r, detail::registered(id));
  TZ_TRY(info, splat::inspect_gaussian_ply(r.model));
  TZ_TRY(editing, r.metadata.editing.validate(info.splat_count));
  // Without a requested revision, whatever is saved now is exported. With one, a request for 8
  // while 7 is saved fails instead of exporting older edits.
  if (edit_revision && *edit_revision != editing.revision)
    return fail_message(fmt::format("编辑状态尚未保存完成（导出请求修订 {}，当前修订 {}）",
                                    *edit_revision, editing.revision));
  TZ_TRY(mask, editor::revision_deletions(r.folder, editing));
  splat::EditFilter filter;
  filter.crop = editing.crop;
  filter.bitmap = std::move(mask);
  auto progress = [this, &id](uint64_t processed, uint64_t total) {
    json::Value p = json::Value::object();
    p.set("projectId", json::Value(id));
    p.set("processedSplats", json::Value(processed));
    p.set("totalSplats", json::Value(total));
    // 250 of 1000 gives 25.0; a zero total reports 0.0 instead of dividing by zero.
    p.set("progress",
          json::Value(total == 0 ? 0.0 : static_cast<double>(processed) / total * 100.0));
    emit("gaussian-export-progress", p);
  };
  using Written = std::pair<stdfs::path, splat::PlyInfo>;
  TZ_TRY(written, presets::await_blocking(
                      "gaussian-export",
                      [&] {
                        return splat::export_transformed_ply_with_edits(
                            r.model, r.folder, transform, filter, progress);
                      },
                      [](const std::string& why) -> Result<Written> {
                        return fail_message(fmt::format("Gaussian 导出线程失败：{}", why));
                      }));
  json::Value out = json::Value::object();
  out.set("path", json::Value(editor::preview_client_path(written.first)));
  out.set("fileSize", json::Value(written.second.file_size));
  out.set("splatCount", json::Value(written.second.splat_count));
  return out;
}

}  // namespace tz::app::exports
