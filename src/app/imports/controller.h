#pragma once
// The import of a Gaussian model made elsewhere: the sources picked in the file dialog, the
// models found in them, and the one import in progress, whose page converts the source and
// writes a PLY back piece by piece until completion makes it a catalogued project. The admission
// lock keeps imports and generation starts exclusive.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/files/input_access.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "project/records/provenance.h"

namespace tz::app::imports {

using Headers = std::map<std::string, std::string>;  // names in lower case
using Clock = std::chrono::steady_clock;

// Selections and probes are kept this long after they were made.
inline constexpr std::chrono::seconds kEntryLifetime{600};
// An import whose page has neither read nor written for this long is abandoned, so that a page
// that died mid-import does not block every generation start.
inline constexpr std::chrono::seconds kSessionIdleLimit{600};
// The blocking jobs of an import, by name: the probe's scan and checks, a chunk read, a chunk
// write, the completion's file work, a relink's hashing and the removal of a session's folders.
inline constexpr std::string_view kImportProbeJob = "import-probe";
inline constexpr std::string_view kImportReadJob = "import-chunk-read";
inline constexpr std::string_view kImportWriteJob = "import-chunk-write";
inline constexpr std::string_view kImportCompleteJob = "import-complete";
inline constexpr std::string_view kImportRelinkJob = "import-relink";
inline constexpr std::string_view kImportRemoveJob = "import-remove";

// The refusals of generation starts while an import exists.
inline constexpr std::string_view kBusyStartText =
    "已有 Gaussian 导入正在进行，请等待完成后再启动任务";
inline constexpr std::string_view kBusyResumeText =
    "已有 Gaussian 导入正在进行，请等待完成后再继续任务";
inline constexpr std::string_view kBusyReshootText =
    "已有 Gaussian 导入正在进行，请等待完成后再启动补拍";

struct ModelCandidate {
  std::optional<uint64_t> splat_count;
  std::filesystem::path path;
  // The model file first (for SOG its meta.json), then the files it names.
  std::vector<std::filesystem::path> files;
  // What each file was when the probe opened it: the import opens them again at its start and
  // goes on only with the very files the probe described.
  std::vector<fs::FileIdentity> identities;
  std::string id;
  uint64_t total_size = 0;
  uint64_t file_size = 0;
  bool direct_ply = false;
  project::ImportedGaussianFormat format = project::ImportedGaussianFormat::Ply;
};

struct ImportSession {
  ModelCandidate model;
  // The model's files (in the order of `model.files`), opened once when the import began: the
  // page's reads, the fingerprint and the project's copy of the model read only these.
  std::shared_ptr<const std::vector<fs::OpenedInput>> opened;
  std::string project_name;
  std::filesystem::path project_folder;
  std::filesystem::path staging_folder;
  std::filesystem::path temporary_output;
  CancellationToken cancel;
  std::string import_id;
  uint64_t written = 0;
  uint64_t write_cap = 0;  // the most the page may write
  bool completing = false;
  Clock::time_point last_use;
};

// Answers what the dialog chose (a local path, or the location it named when it is none), or
// none when the user cancelled; `folder` picks a folder.
using SourceChooser = std::function<Result<std::optional<std::string>>(bool folder)>;
// Whether a generation task is starting, running or cancelling.
using TaskProbe = std::function<ServiceResult<bool>()>;

class ImportController {
 public:
  ImportController();

  // The generation side of the admission: the guard while no import exists, else TASK_BUSY
  // with `busy_text`. Hold the guard until the task is started.
  std::expected<std::unique_lock<std::mutex>, ServiceError> admit_generation(
      std::string_view busy_text);
  bool is_active();

  void set_chooser(SourceChooser chooser);
  // What a converted model may always reach, whatever its source's size (256 MiB; tests lower it).
  void set_conversion_floor(uint64_t bytes);
  // Stands in for the steady clock (tests age the selections and sessions).
  void set_clock(std::function<Clock::time_point()> clock);

  // With a `typed` path (one typed or dropped on the page) no dialog opens: the path is taken as
  // the dialog's answer once it is absolute and names a file or folder as `kind` says.
  Result<json::Value> select_source(const json::Value& kind,
                                    const json::Value& typed = json::Value());
  Result<json::Value> probe(const std::string& selection_id);
  Result<json::Value> begin(const json::Value& request, const TaskProbe& tasks_running);
  Result<std::string> read_chunk(const Headers& headers);
  Result<json::Value> write_chunk(const Headers& headers, std::string_view body, bool raw);
  void cancel(const std::string& import_id);
  Result<json::Value> complete(const json::Value& request);
  Result<json::Value> relink(const std::string& project_id, const std::string& selection_id);

  // The main page loaded again: the page that ran the import is gone, and so is its import.
  void page_loaded();

 private:
  struct Probe {
    std::vector<ModelCandidate> models;
    std::string suggested_name;
    Clock::time_point created;
  };
  // A selected file or folder, resolved and opened once when it was selected: where the path led
  // and what was there. Later steps refuse it as changed unless the resolved name still opens,
  // without following a link, to that very file or folder.
  struct Selection {
    std::filesystem::path path;       // as the user gave it
    std::filesystem::path canonical;  // where it led when selected
    fs::FileIdentity identity;        // a folder: its device and inode only
    bool folder = false;
    Clock::time_point created;
  };
  Clock::time_point now() const;
  std::optional<Selection> selection(const std::string& id);
  // Under the slot lock: ends an abandoned session (idle past the limit, not completing).
  void expire_idle_locked();
  void end_locked();

  std::mutex admission_;
  std::mutex slot_mutex_;
  std::optional<ImportSession> slot_;
  std::mutex selections_mutex_;
  std::map<std::string, Selection> selections_;
  std::mutex probes_mutex_;
  std::map<std::string, Probe> probes_;
  std::mutex config_mutex_;
  SourceChooser chooser_;
  std::function<Clock::time_point()> clock_;
  uint64_t conversion_floor_ = 256ull << 20;
};

// The desktop program's one controller.
ImportController& desktop_imports();

// "Gaussian 导入令牌无效" unless the header holds a UUID (hyphenated lower case answered).
Result<std::string> header_uuid(const Headers& headers, std::string_view name);
// A header that counts: every byte visible ASCII or a tab. Missing: none; present but not
// clean: an error value (false).
std::expected<std::optional<std::string>, bool> clean_header(const Headers& headers,
                                                             std::string_view name);
// Unsigned decimal with an optional leading "+"; none for anything else.
std::optional<uint64_t> parse_decimal(std::string_view text);

}  // namespace tz::app::imports
