// What a run sends to an attached viewer (coalesced task updates) and what it leaves in the
// project's logs folder (its activity journal, registered in the run).
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files/fs.h"
#include "core/result_checks.h"
#include "project/records/metadata.h"
#include "tasks/service/fake_run.h"
#include "tasks/service/run/reached_progress.h"

namespace tz::tasks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::EventKind;
using project::PipelineStage;
using testing::event;

struct Received {
  std::mutex m;
  std::vector<TaskUpdate> updates;
  size_t size() {
    std::lock_guard l(m);
    return updates.size();
  }
  TaskUpdate last() {
    std::lock_guard l(m);
    return updates.back();
  }
};

// One task of a fresh service over a held run: created, started on demand; when the test ends
// the run is let go, the follower detached and the folder removed.
struct HeldTask {
  HeldTask()
      : root(fresh_root()),
        s(TaskService::at(root / "svc").with_pipeline_factory(held.factory().factory())) {}
  ~HeldTask() {
    release();
    s.attach({});
    stdfs::remove_all(root);
  }

  static stdfs::path fresh_root() {
    const stdfs::path root = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
    stdfs::create_directories(root);
    std::ofstream(root / "walk.mp4") << "x";
    return root;
  }
  void create() {
    CreateRequest r;
    r.input_path = root / "walk.mp4";
    r.projects_root = root;
    id = s.create(r)->task_id;
  }
  // Starts the task (created first if need be) and waits until its run is under way.
  void start() {
    if (id.empty()) create();
    run = *s.start(id, {})->run_id;
    held.wait_entered();
  }
  void on_event(pipeline::PipelineEvent e) { s.on_event(id, run, std::move(e)); }
  // The project the run would create, made and bound to the task; its folder.
  stdfs::path bind_project() {
    const auto intent = *s.get(id)->creation_intent;
    stdfs::create_directories(intent.project_path);
    project::ProjectMetadata m;
    m.id = intent.project_id;
    m.project_path = intent.project_path;
    m.workspace_task_id = id;
    EXPECT_TRUE(s.bind_created_project(id, run, m));
    return intent.project_path;
  }
  // Lets the run end and waits (up to 20 s) until it has settled.
  void release() {
    if (run.empty() || released) return;
    released = true;
    held.release->cancel();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!s.execution_settled(run) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
  }

  const stdfs::path root;
  testing::HeldRun held;
  TaskService s;
  std::string id;
  Uuid run;
  bool released = false;
};

