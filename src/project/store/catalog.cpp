/*
 * Keeps the project index on disk and works out, from the project.json, state.json and model of a
 * project, what the interface lists and what may be opened. Functions that use the index take its
 * lock, load it and, when they change it, save it before the guard goes out of scope;
 * load_index_from and save_index_to take no lock themselves. get_overview merges the index with
 * the folders found under the project roots and writes the result back. Summaries and the durable
 * completion check both rest on completion_snapshot, and registered_final_ply_for_project passes
 * through lookup, completion and path checks in that order.
 */
#include "project/store/catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "presets/await_blocking.h"
#include "project/settings/settings.h"
#include "project/shared/set_aside.h"
#include "project/shared/shared_file.h"
#include "project/store/manager.h"
#include "project/store/roots.h"

namespace tz::project {

namespace {

// The process-wide part of the index lock; lock_index adds the lock shared with the other program.
std::mutex PROJECT_INDEX_LOCK;

// 64 MiB (67,108,864 bytes), the limit passed to the reads of project.json, state.json and the
// index.
constexpr uint64_t kMaxRecordBytes = 64u << 20;

// The lock lasts as long as the returned guard, so callers keep it in a local until their work is
// done. The mutex is not recursive: a function that holds the guard must not call another one here
// that locks the index.
Result<SharedFileGuard> lock_index(const std::filesystem::path& index_file) {
  return SharedFileGuard::acquire(PROJECT_INDEX_LOCK, index_file);
}

// stat follows links, so a link to a regular file counts. A failed stat gives false, which makes a
// missing file and an inaccessible one look the same to callers.
bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// How a file's size and modification time compare with a recorded fingerprint.
bool fingerprint_matches(const struct stat& st, const ExternalFileFingerprint& fp,
                         bool epoch_inclusive) {
  // The size must be equal in both branches below; the time can only narrow the match further.
  const bool size_equal = static_cast<uint64_t>(st.st_size) == fp.file_size;
  // The flag decides only the case of a time of exactly 0 s and 0 ns: inclusive takes it as a real
  // time, otherwise it counts as no time. Times before the epoch are unusable in both modes, which
  // also keeps negative seconds out of the unsigned cast below.
  const bool time_usable = epoch_inclusive ? st.st_mtim.tv_sec >= 0
                                           : (st.st_mtim.tv_sec > 0 ||
                                              (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec > 0));
  if (time_usable) {
    // Nanoseconds are cut to whole milliseconds, not rounded: 12 s and 345,678,901 ns give 12 *
    // 1000 + 345 = 12345.
    const uint64_t ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
                        static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    return size_equal && fp.modified_ms && *fp.modified_ms == ms;
  }
  // Without a usable time the file matches only a fingerprint that recorded no time either.
  return size_equal && !fp.modified_ms;
}

Result<ProjectMetadata> read_metadata_file(const std::filesystem::path& folder) {
  TZ_TRY(text, fs::read_file(folder / "project.json", kMaxRecordBytes));
  return ProjectMetadata::parse(text);
}

// An unreadable state.json and one that does not parse both come back as nothing, so callers
// cannot tell a damaged state from an absent one.
std::optional<PipelineStateFile> read_state_quietly(const std::filesystem::path& folder) {
  auto text = fs::read_file(folder / "state.json", kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto state = PipelineStateFile::parse(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// Lists the folders of a root that hold a regular project.json, in listing order.
Result<std::vector<std::filesystem::path>> project_folders_under(
    const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return fail_errno(errno);
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      // Saved first because closedir may change errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail_errno(err);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path p = root / name;
    struct stat st {};
    // stat rather than lstat, so a project folder reached through a link is listed too.
    if (::stat(p.c_str(), &st) != 0) {
      // A dangling link, a link that loops, or an entry removed meanwhile: no folder.
      if (errno == ENOENT || errno == ELOOP) continue;
      // An unexpected error fails the whole listing instead of leaving out a folder, so
      // get_overview stops before it rewrites the index.
      int err = errno;
      ::closedir(dir);
      return fail_errno(err);
    }
    if (S_ISDIR(st.st_mode) && is_regular(p / "project.json")) out.push_back(p);
  }
  return out;
}

// Splits a path into the parts same_path compares: "/a//b/./c/" and "/a/b/c" both give "/", "a",
// "b", "c". The empty part after a trailing slash is dropped, while a leading "." is kept, so
// "./a" and "a" differ. The disk is not consulted, so a link and its target differ as well.
std::vector<std::filesystem::path> normalized_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts;
  bool first = true;
  for (const auto& part : p) {
    if (part.empty() || (part == "." && !first)) continue;
    first = false;
    parts.push_back(part);
  }
  return parts;
}

// The sort key of the overview: a project without a completion time is placed by its creation
// time.
DateTime activity_time(const ProjectSummary& s) {
  return s.completed_at.value_or(s.created_at);
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return normalized_components(a) == normalized_components(b);
}

// ---- Records -------------------------------------------------------------------------------

constexpr auto kIndexedProject = json::record<IndexedProject>(
    "IndexedProject", json::array_form,
    json::field("id", &IndexedProject::id, json::required, json::uuid_codec),
    json::field("path", &IndexedProject::path, json::required, json::path_codec));
TZ_JSON_RECORD(IndexedProject, kIndexedProject)

constexpr auto kProjectIndex = json::record<ProjectIndex>(
    "ProjectIndex", json::array_form, json::field("schemaVersion", &ProjectIndex::schema_version),
    json::field("projects", &ProjectIndex::projects));
TZ_JSON_RECORD(ProjectIndex, kProjectIndex)

Result<ProjectIndex> ProjectIndex::parse(std::string_view text) {
  return json::from_text<ProjectIndex>(text);
}

// The summaries are only written, for the interface.
constexpr auto kProjectSummary = json::record<ProjectSummary>(
    "ProjectSummary", json::skip_unknown,
    json::field("id", &ProjectSummary::id, json::required, json::uuid_codec),
    json::field("workspaceTaskId", &ProjectSummary::workspace_task_id, json::nullable),
    json::field("taskKind", &ProjectSummary::task_kind), json::field("name", &ProjectSummary::name),
    json::field("status", &ProjectSummary::status, json::required,
                json::text_codec(&to_json_string, &project_status_from_json)),
    json::field("projectPath", &ProjectSummary::project_path, json::required, json::path_codec),
    json::field("finalPly", &ProjectSummary::final_ply, json::nullable, json::path_codec),
    json::field("fileSize", &ProjectSummary::file_size, json::nullable),
    json::field("splatCount", &ProjectSummary::splat_count, json::nullable),
    json::field("createdAt", &ProjectSummary::created_at, json::required, json::datetime_codec),
    json::field("completedAt", &ProjectSummary::completed_at, json::nullable, json::datetime_codec),
    json::field("durationMs", &ProjectSummary::duration_ms, json::nullable),
    json::field("quality", &ProjectSummary::quality, json::nullable,
                json::text_codec(&to_json_string, &quality_from_json)),
    json::field("sourceName", &ProjectSummary::source_name),
    json::field("modelFormat", &ProjectSummary::model_format, json::nullable,
                json::text_codec(&to_json_string, &imported_gaussian_format_from_json)),
    json::field("sourceAvailable", &ProjectSummary::source_available, json::nullable),
    json::field("reshootEligible", &ProjectSummary::reshoot_eligible, json::nullable),
    json::field("reshootReason", &ProjectSummary::reshoot_reason, json::nullable),
    json::field("registeredRatio", &ProjectSummary::registered_ratio, json::nullable),
    json::field("points3d", &ProjectSummary::points3d, json::nullable),
    json::field("failureMessage", &ProjectSummary::failure_message, json::nullable));
TZ_JSON_RECORD_WRITER(ProjectSummary, kProjectSummary)

constexpr auto kProjectOverview = json::record<ProjectOverview>(
    "ProjectOverview", json::skip_unknown,
    json::field("projectsRoot", &ProjectOverview::projects_root, json::required, json::path_codec),
    json::field("plannerEnabled", &ProjectOverview::planner_enabled),
    json::field("projects", &ProjectOverview::projects));
TZ_JSON_RECORD_WRITER(ProjectOverview, kProjectOverview)

// ---- Index file ------------------------------------------------------------------------------

Result<std::filesystem::path> index_path() {
  TZ_TRY(root, app_data_root());
  return root / "project-index.json";
}

// Callers write back what they get here, so the empty index may only be returned when no entries
// would be lost by saving it.
Result<ProjectIndex> load_index_from(const std::filesystem::path& file) {
  TZ_TRY(path, shared_file_target(file));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as empty. Another failure, such as EACCES, is returned, since the
    // entries may still be there.
    if (errno == ENOENT) return ProjectIndex{};
    return fail_errno(errno);
  }
  // Anything that is not a regular file cannot be read as an index and is not ours to replace.
  if (!S_ISREG(st.st_mode)) return fail_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  TZ_TRY(text, fs::read_file(path, kMaxRecordBytes));
  auto index = ProjectIndex::parse(text);
  if (!index) {
    // If the damaged file cannot be set aside, the error ends the load; returning the empty index
    // then would let the next save overwrite it.
    TZ_CHECK(set_aside_damaged(path, "project index", index.error().display()));
    return ProjectIndex{};
  }
  return std::move(*index);
}

// The caller must have held the index lock since its load, or an entry written by someone else in
// between would be lost.
Status save_index_to(const std::filesystem::path& path, const ProjectIndex& index) {
  TZ_CHECK(fs::make_dirs(path.parent_path()));
  // The same mapping as in load_index_from, so that loading and saving work on the same file.
  TZ_TRY(target, shared_file_target(path));
  return fs::atomic_write_json(target, index.to_json());
}

Status register_project_in(const std::filesystem::path& index_file, const Uuid& id,
                           const std::filesystem::path& path) {
  TZ_TRY(guard, lock_index(index_file));
  TZ_TRY(index, load_index_from(index_file));
  // Drops entries that share either the id or the folder, so a moved project and a reused folder
  // both end up with one entry. With (A, /p) and (B, /q) in the index, registering A at /q removes
  // both and leaves (A, /q).
  std::erase_if(index.projects,
                [&](const IndexedProject& p) { return p.id == id || same_path(p.path, path); });
  index.projects.push_back(IndexedProject{id, path});
  return save_index_to(index_file, index);
}

// Takes no lock here, because register_project_in does.
Status register_project(const Uuid& id, const std::filesystem::path& path) {
  TZ_TRY(file, index_path());
  return register_project_in(file, id, path);
}

// Touches only the index, not the project folder. An id that is not registered is no error; the
// index is then saved with the same entries.
Status delete_project_from_index(const Uuid& id) {
  TZ_TRY(file, index_path());
  TZ_TRY(guard, lock_index(file));
  TZ_TRY(index, load_index_from(file));
  std::erase_if(index.projects, [&](const IndexedProject& p) { return p.id == id; });
  return save_index_to(file, index);
}

// `trash` runs while the index lock is held, so it must not call functions here that take that
// lock.
Status delete_catalogued_project(
    const Uuid& id, const std::function<Status(const std::vector<std::filesystem::path>&)>& trash) {
  TZ_TRY(file, index_path());
  TZ_TRY(guard, lock_index(file));
  TZ_TRY(index, load_index_from(file));
  auto entry = std::find_if(index.projects.begin(), index.projects.end(),
                            [&](const IndexedProject& p) { return p.id == id; });
  if (entry == index.projects.end()) return fail_message("项目索引中不存在该项目");
  const std::filesystem::path folder = entry->path;
  TZ_TRY(metadata, ProjectManager::read_metadata(folder / "project.json"));
  // The index may be out of date: the folder could by now hold another project. Both this check
  // and the ownership check must pass before any path is handed to `trash`.
  if (metadata.id != id) return fail_message("项目身份校验失败，拒绝删除");
  if (!has_project_ownership(metadata, folder, id))
    return fail_message("目录没有 Quintavor 所有权标记，拒绝删除");
  std::vector<std::filesystem::path> paths = {folder};
  if (metadata.app_id != kAppId) {
    TZ_TRY(data, app_data_root());
    std::error_code ec;
    // With the error code given, a failed lookup counts as not existing and the working folder is
    // left out, without stopping the deletion.
    if (std::filesystem::exists(data / "work" / id, ec)) paths.push_back(data / "work" / id);
  }
  // A failure returns here with the index unsaved, so the project stays registered and the
  // deletion can be tried again.
  TZ_CHECK(trash(paths));
  std::erase_if(index.projects, [&](const IndexedProject& p) { return p.id == id; });
  return save_index_to(file, index);
}

// ---- Completion and summaries ----------------------------------------------------------------

bool imported_source_matches(const std::optional<ImportedProjectProvenance>& imported) {
  if (!imported) return true;
  struct stat st {};
  if (::stat(imported->source_model_path.c_str(), &st) != 0) return false;
  if (import_keeps_model_copy(*imported)) return true;
  return fingerprint_matches(st, imported->source_fingerprint, false);
}

CompletionSnapshot completion_snapshot(const std::filesystem::path& path,
                                       const ProjectMetadata& metadata) {
  CompletionSnapshot snap;
  auto model = project_model_path(path, metadata.imported);
  // The model path is set only for a regular file. An import that uses its source in place must
  // also still match the recorded fingerprint, or the snapshot is left without a model.
  if (model && is_regular(*model) &&
      (!metadata.imported || import_keeps_model_copy(*metadata.imported) ||
       imported_source_matches(metadata.imported)))
    snap.model_path = model;
  auto state = read_state_quietly(path);
  if (state) {
    snap.saved_stage = state->stage;
    // A state that is missing, unreadable or without a creation record leaves creation_ready at
    // its default of true.
    if (state->creation) snap.creation_ready = state->creation->ready;
  }
  // Either record is enough: a project.json still marked as running counts as completed once
  // state.json has reached the Completed stage.
  snap.completed = metadata.status == ProjectStatus::Completed ||
                   (state && state->stage == PipelineStage::Completed);
  // The model is inspected only when the result can be used: there is a model and creation is
  // ready.
  if (snap.model_path && snap.creation_ready) {
    // On the blocking pool; an inspection that fails, or a job that ends without one, leaves
    // the snapshot without an inspection.
    const std::filesystem::path model = *snap.model_path;
    auto info = presets::await_blocking(
        kModelInspectionJob, [model] { return splat::inspect_gaussian_ply(model); },
        presets::failure_message());
    if (info) snap.inspection = *info;
  }
  return snap;
}

Result<ProjectSummary> summarize_project_metadata(const ProjectMetadata& m,
                                                  const std::filesystem::path& path) {
  CompletionSnapshot snap = completion_snapshot(path, m);
  // The only failure of this function; get_overview relies on it to leave such projects out.
  if (!snap.creation_ready) return fail_message("Project creation is not ready");
  ProjectSummary s;
  s.id = m.id;
  s.workspace_task_id = m.workspace_task_id;
  const bool imported = m.imported.has_value();
  // Imports come out Completed on both branches. A generated project needs a model that passed
  // inspection: completed without one it is shown as Interrupted. One that has not completed keeps
  // its recorded status.
  if (snap.completed)
    s.status =
        (!imported && !snap.inspection) ? ProjectStatus::Interrupted : ProjectStatus::Completed;
  else
    s.status = imported ? ProjectStatus::Completed : m.status;
  s.task_kind = imported ? "import" : m.reshoot ? "reshoot" : "generation";
  const std::string source = m.source_path.filename().native();
  // File names are raw bytes that may not be valid UTF-8, so an unusable one is replaced by a
  // placeholder before it reaches the JSON text.
  s.source_name = (!source.empty() && utf8::valid(source)) ? source : "视频";
  s.name = m.name;
  if (s.name.empty()) {
    // A path that ends in a slash has no file name, so "/p/foo/" goes through its parent "/p/foo"
    // to give "foo". The root folder still gives an empty name and gets the placeholder.
    std::filesystem::path f = path.has_filename() ? path : path.parent_path();
    const std::string folder = f.filename().native();
    s.name = folder.empty() ? "项目" : utf8::lossy(folder);
  }
  s.project_path = path;
  // Left unset for generated projects, so that "no external source" differs from "source missing".
  if (imported) s.source_available = imported_source_matches(m.imported);
  // Size and splat count come from the inspection; a model that could not be inspected is still
  // reported, by its path alone.
  if (snap.model_path && snap.inspection) {
    s.final_ply = snap.model_path;
    s.file_size = snap.inspection->file_size;
    s.splat_count = snap.inspection->splat_count;
  } else if (snap.model_path) {
    s.final_ply = snap.model_path;
  }
  s.created_at = m.created_at;
  s.completed_at = m.completed_at;
  s.duration_ms = m.duration_ms;
  s.quality = m.quality;
  if (imported) {
    s.model_format = m.imported->source_format;
    if (m.imported->colmap) {
      s.reshoot_eligible = m.imported->colmap->reshoot_eligible;
      s.reshoot_reason = m.imported->colmap->reshoot_reason;
      s.points3d = m.imported->colmap->points3d;
    } else {
      s.reshoot_eligible = false;
    }
  } else {
    // Reads the status and final_ply set above, so this must stay after both.
    s.reshoot_eligible = s.status == ProjectStatus::Completed && s.final_ply.has_value();
  }
  // Comes after the import branch on purpose of order: when both are present, the point count of
  // the output replaces the one from the import.
  if (m.output) {
    s.registered_ratio = m.output->registered_ratio;
    s.points3d = m.output->points3d;
  }
  s.failure_message = m.failure_message;
  // A completed run whose model is gone says so, where the list would otherwise tell of a
  // program that was closed.
  if (snap.completed && s.status == ProjectStatus::Interrupted && !s.failure_message)
    s.failure_message = kModelUnavailableMessage;
  return s;
}

Result<ProjectOverview> get_overview() {
  TZ_TRY(settings, load_settings());
  TZ_TRY(default_root, default_projects_root());
  std::vector<std::filesystem::path> roots{default_root};
  // The default root is scanned even when the settings name another, so projects made before the
  // setting changed are still found. A root that is the same path is added once, which avoids
  // listing it twice.
  if (!same_path(settings.projects_root, default_root)) roots.push_back(settings.projects_root);
  if (auto legacy = legacy_default_projects_root(); legacy && is_dir(*legacy)) {
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const auto& r) { return same_path(r, *legacy); }))
      roots.push_back(*legacy);
  }
  TZ_TRY(file, index_path());
  // Held until the rebuilt index is saved, model inspections included. Registrations from
  // elsewhere wait meanwhile instead of being overwritten by a list built without them.
  TZ_TRY(guard, lock_index(file));
  TZ_TRY(index, load_index_from(file));

  struct Candidate {
    std::filesystem::path path;
    std::optional<Uuid> registered_id;  // set for entries already in the index
  };
  std::vector<Candidate> candidates;
  // The first entry for a path wins. Index entries are added before scanned folders, so a
  // registered project found again by the scan keeps its registered id.
  auto add = [&](const std::filesystem::path& p, std::optional<Uuid> id) {
    for (const auto& c : candidates)
      if (same_path(c.path, p)) return;
    candidates.push_back(Candidate{p, std::move(id)});
  };
  for (const auto& e : index.projects) add(e.path, e.id);
  for (const auto& root : roots) {
    // An absent root is skipped, but one that exists and cannot be listed ends the overview with
    // an error before the index is touched.
    if (!is_dir(root)) continue;
    TZ_TRY(folders, project_folders_under(root));
    for (const auto& f : folders) add(f, std::nullopt);
  }

  ProjectOverview overview;
  overview.projects_root = settings.projects_root;
  overview.planner_enabled = settings.planner_enabled;
  ProjectIndex rebuilt;
  rebuilt.schema_version = index.schema_version;
  for (const auto& c : candidates) {
    auto metadata = read_metadata_file(c.path);
    if (!metadata) {
      // A registered project whose record cannot be read right now (an unmounted disk, a
      // passing I/O error) stays registered; it is only missing from this overview.
      if (c.registered_id) {
        spdlog::warn("project {} at {} is unavailable ({}); keeping its registration",
                     *c.registered_id, c.path.string(), metadata.error().display());
        rebuilt.projects.push_back(IndexedProject{*c.registered_id, c.path});
      }
      continue;
    }
    auto summary = summarize_project_metadata(*metadata, c.path);
    // A project whose creation is not ready is neither listed nor carried into the rebuilt index.
    if (!summary) continue;
    // The id comes from project.json, not from the old entry, so an entry whose folder now holds
    // another id is corrected here.
    rebuilt.projects.push_back(IndexedProject{summary->id, c.path});
    overview.projects.push_back(std::move(*summary));
  }
  // Newest activity first: a project created on day 1 and completed on day 9 precedes one created
  // on day 5 and not completed. Equal times keep the candidate order, registered entries before
  // scanned ones.
  std::stable_sort(overview.projects.begin(), overview.projects.end(),
                   [](const ProjectSummary& a, const ProjectSummary& b) {
                     return activity_time(a) > activity_time(b);
                   });
  // Only the entries are replaced; the loaded index keeps its schema version for the save.
  index.projects = std::move(rebuilt.projects);
  TZ_CHECK(save_index_to(file, index));
  return overview;
}

