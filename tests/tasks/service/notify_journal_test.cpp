// What a run sends to an attached viewer (coalesced task updates) and what it leaves in the
// project's logs folder (its activity journal, registered in the run).
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/fs.h"
#include "core/result_checks.h"
#include "project/records/metadata.h"
#include "tasks/service/fake_run.h"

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

TEST(TaskNotifications, StagesGoAtOnceProgressWaitsForTheTickAndTheEndIsSent) {
  const stdfs::path root = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
  stdfs::create_directories(root);
  std::ofstream(root / "walk.mp4") << "x";
  testing::HeldRun held;
  TaskService s = TaskService::at(root / "svc").with_pipeline_factory(held.factory().factory());
  auto received = std::make_shared<Received>();
  s.attach([received](TaskUpdate u) {
    std::lock_guard l(received->m);
    received->updates.push_back(std::move(u));
  });
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root;
  auto task = s.create(r);
  ASSERT_EQ(received->size(), 1u);  // the new task
  auto receipt = s.start(task->task_id, {});
  const Uuid run = *receipt->run_id;
  held.wait_entered();
  const size_t after_start = received->size();

  // The first event of a starting task is sent before any tick, with the event.
  s.on_event(task->task_id, run, event(1, EventKind::Stage, PipelineStage::ProbingVideo, 1));
  ASSERT_EQ(received->size(), after_start + 1);
  EXPECT_EQ(received->last().events.size(), 1u);
  EXPECT_EQ(received->last().task.fields.find("status")->as_string(), "running");

  // Progress within the step waits for the pump; one tick sends them together.
  for (uint64_t i = 2; i <= 5; ++i)
    s.on_event(task->task_id, run, event(i, EventKind::Log, PipelineStage::ProbingVideo, 1));
  EXPECT_EQ(received->size(), after_start + 1);
  s.flush_notifications();
  ASSERT_EQ(received->size(), after_start + 2);
  EXPECT_EQ(received->last().events.size(), 4u);
  s.flush_notifications();  // nothing pending: nothing sent
  EXPECT_EQ(received->size(), after_start + 2);

  held.release->cancel();
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The terminal notification follows the release of the generation lock, so it is awaited
  // after the run has settled.
  auto status = [&] { return received->last().task.fields.find("status")->as_string(); };
  while ((!s.execution_settled(run) || status() != "completed") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(status(), "completed");
  // A forced notification of a finished task still goes out.
  const size_t before = received->size();
  s.notify(task->task_id);
  EXPECT_EQ(received->size(), before + 1);
  stdfs::remove_all(root);
}

// The task's record as tasks.json holds it (the object carrying its task_id), or null.
const json::Value* stored_task(const json::Value& v, const std::string& id) {
  if (v.is_object()) {
    if (const json::Value* t = v.find("task_id"); t && t->is_string() && t->as_string() == id)
      return &v;
    for (const auto& member : v.members())
      if (const json::Value* found = stored_task(member.value, id)) return found;
  } else if (v.is_array()) {
    for (const auto& item : v.items())
      if (const json::Value* found = stored_task(item, id)) return found;
  }
  return nullptr;
}

// Every whole percentage a follower is shown is on disk before it is sent: a program killed
// right after it comes back with the progress its run reached.
TEST(TaskNotifications, AFigureIsWrittenBeforeItIsShown) {
  const stdfs::path root = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
  stdfs::create_directories(root);
  std::ofstream(root / "walk.mp4") << "x";
  testing::HeldRun held;
  TaskService s = TaskService::at(root / "svc").with_pipeline_factory(held.factory().factory());
  std::string task_id;
  // What was shown, and what tasks.json held at that moment.
  std::vector<std::pair<double, double>> seen;
  s.attach([&](TaskUpdate u) {
    const json::Value* shown = u.task.fields.find("estimated_progress");
    if (task_id.empty() || !shown || !shown->is_number()) return;
    auto text = fs::read_file_nofollow(s.registry_path(), 1 << 24);
    ASSERT_TRUE(text);
    auto stored = json::parse(*text);
    ASSERT_TRUE(stored);
    const json::Value* t = stored_task(*stored, task_id);
    const json::Value* on_disk = t ? t->find("estimated_progress") : nullptr;
    seen.emplace_back(shown->as_double(),
                      on_disk && on_disk->is_number() ? on_disk->as_double() : -1.0);
  });
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root;
  auto task = s.create(r);
  auto receipt = s.start(task->task_id, {});
  const Uuid run = *receipt->run_id;
  held.wait_entered();
  task_id = task->task_id;
  const PipelineStage stages[] = {PipelineStage::ProbingVideo, PipelineStage::ExtractingFrames,
                                  PipelineStage::ExtractingFeatures, PipelineStage::Matching};
  const float figures[] = {3.0f, 21.4f, 47.6f, 68.7f};
  for (uint64_t i = 0; i < 4; ++i) {
    s.on_event(task->task_id, run, event(i + 1, EventKind::Stage, stages[i], figures[i]));
    s.flush_notifications();
  }
  ASSERT_GE(seen.size(), 4u);
  for (const auto& [shown, stored] : seen)
    EXPECT_GE(std::lround(stored), std::lround(shown))
        << shown << " shown, " << stored << " stored";
  EXPECT_NEAR(seen.back().first, 68.7, 0.01);

  held.release->cancel();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!s.execution_settled(run) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  s.attach({});
  stdfs::remove_all(root);
}

// A follower that detaches may free what its emitter holds: once attach returns, the emitter
// it replaced is not running and is never called again, even by a tick already under way.
TEST(TaskNotifications, AnEmitterIsNeverCalledAfterItWasReplaced) {
  const stdfs::path root = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
  stdfs::create_directories(root);
  std::ofstream(root / "walk.mp4") << "x";
  testing::HeldRun held;
  TaskService s = TaskService::at(root / "svc").with_pipeline_factory(held.factory().factory());
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root;
  auto task = s.create(r);
  auto receipt = s.start(task->task_id, {});
  const Uuid run = *receipt->run_id;
  held.wait_entered();
  s.on_event(task->task_id, run, event(1, EventKind::Stage, PipelineStage::ProbingVideo, 1));

  std::atomic<bool> entered{false}, inside{false}, detached{false}, called_late{false};
  s.attach([&](TaskUpdate) {
    if (detached) called_late = true;
    inside = true;
    entered = true;
    std::this_thread::sleep_for(150ms);
    inside = false;
  });
  s.on_event(task->task_id, run, event(2, EventKind::Log, PipelineStage::ProbingVideo, 2));
  // A tick skips while a checkpoint holds the gate: the next one sends.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::thread tick([&] {
    while (!entered && std::chrono::steady_clock::now() < deadline) {
      s.flush_notifications();
      std::this_thread::sleep_for(1ms);
    }
  });
  while (!entered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  if (!entered) tick.join();
  ASSERT_TRUE(entered) << "no tick sent the pending event";
  s.attach({});
  const bool still_inside = inside;
  detached = true;
  if (tick.joinable()) tick.join();
  EXPECT_FALSE(still_inside) << "attach returned while the replaced emitter was running";
  s.on_event(task->task_id, run, event(3, EventKind::Log, PipelineStage::ProbingVideo, 3));
  s.flush_notifications();
  s.notify(task->task_id);
  EXPECT_FALSE(called_late);

  held.release->cancel();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!s.execution_settled(run) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  stdfs::remove_all(root);
}

