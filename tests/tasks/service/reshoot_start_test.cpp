// Starting a re-shoot task: an agent's task is checked against its source project as it is on
// disk now (a real, registered source project inspected by a real runner), before the generation
// lock is touched; saved re-shoot options must read as options.
#include <fstream>

#include <gtest/gtest.h>

#include "project/reshoot/reshoot.h"
#include "tasks/service/fake_run.h"
#include "tasks/service/reshoot_source_project.h"

namespace tz::tasks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class ReshootStart : public testing::ReshootSourceProject {
 protected:
  void SetUp() override {
    ReshootSourceProject::SetUp();
    std::ofstream(dir / "walk.mp4") << "new capture";
    factory_.script.body = [](const RunObservers&, const CancellationToken&,
                              const std::string& road) -> Result<json::Value> {
      json::Value r = json::Value::object();
      r.set("road", road);
      return r;
    };
    service_ = TaskService::at(dir / "svc").with_pipeline_factory(factory_.factory());
  }

  // The source identity a real inspection reports now.
  std::string current_identity() {
    auto info = inspect_reshoot_source(factory_.factory(), {}, std::nullopt, metadata.id);
    EXPECT_TRUE(info) << info.error().display();
    return info ? info->source_identity : std::string();
  }

  json::Value options(const std::string& source_identity) const {
    project::ReshootOptions o;
    o.condition = project::ModelCondition::Good;
    o.allow_fallback = true;
    o.source_identity = source_identity;
    o.input_identity = "input";
    o.projection = media::VideoProjection::Perspective;
    return o.to_json();
  }

  ServiceResult<TaskRecord> create(const std::string& source, json::Value reshoot_options,
                                   const std::string& source_project) {
    CreateRequest r;
    r.input_path = dir / "walk.mp4";
    r.projects_root = dir / "projects";
    r.source = source;
    json::Value params = json::Value::object();
    params.set("reshootOptions", std::move(reshoot_options));
    params.set("source_project_id", source_project);
    r.parameters = std::move(params);
    return service_.create(r);
  }

  stdfs::path lock() const { return dir / "svc" / "generation.lock"; }

  testing::FakeFactory factory_;
  TaskService service_ = TaskService::at("/nonexistent");  // replaced in SetUp
};

TEST_F(ReshootStart, AnAgentsTaskRunsOnlyOnTheSourceItInspected) {
  struct Case {
    const char* name;
    std::string source;
    std::string identity;  // empty: the current one
    std::string project;   // empty: the registered source
    std::string message;   // empty: the start is accepted
  };
  const std::string unknown = project::new_uuid();
  const std::vector<Case> cases = {
      {"unchanged source", "mcp", "", "", ""},
      {"changed source", "mcp", "stale", "", "Reshoot source changed; inspect and confirm again"},
      {"missing source", "mcp", "stale", unknown, "外部进程执行失败：项目索引中不存在该项目"},
      // The desktop checks its re-shoots itself when it starts them.
      {"desktop task", "gui", "stale", "", ""},
  };
  const std::string now = current_identity();
  ASSERT_FALSE(now.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(dir / "svc", ec);
    service_ = TaskService::at(dir / "svc").with_pipeline_factory(factory_.factory());
    auto task = create(c.source, options(c.identity.empty() ? now : c.identity),
                       c.project.empty() ? metadata.id : c.project);
    ASSERT_TRUE(task) << task.error().display();
    ASSERT_EQ(task->task_kind, "reshoot");
    auto started = service_.start(task->task_id, {});
    if (c.message.empty()) {
      ASSERT_TRUE(started) << started.error().display();
      ASSERT_TRUE(started->accepted);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!service_.execution_settled(started->run_id) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      auto done = service_.get(task->task_id);
      ASSERT_TRUE(done);
      EXPECT_EQ(to_json_string(done->status), "completed");
      ASSERT_TRUE(done->result);
      EXPECT_EQ(done->result->find("road")->as_string(), "reshoot");
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, "INPUT_CHANGED");
    EXPECT_EQ(started.error().message, c.message);
    // Refused before the machine-wide lock was looked at, and the task is still only created.
    EXPECT_FALSE(stdfs::exists(lock()));
    EXPECT_EQ(to_json_string(service_.get(task->task_id)->status), "created");
  }
}

TEST_F(ReshootStart, SavedOptionsThatDoNotReadAsOptionsAreRefused) {
  json::Value bad = options("x");
  bad.set("extra", true);  // a key the options do not have
  auto task = create("gui", bad, metadata.id);
  ASSERT_TRUE(task) << task.error().display();
  auto started = service_.start(task->task_id, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "INVALID_ARGUMENT");
  EXPECT_EQ(started.error().message, "Invalid saved reshoot options");
}

}  // namespace
}  // namespace tz::tasks
