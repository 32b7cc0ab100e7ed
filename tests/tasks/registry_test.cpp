#include "tasks/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/fs.h"
#include "core/records/json.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/test_env.h"
#include "task_fixture.h"
#include "tasks/service/run/run_lock.h"

namespace tz::tasks {
namespace {

using testing::make_run;
using testing::make_task;
using testing::task_uuid;

class TaskRegistryStore : public project::testing::TempHome {
 public:
  std::filesystem::path service_dir() const { return dir / "service"; }
  std::filesystem::path tasks_json() const { return service_dir() / "tasks.json"; }

  void save(const std::vector<TaskRecord>& records) {
    Registry reg;
    for (const auto& r : records) reg.tasks.emplace(r.task_id, r);
    write(tasks_json(), reg.to_file_text().value());
  }

  std::vector<std::filesystem::path> set_aside_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(service_dir()))
      if (e.path().filename().string().rfind("tasks.json.corrupt-", 0) == 0)
        out.push_back(e.path());
    return out;
  }
};

TEST_F(TaskRegistryStore, FirstListingWithoutAFileWritesAnEmptyRegistry) {
  TaskService service = TaskService::at(service_dir());
  auto all = service.all();
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(json::parse(read(tasks_json())).value().find("tasks")->dump(), "{}");
  EXPECT_EQ(service.lock_path(), service_dir() / "generation.lock");
  // tasks.json is all the folder holds: a write leaves no lock file or temporary beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(service_dir()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tasks.json"});
}

TEST_F(TaskRegistryStore, LoadSettlesTasksThatWereCutOff) {
  // A running task whose project exists but never completed, one without a project, and the
  // statuses that load unchanged.
  const std::filesystem::path project_dir = dir / "Projects" / "walk";
  project::ProjectMetadata m;
  m.id = task_uuid(0x500);
  m.source_path = "/captures/walk.mp4";
  m.project_path = project_dir;
  m.duration_ms = 10;
  write(project_dir / "project.json", m.to_json().pretty());

  TaskRecord with_project = make_task(1, TaskStatus::Running);
  with_project.project_path = project_dir;
  with_project.elapsed_ms = 5000;
  with_project.eta_seconds = 12.5;
  TaskRun run = make_run(1);
  run.ended_at = testing::at_second(300);
  with_project.runs.push_back(run);
  with_project.run_id = run.run_id;
  TaskRecord cancelling = make_task(2, TaskStatus::Cancelling);
  std::vector<TaskRecord> saved = {with_project, cancelling, make_task(3, TaskStatus::Created),
                                   make_task(4, TaskStatus::Failed),
                                   make_task(5, TaskStatus::Cancelled)};
  save(saved);

  TaskService service = TaskService::at(service_dir());
  for (int n : {1, 2}) {
    const TaskRecord r = service.get(task_uuid(n)).value();
    EXPECT_EQ(r.status, TaskStatus::Interrupted) << n;
    EXPECT_EQ(r.revision, 2u);
    EXPECT_FALSE(r.eta_seconds);
    EXPECT_GT(r.updated_at, testing::at_second(1000));
  }
  EXPECT_FALSE(service.get(task_uuid(1))->runs.back().ended_at);
  for (int n : {3, 4, 5})
    EXPECT_EQ(service.get(task_uuid(n))->to_json(), saved[n - 1].to_json()) << n;

  auto project = project::ProjectMetadata::parse(read(project_dir / "project.json"));
  ASSERT_TRUE(project);
  EXPECT_EQ(project->status, project::ProjectStatus::Interrupted);
  EXPECT_EQ(project->duration_ms, 5000u);

  // What was settled is on disk: a second process sees the same records.
  TaskService again = TaskService::at(service_dir());
  EXPECT_EQ(again.get(task_uuid(1))->to_json(), service.get(task_uuid(1))->to_json());
}

