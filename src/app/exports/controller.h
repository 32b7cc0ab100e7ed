#pragma once
// Taking the model out of the window: the plain copy of a project's model, the transformed
// "edit.ply", the preview video that the page encodes, the offline HTML page and the model
// export sessions whose compressed formats the page encodes from the edited model it reads in
// chunks. The controller holds the one reservation of each kind the process may have; together
// with the preview controller's session and file locks and its own export lock it orders the
// exports against each other and against the edits.
//
// Every reservation ends when the main page loads again, so a reloaded or crashed page never
// keeps an export (or the export lock) held; files that a killed process left in a project
// folder are swept when the next export of it begins.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/bus/ipc.h"
#include "app/editor/preview.h"
#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "project/records/metadata.h"
#include "splat/edits/editing.h"
#include "splat/ply/ply_export_view.h"

namespace tz::app::exports {

inline constexpr uint64_t kMaxVideoBytes = 1'073'741'824;
inline constexpr uint64_t kMaxModelChunk = 1'024'000;
// The blocking jobs of the model export's chunk reads and writes, by name.
inline constexpr std::string_view kModelChunkReadJob = "model-export-chunk-read";
inline constexpr std::string_view kModelChunkWriteJob = "model-export-chunk-write";
inline constexpr uint64_t kMaxRuntimeBytes = 16'777'216;

using Headers = std::map<std::string, std::string>;

// What a model export session refuses a cancel with once its publication has begun.
inline constexpr std::string_view kPublishingRefusal = "模型正在发布，请等待完成";

// The owner of the sessions that agents' export jobs reserve: told when a session's publication
// begins (it may refuse: the job has ended), when it has published and when it failed.
class AgentSessions {
 public:
  virtual ~AgentSessions() = default;
  virtual Status publishing(const std::string& session_id) = 0;
  virtual void published(const std::string& session_id, const json::Value& result) = 0;
  virtual void publish_failed(const std::string& session_id, const Error& error) = 0;
};

// A session reserved for an agent's job: its id and the saved state it exports.
struct AgentReservation {
  std::string session_id;
  splat::GaussianTransform transform;
  uint64_t edit_revision = 0;
};

// A lock that one command takes and another releases (a model export holds it for its life).
class ExportLock {
 public:
  bool try_acquire();
  bool held();
  void acquire();
  void release();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

enum class ModelFormat { Ply, CompressedPly, Spz, Sog };
Result<ModelFormat> model_format_from_json(const json::Value& v);
std::string_view model_format_name(ModelFormat f);
std::string_view model_format_file(ModelFormat f);

// The viewer camera of the offline page; fields in declaration order.
struct HtmlView {
  double target[3] = {0, 0, 0};
  double yaw = 0, pitch = 0, distance = 1, horizontal_frame_offset = 0;
  uint32_t projection = 0;
  double ortho_height = 1;
  std::optional<std::string> orthographic_view;
  double roll = 0;
  double projection_offset[2] = {0, 0};
  double projection_scale_x = 1;
  double fov = 60, near_clip = 0.1, far_clip = 1000;

  static Result<HtmlView> from_json(const json::Value& v);
  Status validate() const;
  json::Value to_sorted_json() const;  // all 14 keys in ascending byte order
};

struct VideoSession {
  std::filesystem::path destination, temporary;
  CancellationToken cancel;
  std::string export_id, project_id;
  uint64_t edit_revision = 0;
  splat::GaussianTransform transform;
  bool landscape = false;
  bool committing = false;
};

struct HtmlSession {
  std::filesystem::path folder, destination;
  HtmlView view;
  CancellationToken cancel;
  std::string export_id, project_id;
  uint64_t edit_revision = 0;
  splat::GaussianTransform transform;
  bool claimed = false;
  std::string locale;
};

struct ModelSession {
  ModelSession(ExportLock& lock) : export_lock(lock) {}
  ~ModelSession();  // removes the encoded file and gives the export lock back

  std::filesystem::path source_path, project_folder, encoded_path;
  CancellationToken cancel;
  ExportLock& export_lock;
  std::string export_id, project_id;
  uint64_t edit_revision = 0;
  splat::GaussianTransform transform;
  ModelFormat format = ModelFormat::Ply;
  std::mutex operation_lock;
  std::atomic<bool> publishing{false};

  // Guarded by `encoding`.
  std::mutex encoding;
  std::optional<std::pair<uint64_t, uint64_t>> prepared;  // (file size, splat count)
  std::shared_ptr<splat::EditedPlyView> view;
  std::mutex view_lock;
  uint64_t written = 0;
  std::optional<ModelFormat> encoding_format;
  uint8_t sh_bands = 0;

  // An agent's session: published as "mcp-{id}.{ext}" in this folder (the project's "exports").
  std::optional<std::filesystem::path> agent_folder;
  std::string agent_extension;
};

class ExportController {
 public:
  explicit ExportController(editor::PreviewController& preview);
  ExportController(const ExportController&) = delete;
  ExportController& operator=(const ExportController&) = delete;

  void set_events(bus::EventSink* events) { events_ = events; }
  // The folder that holds "html-viewer/runtime.js".
  void set_resource_dir(std::optional<std::filesystem::path> dir) { resources_ = std::move(dir); }

