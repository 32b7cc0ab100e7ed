#include "tasks/registry.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/atomic_write.h"
#include "core/file_lock.h"
#include "core/fs.h"
#include "core/record_codecs.h"
#include "project/catalog.h"
#include "project/manager.h"
#include "project/roots.h"
#include "project/set_aside.h"
#include "tasks/publication_recovery.h"
#include "tasks/service/jobs.h"

namespace tz::tasks {

namespace {

// A registry larger than this is not read into memory.
constexpr uint64_t kMaxRegistryBytes = 512ull << 20;

// The task's project: marked interrupted unless it durably completed, in which case the task
// takes its output. A project record that cannot be read changes nothing.
ServiceResult<void> settle_project(TaskRecord& record) {
  const std::filesystem::path folder = *record.project_path;
  const std::filesystem::path project_json = folder / "project.json";
  auto metadata = project::ProjectManager::read_metadata(project_json);
  if (!metadata) return {};
  project::ProjectMetadata m = std::move(*metadata);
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

bool newest_first(const TaskRecord& a, const TaskRecord& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.task_id > b.task_id;  // hyphenated lower-case text orders as the 16 bytes
}

}  // namespace

ServiceResult<void> recover_cut_off(TaskRecord& record, SystemTime now) {
  record.status = TaskStatus::Interrupted;
  record.revision += 1;
  record.updated_at = now;
  record.eta_seconds.reset();
  if (!record.runs.empty()) record.runs.back().ended_at.reset();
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
  const std::filesystem::path path = registry_path();
  Registry loaded;
  auto bytes = fs::read_file_nofollow(path, kMaxRegistryBytes);
  if (!bytes) {
    const IoError* io = bytes.error().io_error();
    if (!io || !io->not_found()) return std::unexpected(service_error_of(std::move(bytes).error()));
  } else if (auto parsed = Registry::parse(*bytes)) {
    loaded = std::move(*parsed);
  } else {
    // Kept for the user to inspect; the registry starts over rather than refusing every task
    // operation until someone repairs the file by hand.
    const Error& e = parsed.error();
    const std::string reason = e.text() ? *e.text() : e.display();
    auto aside = project::set_aside_damaged(path, "task registry", reason);
    if (!aside) return std::unexpected(service_error_of(std::move(aside).error()));
    spdlog::warn("Task registry {} could not be read ({}); starting with no tasks", path.string(),
                 reason);
  }

  // The project's publication decides first; only a record it leaves alone can have been cut
  // off. Nothing in memory is replaced until every record has been visited.
  const SystemTime now = std::chrono::system_clock::now();
  std::vector<PendingReconciliation> publications;
  for (auto& [id, record] : loaded.tasks) {
    if (record.project_path) {
      auto settled = settle_publication(record, now, publications);
      if (!settled) return std::unexpected(std::move(settled).error());
      if (*settled) continue;
    }
    if (!is_active(record.status)) continue;
    TZ_CHECK(recover_cut_off(record, now));
  }
  {
    std::lock_guard lock(shared_->registry);
    shared_->state.registry = std::move(loaded);
    shared_->state.loaded = true;
  }
  TZ_CHECK(persist());
  for (const PendingReconciliation& publication : publications) finalize_publication(publication);
  return {};
}

ServiceResult<void> TaskService::persist() {
  std::lock_guard writer(shared_->persist);
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) return std::unexpected(ServiceError::from_io(IoError::from_errno(ec.value())));
  // Other processes writing the same registry wait here too.
  auto file_lock = fs::FileLock::acquire(directory_ / ".tasks.json.lock");
  if (!file_lock) return std::unexpected(service_error_of(std::move(file_lock).error()));

  json::Value snapshot;
  {
    std::lock_guard lock(shared_->registry);
    snapshot = shared_->state.registry.to_json();
  }
  // The value tree lists every object's keys sorted, so the pretty text does too.
  if (auto w = fs::atomic_write_json(registry_path(), document_tree(snapshot)); !w) {
    if (w.error().is(Error::Kind::Json))
      return std::unexpected(ServiceError::from_json_error(std::move(w).error()));
    return std::unexpected(service_error_of(std::move(w).error()));
  }
  return {};
}

ServiceResult<std::vector<TaskRecord>> TaskService::all() {
  if (auto r = initialize(); !r) return std::unexpected(std::move(r).error());
  std::vector<TaskRecord> out;
  {
    std::lock_guard lock(shared_->registry);
    out.reserve(shared_->state.registry.tasks.size());
    for (const auto& [id, record] : shared_->state.registry.tasks) out.push_back(record);
  }
  std::stable_sort(out.begin(), out.end(), newest_first);
  return out;
}

ServiceResult<TaskRecord> TaskService::get(const Uuid& task_id) {
  if (auto r = initialize(); !r) return std::unexpected(std::move(r).error());
  const std::optional<std::string> id = json::parse_uuid(task_id);
  std::lock_guard lock(shared_->registry);
  auto found = id ? shared_->state.registry.tasks.find(*id) : shared_->state.registry.tasks.end();
  if (found == shared_->state.registry.tasks.end())
    return service_fail("TASK_NOT_FOUND", "任务不存在");
  return found->second;
}

}  // namespace tz::tasks