// A run cut off after its project recorded why it failed (its terminal save was lost, as on a
// full disk): the task takes that failure instead of a reasonless "interrupted", and the
// project's own record is left as it says.
TEST_F(TaskRegistryStore, ACutOffTaskTakesTheFailureItsProjectRecorded) {
  const std::filesystem::path project_dir = dir / "Projects" / "full";
  project::ProjectMetadata m;
  m.id = task_uuid(0x600);
  m.source_path = "/captures/walk.mp4";
  m.project_path = project_dir;
  m.status = project::ProjectStatus::Failed;
  m.failure_message = "文件读写失败：No space left on device (os error 28)";
  write(project_dir / "project.json", m.to_json().pretty());
  const std::string project_before = read(project_dir / "project.json");
  TaskRecord r = make_task(1, TaskStatus::Running);
  r.project_path = project_dir;
  r.runs.push_back(make_run(1));
  r.run_id = r.runs.back().run_id;
  save({r});

  const TaskRecord loaded = TaskService::at(service_dir()).get(r.task_id).value();
  EXPECT_EQ(loaded.status, TaskStatus::Failed);
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->message, *m.failure_message);
  ASSERT_TRUE(loaded.runs.back().error);
  EXPECT_EQ(loaded.runs.back().error->message, *m.failure_message);
  EXPECT_EQ(read(project_dir / "project.json"), project_before);
}

// A small Gaussian PLY with the properties the model inspection asks for.
std::string gaussian_ply(uint32_t rows) {
  std::string text =
      "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(rows) + "\n";
  const char* names[] = {"x",       "y",       "z",       "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
                         "scale_0", "scale_1", "scale_2", "rot_0",  "rot_1",  "rot_2",  "rot_3"};
  for (const char* name : names) text += std::string("property float ") + name + "\n";
  return text + "end_header\n" + std::string(rows * std::size(names) * 4, '\0');
}

TEST_F(TaskRegistryStore, ARunningTaskWhoseProjectDurablyCompletedLoadsCompleted) {
  const std::filesystem::path project_dir = dir / "Projects" / "done";
  project::ProjectMetadata m;
  m.id = task_uuid(0x600);
  m.source_path = "/captures/walk.mp4";
  m.project_path = project_dir;
  m.status = project::ProjectStatus::Completed;
  project::ProjectOutput out;
  out.final_ply = project_dir / "final.ply";
  out.splat_count = 3;
  m.output = out;
  write(project_dir / "project.json", m.to_json().pretty());
  write(project_dir / "state.json",
        project::PipelineStateFile::created_for(presets::Quality::Balanced,
                                                project::ProjectInputType::Video)
            .pretty());
  write(project_dir / "final.ply", gaussian_ply(3));

  TaskRecord running = make_task(1, TaskStatus::Running);
  running.project_path = project_dir;
  save({running});
  const TaskRecord r = TaskService::at(service_dir()).get(running.task_id).value();
  EXPECT_EQ(r.status, TaskStatus::Completed);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, out.to_json());
  EXPECT_EQ(project::ProjectMetadata::parse(read(project_dir / "project.json"))->status,
            project::ProjectStatus::Completed);
}

TEST_F(TaskRegistryStore, ListingIsNewestFirstAndUnknownIdsAreNotFound) {
  TaskRecord a = make_task(0x10), b = make_task(0x20), older = make_task(0x30);
  b.created_at = a.created_at;
  older.created_at = testing::at_second(-5);
  save({older, a, b});
  TaskService service = TaskService::at(service_dir());
  auto all = service.all().value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].task_id, b.task_id);
  EXPECT_EQ(all[1].task_id, a.task_id);
  EXPECT_EQ(all[2].task_id, older.task_id);

  for (const char* id : {"00000099-0000-4000-8000-000000000000", "not-a-uuid"}) {
    auto missing = service.get(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "TASK_NOT_FOUND: 任务不存在");
    EXPECT_FALSE(missing.error().task_id || missing.error().run_id);
  }
  // Any UUID form finds the task.
  EXPECT_TRUE(service.get("{00000010-0000-4000-8000-000000000000}"));
}