// ---- Lookups ---------------------------------------------------------------------------------

Result<ProjectMetadata> read_project_metadata_at(const std::filesystem::path& path,
                                                 const Uuid& id) {
  TZ_TRY(m, read_metadata_file(path));
  // The index entry alone does not prove what the folder holds, so the record in it must confirm
  // the id before its metadata is handed out.
  if (!has_project_ownership(m, path, id))
    return fail_message("项目身份校验失败，拒绝访问预览文件");
  return m;
}

Result<std::pair<std::filesystem::path, ProjectMetadata>> load_registered_project_from(
    const std::filesystem::path& index_file, const Uuid& id) {
  TZ_TRY(guard, lock_index(index_file));
  TZ_TRY(index, load_index_from(index_file));
  auto it = std::find_if(index.projects.begin(), index.projects.end(),
                         [&](const IndexedProject& p) { return p.id == id; });
  if (it == index.projects.end()) return fail_message("项目索引中不存在该项目");
  // Read while the index lock is still held, so the entry cannot be deleted or moved through the
  // index between lookup and read.
  TZ_TRY(m, read_project_metadata_at(it->path, id));
  return std::pair{it->path, std::move(m)};
}

Result<std::filesystem::path> registered_project_folder(const Uuid& id) {
  TZ_TRY(file, index_path());
  TZ_TRY(guard, lock_index(file));
  TZ_TRY(index, load_index_from(file));
  auto it = std::find_if(index.projects.begin(), index.projects.end(),
                         [&](const IndexedProject& p) { return p.id == id; });
  if (it == index.projects.end()) return fail_message("项目索引中不存在该项目");
  return it->path;
}

