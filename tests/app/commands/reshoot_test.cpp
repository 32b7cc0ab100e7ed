// The re-shoot commands' refusals through the IPC table: a start is checked in full before any
// task is created, so every refusal leaves the registry as it was.
#include "app/commands/generation/reshoot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include "app/commands/call.h"
#include "core/records/crypto.h"
#include "image/test_support.h"
#include "pipeline/publication/result.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/catalog.h"
#include "project/test_env.h"
#include "tasks/service/fake_run.h"
#include "tasks/service/reshoot_source_project.h"

namespace tz::app::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using testing::call;

class ReshootCommands : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    service = tasks::TaskService::at(dir / "svc");
    table = build_table(Context{service, [] { return engines::EnginePaths{}; }});
    source = dir / "projects" / "walk";
    stdfs::create_directories(source);
    project::ProjectMetadata m;
    m.id = id;
    m.name = "walk";
    write(source / "project.json", m.to_json().pretty());
    write(source / "state.json", project::PipelineStateFile{}.to_json().pretty());
    ASSERT_TRUE(project::register_project(id, source));
    stdfs::create_directories(dir / "new");
    tz::testing::write_bytes(dir / "new.mp4", "x");
  }
  // The request's JSON with `extra` members added.
  json::Value request(std::string_view path, std::string_view type, std::string_view extra = "",
                      std::optional<std::string> source_id = std::nullopt) {
    auto v = json::parse(fmt::format(
        R"({{"request":{{"sourceProjectId":"{}","reshootPath":{},"inputType":"{}","projectsRoot":{}{}}}}})",
        source_id.value_or(id), json::Value((dir / path).string()).dump(), type,
        json::Value((dir / "projects").string()).dump(), extra));
    EXPECT_TRUE(v);
    return *v;
  }
  std::string refusal(const json::Value& args, std::string_view command = "start_gui_reshoot") {
    auto a = call(table, std::string(command), args);
    EXPECT_EQ(a.kind, bus::Answer::Kind::Error) << a.value.dump();
    return a.value.dump();
  }

  std::string id = crypto::uuid_v4();
  stdfs::path source;
  tasks::TaskService service = tasks::TaskService::at("/nonexistent");
  bus::CommandTable table;
};

TEST_F(ReshootCommands, StartRefusesBeforeCreatingAnything) {
  struct Case {
    json::Value args;
    std::string expected;
  } cases[] = {
      {request("new", "images", "", "nope"), "原项目 ID 无效"},
      {request("new", "video"), "补拍输入类型与路径不一致"},
      {request("missing", "images"), "补拍输入类型与路径不一致"},
      {request("new", "images", R"(,"reshootOptions":{"bogus":1})"), "invalid args `request`"},
      // Which refusal wins when several hold: the request's own checks in their order, and the
      // policy last, refused by the task's creation.
      {request("new", "video", R"(,"workspaceTaskId":"")", "nope"), "原项目 ID 无效"},
      {request("new", "video", R"(,"generationPolicy":{"version":8},"workspaceTaskId":"")"),
       "补拍输入类型与路径不一致"},
      {request("new", "images", R"(,"generationPolicy":{"version":8},"workspaceTaskId":"")"),
       R"("code":"INVALID_ARGUMENT","message":"工作区任务 ID 无效")"},
      {request("new", "images", R"(,"generationPolicy":{"version":8})"),
       R"("code":"TASK_ERROR","message":"外部进程执行失败：Invalid generation policy")"},
  };
  for (const Case& c : cases) {
    const std::string e = refusal(c.args);
    EXPECT_NE(e.find(c.expected), std::string::npos) << c.expected << " / " << e;
  }
  EXPECT_TRUE(service.all()->empty());
  // A source state that cannot be read is an I/O failure.
  stdfs::remove(source / "state.json");
  stdfs::create_directory(source / "state.json");
  EXPECT_NE(refusal(request("new", "images")).find(R"("code":"IO_ERROR")"), std::string::npos)
      << refusal(request("new", "images"));
}

