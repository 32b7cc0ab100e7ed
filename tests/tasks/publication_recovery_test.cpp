// The registry load and a project's publication transaction: a committed, verified publication
// completes the task whatever its saved status; a committed model that is gone interrupts it
// with the artifact error; a project whose records do not read, or that lies outside the projects
// root, is left as it is.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "pipeline/publication/publish.h"
#include "pipeline/publication/result.h"
#include "pipeline/publication/transaction.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/test_env.h"
#include "splat/ply_test_support.h"
#include "task_fixture.h"
#include "tasks/registry.h"

namespace tz::tasks {
namespace {

namespace stdfs = std::filesystem;
using testing::make_run;
using testing::make_task;
using testing::task_uuid;

class RegistryPublication : public project::testing::TempHome {
 public:
  stdfs::path service_dir() const { return dir / "service"; }

  // A project whose trained model has been installed and committed.
  stdfs::path committed_project(const std::string& name, int id) {
    const stdfs::path folder = dir / "Projects" / name;
    project::ProjectMetadata m;
    m.id = task_uuid(id);
    m.source_path = "/captures/walk.mp4";
    m.project_path = folder;
    m.status = project::ProjectStatus::Running;
    m.duration_ms = 100;
    m.failure_message = "left over";
    write(folder / "project.json", m.to_json().pretty());
    write(folder / "state.json", project::PipelineStateFile::created_for(
                                     presets::Quality::Balanced, project::ProjectInputType::Video)
                                     .pretty());
    const std::string model = splat::testing::gaussian_model(20).bytes();
    write(folder / "work/brush/trained.ply", model);
    pipeline::PublicationTransaction t;
    t.transaction_id = crypto::uuid_v4();
    t.identity.attempt_id = "attempt-1";
    t.candidate_relative_path = "work/brush/trained.ply";
    t.destination_relative_path = "output/final.ply";
    t.candidate_sha256 = crypto::sha256_hex(model);
    t.output.final_ply = folder / "output/final.ply";
    t.output.file_size = model.size();
    t.output.splat_count = 20;
    t.started_at = std::chrono::system_clock::now();
    const stdfs::path file = pipeline::transaction_path(folder);
    EXPECT_TRUE(pipeline::write_transaction(file, t));
    CancellationToken token;
    EXPECT_TRUE(pipeline::install_and_commit(folder, file, t, token));
    return folder;
  }

  void save(const std::vector<TaskRecord>& records) {
    Registry reg;
    for (const auto& r : records) reg.tasks.emplace(r.task_id, r);
    write(service_dir() / "tasks.json", reg.to_file_text().value());
  }

  static pipeline::PublicationTransaction transaction_of(const stdfs::path& folder) {
    return **pipeline::load_transaction(folder, pipeline::transaction_path(folder));
  }
};

TEST_F(RegistryPublication, ACommittedPublicationCompletesTheTaskWhateverItsSavedStatus) {
  struct Case {
    int n;
    TaskStatus saved;
  };
  const Case cases[] = {{1, TaskStatus::Running}, {2, TaskStatus::Failed}};
  std::vector<TaskRecord> saved;
  for (const Case& c : cases) {
    TaskRecord r = make_task(c.n, c.saved);
    r.project_path = committed_project("p" + std::to_string(c.n), 0x700 + c.n);
    r.elapsed_ms = 9000;
    r.eta_seconds = 3.0;
    TaskError failure;
    failure.code = "PIPELINE_FAILED";
    r.error = failure;
    TaskRun run = make_run(c.n);
    run.error = failure;
    r.runs.push_back(run);
    r.run_id = run.run_id;
    saved.push_back(r);
  }
  save(saved);

  TaskService service = TaskService::at(service_dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const TaskRecord r = service.get(task_uuid(c.n)).value();
    const stdfs::path folder = *saved[c.n - 1].project_path;
    const auto t = transaction_of(folder);
    EXPECT_EQ(r.status, TaskStatus::Completed);
    EXPECT_EQ(r.stage, project::PipelineStage::Completed);
    EXPECT_EQ(r.project_id, task_uuid(0x700 + c.n));
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.runs.back().error);
    EXPECT_EQ(r.runs.back().ended_at, t.committed_at);
    EXPECT_EQ(r.updated_at, t.committed_at);
    EXPECT_EQ(r.progress, 100.0f);
    EXPECT_FALSE(r.eta_seconds);
    ASSERT_TRUE(r.result);
    auto result = pipeline::PipelineResult::from_json(*r.result).value();
    EXPECT_EQ(result.finalPly, folder / "output/final.ply");
    EXPECT_EQ(result.splatCount, 20u);

    // The project's own records say the same, and the transaction is finished.
    auto m = project::ProjectMetadata::parse(read(folder / "project.json")).value();
    EXPECT_EQ(m.status, project::ProjectStatus::Completed);
    EXPECT_EQ(m.output_path, folder / "output/final.ply");
    EXPECT_EQ(m.duration_ms, 9000u);
    EXPECT_FALSE(m.failure_message);
    EXPECT_EQ(project::PipelineStateFile::parse(read(folder / "state.json"))->stage,
              project::PipelineStage::Completed);
    EXPECT_EQ(t.phase, pipeline::PublicationPhase::Reconciled);
  }