Result<std::pair<std::filesystem::path, ProjectMetadata>> load_registered_project(const Uuid& id) {
  TZ_TRY(file, index_path());
  return load_registered_project_from(file, id);
}

Result<ProjectSummary> load_registered_project_summary(const Uuid& id) {
  TZ_TRY(found, load_registered_project(id));
  // The index lock was released when the lookup returned, so the model inspection does not hold up
  // other users of the index.
  return summarize_project_metadata(found.second, found.first);
}

Result<bool> project_is_durably_completed(const std::filesystem::path& path,
                                          const ProjectMetadata& metadata) {
  bool committed = false;
  // The publication check is asked only when a transaction file exists. If it fails, its error is
  // returned rather than taken as "not committed".
  if (is_regular(path / "work" / "publish-transaction.json")) {
    TZ_TRY(c, committed_publication(path, metadata));
    committed = c;
  }
  CompletionSnapshot snap = completion_snapshot(path, metadata);
  // A committed publication stands in for the completed status: a project still recorded as
  // running gives true if creation is ready and its model passes inspection. A missing model is
  // then an error, not false, because the result had already been published.
  if (committed) {
    if (!snap.model_path)
      return fail(Error::io(IoError::custom("Published final.ply is missing", ENOENT)));
    return snap.creation_ready && (snap.inspection.has_value() || metadata.imported.has_value());
  }
  // Without a commit, the completed status is required as well. Imports need no inspection result
  // on either path, only a usable model.
  return snap.completed && snap.creation_ready && snap.model_path.has_value() &&
         (snap.inspection.has_value() || metadata.imported.has_value());
}

