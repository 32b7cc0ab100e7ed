/*
 * Opens one model at a time for the page's viewer and turns the viewer's edits into bitmaps and
 * project.json changes. A prepare checks the stored state, closes the previous preview, exposes
 * the model as a linked copy or through chunk reads, and fills the preview slot last. A bitmap
 * save takes two calls: begin reserves the edit slot against a base revision, and commit uses up
 * the reservation and writes. Edits that write a bitmap store it before project.json names it and
 * drop older bitmaps afterwards. The session lock is taken before the file lock, and commit takes
 * the edit slot lock before the file lock.
 */
#include "app/editor/preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "app/editor/registered_model.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "presets/await_blocking.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/store/roots.h"
#include "sfm/inputs/reference_view.h"
#include "splat/edits/cleanup.h"
#include "splat/edits/deletion_mask.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_export.h"

namespace tz::app::editor {

namespace stdfs = std::filesystem;

namespace {

// Stamped into the metadata by each of the four writers here (commit, transform, reset, cleanup)
// just before project.json is written.
constexpr uint32_t kEditedSchemaVersion = 9;

// Writes the whole metadata record back, not just the changed field. Callers therefore hold
// file_lock_ from the registered() read through to this write; otherwise two edits could each
// restore the other's old values.
Status write_metadata(const Registered& r) {
  return project::ProjectManager::write_metadata(r.folder / "project.json", r.metadata);
}

// Counts up by one, 4 to 5, but stays at the maximum instead of wrapping to 0, which
// prepare_preview takes as a sign of an unedited model when nothing is deleted.
uint64_t next_revision(uint64_t r) {
  return r == std::numeric_limits<uint64_t>::max() ? r : r + 1;
}

// Seconds and nanoseconds in one integer, so 2 s and 5 ns give 2'000'000'005. Whole seconds alone
// would miss a file rewritten twice within the same second.
int64_t modified_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A hard link of the model in the preview folder, a byte copy where the link fails.
Result<stdfs::path> create_preview_asset(const stdfs::path& folder, const stdfs::path& model) {
  std::error_code ec;
  // A folder that already exists is not an error here.
  stdfs::create_directories(folder, ec);
  if (ec) return fail_errno(ec.value());
  // The name has to keep the form that preview_asset_name accepts, or a copy left behind by a
  // killed program would not be found by the sweep.
  const stdfs::path file =
      folder / fmt::format("preview-{}.ply", json::uuid_simple(crypto::uuid_v4()));
  // The link is made on the blocking pool; a job that ends without an answer is a failed link.
  const std::optional<std::string> link_failure = presets::await_blocking(
      kPreviewLinkJob,
      [&]() -> std::optional<std::string> {
        std::error_code link_ec;
        stdfs::create_hard_link(model, file, link_ec);
        if (link_ec) return link_ec.message();
        return std::nullopt;
      },
      [](const std::string&) { return std::optional<std::string>("background task failed"); });
  // The link shares the model's data, so nothing is copied, and removing the preview name later
  // leaves the model in place. Links fail across file systems, for example, which is when the copy
  // below is needed.
  if (!link_failure) return file;
  std::error_code copy_ec;
  stdfs::copy_file(model, file, copy_ec);
  if (!copy_ec) return file;
  // Clears away a partial copy. The result goes into `ec`, so `copy_ec` still holds the reason for
  // the message below.
  stdfs::remove(file, ec);
  return fail_message(fmt::format("无法准备高斯泼溅预览文件（硬链接：{}；复制：{}）", *link_failure,
                                  copy_ec.message()));
}

Status write_file(const stdfs::path& file, std::string_view bytes) {
  // O_EXCL makes the call fail on an existing file rather than overwrite it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  if (auto written = tz::fs::write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return fail_errno(errno);
  return {};
}

// A file name the controller gives a preview copy: "preview-" and a simple UUID, then ".ply" or
// ".mask.bin".
bool preview_asset_name(std::string_view name) {
  if (!name.starts_with("preview-")) return false;
  name.remove_prefix(8);
  std::string_view id;
  if (name.ends_with(".mask.bin"))
    id = name.substr(0, name.size() - 9);
  else if (name.ends_with(".ply"))
    id = name.substr(0, name.size() - 4);
  else
    return false;
  // Exactly 32 lower-case hex digits must remain once the prefix and the ending (9 characters for
  // ".mask.bin", 4 for ".ply") are cut. A name such as "preview-old.ply" fails this test, so the
  // sweep leaves that file alone.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the preview copies in `folder` that are not `owned`, and the folder when it is empty.
size_t remove_unowned_previews(AssetScope& scope, const stdfs::path& folder,
                               const std::vector<stdfs::path>& owned) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be opened counts as nothing to remove.
  if (ec) return 0;
  // Collected first and removed after the walk, because removing entries during a directory
  // iteration leaves it unspecified what the iterator still reports.
  std::vector<stdfs::path> stale;
  for (const auto& entry : it) {
    const stdfs::path file = entry.path();
    if (!preview_asset_name(file.filename().native())) continue;
    // is_regular_file follows links, so the symlink test has to be made separately.
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    // Paths are compared as spelled. `owned` must be built from the same folder path as `folder`,
    // or an open preview's files would count as stale.
    if (std::find(owned.begin(), owned.end(), file) == owned.end()) stale.push_back(file);
  }
  size_t removed = 0;
  for (const auto& file : stale) {
    // Withdrawn from the scope before the removal, so the page loses access even if the file
    // cannot be deleted.
    scope.forbid(file);
    if (stdfs::remove(file, ec)) ++removed;
  }
  ::rmdir(folder.c_str());  // only when empty
  return removed;
}

// The bitmap as an array of numbers from 0 to 255. The loop reads unsigned char because a signed
// byte such as 0x81 would sign-extend to a huge value instead of 129.
json::Value mask_json(std::string_view mask) {
  json::Value out = json::Value::array();
  for (unsigned char c : mask) out.push_back(json::Value(static_cast<uint64_t>(c)));
  return out;
}

}  // namespace

std::string preview_client_path(const stdfs::path& p) {
  std::string text = utf8::lossy(p.string());
  // The longer prefix is tested first since the shorter one matches it too: \\?\UNC\server\share
  // becomes \\server\share, while \\?\C:\x becomes C:\x.
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

PreviewController& desktop_preview() {
  // The controller keeps a reference to the scope. Statics are destroyed in reverse order, so
  // declaring the scope first lets it outlive the controller.
  static AssetScope scope;
  static PreviewController controller(scope);
  return controller;
}

// A snapshot that can be out of date on return. The slot changes under the session lock, so a
// caller that holds that lock can rely on the answer.
bool PreviewController::has_preview() const {
  std::lock_guard lock(preview_mutex_);
  return preview_.has_value();
}

std::optional<std::string> PreviewController::preview_project() const {
  std::lock_guard lock(preview_mutex_);
  if (!preview_) return std::nullopt;
  return preview_->project_id;
}

// Holding the session lock does not freeze this answer: commit_edit_save empties the slot without
// taking that lock.
bool PreviewController::has_pending_edit_save() const {
  std::lock_guard lock(edit_save_mutex_);
  return edit_save_.has_value();
}

bool PreviewController::has_edit_save_for(const std::string& project_id) const {
  std::lock_guard lock(edit_save_mutex_);
  return edit_save_ && edit_save_->project_id == project_id;
}

void PreviewController::discard(PreviewSession session) {
  // A chunk-read preview without a mask lists no assets. The outside model is kept in read_path
  // and not in `assets`, which is what keeps the loop below from deleting the user's own file.
  if (session.assets.empty()) return;
  // One parent serves for the whole list, as prepare_preview creates both the model copy and the
  // mask in the same work/preview folder.
  const stdfs::path folder = session.assets.front().parent_path();
  std::error_code ec;
  for (const auto& file : session.assets) {
    scope_.forbid(file);
    stdfs::remove(file, ec);
  }
  // The folder goes on the blocking pool, only when empty; nothing of it is reported.
  presets::await_blocking(
      "preview-folder-removal", [folder] { ::rmdir(folder.c_str()); }, [](const std::string&) {});
}

void PreviewController::drop_edit_save(const std::string& project_id) {
  std::lock_guard lock(edit_save_mutex_);
  if (edit_save_ && (project_id.empty() || edit_save_->project_id == project_id))
    edit_save_.reset();
}

void PreviewController::page_loaded() {
  // The open preview stays: the next prepare replaces it, and the new page may go on reading
  // it. The reservations were the earlier page's, and nothing else would end them.
  std::lock_guard session(session_lock_);
  // The empty id matches a reservation of any project.
  drop_edit_save({});
  // Runs with the session lock held, so the hook must not call a method that takes it; std::mutex
  // is not recursive.
  if (page_hook_) page_hook_();
}

size_t PreviewController::remove_stale_previews(const stdfs::path& project_folder) {
  // Held through the whole sweep, so that no prepare can add a file between the copying of the
  // owned list and the removal.
  std::lock_guard session(session_lock_);
  std::vector<stdfs::path> owned;
  {
    std::lock_guard lock(preview_mutex_);
    // If the open preview belongs to another project, its paths lie in another folder and match
    // nothing here.
    if (preview_) owned = preview_->assets;
  }
  return remove_unowned_previews(scope_, project_folder / "work" / "preview", owned);
}

// An index that cannot be located or loaded gives 0. The session lock is taken anew for each
// project inside remove_stale_previews, so the caller must not hold it.
size_t PreviewController::remove_all_stale_previews() {
  auto index_file = project::index_path();
  if (!index_file) return 0;
  auto index = project::load_index_from(*index_file);
  if (!index) return 0;
  size_t removed = 0;
  for (const auto& p : index->projects) removed += remove_stale_previews(p.path);
  return removed;
}

void PreviewController::close_project(const std::string& project_id) {
  std::optional<PreviewSession> taken;
  {
    // The session is moved out under the slot lock and discarded after it is released, so file
    // removal does not block the short checks of the slot. Another project's preview stays open.
    std::lock_guard lock(preview_mutex_);
    if (preview_ && preview_->project_id == project_id) taken.swap(preview_);
  }
  if (taken) discard(std::move(*taken));
  drop_edit_save(project_id);
}

// Everything that can be checked from the stored project (model, transform, edit state, deletions)
// is checked before the open preview is touched, so a failure there leaves it usable. A failure
// after the swap leaves no preview open.
Result<json::Value> PreviewController::prepare_preview(const std::string& project_id) {
  std::lock_guard session(session_lock_);
  if (switch_guard_) TZ_CHECK(switch_guard_());
  TZ_TRY(id, project_uuid(project_id));
  TZ_TRY(r, registered(id));
  // The camera of the project's reference photograph, or why there is none, found on the
  // blocking pool; a job that ends without an answer leaves the reason "unavailable".
  const sfm::ReferenceViewResult view = presets::await_blocking(
      kReferenceViewJob,
      [&r] { return sfm::training_reference_view(r.folder, r.metadata.imported.has_value()); },
      [](const std::string&) { return sfm::ReferenceViewResult(std::string("unavailable")); });
  TZ_TRY(info, splat::inspect_gaussian_ply(r.model));
  TZ_TRY(transform, r.metadata.transform.validate());
  TZ_TRY(editing, r.metadata.editing.validate(info.splat_count));
  // Loaded even for an unedited project, ahead of the swap, so unreadable deletions refuse the
  // prepare while the old preview still stands.
  auto mask = revision_deletions(r.folder, editing);
  if (!mask)
    return fail_message(
        fmt::format("Gaussian 编辑数据已损坏或与源文件不兼容：{}。可在预览中重置编辑状态后恢复。",
                    mask.error().display()));

  std::optional<PreviewSession> old;
  {
    std::lock_guard lock(preview_mutex_);
    old.swap(preview_);
  }
  if (old) discard(std::move(*old));
  // Copies of a session the program did not close (it exited or was killed) go now.
  remove_unowned_previews(scope_, r.folder / "work" / "preview", {});

  PreviewSession s;
  // The id as project_uuid returned it, not as the caller spelled it; the later comparisons use
  // ids from the same function.
  s.project_id = id;
  // Chunk reads serve an imported model without a canonical path. An imported model that has one
  // takes the linked-copy route like any other.
  const bool chunk_reads =
      r.metadata.imported && !r.metadata.imported->canonical_model_path.has_value();
  const stdfs::path preview_folder = r.folder / "work" / "preview";
  stdfs::path asset_path = r.model;
  std::optional<stdfs::path> mask_asset;
  if (chunk_reads) {
    struct stat st {};
    if (::stat(r.model.c_str(), &st) != 0) return fail_errno(errno);
    // The inspection and this stat look at the file at two moments; a different size means that
    // the splat count may no longer describe it.
    if (static_cast<uint64_t>(st.st_size) != info.file_size)
      return fail_message("外部 Gaussian 文件在预览加载期间发生变化，请重新打开项目");
    // These four fields are set together. read_preview_chunk tests the token and the path and then
    // dereferences the size without a test of its own.
    s.read_path = r.model;
    s.read_size = info.file_size;
    s.read_modified_ns = modified_ns(st);
    s.read_token = crypto::uuid_v4();
  } else {
    TZ_TRY(file, create_preview_asset(preview_folder, r.model));
    // The copy is not yet in s.assets, so a refusal has to remove it by hand.
    if (auto allowed = scope_.allow(file); !allowed) {
      std::error_code ec;
      stdfs::remove(file, ec);
      ::rmdir(preview_folder.c_str());
      return fail_message(fmt::format("无法开放本地 PLY 预览资源：{}", allowed.error().display()));
    }
    s.assets.push_back(file);
    asset_path = file;
  }
  // A revision without deletions, such as a crop-only save, still gets a mask file.
  if (editing.revision != 0 || editing.deleted_count != 0) {
    // A failure from here on withdraws what this call already exposed: no file stays in the
    // scope without a session that lists it.
    auto written = [&]() -> Result<stdfs::path> {
      std::error_code ec;
      stdfs::create_directories(preview_folder, ec);
      if (ec) return fail_errno(ec.value());
      const stdfs::path file =
          preview_folder / fmt::format("preview-{}.mask.bin", json::uuid_simple(crypto::uuid_v4()));
      TZ_CHECK(write_file(file, *mask));
      // Listed before the scope is asked, so that the discard below also removes the mask if the
      // scope refuses it.
      s.assets.push_back(file);
      if (auto allowed = scope_.allow(file); !allowed)
        return fail_message(
            fmt::format("无法开放 Gaussian 编辑位图资源：{}", allowed.error().display()));
      return file;
    }();
    if (!written) {
      // Also withdraws the model copy made above, not just the mask.
      discard(std::move(s));
      return std::unexpected(std::move(written).error());
    }
    mask_asset = *written;
  }

  json::Value d = json::Value::object();
  d.set("projectId", json::Value(id));
  d.set("modelPath", json::Value(preview_client_path(r.model)));
  d.set("assetPath", json::Value(preview_client_path(asset_path)));
  d.set("format", json::Value("ply"));
  d.set("fileSize", json::Value(info.file_size));
  d.set("splatCount", json::Value(info.splat_count));
  d.set("transform", transform.to_json());
  d.set("editing", editing.to_json());
  d.set("editMaskAssetPath",
        mask_asset ? json::Value(preview_client_path(*mask_asset)) : json::Value());
  d.set("readToken", s.read_token ? json::Value(*s.read_token) : json::Value());
  // One of the two fields is filled and the other null: either the camera or the reason there is
  // none.
  if (const auto* found = std::get_if<sfm::TrainingReferenceView>(&view)) {
    d.set("referenceView", found->to_json());
    d.set("referenceViewUnavailable", json::Value());
  } else {
    d.set("referenceView", json::Value());
    d.set("referenceViewUnavailable", json::Value(std::get<std::string>(view)));
  }
  {
    // Published last. Until now the slot was empty, so chunk reads and edit saves were refused
    // instead of meeting a half-built session.
    std::lock_guard lock(preview_mutex_);
    preview_ = std::move(s);
  }
  return d;
}

namespace {

// One read of a previewed file, on the blocking pool: the file must still be the one the preview
// opened (same size, same modification time).
Result<std::string> read_preview_bytes(const stdfs::path& path, uint64_t size,
                                       std::optional<int64_t> modified, uint64_t offset,
                                       uint64_t want) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  // Asks the open descriptor rather than the path, so the check and the read below concern the
  // same file even if the path is replaced in between.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  if (static_cast<uint64_t>(st.st_size) != size || (modified && modified_ns(st) != *modified)) {
    ::close(fd);
    return fail_message("外部 Gaussian 文件在预览加载期间发生变化，请重新打开项目");
  }
  std::string bytes(want, '\0');
  ssize_t n;
  // A signal can interrupt the read before any data arrives; that is retried, not reported.
  do {
    n = ::pread(fd, bytes.data(), want, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail_errno(err);
  // pread may deliver less than asked. The result shrinks to what arrived, so a reader has to
  // advance by the received size.
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

}  // namespace

Result<std::string> PreviewController::read_preview_chunk(const Headers& headers) {
  auto token = header_uuid(headers, "x-tremozin-preview-token");
  if (!token) return fail_message("Gaussian 预览读取令牌无效");
  auto offset = header_number(headers, "x-tremozin-offset");
  if (!offset) return fail_message("Gaussian 预览读取偏移无效");
  // Without a usable length the chunk limit applies, and a larger request is cut down to it.
  uint64_t length = header_number(headers, "x-tremozin-length").value_or(kMaxPreviewChunk);
  length = std::min(length, kMaxPreviewChunk);

  // Held during the read itself, so closing or replacing the preview waits until the running chunk
  // is done with the session's fields.
  std::lock_guard lock(preview_mutex_);
  if (!preview_ || !preview_->read_token || *preview_->read_token != *token || !preview_->read_path)
    return fail_message("Gaussian 预览读取会话已结束");
  const uint64_t size = *preview_->read_size;
  // Refusing an offset at or past the end also keeps the subtraction below from wrapping around.
  if (length == 0 || *offset >= size) return fail_message("Gaussian 预览读取范围无效");
  // With a size of 2,500,000, an offset of 2,048,000 and the default length of 1,024,000, this
  // gives the remaining 452,000 bytes.
  const uint64_t want = std::min(length, size - *offset);
  return presets::await_blocking(
      "preview-read",
      [&] {
        return read_preview_bytes(*preview_->read_path, size, preview_->read_modified_ns, *offset,
                                  want);
      },
      [](const std::string& why) -> Result<std::string> { return fail_message(why); });
}

// Both hooks and close_project run under the session lock taken here, so a hook must not take it
// again.
Status PreviewController::release_preview(const std::string& project_id) {
  std::lock_guard session(session_lock_);
  TZ_TRY(id, project_uuid(project_id));
  // The slots in their fixed order: the model export (whose refusal stops here) and the HTML
  // export, the preview, the edit save, the video export.
  if (release_first_) TZ_CHECK(release_first_(id));
  close_project(id);
  if (release_last_) release_last_(id);
  return {};
}

// First half of a bitmap save: checks the draft against the stored state and reserves the slot.
// Nothing is written to disk; the returned edit id is what commit_edit_save must quote.
Result<json::Value> PreviewController::begin_edit_save(const std::string& project_id,
                                                       const json::Value& draft) {
  // The draft is an argument: read before anything else, as the command's arguments are.
  // The draft: {"crop", "baseRevision"} or the array [crop, baseRevision].
  const json::Value* crop_v = nullptr;
  const json::Value* base_v = nullptr;
  if (draft.is_object()) {
    crop_v = draft.find("crop");
    base_v = draft.find("baseRevision");
  } else if (draft.is_array() && draft.size() == 2) {
    crop_v = &draft.items()[0];
    base_v = &draft.items()[1];
  }
  // A non-negative number may arrive as either JSON integer type, so both are accepted. A missing
  // base revision is refused, while a missing crop is allowed.
  if (!base_v || !(base_v->type() == json::Type::UInt ||
                   (base_v->type() == json::Type::Int && base_v->as_int() >= 0)))
    return fail_message(
        "invalid args `editState` for command `begin_gaussian_edit_save`: baseRevision must be "
        "an unsigned integer");
  std::optional<splat::GaussianCrop> crop;
  // No crop means that the save removes an earlier one, since the commit replaces the whole edit
  // state.
  if (crop_v && !crop_v->is_null()) {
    TZ_TRY(c, splat::GaussianCrop::from_json(*crop_v));
    crop = c;
  }
  const uint64_t base = base_v->type() == json::Type::UInt
                            ? base_v->as_uint()
                            : static_cast<uint64_t>(base_v->as_int());

  std::lock_guard session(session_lock_);
  TZ_TRY(id, project_uuid(project_id));
  // Asked before either slot lock is taken, so the guard may query the preview or edit slot
  // without a deadlock.
  if (edit_guard_) TZ_CHECK(edit_guard_(id));
  TZ_TRY(r, registered(id));
  TZ_TRY(info, splat::inspect_gaussian_ply(r.model));
  TZ_TRY(editing, r.metadata.editing.validate(info.splat_count));
  // Guards against overwriting a newer edit. With revision 4 stored, a draft based on 3 is
  // refused, and one based on 4 reserves revision 5.
  if (base != editing.revision)
    return fail_message(
        fmt::format("Gaussian 编辑状态已更新（当前修订 {}，提交基于 {}），请重新加载后再试",
                    editing.revision, base));
  if (crop) {
    TZ_TRY(valid, crop->validate());
    crop = valid;
  }
  {
    // Released at the end of this block, before the edit slot lock is taken, so the two slot locks
    // are not held together.
    std::lock_guard lock(preview_mutex_);
    if (!preview_ || preview_->project_id != id)
      return fail_message("项目当前未在预览中打开，无法保存编辑");
  }
  std::lock_guard lock(edit_save_mutex_);
  // One reservation for the whole process, whichever project holds it. It ends with a commit, or
  // when a reset, cleanup, close or page load drops it.
  if (edit_save_) return fail_message("已有 Gaussian 编辑正在保存");
  edit_save_ = PendingEditSave{crop,
                               crypto::uuid_v4(),
                               id,
                               editing.revision,
                               next_revision(editing.revision),
                               info.splat_count};
  json::Value out = json::Value::object();
  out.set("editId", json::Value(edit_save_->edit_id));
  // One bit per splat, rounded up to whole bytes: 1,001 splats need 126 bytes.
  out.set("expectedMaskBytes", json::Value((info.splat_count + 7) / 8));
  return out;
}

// Second half of the save. A bad token or a JSON body is refused before the reservation is used
// up, so the page can still send the right request.
Result<json::Value> PreviewController::commit_edit_save(const Headers& headers,
                                                        std::string_view body, bool raw) {
  auto edit_id = header_uuid(headers, "x-tremozin-edit-id");
  if (!edit_id) return fail_message("Gaussian 编辑保存令牌无效");
  if (!raw) return fail_message("Gaussian 编辑位图必须通过原始二进制 IPC 提交");
  // Held to the end, with the file lock taken inside it. Code that holds file_lock_ must therefore
  // not take this lock, or the two could deadlock.
  std::lock_guard slot(edit_save_mutex_);
  if (!edit_save_ || edit_save_->edit_id != *edit_id)
    return fail_message("Gaussian 编辑保存会话不存在或已结束");
  const PendingEditSave pending = std::move(*edit_save_);
  edit_save_.reset();  // used up, whatever happens below

  if (body.size() != (pending.splat_count + 7) / 8)
    return fail_message("Gaussian 编辑位图长度与源文件不一致");
  // The count comes from the bitmap itself, not from a number sent by the page.
  TZ_TRY(deleted, splat::count_deleted(body, pending.splat_count));
  std::lock_guard files(file_lock_);
  TZ_TRY(r, registered(pending.project_id));
  // The reservation holds no file lock, so the revision is compared again with what project.json
  // says now.
  if (r.metadata.editing.revision != pending.base_revision)
    return fail_message("保存期间编辑状态已发生变化，请重新加载");
  // A fresh record, so a cleanup strength from the earlier state is not carried over to a manual
  // edit.
  splat::GaussianEditing next;
  next.crop = pending.crop;
  next.revision = pending.target_revision;
  next.source_splat_count = pending.splat_count;
  next.deleted_count = deleted;
  const stdfs::path mask = splat::mask_path(r.folder, next.revision);
  std::error_code ec;
  // A file left at the target revision would be from a save that did not finish. Its absence is
  // not an error.
  stdfs::remove(mask, ec);
  if (ec) return fail_errno(ec.value());
  // Written before project.json, so that a failure here leaves the stored state naming the old
  // bitmap.
  TZ_CHECK(splat::write_mask_atomic(r.folder, next.revision, pending.splat_count, body));
  r.metadata.schema_version = kEditedSchemaVersion;
  r.metadata.editing = next;
  if (auto written = write_metadata(r); !written) {
    stdfs::remove(mask, ec);
    return std::unexpected(std::move(written).error());
  }
  // Older bitmaps go only now that project.json names the new one.
  splat::cleanup_old_masks(r.folder, next.revision);
  return next.to_json();
}

// Leaves the edit revision alone, so a save already begun can still commit; the commit reads the
// metadata again and keeps the new transform.
Result<json::Value> PreviewController::save_transform(const std::string& project_id,
                                                      const splat::GaussianTransform& given) {
  TZ_TRY(id, project_uuid(project_id));
  std::lock_guard session(session_lock_);
  if (edit_guard_) TZ_CHECK(edit_guard_(id));
  TZ_TRY(valid, given.validate());
  std::lock_guard files(file_lock_);
  TZ_TRY(r, registered(id));
  r.metadata.schema_version = kEditedSchemaVersion;
  r.metadata.model = project::default_model();
  r.metadata.transform = valid;
  TZ_CHECK(write_metadata(r));
  return valid.to_json();
}

Result<json::Value> PreviewController::reset_edits(const std::string& project_id) {
  TZ_TRY(id, project_uuid(project_id));
  std::lock_guard session(session_lock_);
  if (edit_guard_) TZ_CHECK(edit_guard_(id));
  // A save begun before the reset must not commit afterwards and bring the old edits back.
  drop_edit_save(id);
  std::lock_guard files(file_lock_);
  TZ_TRY(r, registered(id));
  // The stored edit state is not validated here, so a project whose edit data prepare_preview
  // refuses can still be reset.
  TZ_TRY(info, splat::inspect_gaussian_ply(r.model));
  splat::GaussianEditing cleared;
  cleared.source_splat_count = info.splat_count;
  r.metadata.schema_version = kEditedSchemaVersion;
  r.metadata.editing = cleared;
  // Comes before the files are removed: if it fails, project.json still names bitmaps that exist.
  TZ_CHECK(write_metadata(r));
  (void)splat::remove_edit_files(r.folder);  // stale bitmaps are cleaned by later saves
  return cleared.to_json();
}

Result<json::Value> PreviewController::apply_cleanup(
    const std::string& project_id, std::optional<splat::CleanupStrength> strength) {
  TZ_TRY(id, project_uuid(project_id));
  std::lock_guard session(session_lock_);
  if (edit_guard_) TZ_CHECK(edit_guard_(id));
  drop_edit_save(id);
  std::lock_guard files(file_lock_);
  TZ_TRY(r, registered(id));
  TZ_TRY(info, splat::inspect_gaussian_ply(r.model));
  splat::GaussianEditing next;
  // Counts on from the stored revision even when the state is being cleared, so a draft based on
  // the earlier state is refused as outdated.
  next.revision = next_revision(r.metadata.editing.revision);
  next.source_splat_count = info.splat_count;
  r.metadata.schema_version = kEditedSchemaVersion;
  // All zero bits, with nothing deleted. This is answered as it stands when no strength is given,
  // and otherwise gives the size the cleanup's mask must match.
  std::string mask((info.splat_count + 7) / 8, '\0');
  if (strength) {
    // The cleanup's own mask becomes the edit state: it replaces the earlier crop and deletions
    // (a lighter strength after a stronger one brings back what only the stronger one took).
    TZ_TRY(result, presets::await_blocking(
                       "gaussian-cleanup",
                       [&]() -> Result<splat::CleanupResult> {
                         TZ_TRY(points, splat::read_points(r.model));
                         return splat::cleanup_mask_cumulative(points, *strength);
                       },
                       [](const std::string& why) -> Result<splat::CleanupResult> {
                         return fail_message(fmt::format("Background cleanup stopped: {}", why));
                       }));
    // The inspection and the cleanup read the model separately. A mask for another splat count
    // would mark the wrong points, so it is refused before anything is written.
    if (result.gaussian_count != info.splat_count || result.mask.size() != mask.size())
      return fail_message("Background cleanup read a different splat count");
    mask = std::move(result.mask);
    next.deleted_count = result.deleted_count;
    next.cleanup = strength;
    const stdfs::path file = splat::mask_path(r.folder, next.revision);
    std::error_code ec;
    // Same order as in commit_edit_save: the bitmap first, then project.json, and the new bitmap
    // removed again if project.json cannot be written.
    stdfs::remove(file, ec);
    if (ec) return fail_errno(ec.value());
    TZ_CHECK(splat::write_mask_atomic(r.folder, next.revision, info.splat_count, mask));
    r.metadata.editing = next;
    if (auto written = write_metadata(r); !written) {
      stdfs::remove(file, ec);
      return std::unexpected(std::move(written).error());
    }
  } else {
    r.metadata.editing = next;
    TZ_CHECK(write_metadata(r));
  }
  // Runs for both branches, and only once project.json holds the new revision.
  splat::cleanup_old_masks(r.folder, next.revision);
  json::Value out = json::Value::object();
  out.set("editing", next.to_json());
  out.set("mask", mask_json(mask));
  return out;
}

Result<json::Value> PreviewController::prepare_editor_model(const std::string& project_id) {
  TZ_TRY(id, project_uuid(project_id));
  std::lock_guard files(file_lock_);
  TZ_TRY(r, registered(id));
  TZ_TRY(info, splat::inspect_gaussian_ply(r.model));
  TZ_TRY(editing, r.metadata.editing.validate(info.splat_count));
  // A changed transform alone does not produce a file; without a crop or deletions the answer is
  // null.
  if (!editing.crop && editing.deleted_count == 0) return json::Value();
  splat::EditFilter filter;
  filter.crop = editing.crop;
  // The bitmap is loaded only when something is deleted, so a crop-only state filters by the crop
  // alone.
  if (editing.deleted_count != 0) {
    TZ_TRY(mask, revision_deletions(r.folder, editing));
    filter.bitmap = std::move(mask);
  }
  // The temporary name is fixed, so the file lock is what keeps two calls from writing to it at
  // once. It lies in the same folder as the result because a rename replaces a file in one step
  // only within a file system; a failed export leaves the earlier editor-model.ply as it was.
  const stdfs::path tmp = r.folder / "editor-model.ply.tmp";
  const stdfs::path out = r.folder / "editor-model.ply";
  TZ_CHECK(presets::await_blocking(
      "editor-model-export",
      [&] {
        return splat::export_transformed_ply_to(r.model, tmp, r.metadata.transform, filter, {}, {});
      },
      [](const std::string& why) -> Result<splat::PlyInfo> {
        return fail_message(fmt::format("Editor model export stopped: {}", why));
      }));
  std::error_code ec;
  stdfs::rename(tmp, out, ec);
  if (ec) return fail_errno(ec.value());
  (void)scope_.allow(out);
  return json::Value(utf8::lossy(out.string()));
}

}  // namespace tz::app::editor