  // A later process finds everything in line and changes nothing.
  const std::string settled = read(service_dir() / "tasks.json");
  TaskService again = TaskService::at(service_dir());
  ASSERT_TRUE(again.initialize());
  EXPECT_EQ(read(service_dir() / "tasks.json"), settled);

  // A published model altered afterwards, its size kept, is checked again by the next load: the
  // task that showed it is interrupted with the artifact error.
  const stdfs::path model = *saved[0].project_path / "output/final.ply";
  std::string bytes = read(model);
  bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
  write(model, bytes);
  const TaskRecord altered = TaskService::at(service_dir()).get(task_uuid(1)).value();
  EXPECT_EQ(altered.status, TaskStatus::Interrupted);
  ASSERT_TRUE(altered.error);
  EXPECT_EQ(altered.error->code, "ARTIFACT_UNAVAILABLE");
  EXPECT_FALSE(altered.result);
}

TEST_F(RegistryPublication, ACommittedModelThatIsGoneInterruptsTheTask) {
  TaskRecord r = make_task(1, TaskStatus::Completed);
  r.project_path = committed_project("gone", 0x800);
  r.result = json::Value(json::Value::object());
  TaskRun run = make_run(1);
  run.logs.emplace("colmap", json::Value(json::Value::object()));
  r.runs.push_back(run);
  save({r});
  stdfs::remove(*r.project_path / "output/final.ply");

  const TaskRecord loaded = TaskService::at(service_dir()).get(r.task_id).value();
  EXPECT_EQ(loaded.status, TaskStatus::Interrupted);
  EXPECT_EQ(loaded.revision, r.revision + 1);
  EXPECT_FALSE(loaded.result);
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->code, "ARTIFACT_UNAVAILABLE");
  EXPECT_EQ(loaded.error->log_sources, std::vector<std::string>{"colmap"});
  // The transaction is left committed for the recovery entry to inspect.
  EXPECT_EQ(transaction_of(*r.project_path).phase, pipeline::PublicationPhase::Committed);
}