Result<std::filesystem::path> registered_final_ply_for_project(const Uuid& id) {
  TZ_TRY(found, load_registered_project(id));
  const auto& [path, m] = found;
  TZ_TRY(done, project_is_durably_completed(path, m));
  if (!done) {
    // A finished run whose model is there but damaged (cut short, a header that lies) is told
    // so, rather than as a run that never finished.
    auto model = project_model_path(path, m.imported);
    // Limited to generated projects recorded as completed; imports and unfinished runs go straight
    // to the general message below.
    if (!m.imported && m.status == ProjectStatus::Completed && model && is_regular(*model)) {
      // Inspected on the blocking pool; a job that ends without an answer says nothing about
      // the model, which is then only not finished.
      auto damage = presets::await_blocking(
          kModelInspectionJob,
          [model = *model]() -> std::optional<Error> {
            // The error is the useful answer here, so the job returns it as a value, and nothing
            // when the model reads well.
            auto info = splat::inspect_gaussian_ply(model);
            if (!info) return std::move(info).error();
            return std::nullopt;
          },
          [](const std::string&) { return std::optional<Error>(); });
      if (damage) return fail(std::move(*damage));
    }
    return fail_message("只有已完成的项目可以预览");
  }
  if (!m.imported && m.model != default_model()) return fail_message("项目模型路径无效");
  auto model = project_model_path(path, m.imported);
  // Looked at again because the file may have gone since the completion check.
  if (!model || !is_regular(*model)) {
    if (!m.imported) return fail_message("项目缺少 final.ply");
    return fail_message("外部 Gaussian 源文件不可用，请重新定位后再试");
  }
  // Only a model left at its external place is compared with the recorded size and time; a copy
  // kept by the project is taken as it is.
  if (m.imported && !import_keeps_model_copy(*m.imported)) {
    struct stat st {};
    if (::stat(model->c_str(), &st) != 0) return fail_errno(errno);
    if (!fingerprint_matches(st, m.imported->source_fingerprint, true))
      return fail_message(
          "外部 Gaussian 文件已发生变化。为避免把旧编辑应用到不同的 Gaussian "
          "顺序，请重新定位原文件或作为新项目导入。");
  }
  std::error_code ec;
  // Resolves links and requires the file to exist, so callers get an absolute path to the real
  // file, or an error if it has just vanished.
  auto canon = std::filesystem::canonical(*model, ec);
  if (ec) return fail_errno(ec.value());
  return canon;
}