TEST_F(TaskRegistryStore, DamagedRegistryIsKeptAsideAndTheServiceStartsEmpty) {
  TaskRecord r = make_task(1);
  const std::string mismatched =
      "{\"tasks\":{\"" + task_uuid(2) + "\":" + r.to_json().dump() + "}}";
  const std::string body = r.to_json().dump();
  const std::string key = "\"" + task_uuid(1) + "\":";
  auto with_status = [&](const std::string& status) {
    std::string text = body;
    const std::string created = "\"status\":\"created\"";
    text.replace(text.find(created), created.size(), status);
    return "{\"tasks\":{" + key + text + "}}";
  };
  std::string nested = "{\"tasks\":{" + key + body.substr(0, body.size() - 1) + ",\"x\":";
  nested += std::string(300, '[') + std::string(300, ']') + "}}}";
  const std::vector<std::string> cases = {
      "{\"tasks\": {",
      mismatched,
      "{\"tasks\":{" + key + body + "}} x",                     // trailing text
      "{\"tasks\":{" + key + "[]}}",                            // not a record
      "{\"tasks\":{\"not-a-uuid\":" + body + "}}",              // key
      with_status("\"status\":\"processing\""),                 // unknown status
      with_status("\"nostatus\":1"),                            // no status
      with_status("\"status\":\"created\",\"note\":\"\xff\""),  // not UTF-8
      with_status("\"status\":\"created\",\"note\":\"\\q\""),   // bad escape
      with_status("\"status\":\"created\",\"n\":01"),           // bad number
      nested,                                                   // too deep
  };
  for (const std::string& damaged : cases) {
    SCOPED_TRACE(damaged.substr(0, 120));
    std::filesystem::remove_all(service_dir());
    write(tasks_json(), damaged);
    TaskService service = TaskService::at(service_dir());
    auto all = service.all();
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_TRUE(all->empty());
    EXPECT_FALSE(service.get(task_uuid(2)));
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), damaged);
    EXPECT_TRUE(Registry::parse(read(tasks_json())));
    // The reader's error names the offending place by line and column.
    ASSERT_EQ(service.load_warnings().size(), 1u);
    EXPECT_TRUE(std::regex_search(service.load_warnings()[0], std::regex(" at line 1 column \\d+")))
        << service.load_warnings()[0];
  }
}

// A task given twice in the file is its later record, in either UUID form; the earlier text is
// gone from the next write, and nothing is set aside.
TEST_F(TaskRegistryStore, ATaskGivenTwiceIsItsLaterRecord) {
  TaskRecord first = make_task(1);
  TaskRecord later = make_task(1);
  later.revision = 9;
  TaskRecord other = make_task(2);
  const std::string braced = "{" + first.task_id + "}";
  const std::string other_entry = "\"" + other.task_id + "\":" + other.to_json().dump();
  for (const std::string& earlier_key : {first.task_id, braced}) {
    SCOPED_TRACE(earlier_key);
    std::filesystem::remove_all(service_dir());
    write(tasks_json(), "{\"tasks\":{\"" + earlier_key + "\":" + first.to_json().dump() + "," +
                            other_entry + ",\"" + later.task_id + "\":" + later.to_json().dump() +
                            "}}");
    TaskService service = TaskService::at(service_dir());
    auto all = service.all();
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_TRUE(set_aside_files().empty());
    // The load wrote the file again: the later record is there, the earlier one is gone.
    const std::string text = read(tasks_json());
    auto written = Registry::parse(text);
    ASSERT_TRUE(written) << written.error().display() << "\n" << text;
    EXPECT_EQ(written->tasks.size(), 2u);
    EXPECT_EQ(written->tasks.at(first.task_id).revision, 9u);
    auto got = service.get(first.task_id);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->revision, 9u);
  }
}