TEST(TaskActivityJournal, TheRunsEventsAreJournaledInTheProjectAndRegistered) {
  const stdfs::path root = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
  stdfs::create_directories(root);
  std::ofstream(root / "walk.mp4") << "x";
  testing::HeldRun held;
  TaskService s = TaskService::at(root / "svc").with_pipeline_factory(held.factory().factory());
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root;
  auto task = s.create(r);
  auto receipt = s.start(task->task_id, {});
  const Uuid run = *receipt->run_id;
  held.wait_entered();
  const auto intent = *s.get(task->task_id)->creation_intent;
  stdfs::create_directories(intent.project_path);
  project::ProjectMetadata m;
  m.id = intent.project_id;
  m.project_path = intent.project_path;
  m.workspace_task_id = task->task_id;
  ASSERT_TRUE(s.bind_created_project(task->task_id, run, m));
  s.on_event(task->task_id, run, event(1, EventKind::Stage, PipelineStage::ProbingVideo, 1, "one"));
  s.on_event(task->task_id, run, event(2, EventKind::Heartbeat, PipelineStage::ProbingVideo));
  s.on_event(task->task_id, run, event(3, EventKind::Log, PipelineStage::ProbingVideo, 1, "two"));
  held.release->cancel();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!s.execution_settled(run) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);

  const stdfs::path journal = intent.project_path / "logs" / ("activity-" + run + ".log");
  const std::string text = value_of(fs::read_file_nofollow(journal, 1 << 20));
  EXPECT_NE(text.find("\"message\":\"one\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"message\":\"two\""), std::string::npos) << text;
  EXPECT_EQ(text.find("heartbeat"), std::string::npos) << text;
  const TaskRecord done = *s.get(task->task_id);
  bool registered = false;
  for (const auto& [source, log] : done.runs.back().logs) {
    const json::Value* activity = log.find("activity");
    if (activity && activity->as_bool()) {
      registered = true;
      EXPECT_TRUE(log.find("activity_complete") && log.find("activity_complete")->as_bool());
    }
  }
  EXPECT_TRUE(registered);
  stdfs::remove_all(root);
}

