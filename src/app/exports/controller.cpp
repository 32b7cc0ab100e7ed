/*
 * Holds the shared ground of the exports: one slot each for a video, an HTML page and a model
 * session, each behind its own mutex, plus an export lock that a model session gives back when it
 * is destroyed. Preview hooks end the exports of a released project or reloaded page, and refuse
 * edits or preview switches while the slots are taken. Sessions being committed or published
 * survive such an ending until their own work finishes. Model sessions are shared pointers, so a
 * running command keeps its session, and with it the export lock, after the slot is emptied.
 */
#include "app/exports/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/files/fs.h"
#include "core/files/private_umask.h"
#include "core/records/record_codecs.h"

namespace tz::app::exports {

namespace stdfs = std::filesystem;

// The mutex protects only the flag and is free again on return, so one thread may take the export
// lock and another release it, which a plain std::mutex does not allow.
bool ExportLock::try_acquire() {
  std::lock_guard lock(m_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool ExportLock::held() {
  std::lock_guard lock(m_);
  return held_;
}

void ExportLock::acquire() {
  std::unique_lock lock(m_);
  // The predicate is tested again after every wake-up, because a try_acquire may have taken the
  // lock between the notification and this thread running.
  cv_.wait(lock, [this] { return !held_; });
  held_ = true;
}

void ExportLock::release() {
  {
    std::lock_guard lock(m_);
    held_ = false;
  }
  cv_.notify_one();
}

// Runs when the last reference goes. The encoded file and the view are dropped before the export
// lock is released, so a waiting export cannot start while this session still holds them.
ModelSession::~ModelSession() {
  std::error_code ec;
  if (!encoded_path.empty()) stdfs::remove(encoded_path, ec);
  view.reset();
  export_lock.release();
}

namespace detail {

// Needs a `piece` above zero, or the loop would not advance. Ten bytes with a piece of 4 are
// written as 4, 4 and 2, with cancellation tested before each; empty input gives an empty, synced
// file. A failure after the open leaves the file at `path`.
Status write_new_file(const stdfs::path& path, std::string_view bytes, size_t piece,
                      const CancellationToken& cancel) {
  // O_EXCL makes an existing file an error, so nothing is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  auto failed = [fd](Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  if (auto given = tz::fs::give_export_mode(fd); !given) return failed(std::move(given.error()));
  size_t done = 0;
  while (done < bytes.size()) {
    if (cancel.cancelled()) return failed(Error::cancelled());
    const size_t want = std::min(piece, bytes.size() - done);
    if (auto written = tz::fs::write_all(fd, bytes.substr(done, want)); !written)
      return failed(std::move(written.error()));
    done += want;
  }
  if (::fsync(fd) != 0) return failed(Error::io_errno(errno));
  // Does not go through `failed`, which would close the descriptor a second time.
  if (::close(fd) != 0) return fail_errno(errno);
  return {};
}

// With "a.ply" and "a-2.ply" present, n reaches 3 and "a-3.ply" is returned. The name is not
// reserved: another process can take it before the caller creates the file.
stdfs::path free_name(const stdfs::path& folder, std::string_view base, std::string_view ext) {
  for (uint64_t n = 1;; ++n) {
    const stdfs::path candidate =
        folder / (n == 1 ? fmt::format("{}.{}", base, ext) : fmt::format("{}-{}.{}", base, n, ext));
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) return candidate;
  }
}

// Compares exactly, without tolerance; a NaN in any field makes the transforms differ, even from
// themselves.
bool same_transform(const splat::GaussianTransform& a, const splat::GaussianTransform& b) {
  for (int i = 0; i < 3; ++i)
    if (!(a.position[i] == b.position[i]) || !(a.rotation[i] == b.rotation[i])) return false;
  return a.scale == b.scale;
}

}  // namespace detail

ExportController::ExportController(editor::PreviewController& preview) : preview_(preview) {}

ExportController& desktop_exports() {
  static ExportController* controller = [] {
    // Never deleted, so the pointer captured by the preview's hooks stays valid until the process
    // ends.
    auto* c = new ExportController(editor::desktop_preview());
    editor::desktop_preview().on_release(
        [c](const std::string& project_id) { return c->release_model_and_html(project_id); },
        [c](const std::string& project_id) { c->release_video(project_id); },
        [c] { c->page_loaded(); });
    editor::desktop_preview().on_edit(
        [c](const std::string& project_id) { return c->ensure_editable(project_id); });
    editor::desktop_preview().on_switch([c] { return c->ensure_preview_switchable(); });
    return c;
  }();
  return *controller;
}

void ExportController::emit(std::string_view event, const json::Value& payload) {
  if (events_) events_->emit(event, payload);
}

bool ExportController::has_video() const {
  std::lock_guard lock(video_mutex_);
  return video_.has_value();
}
bool ExportController::has_html() const {
  std::lock_guard lock(html_mutex_);
  return html_.has_value();
}
bool ExportController::has_model() const {
  std::lock_guard lock(model_mutex_);
  return model_ != nullptr;
}

// An HTML or video export being committed keeps its slot, its token cancelled, until the commit
// ends.
void ExportController::end_html(const std::string& project_id) {
  std::lock_guard lock(html_mutex_);
  // An empty id matches whichever export is open; page_loaded relies on this here and in
  // release_video.
  if (html_ && (project_id.empty() || html_->project_id == project_id)) {
    html_->cancel.cancel();
    if (!html_->claimed) html_.reset();
  }
}

void ExportController::release_video(const std::string& project_id) {
  std::lock_guard lock(video_mutex_);
  if (video_ && (project_id.empty() || video_->project_id == project_id)) {
    video_->cancel.cancel();
    if (!video_->committing) video_.reset();
  }
}

// Only the id is copied under model_mutex_, so cancel_model runs without that lock. If it refuses,
// the function returns before the HTML export is touched.
Status ExportController::release_model_and_html(const std::string& project_id) {
  std::optional<std::string> noted;
  {
    std::lock_guard lock(model_mutex_);
    // An agent's export of the project ends too: its executor is told by the next command it
    // sends and fails the job.
    if (model_ && model_->project_id == project_id) noted = model_->export_id;
  }
  if (noted) TZ_CHECK(cancel_model(*noted));
  end_html(project_id);
  return {};
}

void ExportController::page_loaded() {
  release_video({});
  end_html({});
  // Declared before the lock guard and so destroyed after it: if this is the last reference, the
  // session's file removal and export lock release happen outside model_mutex_.
  std::shared_ptr<ModelSession> dropped;
  std::lock_guard lock(model_mutex_);
  // The jobs of the earlier page end with it, so an agent's session goes too; a publication
  // under way finishes and ends its session itself.
  if (model_ && !model_->publishing) {
    model_->cancel.cancel();
    dropped = std::move(model_);  // a running command keeps its own reference
  }
}

// Live sessions are gathered first, each slot under its own lock, so no mutex is held during the
// directory walk. Removal errors are ignored.
void ExportController::sweep_folder(const stdfs::path& folder) {
  std::vector<stdfs::path> live;
  {
    std::lock_guard lock(video_mutex_);
    if (video_) live.push_back(video_->temporary);
  }
  std::optional<std::string> html_id;
  {
    std::lock_guard lock(html_mutex_);
    if (html_) html_id = html_->export_id;
  }
  {
    std::lock_guard lock(model_mutex_);
    if (model_) live.push_back(model_->encoded_path);
  }
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = (name.starts_with(".quintavor-preview-") && name.ends_with(".mp4.tmp")) ||
                      (name.starts_with(".quintavor-html-") &&
                       (name.ends_with(".ply.tmp") || name.ends_with(".html.tmp"))) ||
                      (name.starts_with(".quintavor-model-") && name.ends_with(".encoded.tmp"));
    if (!ours || !it->is_regular_file(ec)) continue;
    // Paths are compared as written, not resolved, so `folder` must be spelled as in the sessions'
    // own paths.
    if (std::find(live.begin(), live.end(), it->path()) != live.end()) continue;
    // An HTML session stores no temporary path, so its files are recognised by the export id in
    // their names.
    if (html_id && name.find(*html_id) != std::string::npos) continue;
    std::error_code rm;
    stdfs::remove(it->path(), rm);
  }
}

// A malformed id gets the same answer as an unknown or ended one. The returned reference keeps the
// session alive even if the slot is emptied meanwhile.
Result<std::shared_ptr<ModelSession>> ExportController::model_session(
    const std::string& export_id) {
  auto id = json::parse_uuid(export_id);
  std::lock_guard lock(model_mutex_);
  if (!id || !model_ || model_->export_id != *id) return fail_message("模型导出会话不存在或已结束");
  return model_;
}

void ExportController::release_model(const std::string& export_id) {
  // Outlives the lock guard, as in page_loaded, so the session is not destroyed under
  // model_mutex_.
  std::shared_ptr<ModelSession> dropped;
  std::lock_guard lock(model_mutex_);
  if (model_ && model_->export_id == export_id) dropped = std::move(model_);
}

bool ExportController::export_busy() {
  // The lock is asked as well as the slots, since a session already out of its slot holds it until
  // its last reference goes.
  if (export_lock_.held()) return true;
  return has_model() || has_video() || has_html();
}

void ExportController::set_agent_sessions(AgentSessions* agents) {
  std::lock_guard lock(agents_mutex_);
  agents_ = agents;
}

void ExportController::clear_agent_sessions(AgentSessions* agents) {
  std::lock_guard lock(agents_mutex_);
  // The comparison keeps a departing owner from unhooking another one registered after it.
  if (agents_ == agents) agents_ = nullptr;
}

// Without `create`, a missing folder is no error: the path is returned although nothing exists
// there.
Result<stdfs::path> mcp_directory(const stdfs::path& project_folder, bool create) {
  std::error_code ec;
  // Links in the project path are resolved here, so the later comparison of `real` with `joined`
  // can differ only because of the last component.
  const stdfs::path folder = stdfs::canonical(project_folder, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  const stdfs::path joined = folder / "exports";
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_errno(errno);
    if (!create) return joined;
    // EEXIST is accepted because another process may create the folder after the first lstat; the
    // second lstat then examines whatever is there.
    if (::mkdir(joined.c_str(), 0777) != 0 && errno != EEXIST) return fail_errno(errno);
    if (::lstat(joined.c_str(), &st) != 0) return fail_errno(errno);
  }
  // lstat does not follow links, so an "exports" that is a symbolic link to a folder is refused
  // here too.
  if (!S_ISDIR(st.st_mode)) return fail_message("Export directory must not be redirected");
  const stdfs::path real = stdfs::canonical(joined, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  if (real != joined) return fail_message("Export directory must not be redirected");
  return joined;
}

// Looks only at the model slot; open HTML and video exports do not block edits here and are
// reported by has_page_export_of.
Status ExportController::ensure_editable(const std::string& project_id) {
  std::lock_guard lock(model_mutex_);
  if (model_ && model_->project_id == project_id) return fail_message("已有导出正在进行");
  return {};
}

// Applies to exports of any project, not just the one being previewed.
Status ExportController::ensure_preview_switchable() {
  if (has_html() || has_video() || has_model())
    return fail_message("导出期间不能重新加载或切换预览项目");
  return {};
}

bool ExportController::has_page_export_of(const std::string& project_id) const {
  {
    std::lock_guard lock(html_mutex_);
    if (html_ && html_->project_id == project_id) return true;
  }
  std::lock_guard lock(video_mutex_);
  return video_ && video_->project_id == project_id;
}

}  // namespace tz::app::exports