TEST_F(TaskRegistryStore, UnreadableRegistryFailsAndIsTriedAgain) {
  std::filesystem::create_directories(tasks_json());  // a folder where the file should be
  TaskService service = TaskService::at(service_dir());
  auto r = service.get(task_uuid(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "IO_ERROR");
  EXPECT_TRUE(std::filesystem::is_directory(tasks_json()));
  EXPECT_TRUE(set_aside_files().empty());

  std::filesystem::remove(tasks_json());
  save({make_task(1)});
  EXPECT_TRUE(service.get(task_uuid(1)));
}

// Writers that change the registry and persist at the same time: the file ends at the newest
// state, never at an older snapshot renamed over a newer one.
TEST_F(TaskRegistryStore, ConcurrentPersistsNeverLeaveAnOlderSnapshot) {
  TaskService service = TaskService::at(service_dir());
  ASSERT_TRUE(service.initialize());
  constexpr int kWriters = 6, kRounds = 30;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&service, w] {
      for (int i = 0; i < kRounds; ++i) {
        {
          auto records = service.records();
          TaskRecord r = make_task(w + 1);
          r.revision = static_cast<uint64_t>(i);
          records->registry.put(r.task_id, r);
        }
        ASSERT_TRUE(service.persist());
        // Once my persist returns, the file holds a snapshot taken after my change.
        auto on_disk = Registry::parse(read(service.registry_path()));
        ASSERT_TRUE(on_disk);
        auto mine = on_disk->tasks.find(task_uuid(w + 1));
        ASSERT_TRUE(mine != on_disk->tasks.end() && mine->second.revision == uint64_t(i))
            << "an older snapshot replaced a newer one";
      }
    });
  writers.clear();
  auto on_disk = Registry::parse(read(tasks_json()));
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->tasks.size(), static_cast<size_t>(kWriters));
  for (const auto& [id, r] : on_disk->tasks) EXPECT_EQ(r.revision, kRounds - 1u) << id;
}

// A writer killed at any moment leaves either the old registry or the new one, never a torn file.
// The writer reports each finished persist through a pipe and is killed only after its first,
// at a random point in the writes that follow, so every round kills a writer in mid-stream
// however slowly the machine runs.
TEST_F(TaskRegistryStore, KillNineDuringWritesNeverTearsTheRegistry) {
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 40; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::close(report[0]);
      TaskService service = TaskService::at(service_dir());
      if (!service.initialize()) ::_exit(3);
      for (int i = 0;; ++i) {
        {
          auto records = service.records();
          TaskRecord r = make_task(i % 50 + 1);
          r.revision = static_cast<uint64_t>(i);
          r.request_parameters = json::Value(std::string(static_cast<size_t>(i % 7) * 4096, 'x'));
          records->registry.put(r.task_id, r);
        }
        if (!service.persist()) ::_exit(4);
        if (i == 0 && ::write(report[1], "w", 1) != 1) ::_exit(5);
      }
    }
    ::close(report[1]);
    char byte = 0;
    const ssize_t got = ::read(report[0], &byte, 1);
    ::close(report[0]);
    if (got == 1) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1) << "round " << round << ": the writer never finished a persist";
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << WEXITSTATUS(status);
    auto loaded = Registry::parse(read(tasks_json()));
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().display();
    // The first persist of every round has landed; nothing later can take its record away.
    EXPECT_FALSE(loaded->tasks.empty()) << "round " << round;
  }
  EXPECT_TRUE(set_aside_files().empty());
}

