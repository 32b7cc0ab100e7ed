#pragma once
// The model in the window: the preview of a finished project's model for the page's Gaussian
// viewer, and the edits the viewer saves (deletion bitmaps, the model transform, the floater
// cleanup, reset). The controller holds the one open preview and the one pending edit save of
// the process; its locks order these commands against each other (session lock before file
// lock; slot locks one at a time, each for a short check). The page reaches the model either
// through the asset scope (a hard-linked copy in the project's work/preview folder) or, for an
// imported model that is still the outside file, through chunk reads quoting a read token.
//
// The open preview lives until it is released, its project deleted or another preview opened:
// a reload of the page keeps it. The pending edit save ends when the main page loads again, so a
// reload or a crashed page never leaves a reservation behind that would refuse every later save.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/editor/asset_scope.h"
#include "app/editor/registered_model.h"
#include "core/errors/error.h"
#include "core/records/json.h"
#include "splat/edits/editing.h"

namespace tz::app::editor {

inline constexpr uint64_t kMaxPreviewChunk = 1'024'000;
// The blocking jobs of a prepare, by name: the reference view and the model's hard link.
inline constexpr std::string_view kReferenceViewJob = "preview-reference-view";
inline constexpr std::string_view kPreviewLinkJob = "preview-link";

struct PreviewSession {
  std::string project_id;
  std::vector<std::filesystem::path> assets;  // allowed in the scope, in creation order
  // Chunk-read mode only: the model file, its size and modification time when the preview
  // opened, and the token every read quotes.
  std::optional<std::filesystem::path> read_path;
  std::optional<uint64_t> read_size;
  std::optional<int64_t> read_modified_ns;
  std::optional<std::string> read_token;
};

struct PendingEditSave {
  std::optional<splat::GaussianCrop> crop;
  std::string edit_id;
  std::string project_id;
  uint64_t base_revision = 0;
  uint64_t target_revision = 0;
  uint64_t splat_count = 0;
};

class PreviewController {
 public:
  explicit PreviewController(AssetScope& scope) : scope_(scope) {}
  PreviewController(const PreviewController&) = delete;
  PreviewController& operator=(const PreviewController&) = delete;

  // prepare_gaussian_preview: opens the project's preview (replacing any open one) and answers
  // the descriptor the viewer loads from.
  Result<json::Value> prepare_preview(const std::string& project_id);
  // read_gaussian_preview_chunk: bytes of the chunk-read model, addressed by the request headers.
  Result<std::string> read_preview_chunk(const Headers& headers);
  // release_gaussian_preview: ends the project's exports, preview and pending edit save; a model
  // export that cannot be cancelled (it is being published) answers its refusal and leaves the
  // rest as it was.
  Status release_preview(const std::string& project_id);

  Result<json::Value> begin_edit_save(const std::string& project_id, const json::Value& draft);
  // `raw` is false when the page sent a JSON body instead of the bitmap.
  Result<json::Value> commit_edit_save(const Headers& headers, std::string_view body, bool raw);
  // The transform as the command read it; validated here.
  Result<json::Value> save_transform(const std::string& project_id,
                                     const splat::GaussianTransform& transform);
  Result<json::Value> reset_edits(const std::string& project_id);
  // apply_gaussian_cleanup: no strength clears the edit state.
  Result<json::Value> apply_cleanup(const std::string& project_id,
                                    std::optional<splat::CleanupStrength> strength);
  // prepare_editor_model: the edited model as "editor-model.ply", or null without edits.
  Result<json::Value> prepare_editor_model(const std::string& project_id);

  // The main page loaded (first load or reload): the pending edit save and the exports of the
  // earlier page end; the open preview stays.
  void page_loaded();
  // Removes the preview copies in the project folder's work/preview that no open preview owns:
  // those of a session that was open when the program exited or was killed. Only the files the
  // controller names ("preview-<id>.ply", "preview-<id>.mask.bin") are removed. The number
  // removed.
  size_t remove_stale_previews(const std::filesystem::path& project_folder);
  // The same for every catalogued project (at start-up).
  size_t remove_all_stale_previews();

  AssetScope& scope() { return scope_; }
  bool has_preview() const;

  // For the exports: the locks that order them with the edits, the project on preview, and the
  // hooks a release runs around the preview's own slots: `first` ends the project's model export
  // (its refusal ends the release there) and its HTML export, `last` its video export. `page`
  // ends every export of the earlier page when the main page loads.
  std::mutex& session_lock() { return session_lock_; }
  std::mutex& file_lock() { return file_lock_; }
  std::optional<std::string> preview_project() const;
  void on_release(std::function<Status(const std::string& project_id)> first,
                  std::function<void(const std::string& project_id)> last,
                  std::function<void()> page) {
    release_first_ = std::move(first);
    release_last_ = std::move(last);
    page_hook_ = std::move(page);
  }
  // Asked before an edit of a project is saved, reset or cleaned up (an export of it refuses).
  void on_edit(std::function<Status(const std::string& project_id)> guard) {
    edit_guard_ = std::move(guard);
  }
  // Asked before a preview is opened or switched (a running export refuses).
  void on_switch(std::function<Status()> guard) { switch_guard_ = std::move(guard); }
  // Closes the project's preview (its files withdrawn) and drops its pending edit save. The
  // caller holds the session lock.
  void close_project(const std::string& project_id);
  bool has_pending_edit_save() const;
  bool has_edit_save_for(const std::string& project_id) const;

 private:
  void discard(PreviewSession session);
  // Empties the edit-save slot when it holds a reservation of the project (any project when
  // empty).
  void drop_edit_save(const std::string& project_id);

  AssetScope& scope_;
  std::mutex session_lock_;
  std::mutex file_lock_;
  mutable std::mutex preview_mutex_;
  std::optional<PreviewSession> preview_;
  mutable std::mutex edit_save_mutex_;
  std::optional<PendingEditSave> edit_save_;
  std::function<Status(const std::string&)> release_first_;
  std::function<void(const std::string&)> release_last_;
  std::function<void()> page_hook_;
  std::function<Status(const std::string&)> edit_guard_;
  std::function<Status()> switch_guard_;
};

// The process's one controller and asset scope, shared by the commands and the window.
PreviewController& desktop_preview();

// How a path is handed to the page: the Windows extended-length prefixes removed, the text
// decoded leniently.
std::string preview_client_path(const std::filesystem::path& p);

}  // namespace tz::app::editor
