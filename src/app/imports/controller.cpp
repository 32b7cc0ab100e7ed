#include "app/imports/controller.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/imports/files.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"
#include "pipeline/materials/input_admission/admission.h"
#include "presets/await_blocking.h"
#include "project/records/metadata.h"
#include "project/settings/settings.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/store/paths.h"
#include "splat/ply/ply.h"

namespace tz::app::imports {

namespace stdfs = std::filesystem;
using project::ImportedGaussianFormat;

namespace {

constexpr std::string_view kTokenInvalid = "Gaussian 导入令牌无效";
constexpr std::string_view kNoSession = "Gaussian 导入会话不存在或已结束";
constexpr std::string_view kImportRunning = "已有 Gaussian 导入正在进行";
constexpr std::string_view kModelChanged = "导入模型已发生变化，请重新选择模型";
// What a converted PLY may reach beyond its source: an uncompressed PLY with full spherical
// harmonics is about sixteen times a compressed one, and small sources get a fixed floor.
constexpr uint64_t kConversionGrowth = 32;

// The last component of a path as the user gave it: a trailing "/" or "." names the folder
// before it ("/scans/garden/" is "garden"); "..", a root or nothing has none.
std::string last_component(const stdfs::path& p) {
  std::string last;
  for (const auto& c : p.relative_path()) {
    if (c.empty() || c == ".") continue;
    last = c.string();
  }
  return last == ".." ? std::string() : last;
}

std::string name_or(const stdfs::path& p, std::string fallback) {
  std::string name = last_component(p);
  if (name.empty() || !utf8::valid(name)) return fallback;
  return name;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Removes a folder of the import with everything in it, as a blocking job; a failure, the job's
// own included, only leaves the folder behind.
void remove_tree(const stdfs::path& p) {
  if (p.empty()) return;
  (void)presets::await_blocking(
      kImportRemoveJob,
      [&p] {
        std::error_code ec;
        stdfs::remove_all(p, ec);
        if (ec) spdlog::warn("Could not remove {}: {}", p.string(), ec.message());
        return !ec;
      },
      [](const std::string&) { return false; });
}

// A request given as an object by key, or as an array of its values in key order.
const json::Value* request_field(const json::Value& request, size_t index, std::string_view key) {
  if (request.is_array()) return index < request.items().size() ? &request.items()[index] : nullptr;
  return request.is_object() ? request.find(key) : nullptr;
}

Result<std::string> uuid_field(const json::Value& request, size_t index, std::string_view key) {
  const json::Value* v = request_field(request, index, key);
  if (!v) return fail_message(fmt::format("missing field `{}`", key));
  if (!v->is_string())
    return fail_message(fmt::format("invalid type for `{}`: expected a UUID", key));
  auto id = json::parse_uuid(v->as_string());
  if (!id) return fail_message(fmt::format("invalid UUID for `{}`", key));
  return *id;
}

Result<uint64_t> uint_field(const json::Value& request, size_t index, std::string_view key,
                            uint64_t max) {
  const json::Value* v = request_field(request, index, key);
  if (!v) return fail_message(fmt::format("missing field `{}`", key));
  if (v->type() != json::Type::UInt && !(v->type() == json::Type::Int && v->as_int() >= 0))
    return fail_message(fmt::format("invalid type for `{}`: expected an unsigned integer", key));
  const uint64_t n =
      v->type() == json::Type::UInt ? v->as_uint() : static_cast<uint64_t>(v->as_int());
  if (n > max)
    return fail_message(fmt::format("invalid value for `{}`: {} is out of range", key, n));
  return n;
}

Result<std::optional<std::string>> optional_text_field(const json::Value& request, size_t index,
                                                       std::string_view key) {
  const json::Value* v = request_field(request, index, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return fail_message(fmt::format("invalid type for `{}`: expected a string", key));
  return std::optional<std::string>(v->as_string());
}

Status check_request_shape(const json::Value& request, size_t fields, size_t required) {
  if (request.is_array()) {
    if (request.items().size() < required || request.items().size() > fields)
      return fail_message(
          fmt::format("invalid length {}, expected {} elements", request.items().size(), fields));
    return {};
  }
  if (!request.is_object()) return fail_message("invalid type: expected a map");
  std::vector<std::string> keys;
  for (const auto& m : request.members()) {
    if (std::find(keys.begin(), keys.end(), m.key) != keys.end())
      return fail_message(fmt::format("duplicate field `{}`", m.key));
    keys.push_back(m.key);
  }
  return {};
}

// Moves the staging folder to the reserved name, never over something that appeared there.
Status move_into_place(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail_errno(errno);
  return {};
}

Status sync_file(const stdfs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(err);
  return {};
}

// What a scanned file is, from its metadata: the file itself, never what a link there names.
Result<fs::FileIdentity> file_facts(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail_message(std::string(kModelChanged));
  return fs::FileIdentity::of(st);
}

Result<uint64_t> free_bytes(const stdfs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return fail_errno(errno);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// One read of an open file at `offset`; the descriptor's own position is left alone.
Result<std::string> read_piece(int fd, uint64_t offset, size_t length) {
  std::string buffer(length, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, buffer.data(), length,
                static_cast<off_t>(std::min<uint64_t>(offset, INT64_MAX)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno(errno);
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string relative_text(const stdfs::path& file, const stdfs::path& base) {
  std::string text = utf8::lossy(file.lexically_relative(base).string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, bool> clean_header(const Headers& headers,
                                                             std::string_view name) {
  auto found = headers.find(std::string(name));
  if (found == headers.end()) return std::optional<std::string>();
  for (unsigned char c : found->second)
    if (c != '\t' && (c < 32 || c > 126)) return std::unexpected(false);
  return std::optional<std::string>(found->second);
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<std::string> header_uuid(const Headers& headers, std::string_view name) {
  auto value = clean_header(headers, name);
  if (!value || !*value) return fail_message(std::string(kTokenInvalid));
  auto id = json::parse_uuid(**value);
  if (!id) return fail_message(std::string(kTokenInvalid));
  return *id;
}

ImportController::ImportController() : clock_([] { return Clock::now(); }) {}

ImportController& desktop_imports() {
  static ImportController controller;
  return controller;
}

Clock::time_point ImportController::now() const {
  return clock_();
}

void ImportController::set_chooser(SourceChooser chooser) {
  std::lock_guard lock(config_mutex_);
  chooser_ = std::move(chooser);
}

void ImportController::set_conversion_floor(uint64_t bytes) {
  conversion_floor_ = bytes;
}

void ImportController::set_clock(std::function<Clock::time_point()> clock) {
  clock_ = std::move(clock);
}

void ImportController::end_locked() {
  if (!slot_) return;
  slot_->cancel.cancel();
  remove_tree(slot_->staging_folder);
  slot_.reset();
}

void ImportController::expire_idle_locked() {
  if (slot_ && !slot_->completing && now() - slot_->last_use > kSessionIdleLimit) {
    spdlog::info("Gaussian import {} abandoned after {} s without use", slot_->import_id,
                 kSessionIdleLimit.count());
    end_locked();
  }
}

bool ImportController::is_active() {
  std::lock_guard lock(slot_mutex_);
  expire_idle_locked();
  return slot_.has_value();
}

std::expected<std::unique_lock<std::mutex>, ServiceError> ImportController::admit_generation(
    std::string_view busy_text) {
  std::unique_lock guard(admission_);
  if (is_active()) return std::unexpected(ServiceError("TASK_BUSY", std::string(busy_text)));
  return guard;
}

void ImportController::page_loaded() {
  std::lock_guard lock(slot_mutex_);
  if (!slot_) return;
  if (slot_->completing) {
    // The completion runs on without its page; it ends the session itself.
    return;
  }
  spdlog::info("Gaussian import {} ended: its page was reloaded", slot_->import_id);
  end_locked();
}

template <class Map>
static void sweep(Map& map, Clock::time_point now) {
  std::erase_if(map,
                [&](const auto& entry) { return now - entry.second.created > kEntryLifetime; });
}

// A path the page typed or dropped, held to what the dialog could have answered.
static Result<stdfs::path> typed_source(const json::Value& typed, bool folder) {
  if (!typed.is_string() || typed.as_string().empty() ||
      typed.as_string().find('\0') != std::string::npos)
    return fail_message("invalid args `path`: expected a path");
  const stdfs::path path(typed.as_string());
  if (!path.is_absolute())
    return fail_message(
        fmt::format("无法读取所选导入路径：{}: not an absolute path", path.string()));
  std::error_code ec;
  const auto status = stdfs::status(path, ec);
  if (ec)
    return fail_message(fmt::format("无法读取所选导入路径：{}: {}", path.string(), ec.message()));
  if (folder ? !stdfs::is_directory(status) : !stdfs::is_regular_file(status))
    return fail_message(fmt::format("无法读取所选导入路径：{}: {}", path.string(),
                                    folder ? "not a folder" : "not a file"));
  return path;
}

// What a selected file or folder the user may not read is: the selection reads nothing, so it
// keeps the place and identity of what is there (a descriptor that only names it), and the first
// read of the import fails with the system's reason.
static std::optional<std::pair<stdfs::path, fs::FileIdentity>> unreadable_selected(
    const stdfs::path& path, bool folder) {
  if (fs::has_nul(path.native())) return std::nullopt;
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return std::nullopt;
  const int fd = ::open(canonical.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!stated || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) return std::nullopt;
  // Readable after all: the refusal was for something else.
  if (::faccessat(AT_FDCWD, canonical.c_str(), folder ? R_OK | X_OK : R_OK, AT_EACCESS) == 0)
    return std::nullopt;
  return std::pair{std::move(canonical), fs::FileIdentity::of(st)};
}

// Resolves and opens a selected file or folder once: where it led and what was there.
static Result<std::pair<stdfs::path, fs::FileIdentity>> open_selected(const stdfs::path& path,
                                                                      bool folder) {
  auto refused = [&](const ServiceError& e) -> Result<std::pair<stdfs::path, fs::FileIdentity>> {
    if (auto named = unreadable_selected(path, folder)) return *named;
    return fail_message(
        fmt::format("无法读取所选导入路径：{}: {}: {}", path.string(), e.code, e.message));
  };
  if (folder) {
    auto opened = fs::open_input_folder(path, std::nullopt);
    if (!opened) return refused(opened.error());
    TZ_TRY(identity, opened->identity());
    return std::pair{opened->canonical(), identity};
  }
  auto opened = fs::open_input(path, std::nullopt);
  if (!opened) return refused(opened.error());
  return std::pair{opened->canonical(), opened->identity()};
}

// The selection's resolved name, when it still opens, without following a link, to the file or
// folder that was selected; else the import refuses it as changed.
static Result<stdfs::path> still_selected(const stdfs::path& canonical,
                                          const fs::FileIdentity& identity, bool folder) {
  auto now = open_selected(canonical, folder);
  if (!now || now->first != canonical || !(now->second == identity))
    return fail_message(std::string(kModelChanged));
  return canonical;
}

Result<json::Value> ImportController::select_source(const json::Value& kind,
                                                    const json::Value& typed) {
  if (!kind.is_string() || (kind.as_string() != "file" && kind.as_string() != "folder"))
    return fail_message("invalid args `kind`: expected \"file\" or \"folder\"");
  const bool folder = kind.as_string() == "folder";
  stdfs::path path;
  if (!typed.is_null()) {
    TZ_TRY(given, typed_source(typed, folder));
    path = std::move(given);
  } else {
    SourceChooser chooser;
    {
      std::lock_guard lock(config_mutex_);
      chooser = chooser_;
    }
    if (!chooser) return fail_message("打开 Gaussian 导入选择器失败：no file dialog");
    // The dialog blocks until the user answers, so it waits on the blocking pool; a job that
    // ends without an answer is a dialog that could not be opened.
    using Chosen = Result<std::optional<std::string>>;
    TZ_TRY(chosen,
           presets::await_blocking(
               "import-dialog",
               [&chooser, folder] { return Result<Chosen>(std::in_place, chooser(folder)); },
               presets::failure_message("打开 Gaussian 导入选择器失败：")));
    if (!chosen)
      return fail_message(
          fmt::format("打开 Gaussian 导入选择器失败：{}", chosen.error().display()));
    if (!*chosen) return json::Value();
    // A location the dialog could not give as a local path (another machine's share) is no
    // path to import from.
    if (!stdfs::path(**chosen).is_absolute())
      return fail_message(fmt::format("无法读取所选导入路径：{}: not a local path", **chosen));
    path = stdfs::path(**chosen);
  }
  // Opened as what it is when selected (a dialog's answer is a file or a folder).
  std::error_code kind_ec;
  const bool is_folder = stdfs::is_directory(path, kind_ec);
  TZ_TRY(opened, open_selected(path, is_folder));
  const std::string id = crypto::uuid_v4();
  {
    std::lock_guard lock(selections_mutex_);
    sweep(selections_, now());
    selections_[id] = Selection{path, opened.first, opened.second, is_folder, now()};
  }
  json::Value out = json::Value::object();
  out.set("selectionId", json::Value(id));
  out.set("displayName", json::Value(name_or(path, "Gaussian")));
  return out;
}

std::optional<ImportController::Selection> ImportController::selection(const std::string& id) {
  std::lock_guard lock(selections_mutex_);
  sweep(selections_, now());
  auto found = selections_.find(id);
  if (found == selections_.end()) return std::nullopt;
  return found->second;
}

Result<json::Value> ImportController::probe(const std::string& selection_id) {
  auto picked = selection(selection_id);
  if (!picked) return fail_message("导入选择已失效，请重新选择模型");
  TZ_TRY(root, still_selected(picked->canonical, picked->identity, picked->folder));
  const stdfs::path* selected = &picked->path;
  // The scan, the model checks and every file's facts are one blocking job; a job that ends
  // without an answer fails the probe with the failure's text.
  struct Found {
    std::vector<stdfs::path> files;
    std::vector<ModelCandidate> models;
  };
  auto scanned = presets::await_blocking(
      kImportProbeJob,
      [&]() -> Result<Found> {
        TZ_TRY(files, scan_files(root));
        std::vector<ModelCandidate> models;
        std::optional<Error> damaged;
        for (const auto& file : files) {
          auto format = import_format(file);
          if (!format) continue;
          ModelCandidate c;
          c.path = file;
          c.format = *format;
          std::string lower = file.filename().string();
          std::transform(lower.begin(), lower.end(), lower.begin(),
                         [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; });
          if (lower == "meta.json") {
            TZ_TRY(bundle, sog_allowed_files(file));
            c.files = std::move(bundle);
          } else {
            c.files = {file};
          }
          // Sizes come from each file's metadata, without opening it: a file that cannot be
          // read is still described here, and refused only if it is the one chosen. Their
          // identities are kept for the begin, which opens them.
          for (const auto& f : c.files) {
            TZ_TRY(identity, file_facts(f));
            c.identities.push_back(identity);
            c.total_size = saturating_add(c.total_size, identity.size);
          }
          // A selected file is the one opened when it was selected.
          if (!picked->folder && !(c.identities.front() == picked->identity))
            return fail_message(std::string(kModelChanged));
          c.file_size = c.identities.front().size;
          if (*format == ImportedGaussianFormat::Ply) {
            // Only a PLY is opened, for its header; one that cannot be opened fails the header
            // check like any other that is not a Gaussian PLY.
            std::optional<splat::ModelHeader> header;
            if (auto opened = fs::open_exact(file)) {
              if (!(opened->identity() == c.identities.front()))
                return fail_message(std::string(kModelChanged));
              if (auto read = splat::read_model_header(opened->descriptor_path()))
                header = std::move(*read);
            }
            if (header) {
              // A Gaussian PLY whose rows are not all in the file is a damaged model, not a
              // compressed one to convert: it is never offered.
              if (auto fits = splat::check_model_length(*header, splat::Trailer::Allowed); !fits) {
                const std::string* text = fits.error().text();
                damaged = text
                              ? Error::message(fmt::format("{}：{}", name_or(file, "model"), *text))
                              : fits.error();
                continue;
              }
              c.direct_ply = true;
              c.splat_count = header->layout.vertex_count;
            } else {
              c.format = ImportedGaussianFormat::CompressedPly;
            }
          }
          c.id = crypto::uuid_v4();
          models.push_back(std::move(c));
        }
        if (models.empty() && damaged) return fail(std::move(*damaged));
        return Found{std::move(files), std::move(models)};
      },
      presets::failure_message());
  TZ_TRY(found, std::move(scanned));
  const std::vector<stdfs::path>& files = found.files;
  std::vector<ModelCandidate>& models = found.models;
  if (models.empty()) {
    const bool colmap = std::any_of(files.begin(), files.end(), [](const stdfs::path& f) {
      return pipeline::input_admission::is_colmap_input_file(f);
    });
    return fail(Error::unsupported_input(colmap ? InputAdmissionReason::ColmapDisabled
                                                : InputAdmissionReason::UnsupportedInput));
  }
  const std::string last = last_component(*selected);
  std::string suggested = stdfs::path(last).stem().string();
  if (suggested.empty()) suggested = last;
  if (suggested.empty() || !utf8::valid(suggested)) suggested = "imported-gaussian";

  const std::string probe_id = crypto::uuid_v4();
  json::Value list = json::Value::array({});
  for (const auto& m : models) {
    json::Value c = json::Value::object();
    c.set("id", json::Value(m.id));
    c.set("name", json::Value(name_or(m.path, "model")));
    c.set("format", json::Value(std::string(project::to_json_string(m.format))));
    c.set("fileSize", json::Value(m.total_size));
    c.set("directPly", json::Value(m.direct_ply));
    c.set("splatCount", m.splat_count ? json::Value(*m.splat_count) : json::Value());
    list.items().push_back(std::move(c));
  }
  json::Value out = json::Value::object();
  out.set("probeId", json::Value(probe_id));
  out.set("suggestedName", json::Value(suggested));
  out.set("models", std::move(list));
  out.set("colmapModels", json::Value::array({}));
  out.set("defaultModelId", models.size() == 1 ? json::Value(models[0].id) : json::Value());
  out.set("defaultColmapId", json::Value());
  {
    std::lock_guard lock(probes_mutex_);
    sweep(probes_, now());
    probes_[probe_id] = Probe{std::move(models), std::move(suggested), now()};
  }
  return out;
}

Result<json::Value> ImportController::begin(const json::Value& request,
                                            const TaskProbe& tasks_running) {
  TZ_CHECK(check_request_shape(request, 4, 4));
  TZ_TRY(probe_id, uuid_field(request, 0, "probeId"));
  TZ_TRY(model_id, uuid_field(request, 1, "modelId"));
  const json::Value* colmap = request_field(request, 2, "colmapId");
  if (colmap && !colmap->is_null() && !colmap->is_string())
    return fail_message("invalid type for `colmapId`: expected a UUID or null");
  const json::Value* name_value = request_field(request, 3, "projectName");
  if (!name_value) return fail_message("missing field `projectName`");
  if (!name_value->is_string())
    return fail_message("invalid type for `projectName`: expected a string");
  if (colmap && colmap->is_string())
    return fail(Error::unsupported_input(InputAdmissionReason::ColmapDisabled));

  std::lock_guard admission(admission_);
  auto running = tasks_running();
  if (!running)
    return fail_message(fmt::format("{}: {}", running.error().code, running.error().message));
  if (*running) return fail_message("已有生成任务正在运行，请等待完成后再导入");
  std::lock_guard slot(slot_mutex_);
  expire_idle_locked();
  if (slot_) return fail_message(std::string(kImportRunning));
  std::optional<Probe> probe;
  {
    std::lock_guard lock(probes_mutex_);
    sweep(probes_, now());
    auto found = probes_.find(probe_id);
    if (found != probes_.end()) probe = found->second;
  }
  if (!probe) return fail_message("导入分析已失效，请重新选择模型");
  auto model = std::find_if(probe->models.begin(), probe->models.end(),
                            [&](const ModelCandidate& m) { return m.id == model_id; });
  if (model == probe->models.end()) return fail_message("导入模型令牌无效");
  // The files are opened now, once, and must be the ones the probe described.
  TZ_TRY(opened, open_model_files(model->files));
  for (size_t k = 0; k < opened.size(); ++k)
    if (k >= model->identities.size() || !(opened[k].identity() == model->identities[k]))
      return fail_message(std::string(kModelChanged));

  TZ_TRY(settings, project::load_settings());
  // The project and its staging go below the root as resolved now, whatever a link on the way
  // turns into later.
  TZ_TRY(projects_root, project::ProjectManager::prepare_root(settings.projects_root));
  std::string name(utf8::trim(name_value->as_string()));
  if (name.empty()) name = probe->suggested_name;
  name = project::sanitize_project_name(name);
  const stdfs::path project_folder = project::unique_project_path(projects_root, name);
  const stdfs::path staging = projects_root / fmt::format(".import-{}.tmp", crypto::uuid_v4());
  // The project's folder to be, for this user alone.
  TZ_CHECK(fs::make_dirs(staging / "cache"));

  ImportSession session;
  session.model = *model;
  session.opened = std::make_shared<const std::vector<fs::OpenedInput>>(std::move(opened));
  session.project_name = name;
  session.project_folder = project_folder;
  session.staging_folder = staging;
  session.temporary_output = staging / "cache" / "model.ply.tmp";
  session.import_id = crypto::uuid_v4();
  session.write_cap =
      model->direct_ply
          ? 0
          : std::max(conversion_floor_, model->total_size > UINT64_MAX / kConversionGrowth
                                            ? UINT64_MAX
                                            : model->total_size * kConversionGrowth);
  session.last_use = now();
  slot_ = session;

  json::Value out = json::Value::object();
  out.set("importId", json::Value(session.import_id));
  out.set("sourceName", json::Value(name_or(model->path, "model")));
  out.set("sourceSize", json::Value(model->file_size));
  out.set("sourceTotalSize", json::Value(model->total_size));
  out.set("sourceFormat", json::Value(std::string(project::to_json_string(model->format))));
  out.set("needsConversion", json::Value(!model->direct_ply));
  out.set("outputName", json::Value(std::string("model.ply")));
  return out;
}

Result<std::string> ImportController::read_chunk(const Headers& headers) {
  TZ_TRY(import_id, header_uuid(headers, "x-tremozin-import-id"));
  // A header that is present but unreadable is refused: reading it as absent would serve the
  // model file, or offset 0, to a page that asked for something else.
  auto file = clean_header(headers, "x-tremozin-import-file");
  if (!file) return fail_message("导入文件名无效");
  auto offset_text = clean_header(headers, "x-tremozin-offset");
  auto length_text = clean_header(headers, "x-tremozin-length");
  std::optional<uint64_t> offset = 0, length = kPieceBytes;
  if (!offset_text || (*offset_text && !(offset = parse_decimal(**offset_text))))
    return fail_message("导入读取偏移无效");
  if (!length_text || (*length_text && !(length = parse_decimal(**length_text))))
    return fail_message("导入读取长度无效");
  const size_t want = static_cast<size_t>(std::min<uint64_t>(*length, kPieceBytes));

  std::lock_guard slot(slot_mutex_);
  expire_idle_locked();
  if (!slot_ || slot_->import_id != import_id) return fail_message(std::string(kNoSession));
  if (slot_->cancel.cancelled()) return fail(Error::cancelled());
  slot_->last_use = now();
  const ModelCandidate& model = slot_->model;
  std::optional<size_t> chosen;
  std::string wanted = file->value_or("");
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  if (wanted.empty()) {
    chosen = 0;
  } else {
    const stdfs::path base = model.path.parent_path();
    for (size_t k = 0; k < model.files.size(); ++k) {
      const stdfs::path& f = model.files[k];
      const std::string name = f.filename().string();
      if (relative_text(f, base) == wanted ||
          (wanted.find('/') == std::string::npos && utf8::valid(name) && name == wanted)) {
        chosen = k;
        break;
      }
    }
    if (!chosen) return fail_message("导入文件不在已授权清单中");
  }
  if (!slot_->opened || *chosen >= slot_->opened->size())
    return fail_message(std::string(kNoSession));
  const int fd = (*slot_->opened)[*chosen].fd();
  return presets::await_blocking(
      kImportReadJob, [fd, offset = *offset, want] { return read_piece(fd, offset, want); },
      presets::failure_message());
}

Result<json::Value> ImportController::write_chunk(const Headers& headers, std::string_view body,
                                                  bool raw) {
  TZ_TRY(import_id, header_uuid(headers, "x-tremozin-import-id"));
  if (!raw || body.size() > kPieceBytes)
    return fail_message("导入写入必须使用不超过 1 MiB 的原始二进制分块");
  std::lock_guard slot(slot_mutex_);
  expire_idle_locked();
  if (!slot_ || slot_->import_id != import_id) return fail_message(std::string(kNoSession));
  if (slot_->cancel.cancelled()) return fail(Error::cancelled());
  auto offset_text = clean_header(headers, "x-tremozin-offset");
  std::optional<uint64_t> offset;
  if (offset_text && *offset_text) offset = parse_decimal(**offset_text);
  if (!offset) return fail_message("导入写入偏移无效");
  if (*offset != slot_->written) return fail_message("导入转换分块顺序无效");
  slot_->last_use = now();
  if (body.size() > slot_->write_cap - std::min(slot_->write_cap, slot_->written))
    return fail_message("导入写入超过源模型允许的大小");
  // The write is a blocking job, under the slot's lock; a job that ends without an answer fails
  // the write with the failure's text and leaves the count as it was.
  TZ_CHECK(presets::await_blocking(
      kImportWriteJob,
      [folder = slot_->staging_folder, output = slot_->temporary_output, at = slot_->written,
       body]() -> Status {
        TZ_TRY(space, free_bytes(folder));
        if (body.size() > space) return fail_errno(ENOSPC);
        return tz::fs::write_piece_at(output, at, body, true);
      },
      presets::failure_message()));
  slot_->written += body.size();
  return json::Value(slot_->written);
}

void ImportController::cancel(const std::string& import_id) {
  std::lock_guard slot(slot_mutex_);
  if (!slot_ || slot_->import_id != import_id) return;
  slot_->cancel.cancel();
  if (!slot_->completing) end_locked();
}

Result<json::Value> ImportController::complete(const json::Value& request) {
  TZ_CHECK(check_request_shape(request, 4, 3));
  TZ_TRY(import_id, uuid_field(request, 0, "importId"));
  TZ_TRY(splat_count, uint_field(request, 1, "splatCount", UINT64_MAX));
  TZ_TRY(sh_bands, uint_field(request, 2, "shBands", 255));
  TZ_TRY(model_kind, optional_text_field(request, 3, "model"));

  ImportSession session;
  {
    std::lock_guard slot(slot_mutex_);
    if (!slot_ || slot_->import_id != import_id || slot_->completing)
      return fail_message(std::string(kNoSession));
    slot_->completing = true;
    session = *slot_;
  }
  bool moved = false;
  auto work = [&]() -> Result<json::Value> {
    auto check = [&]() -> Status {
      if (session.cancel.cancelled()) return fail(Error::cancelled());
      return {};
    };
    TZ_CHECK(check());
    if (model_kind) {
      std::string lower = *model_kind;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (lower == "2dgs") return fail_message("暂不支持 2D Gaussian Splatting 模型");
    }
    if (sh_bands > 3) return fail_message("Gaussian 模型包含暂不支持的 SH 阶数");
    const stdfs::path converted = session.staging_folder / "cache" / "model.ply";
    if (!session.model.direct_ply) {
      // The pieces were written without a flush; the model is on disk before it is judged.
      TZ_CHECK(sync_file(session.temporary_output));
      // This program wrote the file itself, so it must hold the rows its header announces and
      // nothing else: a byte more or less means a piece went astray.
      TZ_TRY(written,
             splat::inspect_gaussian_ply(session.temporary_output, splat::Trailer::Refused));
      if (splat_count != 0 && splat_count != written.splat_count)
        return fail_message("转换后的 Gaussian 数量与源模型不一致");
      std::error_code ec;
      stdfs::rename(session.temporary_output, converted, ec);
      if (ec) return fail_errno(ec.value());
    }
    TZ_CHECK(check());
    if (!session.opened || session.opened->size() != session.model.files.size())
      return fail_message(std::string(kNoSession));
    TZ_TRY(fingerprint, fingerprint_opened(*session.opened));
    TZ_CHECK(check());
    // A PLY used as it is becomes the project's own copy, taken from the file opened when the
    // import began; the project never reads the user's file again.
    if (session.model.direct_ply)
      TZ_CHECK(media::take_opened_input(session.opened->front(), converted));
    TZ_TRY(info, splat::inspect_gaussian_ply(converted, session.model.direct_ply
                                                            ? splat::Trailer::Allowed
                                                            : splat::Trailer::Refused));
    project::ProjectMetadata m;
    m.id = project::new_uuid();
    m.name = session.project_name;
    const auto at = project::now_utc();
    m.created_at = at;
    m.started_at = at;
    m.completed_at = at;
    m.duration_ms = 0;
    m.status = project::ProjectStatus::Completed;
    m.source_path = session.model.path;
    m.input_type = project::ProjectInputType::Images;
    m.project_path = session.project_folder;
    project::ProjectOutput output;
    output.final_ply = session.project_folder / "cache" / "model.ply";
    output.file_size = info.file_size;
    output.splat_count = info.splat_count;
    m.output = output;
    project::ImportedProjectProvenance imported;
    imported.source_model_path = session.model.path;
    imported.source_format = session.model.format;
    imported.source_fingerprint = fingerprint;
    imported.canonical_model_path = stdfs::path("cache/model.ply");
    m.imported = imported;
    TZ_CHECK(project::ProjectManager::write_metadata(session.staging_folder / "project.json", m));
    TZ_CHECK(check());
    TZ_CHECK(move_into_place(session.staging_folder, session.project_folder));
    moved = true;
    TZ_CHECK(check());
    TZ_TRY(summary, project::summarize_project_metadata(m, session.project_folder));
    TZ_CHECK(check());
    TZ_CHECK(project::register_project(m.id, session.project_folder));
    return summary.to_json();
  };
  // The completion's file work (the checks of the written model, hashing, inspection, the
  // project's records and its move into place) is one blocking job; a job that ends without an
  // answer fails the completion with the failure's text.
  auto result = presets::await_blocking(kImportCompleteJob, work, presets::failure_message());
  {
    std::lock_guard slot(slot_mutex_);
    if (slot_ && slot_->import_id == import_id) slot_.reset();
  }
  if (!result) {
    remove_tree(session.staging_folder);
    // The reserved name may have been taken by someone else meanwhile: only a folder this
    // import moved there is removed.
    if (moved) remove_tree(session.project_folder);
  }
  return result;
}

Result<json::Value> ImportController::relink(const std::string& project_id,
                                             const std::string& selection_id) {
  TZ_TRY(loaded, project::load_registered_project(project_id));
  auto& [folder, metadata] = loaded;
  if (!metadata.imported) return fail_message("该项目不是外部导入项目");
  auto picked = selection(selection_id);
  if (!picked) return fail_message("重新定位选择已失效，请重新选择文件");
  // The selected file's files are listed, opened and hashed in one blocking job; a job that
  // ends without an answer fails the relink with the failure's text.
  using Found = std::pair<stdfs::path, project::ExternalFileFingerprint>;
  TZ_TRY(found, presets::await_blocking(
                    kImportRelinkJob,
                    [&picked]() -> Result<Found> {
                      TZ_TRY(path,
                             still_selected(picked->canonical, picked->identity, picked->folder));
                      std::string lower = path.filename().string();
                      for (char& c : lower)
                        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                      std::vector<stdfs::path> files{path};
                      if (lower == "meta.json") {
                        TZ_TRY(bundle, sog_allowed_files(path));
                        files = std::move(bundle);
                      }
                      TZ_TRY(opened, open_model_files(files));
                      if (!picked->folder && !(opened.front().identity() == picked->identity))
                        return fail_message(std::string(kModelChanged));
                      TZ_TRY(fingerprint, fingerprint_opened(opened));
                      return Found{std::move(path), std::move(fingerprint)};
                    },
                    presets::failure_message()));
  auto& [path, fingerprint] = found;
  const auto& stored = metadata.imported->source_fingerprint;
  if (fingerprint.sha256 != stored.sha256 || fingerprint.file_size != stored.file_size)
    return fail_message("所选文件与原导入模型的指纹不一致");
  metadata.imported->source_model_path = path;
  metadata.source_path = path;
  metadata.imported->source_fingerprint.modified_ms = fingerprint.modified_ms;
  metadata.schema_version = project::kProjectSchemaVersion;
  TZ_CHECK(project::ProjectManager::write_metadata(folder / "project.json", metadata));
  TZ_TRY(summary, project::load_registered_project_summary(project_id));
  return summary.to_json();
}

}  // namespace tz::app::imports