// Every load writes the registry again from its records, whatever it found: a file laid out
// otherwise (compact, or with other white space) comes out in the writer's own form, a key no
// record has is dropped, and every record reads as it was.
TEST_F(TaskRegistryStore, TheLoadWritesEveryRecordAgainInTheWritersForm) {
  std::vector<TaskRecord> history;
  for (int n = 1; n <= 3; ++n) {
    TaskRecord r = make_task(n, n == 2 ? TaskStatus::Failed : TaskStatus::Completed);
    r.runs.push_back(make_run(n));
    history.push_back(r);
  }
  Registry whole;
  for (const TaskRecord& r : history) whole.tasks.emplace(r.task_id, r);
  const std::string pretty = whole.to_file_text().value();
  std::string shifted = pretty;
  const std::string second = ",\n    \"" + task_uuid(2) + "\"";
  ASSERT_NE(shifted.find(second), std::string::npos);
  shifted.replace(shifted.find(second), 6, ", \n   ");
  // A key a later version might have written, in the second record.
  json::Value with_unknown = whole.to_json();
  with_unknown.find("tasks")->find(task_uuid(2))->set("from_a_later_version", json::Value(true));
  for (const std::string& source : {whole.to_json().dump(), shifted, with_unknown.dump()}) {
    SCOPED_TRACE(source.substr(0, 60));
    std::filesystem::remove_all(service_dir());
    write(tasks_json(), source);
    TaskService service = TaskService::at(service_dir());
    auto all = service.all();
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ(read(tasks_json()), pretty);
    for (const TaskRecord& r : history)
      EXPECT_EQ(service.get(r.task_id)->to_json().dump(), r.to_json().dump());
  }
}

// A record that lacks a key it must have, or holds a value of the wrong kind, makes the whole
// file unreadable: it is kept aside and the registry starts empty, so that no write drops the
// record while the others are served as if nothing had happened.
TEST_F(TaskRegistryStore, ARecordThatDoesNotReadRefusesTheWholeFile) {
  TaskRecord good = make_task(1, TaskStatus::Completed);
  TaskRecord bad = make_task(2, TaskStatus::Failed);
  save({good, bad});
  const std::string saved = read(tasks_json());
  const std::string bad_at = task_uuid(2) + "\": {";
  const auto damage = [&](const std::string& from, const std::string& to) {
    std::string text = saved;
    const size_t at = text.find(from, text.find(bad_at));
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {damage("\"quality\": \"balanced\"", "\"quality\": \"sublime\""), "unknown variant"},
      {damage("\"runs\": [],", ""), "missing field `runs`"},
      {damage("\"revision\": 1,", "\"revision\": \"1\","), "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::filesystem::remove_all(service_dir());
    write(tasks_json(), c.text);
    TaskService service = TaskService::at(service_dir());
    auto all = service.all();
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_TRUE(all->empty());
    EXPECT_FALSE(service.get(good.task_id));
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), c.text);
    ASSERT_EQ(service.load_warnings().size(), 1u);
    EXPECT_NE(service.load_warnings()[0].find(c.reason), std::string::npos)
        << service.load_warnings()[0];
  }
}

// A registry larger than the cap is set aside without being read, and the service starts empty:
// the root stays usable.
TEST_F(TaskRegistryStore, ARegistryOverTheCapIsKeptAsideUnread) {
  std::filesystem::create_directories(service_dir());
  {
    fs::Fd fd(::open(tasks_json().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kMaxRegistryBytes + 1)), 0);  // sparse
  }
  TaskService service = TaskService::at(service_dir());
  auto all = service.all();
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_TRUE(all->empty());
  const auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(aside[0]), kMaxRegistryBytes + 1);
  EXPECT_LT(std::filesystem::file_size(tasks_json()), 100u);
  ASSERT_EQ(service.load_warnings().size(), 1u);
  EXPECT_NE(service.load_warnings()[0].find(aside[0].string()), std::string::npos);
}

// A records folder that is a symbolic link is refused: no lock file or registry appears in the
// folder it points at.
TEST_F(TaskRegistryStore, ARecordsFolderThatIsALinkIsRefused) {
  const std::filesystem::path elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, service_dir());
  TaskService service = TaskService::at(service_dir());
  auto got = service.all();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "INVALID_PATH");
  EXPECT_NE(got.error().message.find(service_dir().string()), std::string::npos);
  auto claimed = claim(service_dir());
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code, "INVALID_PATH");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace tz::tasks