TEST_F(ReshootCommands, InspectionAndProbeRefuseABadProjectIdAndPolicy) {
  auto bad = json::parse(R"({"projectId":"nope","recipeVersion":2})");
  EXPECT_NE(refusal(*bad, "inspect_reshoot_source").find("原项目 ID 无效"), std::string::npos);
  auto policy = json::parse(
      fmt::format(R"({{"projectId":"{}","path":{},"inputType":"video","recipeVersion":2,)"
                  R"("generationPolicy":{{"frameSamplingRatio":0.5,"frameSamplingFps":2.0}}}})",
                  id, json::Value((dir / "new.mp4").string()).dump()));
  EXPECT_NE(refusal(*policy, "probe_reshoot_input").find("Invalid generation policy"),
            std::string::npos);
}

// A real, registered finished project, inspected and probed by real runners with real FFprobe;
// only the re-shoot run itself is scripted.
class ReshootOfAFinishedProject : public tasks::testing::ReshootSourceProject {
 protected:
  void SetUp() override {
    ReshootSourceProject::SetUp();
    clip = dir / "more.mp4";
    ASSERT_TRUE(tz::testing::make_lavfi_video(
        clip, fmt::format("testsrc=size={}x{}:rate=10", kWidth, kHeight), 2.0, "libx264",
        "yuv420p"));
    factory.script.body = [road = this->road](const tasks::RunObservers&, const CancellationToken&,
                                              const std::string& name) -> Result<json::Value> {
      *road = name;
      pipeline::PipelineResult r;
      r.projectId = "3b1f5f3e-8a52-4d43-9d0e-4f6f0b8f2a11";
      r.finalPly = "/p/final.ply";
      return Result<json::Value>(r.to_json());
    };
    service = tasks::TaskService::at(dir / "svc").with_pipeline_factory(factory.factory());
    engines::EnginePaths paths;
    paths.ffprobe = "/usr/bin/ffprobe";
    paths.ffmpeg = "/usr/bin/ffmpeg";
    table = build_table(Context{service, [paths] { return paths; }});
  }
  // The source inspected and the clip probed as the page does before a re-shoot starts.
  void inspect_and_probe(json::Value& source, json::Value& input) {
    source = answer("inspect_reshoot_source",
                    fmt::format(R"({{"projectId":"{}","recipeVersion":2}})", metadata.id));
    ASSERT_TRUE(source.find("eligible")->as_bool()) << source.dump();
    projection = source.find("projection")->as_string();
    input = answer(
        "probe_reshoot_input",
        fmt::format(R"({{"projectId":"{}","path":{},"inputType":"video","recipeVersion":2}})",
                    metadata.id, json::Value(clip.string()).dump()));
    ASSERT_TRUE(input.find("compatible")->as_bool()) << input.dump();
  }

  json::Value answer(std::string name, std::string_view args) {
    auto v = json::parse(args);
    EXPECT_TRUE(v) << args;
    auto a = call(table, std::move(name), *v);
    EXPECT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
    return a.value;
  }
  std::string start_args(const std::string& source_identity, const std::string& input_identity) {
    return fmt::format(
        R"({{"request":{{"sourceProjectId":"{}","reshootPath":{},"inputType":"video",)"
        R"("projectsRoot":{},"reshootOptions":{{"condition":"good","cameraRelation":"same",)"
        R"("allowFallback":false,"sourceIdentity":"{}","inputIdentity":"{}","projection":"{}"}}}}}})",
        metadata.id, json::Value(clip.string()).dump(), json::Value(root.string()).dump(),
        source_identity, input_identity, projection);
  }

  stdfs::path clip;
  std::string projection;
  std::shared_ptr<std::string> road = std::make_shared<std::string>();
  tasks::testing::FakeFactory factory;
  tasks::TaskService service = tasks::TaskService::at("/nonexistent");
  bus::CommandTable table;
};