TEST(TaskNotifications, StagesGoAtOnceProgressWaitsForTheTickAndTheEndIsSent) {
  HeldTask t;
  auto received = std::make_shared<Received>();
  t.s.attach([received](TaskUpdate u) {
    std::lock_guard l(received->m);
    received->updates.push_back(std::move(u));
  });
  t.create();
  ASSERT_EQ(received->size(), 1u);  // the new task
  t.start();
  const size_t after_start = received->size();

  // The first event of a starting task is sent before any tick, with the event.
  t.on_event(event(1, EventKind::Stage, PipelineStage::ProbingVideo, 1));
  ASSERT_EQ(received->size(), after_start + 1);
  EXPECT_EQ(received->last().events.size(), 1u);
  EXPECT_EQ(received->last().task.fields.find("status")->as_string(), "running");

  // Progress within the step waits for the pump; one tick sends them together.
  for (uint64_t i = 2; i <= 5; ++i)
    t.on_event(event(i, EventKind::Log, PipelineStage::ProbingVideo, 1));
  EXPECT_EQ(received->size(), after_start + 1);
  t.s.flush_notifications();
  ASSERT_EQ(received->size(), after_start + 2);
  EXPECT_EQ(received->last().events.size(), 4u);
  t.s.flush_notifications();  // nothing pending: nothing sent
  EXPECT_EQ(received->size(), after_start + 2);

  // The terminal notification follows the release of the generation lock, so it is awaited
  // after the run has settled.
  t.release();
  auto status = [&] { return received->last().task.fields.find("status")->as_string(); };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (status() != "completed" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(status(), "completed");
  // A forced notification of a finished task still goes out.
  const size_t before = received->size();
  t.s.notify(t.id);
  EXPECT_EQ(received->size(), before + 1);
}

// Every whole percentage a follower is shown is on disk before it is sent, in the running
// task's own record: a program killed right after comes back with the progress its run
// reached. tasks.json is not rewritten for it (each rewrite would cost a run more the longer
// the history grows).
TEST(TaskNotifications, AFigureIsWrittenBeforeItIsShown) {
  HeldTask t;
  std::string task_id;
  // What was shown, and what the task's own record held at that moment.
  std::vector<std::pair<double, double>> seen;
  t.s.attach([&](TaskUpdate u) {
    const json::Value* shown = u.task.fields.find("estimated_progress");
    if (task_id.empty() || !shown || !shown->is_number()) return;
    const auto kept = read_reached_progress(t.s.directory(), task_id, t.run);
    seen.emplace_back(shown->as_double(), kept ? *kept : -1.0);
  });
  t.start();
  task_id = t.id;
  const auto registry_before = fs::read_file_nofollow(t.s.registry_path());
  ASSERT_TRUE(registry_before);
  const PipelineStage stages[] = {PipelineStage::ProbingVideo, PipelineStage::ExtractingFrames,
                                  PipelineStage::ExtractingFeatures, PipelineStage::Matching};
  const float figures[] = {3.0f, 21.4f, 47.6f, 68.7f};
  for (uint64_t i = 0; i < 4; ++i) {
    t.on_event(event(i + 1, EventKind::Stage, stages[i], figures[i]));
    t.s.flush_notifications();
  }
  ASSERT_GE(seen.size(), 4u);
  for (const auto& [shown, stored] : seen)
    EXPECT_GE(std::lround(stored), std::lround(shown))
        << shown << " shown, " << stored << " stored";
  EXPECT_NEAR(seen.back().first, 68.7, 0.01);
  EXPECT_EQ(fs::read_file_nofollow(t.s.registry_path()).value_or(""), *registry_before)
      << "a rising figure rewrote tasks.json";

  // The program is gone (another service reads the folder as the next start would): the task
  // is interrupted at the figure it showed, and its own record has served.
  TaskService next = TaskService::at(t.s.directory());
  ASSERT_TRUE(next.initialize());
  auto record = next.get(task_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, TaskStatus::Interrupted);
  ASSERT_TRUE(record->estimated_progress);
  EXPECT_NEAR(*record->estimated_progress, 68.7, 0.01);
  EXPECT_FALSE(stdfs::exists(reached_progress_path(t.s.directory(), task_id)));
  // The follower holds this test's locals: it is detached before they go.
  t.release();
  t.s.attach({});
}

// A figure kept for another run, or one that does not read, is not taken.
TEST(TaskNotifications, AKeptFigureOfAnotherRunOrThatDoesNotReadIsNotTaken) {
  const stdfs::path dir = HeldTask::fresh_root();
  const Uuid task = crypto::uuid_v4(), run = crypto::uuid_v4();
  ASSERT_TRUE(write_reached_progress(dir, task, run, 42.5f));
  EXPECT_EQ(read_reached_progress(dir, task, run), 42.5f);
  EXPECT_FALSE(read_reached_progress(dir, task, crypto::uuid_v4()));
  const stdfs::path path = reached_progress_path(dir, task);
  for (const std::string& text :
       {fmt::format(R"({{"run_id":"{}","estimated_progress":140}})", run),
        fmt::format(R"({{"run_id":"{}","estimated_progress":"42"}})", run),
        fmt::format(R"({{"run_id":"{}","estimated_progress":42{}}})", run, std::string(5000, ' ')),
        std::string("{")}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(read_reached_progress(dir, task, run)) << text.substr(0, 60);
  }
  // A link in its place is not followed.
  std::ofstream(dir / "elsewhere.json")
      << fmt::format(R"({{"run_id":"{}","estimated_progress":42}})", run);
  stdfs::remove(path);
  stdfs::create_symlink(dir / "elsewhere.json", path);
  EXPECT_FALSE(read_reached_progress(dir, task, run));
  // An id that is no task id names no file: nothing is written, read or removed outside.
  stdfs::create_directories(dir / "records/running");
  std::ofstream(dir / "outside.json") << "kept";
  for (const std::string id : {"../../outside", "x/../../../outside", ""}) {
    EXPECT_FALSE(write_reached_progress(dir / "records", id, run, 42.5f)) << id;
    EXPECT_FALSE(read_reached_progress(dir / "records", id, run)) << id;
    forget_reached_progress(dir / "records", id);
  }
  EXPECT_TRUE(stdfs::exists(dir / "outside.json"));
  stdfs::remove_all(dir);
}

// A follower that detaches may free what its emitter holds: once attach returns, the emitter
// it replaced is not running and is never called again, even by a tick already under way.
TEST(TaskNotifications, AnEmitterIsNeverCalledAfterItWasReplaced) {
  HeldTask t;
  t.start();
  t.on_event(event(1, EventKind::Stage, PipelineStage::ProbingVideo, 1));

  std::atomic<bool> entered{false}, inside{false}, detached{false}, called_late{false};
  t.s.attach([&](TaskUpdate) {
    if (detached) called_late = true;
    inside = true;
    entered = true;
    std::this_thread::sleep_for(150ms);
    inside = false;
  });
  t.on_event(event(2, EventKind::Log, PipelineStage::ProbingVideo, 2));
  // A tick skips while a checkpoint holds the gate: the next one sends.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::thread tick([&] {
    while (!entered && std::chrono::steady_clock::now() < deadline) {
      t.s.flush_notifications();
      std::this_thread::sleep_for(1ms);
    }
  });
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!entered) tick.join();
  ASSERT_TRUE(entered) << "no tick sent the pending event";
  t.s.attach({});
  const bool still_inside = inside;
  detached = true;
  if (tick.joinable()) tick.join();
  EXPECT_FALSE(still_inside) << "attach returned while the replaced emitter was running";
  t.on_event(event(3, EventKind::Log, PipelineStage::ProbingVideo, 3));
  t.s.flush_notifications();
  t.s.notify(t.id);
  EXPECT_FALSE(called_late);
}