// A journal that had to drop an event reads incomplete in the task as soon as it is read, not only
// once the run has ended.
TEST(TaskActivityJournal, ADroppedEventShowsInTheRunningTask) {
  const stdfs::path root = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
  stdfs::create_directories(root);
  std::ofstream(root / "walk.mp4") << "x";
  testing::HeldRun held;
  TaskService s = TaskService::at(root / "svc").with_pipeline_factory(held.factory().factory());
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root;
  auto task = s.create(r);
  auto receipt = s.start(task->task_id, {});
  const Uuid run = *receipt->run_id;
  held.wait_entered();
  const auto intent = *s.get(task->task_id)->creation_intent;
  stdfs::create_directories(intent.project_path);
  project::ProjectMetadata m;
  m.id = intent.project_id;
  m.project_path = intent.project_path;
  m.workspace_task_id = task->task_id;
  ASSERT_TRUE(s.bind_created_project(task->task_id, run, m));
  s.on_event(task->task_id, run, event(1, EventKind::Stage, PipelineStage::ProbingVideo, 1, "one"));
  // The activity log of the run as the task shows it; none before the journal's header is written.
  auto activity = [&](const TaskRecord& t) -> std::optional<json::Value> {
    for (const auto& [source, log] : t.runs.back().logs)
      if (const json::Value* a = log.find("activity"); a && a->as_bool()) return log;
    return std::nullopt;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!activity(*s.get(task->task_id)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  const auto complete = [](const json::Value& log) {
    const json::Value* c = log.find("activity_complete");
    return c && c->is_bool() && c->as_bool();
  };
  auto before = activity(*s.get(task->task_id));
  ASSERT_TRUE(before);
  EXPECT_TRUE(complete(*before)) << before->dump();

  // A line longer than the journal takes is dropped.
  s.on_event(task->task_id, run,
             event(2, EventKind::Log, PipelineStage::ProbingVideo, 1, std::string(70'000, 'x')));
  for (const TaskRecord& t : {*s.get(task->task_id), s.all()->front()}) {
    auto after = activity(t);
    ASSERT_TRUE(after);
    EXPECT_FALSE(complete(*after)) << after->dump();
  }
  held.release->cancel();
  while (!s.execution_settled(run) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace tz::tasks