TEST_F(ReshootOfAFinishedProject, InspectedSourceAndProbedInputStartAReshootTask) {
  json::Value source, input;
  ASSERT_NO_FATAL_FAILURE(inspect_and_probe(source, input));
  const std::string source_id = source.find("sourceIdentity")->as_string();
  const std::string input_id = input.find("sourceIdentity")->as_string();

  // Identities that no longer match what is on disk are refused; nothing is created.
  for (auto [s, i] :
       {std::pair{std::string("stale"), input_id}, std::pair{source_id, std::string("stale")}}) {
    auto a = call(table, "start_gui_reshoot", *json::parse(start_args(s, i)));
    ASSERT_EQ(a.kind, bus::Answer::Kind::Error) << a.value.dump();
    EXPECT_NE(a.value.dump().find("素材文件已发生变化，请重新分析后再生成"), std::string::npos)
        << a.value.dump();
  }
  EXPECT_TRUE(service.all()->empty());

  json::Value args = *json::parse(start_args(source_id, input_id));
  json::Value request = *args.find("request");
  request.set("workspaceTaskId", json::Value(crypto::uuid_v4()));
  args.set("request", request);
  json::Value result = answer("start_incremental_reshoot_pipeline", args.dump());
  EXPECT_EQ(*road, "reshoot");
  EXPECT_EQ(result.find("finalPly")->as_string(), "/p/final.ply") << result.dump();
  // The same start of the same workspace task again is not a new run: it answers the finished
  // run's stored result.
  auto again = call(table, "start_incremental_reshoot_pipeline", args);
  ASSERT_EQ(again.kind, bus::Answer::Kind::Value) << again.value.dump();
  EXPECT_EQ(again.value, result);
  // After a restart, with the record read back from tasks.json, the same call names the same task
  // and gets the same answer.
  service = tasks::TaskService::at(dir / "svc").with_pipeline_factory(factory.factory());
  engines::EnginePaths paths;
  paths.ffprobe = "/usr/bin/ffprobe";
  paths.ffmpeg = "/usr/bin/ffmpeg";
  table = build_table(Context{service, [paths] { return paths; }});
  auto restarted = call(table, "start_incremental_reshoot_pipeline", args);
  ASSERT_EQ(restarted.kind, bus::Answer::Kind::Value) << restarted.value.dump();
  EXPECT_EQ(restarted.value, result);
  auto tasks = service.all();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  const tasks::TaskRecord& t = tasks->front();
  EXPECT_EQ(t.task_kind, "reshoot");
  EXPECT_EQ(t.source_project_id, std::optional<std::string>(metadata.id));
  EXPECT_EQ(t.quality, presets::Quality::Balanced);
  ASSERT_TRUE(t.generation_policy);
  EXPECT_FALSE(t.generation_policy->auto_retry_enabled);
}

}  // namespace
}  // namespace tz::app::commands

namespace tz::app::commands {
namespace {

TEST_F(ReshootOfAFinishedProject, OtherRecipeVersionsTakeTheEarlierChecks) {
  for (std::string_view recipe : {"", R"(,"recipeVersion":1)", R"(,"recipeVersion":3)"}) {
    json::Value source = answer("inspect_reshoot_source",
                                fmt::format(R"({{"projectId":"{}"{}}})", metadata.id, recipe));
    EXPECT_EQ(source.find("projectId")->as_string(), metadata.id) << source.dump();
    // A policy the current checks refuse is not looked at by the earlier ones.
    json::Value input = answer(
        "probe_reshoot_input",
        fmt::format(R"({{"projectId":"{}","path":{},"inputType":"video"{},)"
                    R"("generationPolicy":{{"frameSamplingRatio":0.5,"frameSamplingFps":2.0}}}})",
                    metadata.id, json::Value(clip.string()).dump(), recipe));
    EXPECT_EQ(input.find("inputType")->as_string(), "video") << input.dump();
    EXPECT_EQ(input.find("preparedWidth")->as_uint(), kWidth) << input.dump();
  }
}

}  // namespace
}  // namespace tz::app::commands

