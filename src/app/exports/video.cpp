// The preview video: the page renders and encodes the MP4; here it is reserved a free name in
// the project folder, received whole over raw IPC, checked, written to a temporary file and
// published by a hard link, so an existing file is never replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "app/exports/controller.h"
#include "core/records/crypto.h"
#include "presets/await_blocking.h"

namespace tz::app::exports {

namespace stdfs = std::filesystem;

namespace {

// A video export is a session in two calls. Beginning it records the names, edit revision and
// transform in `video_`, which holds one session at a time; committing it brings the whole MP4
// body, checks that the project has not changed since, and publishes the file. `video_mutex_`
// guards the session but is not held during the write, so a cancel can arrive meanwhile. The
// `committing` flag marks that phase and decides who clears the session.
constexpr size_t kVideoPiece = 1'048'576;

Status write_video(const VideoSession& s, std::string_view body) {
  if (s.cancel.cancelled()) return fail(Error::cancelled());
  if (body.empty()) return fail_message("视频编码器返回了空文件。");
  if (body.size() > kMaxVideoBytes) return fail_message("视频文件超过 1 GB 安全限制。");
  // The marker must lie wholly within the first 64 bytes, so it may start at offset 60 at the
  // latest. This is a quick test, not a parse of the file.
  if (body.substr(0, 64).find("ftyp") == std::string_view::npos)
    return fail_message("视频编码结果不是有效的 MP4 文件（缺少 ftyp 标识）。");
  struct stat st {};
  if (::stat(s.destination.c_str(), &st) == 0)
    return fail_message(
        fmt::format("视频目标文件已存在，请重新开始导出：{}", s.destination.string()));
  // Run as a lambda so that an early return, even from TZ_CHECK, still reaches the removal of the
  // temporary below.
  auto published = [&]() -> Status {
    TZ_CHECK(detail::write_new_file(s.temporary, body, kVideoPiece, s.cancel));
    if (s.cancel.cancelled()) return fail(Error::cancelled());
    return presets::await_blocking(
        "video-publication",
        [&]() -> Status {
          // link fails if the destination exists, where rename would replace it. This covers a
          // file that appears after the stat above.
          if (::link(s.temporary.c_str(), s.destination.c_str()) != 0) return fail_errno(errno);
          if (::unlink(s.temporary.c_str()) != 0) return fail_errno(errno);
          return {};
        },
        [](const std::string& why) -> Status {
          return fail_message(fmt::format("视频发布失败：{}", why));
        });
  }();
  std::error_code ec;
  // After a successful publication the temporary is already gone and this does nothing; errors are
  // dropped so that `published` stays the result.
  stdfs::remove(s.temporary, ec);
  return published;
}

}  // namespace

Result<json::Value> ExportController::begin_video(const std::string& project_id, bool landscape,
                                                  std::optional<uint64_t> edit_revision) {
  std::lock_guard session(preview_.session_lock());
  TZ_TRY(id, detail::project_uuid(project_id));
  TZ_TRY(r, detail::registered(id));
  if (edit_revision && *edit_revision != r.metadata.editing.revision)
    return fail_message("编辑状态尚未保存完成，请重试导出");
  if (preview_.preview_project() != id)
    return fail_message("该项目当前未在 Quintavor 预览中打开，无法导出视频。");
  if (has_html() || has_model()) return fail_message("已有模型或 HTML 正在导出，请等待或取消。");
  sweep_folder(r.folder);
  std::lock_guard lock(video_mutex_);
  if (video_) return fail_message("已有一个高斯预览视频正在导出，请等待其完成或先取消。");
  VideoSession s;
  s.export_id = crypto::uuid_v4();
  s.destination = detail::free_name(r.folder, landscape ? "preview-landscape" : "preview", "mp4");
  s.temporary = r.folder / fmt::format(".quintavor-preview-{}.mp4.tmp", s.export_id);
  s.project_id = id;
  // Recorded even when the caller named no revision, so the commit always has a state to compare
  // with: begun at 7 and saved as 8 meanwhile, it is refused.
  s.edit_revision = r.metadata.editing.revision;
  s.transform = r.metadata.transform;
  s.landscape = landscape;
  json::Value out = json::Value::object();
  out.set("exportId", json::Value(s.export_id));
  out.set("destinationPath", json::Value(editor::preview_client_path(s.destination)));
  video_ = std::move(s);
  return out;
}

Result<json::Value> ExportController::commit_video(const Headers& headers, std::string_view body,
                                                   bool raw) {
  auto export_id = detail::header_uuid(headers, "x-tremozin-export-id");
  if (!export_id) return fail_message("视频导出令牌无效。");
  if (!raw) return fail_message("视频必须通过原始二进制 IPC 提交。");
  VideoSession s;
  {
    std::lock_guard lock(video_mutex_);
    // A second commit of the same export is refused here while the first is still running.
    if (!video_ || video_->export_id != *export_id || video_->committing)
      return fail_message("视频导出会话不存在或已经结束。");
    video_->committing = true;
    // Work continues on a copy, so the mutex is free before the file lock is taken.
    s = *video_;
  }
  auto result = [&]() -> Status {
    std::lock_guard files(preview_.file_lock());
    auto outcome = [&]() -> Status {
      TZ_TRY(r, detail::registered(s.project_id));
      if (r.metadata.editing.revision != s.edit_revision ||
          !detail::same_transform(r.metadata.transform, s.transform))
        return fail_message("导出期间编辑状态发生变化，请重试");
      return write_video(s, body);
    }();
    std::lock_guard lock(video_mutex_);
    // The session ends on failure as well, so a failed commit cannot be repeated; the export must
    // begin again.
    if (video_ && video_->export_id == s.export_id) video_.reset();
    return outcome;
  }();
  if (!result) return std::unexpected(std::move(result).error());
  json::Value out = json::Value::object();
  out.set("path", json::Value(editor::preview_client_path(s.destination)));
  out.set("fileSize", json::Value(static_cast<uint64_t>(body.size())));
  // Size, frame rate and duration are fixed values, not read from the body; only the orientation
  // swaps width and height.
  out.set("width", json::Value(static_cast<uint64_t>(s.landscape ? 1920 : 1080)));
  out.set("height", json::Value(static_cast<uint64_t>(s.landscape ? 1080 : 1920)));
  out.set("fps", json::Value(static_cast<uint64_t>(30)));
  out.set("durationMs", json::Value(static_cast<uint64_t>(23000)));
  return out;
}

// An unknown or finished export counts as success; only a malformed token is an error.
Status ExportController::cancel_video(const std::string& export_id) {
  auto id = json::parse_uuid(export_id);
  if (!id) return fail_message("视频导出令牌无效。");
  std::lock_guard lock(video_mutex_);
  if (video_ && video_->export_id == *id) {
    video_->cancel.cancel();
    // During a commit the session is only signalled, and the commit clears it itself. Otherwise it
    // is dropped here, which frees the slot for a new export.
    if (!video_->committing) video_.reset();
  }
  return {};
}

}  // namespace tz::app::exports