TEST(TaskActivityJournal, TheRunsEventsAreJournaledInTheProjectAndRegistered) {
  HeldTask t;
  t.start();
  const stdfs::path project = t.bind_project();
  t.on_event(event(1, EventKind::Stage, PipelineStage::ProbingVideo, 1, "one"));
  t.on_event(event(2, EventKind::Heartbeat, PipelineStage::ProbingVideo));
  t.on_event(event(3, EventKind::Log, PipelineStage::ProbingVideo, 1, "two"));
  t.release();

  const stdfs::path journal = project / "logs" / ("activity-" + t.run + ".log");
  const std::string text = value_of(fs::read_file_nofollow(journal, 1 << 20));
  EXPECT_NE(text.find("\"message\":\"one\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"message\":\"two\""), std::string::npos) << text;
  EXPECT_EQ(text.find("heartbeat"), std::string::npos) << text;
  const TaskRecord done = *t.s.get(t.id);
  bool registered = false;
  for (const auto& [source, log] : done.runs.back().logs) {
    const json::Value* activity = log.find("activity");
    if (activity && activity->as_bool()) {
      registered = true;
      EXPECT_TRUE(log.find("activity_complete") && log.find("activity_complete")->as_bool());
    }
  }
  EXPECT_TRUE(registered);
}

// A journal that had to drop an event reads incomplete in the task as soon as it is read, not only
// once the run has ended.
TEST(TaskActivityJournal, ADroppedEventShowsInTheRunningTask) {
  HeldTask t;
  t.start();
  t.bind_project();
  t.on_event(event(1, EventKind::Stage, PipelineStage::ProbingVideo, 1, "one"));
  // The activity log of the run as the task shows it; none before the journal's header is written.
  auto activity = [&](const TaskRecord& r) -> std::optional<json::Value> {
    for (const auto& [source, log] : r.runs.back().logs)
      if (const json::Value* a = log.find("activity"); a && a->as_bool()) return log;
    return std::nullopt;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!activity(*t.s.get(t.id)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  const auto complete = [](const json::Value& log) {
    const json::Value* c = log.find("activity_complete");
    return c && c->is_bool() && c->as_bool();
  };
  auto before = activity(*t.s.get(t.id));
  ASSERT_TRUE(before);
  EXPECT_TRUE(complete(*before)) << before->dump();

  // A line longer than the journal takes is dropped.
  t.on_event(event(2, EventKind::Log, PipelineStage::ProbingVideo, 1, std::string(70'000, 'x')));
  for (const TaskRecord& r : {*t.s.get(t.id), t.s.all()->front()}) {
    auto after = activity(r);
    ASSERT_TRUE(after);
    EXPECT_FALSE(complete(*after)) << after->dump();
  }
}

}  // namespace
}  // namespace tz::tasks