  // export_ply: the bytes copied.
  Result<uint64_t> export_ply(const std::string& source, const std::string& destination);
  // export_transformed_gaussian: {"path", "fileSize", "splatCount"}.
  Result<json::Value> export_transformed(const std::string& project_id,
                                         const splat::GaussianTransform& transform,
                                         std::optional<uint64_t> edit_revision);

  Result<json::Value> begin_video(const std::string& project_id, bool landscape,
                                  std::optional<uint64_t> edit_revision);
  // `raw` is false when the page sent a JSON body instead of the video.
  Result<json::Value> commit_video(const Headers& headers, std::string_view body, bool raw);
  Status cancel_video(const std::string& export_id);

  Result<json::Value> begin_html(const std::string& project_id, uint64_t edit_revision,
                                 const HtmlView& view, const std::string& locale);
  Result<json::Value> commit_html(const std::string& export_id);
  Status cancel_html(const std::string& export_id);

  Result<std::string> begin_model(const std::string& project_id,
                                  const splat::GaussianTransform& transform, uint64_t edit_revision,
                                  ModelFormat format);
  Result<json::Value> prepare_model(const std::string& export_id);
  Result<std::string> start_model(const std::string& export_id, ModelFormat format);
  Result<std::string> read_model_chunk(const Headers& headers);
  Result<uint64_t> write_model_chunk(const Headers& headers, std::string_view body, bool raw);
  Result<json::Value> complete_model(const std::string& export_id,
                                     const std::optional<json::Value>& validation);
  Status cancel_model(const std::string& export_id);
  // Reserves a session of the project's saved state for an agent's job; `extension` names the
  // published file. Refuses while the project's edits are being saved or the saved transform
  // differs from what was read.
  Result<AgentReservation> begin_agent_model(const std::string& project_id, ModelFormat format,
                                             std::string_view extension);
  // True while the export lock is held or a model, video or HTML export session exists.
  bool export_busy();
  void set_agent_sessions(AgentSessions* agents);
  void clear_agent_sessions(AgentSessions* agents);  // only when `agents` is the one set
  // "已有导出正在进行" while a model export of the project exists.
  Status ensure_editable(const std::string& project_id);
  // "导出期间不能重新加载或切换预览项目" while any HTML, video or model export exists (an
  // agent's included).
  Status ensure_preview_switchable();
  // True while an HTML or video export of the project is open.
  bool has_page_export_of(const std::string& project_id) const;

  // The main page loaded again: every reservation of the earlier page ends.
  void page_loaded();
  // A project's preview is released, around the preview's own slots: first its model export is
  // cancelled as the page's cancel does (a publication under way refuses, and the release stops
  // there) and its HTML export ends; last its video export ends.
  Status release_model_and_html(const std::string& project_id);
  void release_video(const std::string& project_id);

  bool has_video() const;
  bool has_html() const;
  bool has_model() const;
  ExportLock& export_lock() { return export_lock_; }

 private:
  void emit(std::string_view event, const json::Value& payload);
  // Ends the HTML export of the project (any project when empty).
  void end_html(const std::string& project_id);
  // Removes the temporary files of earlier exports in the folder that no live session owns.
  void sweep_folder(const std::filesystem::path& folder);
  Result<std::shared_ptr<ModelSession>> model_session(const std::string& export_id);
  // Fills a reserved session for the project as registered and installs it as the one model
  // export.
  Status install_model(const std::shared_ptr<ModelSession>& s, const std::string& project_id,
                       const editor::Registered& r, uint64_t edit_revision,
                       const splat::GaussianTransform& transform, ModelFormat format);
  void release_model(const std::string& export_id);
  Result<json::Value> run_html(const HtmlSession& s);
  Result<json::Value> publish_model(ModelSession& s, const std::optional<json::Value>& validation);

  editor::PreviewController& preview_;
  bus::EventSink* events_ = nullptr;
  std::optional<std::filesystem::path> resources_;
  ExportLock export_lock_;
  mutable std::mutex video_mutex_;
  std::optional<VideoSession> video_;
  mutable std::mutex html_mutex_;
  std::optional<HtmlSession> html_;
  mutable std::mutex model_mutex_;
  std::shared_ptr<ModelSession> model_;
  std::mutex agents_mutex_;
  AgentSessions* agents_ = nullptr;
};

// The project's "exports" folder, created when `create` is set; refused when it exists as
// anything but a real folder at that very path ("Export directory must not be redirected").
Result<std::filesystem::path> mcp_directory(const std::filesystem::path& project_folder,
                                            bool create);

// The process's one export controller, over the desktop preview.
ExportController& desktop_exports();

// Internal pieces shared by the export files.
namespace detail {
using editor::header_number;
using editor::header_uuid;
using editor::project_uuid;
using editor::Registered;
using editor::registered;
// Creates `path` exclusively (mode 0666 before the umask) and writes `bytes` in pieces of
// `piece` bytes, checking `cancel` before each; flushed and fsynced.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, size_t piece,
                      const CancellationToken& cancel);
// The first "{base}.{ext}", "{base}-2.{ext}", ... in the folder that does not exist.
std::filesystem::path free_name(const std::filesystem::path& folder, std::string_view base,
                                std::string_view ext);
bool same_transform(const splat::GaussianTransform& a, const splat::GaussianTransform& b);
}  // namespace detail

}  // namespace tz::app::exports
