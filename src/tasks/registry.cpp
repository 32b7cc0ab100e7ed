#include "tasks/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/record_codecs.h"
#include "project/settings/projects_root.h"
#include "project/shared/set_aside.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/store/roots.h"
#include "tasks/publication_recovery.h"
#include "tasks/service/run/jobs.h"
#include "tasks/service/run/reached_progress.h"

namespace tz::tasks {

namespace {

// True when `folder` lies, canonically and component by component, strictly inside `r` (a
// canonical root).
bool inside_root(const std::filesystem::path& r, const std::filesystem::path& folder) {
  if (r.empty()) return false;
  std::error_code ec;
  const std::filesystem::path f = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  auto fi = f.begin();
  for (const auto& part : r) {
    if (fi == f.end() || *fi != part) return false;
    ++fi;
  }
  return fi != f.end();
}

// The task's project: marked interrupted unless it durably completed, in which case the task
// takes its output. A project that recorded its own failure keeps it, and the task takes the
// failure as its error: a run whose terminal save was lost (a full disk) still says why it
// ended. A project record that cannot be read changes nothing.
ServiceResult<void> settle_project(TaskRecord& record) {
  const std::filesystem::path folder = *record.project_path;
  const std::filesystem::path project_json = folder / "project.json";
  auto metadata = project::ProjectManager::read_metadata(project_json);
  if (!metadata) return {};
  project::ProjectMetadata m = std::move(*metadata);
  if (m.status == project::ProjectStatus::Failed && m.failure_message) {
    TaskError e;
    e.code = "pipeline_failed";
    e.message = *m.failure_message;
    if (!record.runs.empty()) {
      for (const auto& [source, log] : record.runs.back().logs) e.log_sources.push_back(source);
      if (!record.runs.back().error) record.runs.back().error = e;
    }
    record.status = TaskStatus::Failed;
    record.stage = PipelineStage::Failed;
    record.error = std::move(e);
    return {};
  }
  auto done = project::project_is_durably_completed(folder, m);
  if (done && *done) {
    record.status = TaskStatus::Completed;
    if (m.output) record.result = m.output->to_json();
    return {};
  }
  m.status = project::ProjectStatus::Interrupted;
  m.duration_ms = std::max(m.duration_ms.value_or(0), record.elapsed_ms);
  if (auto w = fs::atomic_write_json(project_json, m.to_json()); !w)
    return std::unexpected(service_error_of(std::move(w).error()));
  return {};
}

// The record as cut off, without its project (one outside the projects root, or whose records
// could not be read).
void mark_cut_off(TaskRecord& record, SystemTime now) {
  record.status = TaskStatus::Interrupted;
  record.revision += 1;
  record.updated_at = now;
  record.eta_seconds.reset();
  if (!record.runs.empty()) record.runs.back().ended_at.reset();
}

// What a load does with a task whose project's records cannot be read: a settled task stays as
// it is; one the load finds running is cut off, its project left untouched.
std::string_view left_as_it_is(TaskStatus status) {
  return is_active(status) ? "was marked interrupted and its project left as it is"
                           : "was left as it is";
}

bool newest_first(const TaskRecord& a, const TaskRecord& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.task_id > b.task_id;  // hyphenated lower-case text orders as the 16 bytes
}

}  // namespace

ServiceResult<void> ensure_records_folder(const std::filesystem::path& directory) {
  // For this user alone (0700): the registry names every task's input.
  auto made = fs::make_dirs(directory);
  auto link = fs::is_symlink(directory);
  if (link && *link)
    return std::unexpected(ServiceError(
        "INVALID_PATH",
        fmt::format("The task records folder is a symbolic link: {}", directory.string())));
  if (!made) return std::unexpected(service_error_of(std::move(made).error()));
  if (!link) return std::unexpected(service_error_of(std::move(link).error()));
  // A folder another user owns or may write into would let them hold the owner lock and rewrite
  // the registry.
  if (auto own = project::check_own_folder(directory, "任务记录目录"); !own)
    return std::unexpected(ServiceError(
        "INVALID_PATH", own.error().text() ? *own.error().text() : own.error().display()));
  return {};
}

ServiceResult<void> recover_cut_off(TaskRecord& record, SystemTime now) {
  mark_cut_off(record, now);
  if (record.project_path) return settle_project(record);
  return {};
}

TaskService::TaskService(std::filesystem::path directory)
    : directory_(std::move(directory)),
      lock_path_(directory_ / "generation.lock"),
      shared_(std::make_shared<Shared>()) {}

TaskService TaskService::at(std::filesystem::path directory) {
  return TaskService(std::move(directory));
}

TaskService TaskService::default_service() {
  auto root = project::app_data_root();
  return at(root ? *root : std::filesystem::path("."));
}

ServiceResult<void> TaskService::initialize() {
  std::lock_guard gate(shared_->start_gate);
  return load_locked();
}

ServiceResult<void> TaskService::load_locked() {
  {
    std::lock_guard lock(shared_->registry);
    if (shared_->state.loaded) return {};
  }
  TZ_CHECK(ensure_records_folder(directory_));
  const std::filesystem::path path = registry_path();
  Registry loaded;
  std::vector<std::string> warnings;
  // Kept for the user to inspect; the registry starts over rather than refusing every task
  // operation until someone repairs the file by hand.
  auto set_aside = [&](const std::string& reason) -> ServiceResult<void> {
    auto aside = project::set_aside_damaged(path, "task registry", reason);
    if (!aside) return std::unexpected(service_error_of(std::move(aside).error()));
    warnings.push_back(fmt::format("The task registry {} could not be read ({}); it was kept as {}",
                                   path.string(), reason, aside->string()));
    spdlog::warn("{}", warnings.back());
    return {};
  };
  auto opened = fs::open_read_nofollow(path);
  if (!opened) {
    const IoError* io = opened.error().io_error();
    if (!io || !io->not_found())
      return std::unexpected(service_error_of(fs::fail_at(path, opened.error()).error()));
  } else {
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0)
      return std::unexpected(service_error_of(fs::fail_at(path, errno).error()));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          service_error_of(fs::fail_at(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL).error()));
    } else if (auto foreign = project::foreign_record_refusal(st, path, "任务记录文件")) {
      // Another user wrote or could have written it: not one of its tasks is taken, and it is
      // set aside so that the next start keeps a registry of this user's own.
      auto aside = project::set_aside_damaged(path, "task registry", *foreign);
      if (!aside) return std::unexpected(service_error_of(std::move(aside).error()));
      return std::unexpected(
          ServiceError("INVALID_PATH", fmt::format("{}（已移至 {}）", *foreign, aside->string())));
    } else if (static_cast<uint64_t>(st.st_size) > kMaxRegistryBytes) {
      TZ_CHECK(set_aside(fmt::format("{} bytes, more than the {} bytes a registry may hold",
                                     st.st_size, kMaxRegistryBytes)));
    } else {
      // The file opened and checked above is the one read, whole.
      auto bytes = fs::read_all(std::move(*opened), kMaxRegistryBytes);
      if (!bytes) return std::unexpected(service_error_of(fs::fail_at(path, bytes.error()).error()));
      if (auto parsed = Registry::parse(*bytes)) {
        loaded = std::move(*parsed);
      } else {
        const Error& e = parsed.error();
        TZ_CHECK(set_aside(e.text() ? *e.text() : e.display()));
      }
    }
  }

  // The project's publication decides first; only a record it leaves alone can have been cut
  // off. A record whose project lies outside the projects root, or whose project's records
  // cannot be read, leaves that project untouched. Nothing in memory is replaced until every
  // record has been visited.
  const SystemTime now = std::chrono::system_clock::now();
  std::vector<PendingReconciliation> publications;
  std::vector<Uuid> cut_off;
  std::optional<std::filesystem::path> root;
  if (projects_root_) {
    std::error_code ec;
    root = std::filesystem::canonical(*projects_root_, ec);
    if (ec) root = std::filesystem::path();  // a root that does not resolve holds nothing
  }
  for (auto& [id, record] : loaded.tasks) {
    bool project_usable = false;
    if (record.project_path) {
      if (root && !inside_root(*root, *record.project_path)) {
        warnings.push_back(fmt::format(
            "Task {} names a project outside the projects root {}; it was left as it is: {}", id,
            projects_root_->string(), record.project_path->string()));
        spdlog::warn("{}", warnings.back());
      } else if (auto status = publication_status(*record.project_path); !status) {
        warnings.push_back(fmt::format("Task {} {}: {} could not be read: {}", id,
                                       left_as_it_is(record.status),
                                       pipeline::transaction_path(*record.project_path).string(),
                                       status.error().display()));
        spdlog::warn("{}", warnings.back());
      } else {
        project_usable = true;
        auto applied = apply_publication(record, *status, now, publications);
        if (!applied) {
          warnings.push_back(fmt::format("Task {} {}: {} could not be read: {}", id,
                                         left_as_it_is(record.status),
                                         (*record.project_path / "project.json").string(),
                                         applied.error().display()));
          spdlog::warn("{}", warnings.back());
          project_usable = false;
        } else if (*applied) {
          continue;
        }
      }
    }
    if (!is_active(record.status)) continue;
    // The figure the bar reached, kept in the run's own record since tasks.json was written.
    if (record.run_id)
      if (auto reached = read_reached_progress(directory_, id, *record.run_id))
        record.estimated_progress = std::max(record.estimated_progress.value_or(0.0f), *reached);
    cut_off.push_back(id);
    if (project_usable) {
      TZ_CHECK(recover_cut_off(record, now));
    } else {
      mark_cut_off(record, now);
    }
  }
  {
    std::lock_guard lock(shared_->registry);
    shared_->state.registry = std::move(loaded);
    shared_->state.loaded = true;
    for (std::string& w : warnings) shared_->load_warnings.push_back(std::move(w));
  }
  TZ_CHECK(persist());
  for (const Uuid& id : cut_off) forget_reached_progress(directory_, id);
  for (const PendingReconciliation& publication : publications) finalize_publication(publication);
  return {};
}