// A project whose records do not read (a damaged transaction, a project.json with an unknown
// status) changes nothing of that project: the task is reported with the file's path, and the
// load goes on for every other task.
TEST_F(RegistryPublication, AProjectWhoseRecordsDoNotReadIsLeftAsItIsAndReported) {
  TaskRecord damaged = make_task(1, TaskStatus::Running);
  damaged.project_path = committed_project("damaged", 0x900);
  write(pipeline::transaction_path(*damaged.project_path), "{not json");
  TaskRecord odd = make_task(2, TaskStatus::Completed);
  odd.project_path = committed_project("odd", 0x901);
  {
    // Committed, so the load would rewrite project.json, which names a status it cannot read.
    std::string text = read(*odd.project_path / "project.json");
    const std::string running = "\"status\": \"running\"";
    ASSERT_NE(text.find(running), std::string::npos) << text;
    text.replace(text.find(running), running.size(), "\"status\": \"processing\"");
    write(*odd.project_path / "project.json", text);
  }
  TaskRecord fine = make_task(3, TaskStatus::Running);
  fine.project_path = committed_project("fine", 0x902);
  save({damaged, odd, fine});
  const std::string damaged_before = read(*damaged.project_path / "project.json");
  const std::string odd_before = read(*odd.project_path / "project.json");

  TaskService service = TaskService::at(service_dir());
  auto got = service.get(damaged.task_id);
  ASSERT_TRUE(got) << got.error().display();
  // The task's own record is settled; its project's files are not touched.
  EXPECT_EQ(got->status, TaskStatus::Interrupted);
  EXPECT_EQ(read(*damaged.project_path / "project.json"), damaged_before);
  EXPECT_EQ(read(*odd.project_path / "project.json"), odd_before);
  EXPECT_EQ(service.get(odd.task_id).value().status, TaskStatus::Completed);
  EXPECT_EQ(service.get(fine.task_id).value().status, TaskStatus::Completed);
  const std::vector<std::string> warnings = service.load_warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(pipeline::transaction_path(*damaged.project_path).string()),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find((*odd.project_path / "project.json").string()), std::string::npos)
      << warnings[1];
  // Each says what became of its task: the running one was cut off, the settled one kept.
  EXPECT_NE(warnings[0].find("was marked interrupted and its project left as it is"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find(" was left as it is"), std::string::npos) << warnings[1];
  EXPECT_EQ(warnings[1].find("marked interrupted"), std::string::npos) << warnings[1];
}

// Records that name a project outside the projects root they belong to (a crafted file, or one
// copied from another machine) never reach that project: neither its project.json nor its
// publication transaction is rewritten.
TEST_F(RegistryPublication, AProjectOutsideTheProjectsRootIsNeverSettled) {
  const stdfs::path root = dir / "Root";
  stdfs::create_directories(root);
  const stdfs::path foreign = committed_project("foreign", 0xa00);
  // A link inside the root that leads out counts as outside too.
  stdfs::create_directory_symlink(foreign, root / "door");
  TaskRecord direct = make_task(1, TaskStatus::Running);
  direct.project_path = foreign;
  TaskRecord through_link = make_task(2, TaskStatus::Running);
  through_link.project_path = root / "door";
  TaskRecord dotted = make_task(3, TaskStatus::Running);
  dotted.project_path = root / ".." / "Projects" / "foreign";
  const stdfs::path records = root / ".cli-task-records";
  Registry reg;
  for (const TaskRecord& r : {direct, through_link, dotted}) reg.tasks.emplace(r.task_id, r);
  write(records / "tasks.json", reg.to_file_text().value());
  const std::string project_before = read(foreign / "project.json");
  const std::string transaction_before = read(pipeline::transaction_path(foreign));

  TaskService service = TaskService::at(records).with_projects_root(root);
  auto all = service.all();
  ASSERT_TRUE(all) << all.error().display();
  for (const TaskRecord& r : *all) {
    EXPECT_EQ(r.status, TaskStatus::Interrupted) << r.task_id;
    EXPECT_FALSE(r.result) << r.task_id;
  }
  EXPECT_EQ(read(foreign / "project.json"), project_before);
  EXPECT_EQ(read(pipeline::transaction_path(foreign)), transaction_before);
  EXPECT_EQ(service.load_warnings().size(), 3u);

  // The same project inside the root is settled as before.
  TaskService inside = TaskService::at(dir / "service").with_projects_root(dir / "Projects");
  Registry again;
  again.tasks.emplace(direct.task_id, direct);
  write(dir / "service" / "tasks.json", again.to_file_text().value());
  EXPECT_EQ(inside.get(direct.task_id).value().status, TaskStatus::Completed);
}

}  // namespace
}  // namespace tz::tasks