// Reads frames.extractedFrames from the raw state text: {"frames":{"extractedFrames":120}} gives
// 120. A missing, negative or non-integer count gives nothing, not zero.
std::optional<uint64_t> runtime_sample_frame_count(std::string_view state_text) {
  auto v = json::parse(state_text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* frames = v->find("frames");
  if (!frames || !frames->is_object()) return std::nullopt;
  const json::Value* n = frames->find("extractedFrames");
  if (!n || n->type() != json::Type::UInt) {
    // A whole number may be held as a signed value too; it is accepted when not negative, so the
    // cast keeps its value.
    if (n && n->type() == json::Type::Int && n->as_int() >= 0)
      return static_cast<uint64_t>(n->as_int());
    return std::nullopt;
  }
  return n->as_uint();
}

// Works by best effort: if the index cannot be located, locked or loaded the list is empty, and a
// project with an unreadable project.json or state.json is skipped. The callers see no error.
std::vector<RuntimeSample> runtime_samples() {
  std::vector<RuntimeSample> out;
  auto file = index_path();
  if (!file) return out;
  auto guard = lock_index(*file);
  if (!guard) return out;
  auto index = load_index_from(*file);
  if (!index) return out;
  for (const auto& e : index->projects) {
    auto m = read_metadata_file(e.path);
    if (!m) continue;
    auto text = fs::read_file(e.path / "state.json", kMaxRecordBytes);
    if (!text) continue;
    auto state = PipelineStateFile::parse(*text);
    if (!state) continue;
    // The frame count is taken from the same text as the parsed state, so both describe the same
    // moment even if state.json is rewritten meanwhile.
    out.push_back(
        RuntimeSample{std::move(*m), std::move(*state), runtime_sample_frame_count(*text)});
  }
  return out;
}

}  // namespace tz::project