namespace tz::app::commands {
namespace {

// The earlier probe keeps the balanced quality's share of a video's frames, whatever quality the
// page names: a 12 s video at 10 fps gives 60 frames (36 at the fast quality, all 120 at the
// high one, were those taken).
TEST_F(ReshootOfAFinishedProject, TheEarlierProbeKeepsTheBalancedShareOfTheVideosFrames) {
  const stdfs::path longer = dir / "longer.mp4";
  ASSERT_TRUE(tz::testing::make_lavfi_video(
      longer, fmt::format("testsrc=size={}x{}:rate=10", kWidth, kHeight), 12.0, "libx264",
      "yuv420p"));
  for (const auto& [quality, frames] :
       {std::pair{"fast", 60u}, std::pair{"balanced", 60u}, std::pair{"high", 60u}}) {
    SCOPED_TRACE(quality);
    json::Value input =
        answer("probe_reshoot_input",
               fmt::format(R"({{"projectId":"{}","path":{},"inputType":"video","quality":"{}"}})",
                           metadata.id, json::Value(longer.string()).dump(), quality));
    EXPECT_EQ(input.find("estimatedFrames")->as_uint(), frames) << input.dump();
    EXPECT_EQ(input.find("maskCount")->as_uint(), 0u) << input.dump();
  }
}

}  // namespace
}  // namespace tz::app::commands

namespace tz::app::commands {
namespace {

// Every regular file below `root`, with its bytes.
std::map<stdfs::path, std::string> files_below(const stdfs::path& root) {
  std::map<stdfs::path, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Another local user owns the folder the capture sits in: once the capture has been probed she
// flips the folder to a link to the user's private folder, which holds a clip of the same name.
// The start is refused as a changed material, nothing of the private clip reaches a project, and
// the source project is as it was.
TEST_F(ReshootOfAFinishedProject, ACaptureFolderFlippedAfterItsProbeIsRefusedAtTheStart) {
  const stdfs::path shared = dir / "shared", aside = dir / "shared-aside", mine = dir / "mine";
  stdfs::create_directories(shared);
  stdfs::create_directories(mine);
  clip = shared / "more.mp4";
  ASSERT_TRUE(tz::testing::make_lavfi_video(
      clip, fmt::format("testsrc=size={}x{}:rate=10", kWidth, kHeight), 2.0, "libx264", "yuv420p"));
  ASSERT_TRUE(tz::testing::make_lavfi_video(
      mine / "more.mp4", fmt::format("color=c=red:size={}x{}:rate=10", kWidth, kHeight), 2.0,
      "libx264", "yuv420p"));
  const std::string secret = files_below(mine).begin()->second;
  const auto before = files_below(folder);

  json::Value source, input;
  ASSERT_NO_FATAL_FAILURE(inspect_and_probe(source, input));

  stdfs::rename(shared, aside);
  stdfs::create_directory_symlink(mine, shared);
  for (const char* command : {"start_gui_reshoot", "start_incremental_reshoot_pipeline"}) {
    SCOPED_TRACE(command);
    json::Value args = *json::parse(start_args(source.find("sourceIdentity")->as_string(),
                                               input.find("sourceIdentity")->as_string()));
    json::Value request = *args.find("request");
    request.set("workspaceTaskId", json::Value(crypto::uuid_v4()));
    args.set("request", request);
    auto a = call(table, command, args);
    ASSERT_EQ(a.kind, bus::Answer::Kind::Error) << a.value.dump();
    const std::string refusal = a.value.dump();
    EXPECT_TRUE(refusal.find("素材文件已发生变化，请重新分析后再生成") != std::string::npos ||
                refusal.find("输入是符号链接，不会跟随读取") != std::string::npos)
        << refusal;
  }
  EXPECT_TRUE(road->empty()) << "the re-shoot ran";
  EXPECT_TRUE(service.all()->empty());
  for (const auto& [path, bytes] : files_below(root)) EXPECT_NE(bytes, secret) << path;
  EXPECT_EQ(files_below(folder), before);
}

}  // namespace
}  // namespace tz::app::commands
