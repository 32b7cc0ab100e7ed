// Whole stand-in runs through the task service and the real runner, with the desktop's
// telemetry factory and a loopback statistics stub: nothing is sent without consent; with it
// the run's events arrive, each passing the privacy check. A failed run's report goes to a
// report stub with its header.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/reports/service.h"
#include "app/telemetry/event.h"
#include "app/telemetry/run_factory.h"
#include "engines/fixture.h"
#include "engines/paths.h"
#include "image/test_support.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/inputs/request.h"
#include "project/store/manager.h"
#include "project/test_env.h"
#include "tasks/registry.h"
#include "tasks/service/run/runner_run.h"
#include "tls_stub.h"

namespace tz::app::telemetry {
namespace {

namespace stdfs = std::filesystem;
using testing::http_reply;
using testing::StubRequest;
using testing::TlsStub;

// Runs real tasks in a temporary home. Starting a task returns before its run is over, so the
// helpers poll until the run has settled and then read the record again. They report a task that
// cannot be created or started, but leave the judgement of its final status to the test, since
// some runs are meant to fail.
class StandInRun : public project::testing::TempHome {
 protected:
  // The desktop's telemetry settings, posting to the stub.
  TelemetrySettings settings_for(const TlsStub& stub) const {
    TelemetrySettings s;
    s.config_path = app_data() / "telemetry.json";
    s.endpoint = "https://service.maker.test/api/telemetry/event";
    s.transport = stub.transport();
    return s;
  }
  // The last body the stub received of each event name.
  static std::map<std::string, json::Value> last_events(const TlsStub& stub) {
    std::map<std::string, json::Value> last;
    // A later request replaces an earlier one of the same name, so of the many stage events just
    // one is kept. Bodies that do not parse are skipped.
    for (const auto& r : stub.requests())
      if (auto body = json::parse(r.body)) last[body->find("event")->as_string()] = *body;
    return last;
  }
  // Creates and starts a task of one input path without a stored request, under the generation
  // policy the window gives a new generation; its record once the run has settled.
  tasks::TaskRecord start_and_wait(tasks::TaskService& service, const stdfs::path& input) {
    tasks::CreateRequest r;
    r.input_path = input;
    r.projects_root = dir / "projects";
    r.source = "gui";
    json::Value params = json::Value::object();
    // The policy is the only parameter. There is no "inputs" entry, so the run has nothing but the
    // input path to work out its source from.
    params.set("generationPolicy", media::GenerationPolicy{}.to_json());
    r.parameters = std::move(params);
    auto task = service.create(r);
    EXPECT_TRUE(task) << task.error().display();
    // The engine programs come from the build tree, not from an installation on the machine.
    auto receipt = service.start(
        task->task_id, engines::EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines"));
    EXPECT_TRUE(receipt) << receipt.error().display();
    // The limit keeps a stuck run from hanging the test. When it is reached the record is returned
    // as it stands, and the caller's check for "completed" then fails. The steady clock is not
    // moved by changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!service.execution_settled(receipt->run_id) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Fetched again, because the record from create() dates from before the run.
    return *service.get(task->task_id);
  }
  // Runs one generation of small photo sets to its end; the task's record.
  tasks::TaskRecord run(tasks::TaskService& service, const std::string& name,
                        std::vector<std::string> sets = {"north", "south"}) {
    // Each set becomes a folder of three photos below the run's name, so runs in one test need
    // different names to keep their photos apart.
    std::vector<pipeline::MaterialInput> items;
    for (const std::string& set : sets) {
      const stdfs::path photos = dir / name / set;
      for (int i = 0; i < 3; ++i)
        write(photos / ("img_" + std::to_string(i) + ".png"), project::testing::png(64, 48, i));
      pipeline::MaterialInput m =
          pipeline::new_material(pipeline::InputSource::image_folder(photos));
      // Fixed to the folder's name, which makes the request the same each time the test runs.
      m.id = set;
      // The projection and both confirmations are given up front, as nobody can answer a question
      // during the run. The photos measure only 64 by 48 pixels.
      m.projection = media::VideoProjection::Perspective;
      m.confirmedSmallImages = true;
      m.confirmedImageOrder = true;
      items.push_back(std::move(m));
    }
    // Both the task's input path and its "inputs" parameter are taken from this one request, so
    // they cannot disagree.
    const auto request = pipeline::GenerationInputs::materials(std::move(items));
    tasks::CreateRequest r;
    r.input_path = request.primary_path();
    r.projects_root = dir / "projects";
    r.source = "gui";
    json::Value params = json::Value::object();
    params.set("inputs", request.to_json());
    r.parameters = std::move(params);
    auto task = service.create(r);
    EXPECT_TRUE(task) << task.error().display();
    auto receipt = service.start(
        task->task_id, engines::EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines"));
    EXPECT_TRUE(receipt) << receipt.error().display();
    // The same polling as for a single input path, with a shorter limit of 120 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!service.execution_settled(receipt->run_id) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *service.get(task->task_id);
  }
};

TEST_F(StandInRun, TelemetryFollowsConsentAndAFailedRunsReportReachesTheService) {
  // One host serves both kinds of request, told apart by the report header. A report is answered
  // with its own id, which the last check of this test compares with the failure's id; telemetry
  // gets an empty 204.
  TlsStub stub({"service.maker.test"}, [](const StubRequest& r) {
    if (r.headers.count("x-quintavor-report")) {
      auto body = json::parse(r.body);
      return http_reply(
          200, R"({"reportId":")" + body->find("reportId")->as_string() + R"(","accepted":true})");
    }
    return http_reply(204);
  });
  TelemetrySettings s;
  s.config_path = app_data() / "telemetry.json";
  s.endpoint = "https://service.maker.test/api/telemetry/event";
  s.transport = stub.transport();
  TelemetryService telemetry(s);
  // The factory is wired up once, while consent is still off. Consent given later must therefore
  // reach the runs through the same telemetry object, without a new task service.
  tasks::TaskService service =
      tasks::TaskService::at(dir / "svc")
          .with_pipeline_factory(with_telemetry(tasks::runner_pipeline(), telemetry));

  EXPECT_FALSE(telemetry.preferences().analyticsEnabled);  // a new install
  // A complete run with consent off. The count of zero below covers the heartbeat as well as the
  // events of the run.
  tasks::TaskRecord quiet = run(service, "first");
  ASSERT_EQ(to_json_string(quiet.status), "completed") << (quiet.error ? quiet.error->message : "");
  telemetry.wait_idle();
  EXPECT_EQ(stub.request_count(), 0u);

  // One photo set: a run the planner evaluates.
  telemetry.set_consent(true);
  tasks::TaskRecord counted = run(service, "second", {"north"});
  ASSERT_EQ(to_json_string(counted.status), "completed");
  telemetry.wait_idle();
  std::vector<std::string> names;
  for (const auto& r : stub.requests()) {
    auto body = json::parse(r.body);
    ASSERT_TRUE(body);
    // Checked for each request and not just for one sample, since different events carry different
    // properties.
    EXPECT_TRUE(validate_privacy(*body)) << r.body;
    // No body may contain the test's directory, in which the photos and projects lie.
    EXPECT_EQ(r.body.find(dir.string()), std::string::npos) << r.body;
    names.push_back(body->find("event")->as_string());
  }
  // Presence is enough here, because a run completes several stages and sends an event for each.
  // The heartbeat and the completed event must come exactly once and are counted separately below.
  for (const char* want : {"daily_active", "generation_started", "pipeline_stage_completed",
                           "generation_completed", "planner_evaluation"})
    EXPECT_EQ(std::count(names.begin(), names.end(), want) > 0, true) << want;
  EXPECT_EQ(std::count(names.begin(), names.end(), "daily_active"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "generation_completed"), 1);
  // The planner event carries the runner's own figures: the frame plan of the photos and the
  // initial reconstruction.
  for (const auto& r : stub.requests()) {
    // Parsed without a check, as the loop above has already stopped the test on a body that does
    // not parse.
    auto body = json::parse(r.body);
    if (body->find("event")->as_string() != "planner_evaluation") continue;
    const json::Value& p = *body->find("properties");
    EXPECT_EQ(p.find("inputType")->as_string(), "images");
    EXPECT_EQ(p.find("runKind")->as_string(), "new");
    ASSERT_TRUE(p.find("framePlan") && p.find("framePlan")->is_object()) << r.body;
    // The run had the single set "north" with its three photos, hence 3.
    EXPECT_EQ(p.find("framePlan")->find("sourceItemCount")->as_double(), 3) << r.body;
  }

  // A crash: the failure's report, prepared and sent.
  const engines::testing::EnvVar crash("TZ_STANDIN_COLMAP_MODE", "crash=feature_extractor");
  // The crash mode is set only now, because the two runs before it had to complete. It stays in
  // force to the end of the test.
  tasks::TaskRecord failed = run(service, "third");
  ASSERT_EQ(to_json_string(failed.status), "failed");
  // The failure id is the key to everything that follows: the report is prepared from it, so a
  // failed record without one must stop the test here.
  ASSERT_TRUE(failed.error && failed.error->failure_id);
  reports::ReportSettings rs;
  rs.endpoint = "https://service.maker.test/api/telemetry/event";
  rs.transport = stub.transport();
  // The tool named here does not exist, so the result does not depend on whether the machine has
  // lspci.
  rs.probe = reports::ProbeSources{"/etc/os-release", "no-such-lspci-tool", false};
  rs.private_values = reports::machine_private_values();
  reports::ReportService reports(service.diagnostics(), rs);
  // Sending takes two steps: prepare() builds a draft from the failure id, and send() takes the id
  // of that draft, not the failure's.
  auto draft = reports.prepare(*failed.error->failure_id);
  ASSERT_TRUE(draft) << draft.error().message;
  // The draft is checked before it is sent: the path of the home directory must not appear in it.
  EXPECT_EQ(draft->dump().find(home.string()), std::string::npos);
  auto sent = reports.send(draft->find("draftId")->as_string());
  ASSERT_TRUE(sent) << sent.error().message;
  // The stub echoed the report id it received, so equality shows that the failure id travelled in
  // the report and came back.
  EXPECT_EQ(sent->reportId, *failed.error->failure_id);
}

// The trainer reports that its final export failed with the disk-full error number: the run
// fails, and its failed and planner events name a low disk, not the trainer.
TEST_F(StandInRun, AFinalExportThatRanOutOfDiskIsSentAsLowDisk) {
  TlsStub stub({"service.maker.test"}, [](const StubRequest&) { return http_reply(204); });
  // Built through the helper, so it uses the same endpoint and settings file as the other tests
  // that post to a stub.
  TelemetryService telemetry(settings_for(stub));
  telemetry.set_consent(true);
  tasks::TaskService service =
      tasks::TaskService::at(dir / "svc")
          .with_pipeline_factory(with_telemetry(tasks::runner_pipeline(), telemetry));
  const engines::testing::EnvVar full("TZ_STANDIN_BRUSH_MODE", "export-fail");
  // One photo set, since the planner evaluates such a run and its event is needed below.
  tasks::TaskRecord failed = run(service, "full", {"north"});
  ASSERT_EQ(to_json_string(failed.status), "failed");
  // The run has settled, but its last events may still be on their way. Reading the stub before
  // this could miss them.
  telemetry.wait_idle();
  std::map<std::string, json::Value> last = last_events(stub);
  // The failed event and the planner event are separate messages and must name the same cause.
  // Checking just one would not show that they agree.
  for (const char* event : {"generation_failed", "planner_evaluation"}) {
    ASSERT_TRUE(last.contains(event)) << event;
    const json::Value& p = *last[event].find("properties");
    EXPECT_EQ(p.find("errorCode")->as_string(), "disk_space_low") << event << ": " << p.dump();
  }
}

// A whole single-video run: its source duration reaches the completed event as a bucket.
TEST_F(StandInRun, ASingleVideoRunSendsItsSourceDurationBucket) {
  // The replies are empty 204s, which the service takes as delivered; the test is about the
  // content of the requests.
  TlsStub stub({"service.maker.test"}, [](const StubRequest&) { return http_reply(204); });
  TelemetryService telemetry(settings_for(stub));
  telemetry.set_consent(true);
  tasks::TaskService service =
      tasks::TaskService::at(dir / "svc")
          .with_pipeline_factory(with_telemetry(tasks::runner_pipeline(), telemetry));
  const stdfs::path video = dir / "walk.mp4";
  // The clip is generated from a test pattern, so no media file has to be kept with the tests. Its
  // length of 12 seconds is what the bucket at the end is worked out from.
  ASSERT_TRUE(::tz::testing::make_lavfi_video(video, "testsrc2=size=320x240:rate=5", 12.0,
                                              "libx264", "yuv420p"));
  tasks::TaskRecord done = start_and_wait(service, video);
  ASSERT_EQ(to_json_string(done.status), "completed") << (done.error ? done.error->message : "");
  telemetry.wait_idle();
  std::map<std::string, json::Value> last = last_events(stub);
  ASSERT_TRUE(last.contains("generation_completed"));
  const json::Value& p = *last["generation_completed"].find("properties");
  // The key is left out when no duration is known, so it has to be checked before it is read.
  ASSERT_TRUE(p.find("inputDurationBucket")) << p.dump();
  // 12 seconds lie between 10 and 30.
  EXPECT_EQ(p.find("inputDurationBucket")->as_string(), "10-30s");
}

// A task's project folder is reserved before its request is read (after the request's first
// path); the project is still named after the request: three materials "mixed", one list of
// loose images "images".
TEST_F(StandInRun, AReservedFolderDoesNotNameAMultiSourceProject) {
  // The plain runner without telemetry: this test looks only at the project's name on disk.
  tasks::TaskService service =
      tasks::TaskService::at(dir / "svc").with_pipeline_factory(tasks::runner_pipeline());
  // The runs stop at the first engine: the name is written when the project is created.
  const engines::testing::EnvVar crash("TZ_STANDIN_COLMAP_MODE", "crash=feature_extractor");
  // Writes v1.png to v3.png into the set's folder and returns their paths in that order.
  auto photos = [&](const std::string& set) {
    std::vector<stdfs::path> files;
    for (int i = 0; i < 3; ++i) {
      files.push_back(dir / set / ("v" + std::to_string(i + 1) + ".png"));
      write(files.back(), project::testing::png(64, 48, i));
    }
    return files;
  };
  // The returned paths are not needed here: the material refers to the folder, and the call serves
  // to fill it.
  auto folder = [&](const std::string& set, const std::string& id) {
    photos(set);
    pipeline::MaterialInput m =
        pipeline::new_material(pipeline::InputSource::image_folder(dir / set));
    m.id = id;
    m.projection = media::VideoProjection::Perspective;
    m.confirmedSmallImages = true;
    m.confirmedImageOrder = true;
    return m;
  };
  // The same kind of photos, but given as a list of files instead of a folder, which is what makes
  // the project an "images" one.
  pipeline::MaterialInput loose =
      pipeline::new_material(pipeline::InputSource::images(photos("loose")));
  loose.id = "a";
  loose.projection = media::VideoProjection::Perspective;
  loose.confirmedSmallImages = true;
  loose.confirmedImageOrder = true;
  // Each case lists its materials and the ending its project name must have. The first request
  // begins with folder "v1", so a project named after its first path would not end in "_mixed".
  struct Case {
    std::vector<pipeline::MaterialInput> items;
    const char* suffix;
  } cases[] = {
      {{folder("v1", "one"), folder("v2", "two"), folder("v3", "three")}, "_mixed"},
      {{loose}, "_images"},
  };
  for (const Case& c : cases) {
    const auto request = pipeline::GenerationInputs::materials(c.items);
    tasks::CreateRequest r;
    // This first path is what the folder is reserved after, while the name has to come from the
    // whole request in "inputs".
    r.input_path = request.primary_path();
    r.projects_root = dir / "projects";
    r.source = "gui";
    json::Value params = json::Value::object();
    params.set("inputs", request.to_json());
    r.parameters = std::move(params);
    auto task = service.create(r);
    ASSERT_TRUE(task) << task.error().display();
    auto receipt = service.start(
        task->task_id, engines::EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines"));
    ASSERT_TRUE(receipt) << receipt.error().display();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!service.execution_settled(receipt->run_id) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The final status is not checked, because the run is meant to fail at its first engine. What
    // matters is that the project was created before that.
    const tasks::TaskRecord done = *service.get(task->task_id);
    ASSERT_TRUE(done.project_path) << c.suffix;
    auto metadata = project::ProjectManager::read_metadata(*done.project_path / "project.json");
    ASSERT_TRUE(metadata) << c.suffix;
    EXPECT_TRUE(metadata->name.ends_with(c.suffix)) << metadata->name;
    // The part before the suffix must be 15 characters long, so the whole name has 21 with
    // "_mixed" and 22 with "_images". Anything of the folder's name left in between would make it
    // longer.
    EXPECT_EQ(metadata->name.size(), 15 + std::string_view(c.suffix).size()) << metadata->name;
  }
}

// The planner event of real runs, read from the debug delivery (nothing leaves the machine):
// a single video and a photo set on the material-inputs road each carry the frame plan, the first
// reconstruction, the bridge outcome and the published result the runner recorded.
TEST_F(StandInRun, ThePlannerEventOfARealRunCarriesEveryBlockTheRunRecorded) {
  // Declared before the telemetry service and so destroyed after it. The sink keeps references to
  // both the mutex and the list, and the service's tasks may still call it until the service is
  // gone.
  std::mutex m;
  std::vector<json::Value> planner;
  TelemetrySettings s;
  s.config_path = app_data() / "telemetry.json";
  s.debug = true;
  s.debug_sink = [&](std::string_view line) {
    constexpr std::string_view prefix = "TREMOZIN_TELEMETRY_DEBUG ";
    // Lines without the prefix and events other than the planner's are dropped here, so the list
    // can be expected to hold exactly one entry for each run.
    if (!line.starts_with(prefix)) return;
    auto body = json::parse(line.substr(prefix.size()));
    if (!body || body->find("event")->as_string() != "planner_evaluation") return;
    // Taken only for the push, after the parsing is done, because the sink runs in the service's
    // tasks while the test uses the list too.
    std::lock_guard lock(m);
    planner.push_back(*body->find("properties"));
  };
  TelemetryService telemetry(s);
  telemetry.set_consent(true);
  tasks::TaskService service =
      tasks::TaskService::at(dir / "svc")
          .with_pipeline_factory(with_telemetry(tasks::runner_pipeline(), telemetry));
  // 12 seconds at 5 frames a second make 60 frames, the source item count expected for the video
  // case.
  const stdfs::path video = dir / "walk.mp4";
  ASSERT_TRUE(::tz::testing::make_lavfi_video(video, "testsrc2=size=320x240:rate=5", 12.0,
                                              "libx264", "yuv420p"));

  // The run is stored as a function, so it starts inside the loop, after the list has been
  // cleared, and not while the table is built.
  struct Case {
    const char* what;
    std::function<tasks::TaskRecord()> run;
    uint64_t source_items;
  } cases[] = {
      {"single video", [&] { return start_and_wait(service, video); }, 60},
      {"photo set", [&] { return run(service, "sets", {"north"}); }, 3},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(m);
      // Drops the previous run's event, so that the check for exactly one entry holds for the
      // second case as well.
      planner.clear();
    }
    tasks::TaskRecord done = c.run();
    ASSERT_EQ(to_json_string(done.status), "completed")
        << c.what << ": " << (done.error ? done.error->message : "");
    // Must come before the lock below. The sink needs the same mutex, so waiting with it held
    // would never end if a planner event were still to come.
    telemetry.wait_idle();
    std::lock_guard lock(m);
    ASSERT_EQ(planner.size(), 1u) << c.what;
    const json::Value& p = planner.front();
    EXPECT_EQ(p.find("outcome")->as_string(), "completed") << c.what;
    EXPECT_EQ(p.find("gpuVendor")->as_string(), "unknown") << c.what << ": " << p.dump();
    // Missing blocks are reported one by one without stopping, so one failing run shows all that
    // it lacks. That is why the blocks are tested again below before they are read.
    for (const char* block : {"framePlan", "initialReconstruction", "bridge", "finalResult"})
      EXPECT_TRUE(p.find(block) && p.find(block)->is_object())
          << c.what << " lacks " << block << ": " << p.dump();
    const json::Value* plan = p.find("framePlan");
    if (c.source_items && plan && plan->is_object()) {
      // 60 frames for the video and 3 photos for the set, compared as doubles because the JSON
      // number is read as one.
      EXPECT_EQ(plan->find("sourceItemCount")->as_double(), double(c.source_items)) << p.dump();
    }
    const json::Value* first = p.find("initialReconstruction");
    if (first && first->is_object()) {
      // The exact number of registered images is up to the reconstruction, so only a first result
      // with none at all is refused.
      EXPECT_GT(first->find("registeredImages")->as_double(), 0) << c.what;
    }
    const json::Value* result = p.find("finalResult");
    if (result && result->is_object()) {
      // The count in the event is compared with the one in the task's own result, so both must
      // come from the same published output. The file size has no such counterpart here and need
      // only be above zero.
      const json::Value& output = *done.result->find("splatCount");
      EXPECT_EQ(result->find("splatCount")->as_double(), output.as_double()) << c.what;
      EXPECT_GT(result->find("plySizeBytes")->as_double(), 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace tz::app::telemetry