ServiceResult<void> TaskService::persist() {
  // One write at a time, each with a snapshot taken once it holds the turn: writers that do not
  // hold start_gate (the window's project views) persist beside the task operations, and an
  // older snapshot renamed over a newer one would leave a change reported as saved out of the
  // file.
  std::lock_guard writer(shared_->persist);
  TZ_CHECK(ensure_records_folder(directory_));
  json::Value snapshot;
  {
    std::lock_guard lock(shared_->registry);
    snapshot = shared_->state.registry.to_json();
  }
  // The value tree lists every object's keys sorted, so the pretty text does too.
  if (auto w = fs::atomic_write_json(registry_path(), document_tree(snapshot)); !w) {
    if (w.error().is(Error::Kind::Json))
      return std::unexpected(ServiceError::from_json_error(std::move(w).error()));
    // The atomic write's failure names its step: a library error, converted as one.
    return std::unexpected(ServiceError::from_error(std::move(w).error()));
  }
  return {};
}

std::vector<std::string> TaskService::load_warnings() const {
  std::lock_guard lock(shared_->registry);
  return shared_->load_warnings;
}

TaskService TaskService::with_projects_root(std::filesystem::path root) && {
  projects_root_ = std::move(root);
  return std::move(*this);
}

ServiceResult<std::vector<TaskRecord>> TaskService::all() {
  if (auto r = initialize(); !r) return std::unexpected(std::move(r).error());
  // A running journal's log as it stands now: one that dropped an event no longer reads complete.
  refresh_activity_logs();
  std::vector<TaskRecord> out;
  {
    std::lock_guard lock(shared_->registry);
    out = shared_->state.registry.copies();
  }
  std::stable_sort(out.begin(), out.end(), newest_first);
  return out;
}

ServiceResult<TaskRecord> TaskService::get(const Uuid& task_id) {
  if (auto r = initialize(); !r) return std::unexpected(std::move(r).error());
  refresh_activity_logs();
  const std::optional<std::string> id = json::parse_uuid(task_id);
  std::lock_guard lock(shared_->registry);
  const TaskRecord* found = id ? shared_->state.registry.find(*id) : nullptr;
  if (!found) return service_fail("TASK_NOT_FOUND", "任务不存在");
  return *found;
}

}  // namespace tz::tasks
