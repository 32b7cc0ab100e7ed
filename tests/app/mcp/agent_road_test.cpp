// An agent's whole road through the real server, with the official MCP SDK client as the peer
// (every answer checked against its tool's output schema): inspecting a capture that FFmpeg
// made, answering the questions, creating the task, starting it and following it to the
// published model with the stand-in engines, and the refusals on the way.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/mcp/server.h"
#include "app/operations/analysis/media_analysis.h"
#include "bin/korvanthium/run_program.h"
#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/threads/job.h"
#include "engines/gpu/inventory.h"
#include "image/codecs/image.h"
#include "media/panorama/pano_support.h"
#include "project/store/manager.h"
#include "project/test_env.h"
#include "tasks/service/run/runner_run.h"

namespace tz::app::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

const stdfs::path kPeers = stdfs::path(TZ_BINARY_DIR) / "peers";
const stdfs::path kScript = stdfs::path(TZ_SOURCE_DIR) / "tests/app/mcp/peer";
const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";
constexpr std::string_view kStale = "3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11";

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *status = ::pclose(p);
  return out;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool sdk_ready() {
  if (std::system("command -v npm >/dev/null 2>&1") != 0) return false;
  int status = 0;
  run(fmt::format("'{}' '{}' 2>&1", (kScript / "install-mcp-sdk").string(), TZ_BINARY_DIR),
      &status);
  return status == 0 &&
         stdfs::exists(kPeers / "node_modules/@modelcontextprotocol/sdk/package.json");
}

const Value& at(const Value& v, std::string_view key) {
  static const Value missing;
  const Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : missing;
}

std::string text(const Value& v, std::string_view key) {
  const Value& m = at(v, key);
  return m.is_string() ? m.as_string() : "<" + std::string(key) + ": " + m.dump() + ">";
}

// One call: its name, its arguments, and optionally a member of the answer to wait for.
struct Call {
  std::string name;
  Value arguments;
  std::string until_key = {};
  std::vector<std::string> until_values = {};
  int timeout_ms = 0;
};

class AgentRoad : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    if (std::system("command -v npm >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm is missing";
    ASSERT_TRUE(sdk_ready());
    ::unsetenv("TZ_STANDIN_BRUSH_MODE");
    stdfs::create_directories(dir / "inputs");
    inputs = stdfs::canonical(dir / "inputs");
    video = inputs / "walk.mp4";
    make_video(video);
    McpTools tools;
    tools.settings.enabled = true;
    tools.settings.input_roots = {inputs};
    tools.tasks =
        tasks::TaskService::at(dir / "svc").with_pipeline_factory(tasks::runner_pipeline());
    tools.engine_paths = [this] {
      auto paths = engines::EnginePaths::from_root(kEngines);
      if (!ffprobe_override.empty()) paths.ffprobe = ffprobe_override;
      return paths;
    };
    service = *tools.tasks;
    for (port = static_cast<uint16_t>(43000 + ::getpid() % 2000);; ++port) {
      auto e = Endpoint::start(tools, port);
      if (e) {
        endpoint = std::move(*e);
        break;
      }
    }
    // The inventory is cached per trainer: every test starts from the stand-in's one adapter.
    ASSERT_TRUE(engines::inventory(tools.engines(), true));
  }
  void TearDown() override {
    endpoint.reset();
    ::unsetenv("TZ_STANDIN_BRUSH_MODE");
    TempHome::TearDown();
  }

  static void make_video(const stdfs::path& path, std::string_view size = "320x240") {
    auto v =
        testing::run_program("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                 fmt::format("testsrc2=size={}:rate=10", size),
                                                 "-t", "4", "-pix_fmt", "yuv420p", path.string()});
    ASSERT_EQ(v.status, 0) << v.err;
  }
  // `count` JPEG frames in `folder`.
  static void make_images(const stdfs::path& folder, int count) {
    stdfs::create_directories(folder);
    auto v = testing::run_program(
        "/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10",
                            "-frames:v", std::to_string(count), (folder / "%04d.jpg").string()});
    ASSERT_EQ(v.status, 0) << v.err;
  }

  // Every call through one SDK client, in order; the results as the SDK returned them.
  std::vector<Value> calls(const std::vector<Call>& list) {
    Value input = Value::array();
    for (const auto& c : list) {
      Value v = Value::object();
      v.set("name", c.name);
      v.set("arguments", c.arguments);
      if (!c.until_key.empty()) {
        Value until = Value::object();
        until.set("key", c.until_key);
        Value values = Value::array();
        for (const auto& s : c.until_values) values.push_back(Value(s));
        until.set("values", std::move(values));
        v.set("until", std::move(until));
        v.set("timeout_ms", c.timeout_ms);
      }
      input.push_back(std::move(v));
    }
    const stdfs::path file = dir / "calls.json";
    std::ofstream(file) << input.dump();
    int status = 0;
    const std::string out =
        run(fmt::format("node '{}' '{}' {} calls < '{}'", (kScript / "mcp_peer.mjs").string(),
                        kPeers.string(), port, file.string()),
            &status);
    EXPECT_EQ(status, 0) << out;
    auto parsed = json::parse(out);
    EXPECT_TRUE(parsed && parsed->is_array()) << out;
    std::vector<Value> results =
        parsed && parsed->is_array() ? parsed->items() : std::vector<Value>{};
    EXPECT_EQ(results.size(), list.size()) << out;
    results.resize(list.size());
    for (size_t i = 0; i < results.size(); ++i)
      EXPECT_EQ(at(results[i], "thrown"), Value()) << list[i].name << " failed its schema";
    return results;
  }
  Value call(std::string name, Value arguments) {
    return calls({{std::move(name), std::move(arguments)}}).front();
  }
  // The answer of a successful call, or a failure naming the error.
  static Value ok(const Value& result) {
    EXPECT_NE(at(result, "isError"), Value(true)) << result.dump();
    return at(result, "structuredContent");
  }
  // "CODE message" of a failed call.
  static std::string error(const Value& result) {
    EXPECT_EQ(at(result, "isError"), Value(true)) << result.dump();
    const Value& e = at(at(result, "structuredContent"), "error");
    return text(e, "code") + " " + text(e, "message");
  }
  static Value object(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value::object();
  }
  Value inspect_args(const stdfs::path& path) const {
    return object(fmt::format(R"({{"input_path":{},"quality":"fast",)"
                              R"("generation_policy":{{"version":7,"frameSamplingFps":2}}}})",
                              Value(path.string()).dump()));
  }
  Value create_args(const stdfs::path& path, std::string_view key, std::string_view extra = "") {
    return object(fmt::format(R"({{"input_path":{},"quality":"fast","client_request_id":"{}",)"
                              R"("generation_policy":{{"version":7,"frameSamplingFps":2}}{}}})",
                              Value(path.string()).dump(), key, extra));
  }

  // Images that are almost all red (frames of `secret_video`) anywhere under the test's folder
  // apart from the inputs and `elsewhere`.
  size_t red_images() const {
    size_t n = 0;
    for (auto it = stdfs::recursive_directory_iterator(dir);
         it != stdfs::recursive_directory_iterator(); ++it) {
      const stdfs::path& p = it->path();
      if (p == inputs || p == dir / "elsewhere") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink() || !it->is_regular_file() ||
          (p.extension() != ".jpg" && p.extension() != ".png"))
        continue;
      auto decoded = image::decode_file(p);
      if (!decoded) continue;
      const image::Image rgb = image::convert(decoded->image, image::PixelLayout::Rgb8);
      size_t red = 0, all = 0;
      for (uint32_t y = 0; y < rgb.height; y += 8)
        for (uint32_t x = 0; x < rgb.width; x += 8, ++all)
          if (rgb.sample(x, y, 0) > 180 && rgb.sample(x, y, 1) < 80 && rgb.sample(x, y, 2) < 80)
            ++red;
      if (all > 0 && red * 10 > all * 9) ++n;
    }
    return n;
  }
  // A JPEG of solid red.
  static void write_red_jpeg(const stdfs::path& path, int w, int h) {
    auto v = testing::run_program("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                      fmt::format("color=c=red:size={}x{}", w, h),
                                                      "-frames:v", "1", path.string()});
    ASSERT_EQ(v.status, 0) << v.err;
  }
  // A clip of solid red, the same size as the inputs.
  static void make_red_video(const stdfs::path& path) {
    auto v = testing::run_program("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                      "color=c=red:size=320x240:rate=10", "-t", "4",
                                                      "-pix_fmt", "yuv420p", path.string()});
    ASSERT_EQ(v.status, 0) << v.err;
  }

  stdfs::path inputs, video;
  stdfs::path ffprobe_override;  // empty: the engines folder's FFprobe
  tasks::TaskService service = tasks::TaskService::at("/nonexistent");
  uint16_t port = 0;
  std::unique_ptr<Endpoint> endpoint;
};

TEST_F(AgentRoad, AVideoGoesFromInspectionToAPublishedModelAndItsLogsPage) {
  auto first = calls({{"get_app_status", Value::object()},
                      {"list_tasks", Value::object()},
                      {"inspect_generation_input", inspect_args(video)}});
  const Value status = ok(first[0]);
  EXPECT_EQ(at(status, "running_task"), Value());
  EXPECT_EQ(at(status, "capabilities").items().size(), 16u);
  EXPECT_EQ(at(status, "authorized_input_roots"), Value::array({Value(inputs.string())}));
  EXPECT_EQ(at(ok(first[1]), "tasks"), Value::array());
  const Value inspection = ok(first[2]);
  EXPECT_EQ(at(inspection, "questions"), Value::array()) << inspection.dump();
  EXPECT_EQ(at(inspection, "plan_is_estimate"), Value(true));
  EXPECT_EQ(at(inspection, "max_splats"), Value());
  EXPECT_EQ(at(at(inspection, "gps"), "status"), Value("unavailable"));
  EXPECT_EQ(inspection.dump().find("preview_jpeg"), std::string::npos);
  // The input is the desktop's analysis of it in its four keys (the resolved location is the
  // window's alone), named by the answer's own identity.
  const Value& input = at(inspection, "input");
  std::vector<std::string> input_keys;
  for (const auto& m : input.members()) input_keys.push_back(m.key);
  EXPECT_EQ(input_keys, (std::vector<std::string>{"image_sequence", "input_type",
                                                  "projection_detection", "video"}));
  EXPECT_EQ(at(input, "input_type"), Value("video"));
  EXPECT_EQ(at(at(input, "video"), "width"), Value(320));
  EXPECT_EQ(text(at(input, "projection_detection"), "source_identity"),
            text(inspection, "input_source_identity"));
  // The plan is the desktop's probe and plan of the video, its frame lists given as counts.
  const Value& plan = at(inspection, "plan");
  EXPECT_EQ(at(plan, "input_type"), Value("video")) << plan.dump();
  EXPECT_TRUE(at(plan, "video").is_object()) << plan.dump();
  EXPECT_TRUE(at(plan, "estimate").is_object()) << plan.dump();
  const Value& frames = at(plan, "plan");
  EXPECT_GT(at(frames, "estimated_frames").as_uint(), 0u) << frames.dump();
  EXPECT_EQ(frames.find("selected_frames"), nullptr);
  EXPECT_EQ(frames.find("candidate_frames"), nullptr);
  const std::string confirm =
      fmt::format(R"(,"preflight_id":"{}","input_source_identity":"{}")",
                  text(inspection, "preflight_id"), text(inspection, "input_source_identity"));

  const std::string identity =
      fmt::format(R"(,"input_source_identity":"{}")", text(inspection, "input_source_identity"));
  auto created = calls(
      {{"create_generation_task", create_args(video, "road-1", confirm)},
       {"create_generation_task", create_args(video, "road-1", identity)},
       {"create_generation_task", object(fmt::format(R"({{"input_path":{},"quality":"balanced",)"
                                                     R"("client_request_id":"road-1"}})",
                                                     Value(video.string()).dump()))},
       {"create_generation_task", create_args(video, "road-2")}});
  const Value task = ok(created[0]);
  const std::string task_id = text(task, "task_id");
  EXPECT_EQ(text(task, "status"), "created");
  EXPECT_EQ(text(task, "source"), "mcp");
  EXPECT_EQ(text(task, "task_kind"), "generation");
  EXPECT_EQ(task.find("request_parameters"), nullptr);
  EXPECT_EQ(text(ok(created[1]), "task_id"), task_id) << "the same request is the same task";
  EXPECT_EQ(error(created[2]),
            "IDEMPOTENCY_CONFLICT client_request_id already identifies different parameters");
  const std::string other = text(ok(created[3]), "task_id");
  EXPECT_NE(other, task_id);

  const Value task_arg = object(fmt::format(R"({{"task_id":"{}"}})", task_id));
  auto started = calls(
      {{"start_task", task_arg},
       {"start_task", object(fmt::format(R"({{"task_id":"{}"}})", other))},
       {"cancel_task", object(fmt::format(R"({{"task_id":"{}","run_id":"{}"}})", task_id, kStale))},
       {"get_task_status",
        task_arg,
        "status",
        {"completed", "failed", "cancelled", "interrupted"},
        300000}});
  const Value receipt = ok(started[0]);
  EXPECT_EQ(at(receipt, "accepted"), Value(true));
  EXPECT_EQ(error(started[1]), "TASK_BUSY 已有任务正在运行");
  EXPECT_EQ(error(started[2]), "STALE_RUN_ID 取消请求不属于当前执行");
  const Value done = ok(started[3]);
  ASSERT_EQ(text(done, "status"), "completed") << done.dump();
  const std::string model = text(at(done, "result"), "final_ply");
  EXPECT_TRUE(stdfs::is_regular_file(model)) << model;
  EXPECT_EQ(at(done, "runs").items().size(), 1u);
  EXPECT_EQ(text(at(done, "gpu_selection"), "device_kind"), "discreteGpu");

  // The logs page through, each page naming where the next one continues.
  Value page = ok(call("read_task_logs",
                       object(fmt::format(R"({{"task_id":"{}","max_bytes":2048}})", task_id))));
  EXPECT_FALSE(at(page, "available_sources").items().empty()) << page.dump();
  EXPECT_EQ(at(page, "content_is_untrusted"), Value(true));
  if (at(page, "has_more") == Value(true)) {
    Value next = ok(call("read_task_logs",
                         object(fmt::format(R"({{"task_id":"{}","cursor":{},"max_bytes":2048}})",
                                            task_id, at(page, "next_cursor").dump()))));
    EXPECT_EQ(text(next, "task_id"), task_id);
    EXPECT_EQ(at(next, "cursor_reset"), Value(false));
  }
  // A read whose worker fails answers in the tool's words, without the failure's own text.
  pool::set_job_fault([](std::string_view name) {
    if (name == "task-log-read") throw std::runtime_error("reader fault");
  });
  const std::string unread =
      error(call("read_task_logs", object(fmt::format(R"({{"task_id":"{}"}})", task_id))));
  pool::set_job_fault({});
  EXPECT_EQ(unread, "LOG_READ_FAILED 日志读取异常");

  // The listing pages by task id; the status shows nothing running now.
  auto after =
      calls({{"list_tasks", object(R"({"limit":1})")}, {"get_app_status", Value::object()}});
  // Newest first: the second task was created later.
  const Value first_page = ok(after[0]);
  ASSERT_EQ(at(first_page, "tasks").items().size(), 1u);
  EXPECT_EQ(text(at(first_page, "tasks").items()[0], "task_id"), other);
  EXPECT_EQ(at(first_page, "has_more"), Value(true));
  EXPECT_EQ(text(first_page, "next_cursor"), other);
  EXPECT_EQ(at(ok(after[1]), "running_task"), Value());
}

TEST_F(AgentRoad, OutsidePathsAndChangedInputsAreRefusedBeforeAnythingRuns) {
  stdfs::create_directories(dir / "elsewhere");
  const stdfs::path outside = dir / "elsewhere/other.mp4";
  make_video(outside);
  // A folder inside the root whose one image is a link to a file outside it.
  make_images(dir / "elsewhere/shots", 3);
  stdfs::create_directories(inputs / "linked");
  stdfs::copy_file(dir / "elsewhere/shots/0001.jpg", inputs / "linked/0001.jpg");
  stdfs::copy_file(dir / "elsewhere/shots/0002.jpg", inputs / "linked/0002.jpg");
  stdfs::create_symlink(dir / "elsewhere/shots/0003.jpg", inputs / "linked/0003.jpg");

  // The same folder as one of several inputs, and a path that, cut at its NUL, is the video.
  const Value several = object(fmt::format(
      R"({{"inputs":{{"mode":"materials","items":[)"
      R"({{"id":"walk","source":{{"kind":"video","path":{}}}}},)"
      R"({{"id":"linked","source":{{"kind":"imageFolder","path":{}}}}}]}},"quality":"fast"}})",
      Value(video.string()).dump(), Value((inputs / "linked").string()).dump()));
  const stdfs::path cut(video.string() + std::string(1, '\0') + ".txt");
  // A folder that is no input at all (one photo, and that one a link out of the root): the
  // admission of what the request names decides before its photos are judged one by one.
  stdfs::create_directories(inputs / "lone");
  stdfs::create_symlink(dir / "elsewhere/shots/0003.jpg", inputs / "lone/0001.jpg");
  const Value lone = object(fmt::format(
      R"({{"inputs":{{"mode":"materials","items":[)"
      R"({{"id":"lone","source":{{"kind":"imageFolder","path":{}}}}}]}},"quality":"fast"}})",
      Value((inputs / "lone").string()).dump()));

  auto refused = calls({{"inspect_generation_input", inspect_args(outside)},
                        {"create_generation_task", create_args(outside, "outside")},
                        {"inspect_generation_input", inspect_args(inputs / "linked")},
                        {"inspect_generation_input", inspect_args(video)},
                        {"inspect_generation_input", several},
                        {"inspect_generation_input", inspect_args(cut)},
                        {"create_generation_task", create_args(cut, "cut")},
                        {"inspect_generation_input", lone}});
  EXPECT_EQ(error(refused[0]), "PATH_NOT_AUTHORIZED 素材路径不在设置中授权的目录内");
  EXPECT_EQ(error(refused[1]), "PATH_NOT_AUTHORIZED 素材路径不在设置中授权的目录内");
  EXPECT_EQ(error(refused[2]).rfind("PATH_NOT_AUTHORIZED ", 0), 0u) << error(refused[2]);
  const Value inspection = ok(refused[3]);
  EXPECT_EQ(error(refused[4]), "PATH_NOT_AUTHORIZED 素材路径不在设置中授权的目录内");
  EXPECT_EQ(error(refused[5]), "INVALID_PATH 路径中包含空字符（NUL），已拒绝");
  EXPECT_EQ(error(refused[6]), "INVALID_PATH 路径中包含空字符（NUL），已拒绝");
  EXPECT_EQ(error(refused[7]).rfind("UNSUPPORTED_INPUT ", 0), 0u) << error(refused[7]);

  // A video that FFprobe cannot read is refused and leaves the probe's diagnostic log.
  std::ofstream(inputs / "broken.mp4") << "not a video";
  const Value broken = call("inspect_generation_input", inspect_args(inputs / "broken.mp4"));
  EXPECT_FALSE(error(broken).empty());
  auto logs = operations::analysis::application_log_dir();
  ASSERT_TRUE(logs);
  auto log = fs::read_file(*logs / "ffprobe-probe-latest.log");
  ASSERT_TRUE(log) << "no probe log";
  EXPECT_NE(log->find("broken.mp4"), std::string::npos) << *log;

  // Touched after the inspection: the creation sees another input.
  make_video(video, "352x240");
  const Value changed =
      call("create_generation_task",
           create_args(video, "changed",
                       fmt::format(R"(,"preflight_id":"{}","input_source_identity":"{}")",
                                   text(inspection, "preflight_id"),
                                   text(inspection, "input_source_identity"))));
  EXPECT_EQ(error(changed).rfind("INPUT_CHANGED ", 0), 0u) << error(changed);
  auto all = service.all();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty()) << "nothing was created";
}

// Another local user shares the input root: once the agent has inspected, created and started,
// the video is swapped, for a link to a file the run may not read and for another file. FFprobe
// is the real one behind a wrapper that makes the swap when the frame step reads the frame
// times, just before FFmpeg extracts: after every check of the name. The run is refused and no
// frame of the other file reaches the project.
TEST_F(AgentRoad, AVideoSwappedAfterTheStartIsRefusedAndNoneOfItsFramesAreKept) {
  stdfs::create_directories(dir / "elsewhere");
  const stdfs::path secret = dir / "elsewhere/secret.mp4";
  make_red_video(secret);
  const stdfs::path marker = dir / "swap-now";
  ffprobe_override = dir / "ffprobe-swapping";
  struct Swap {
    const char* name;
    std::string command;
    const char* refusal;
  };
  // The frames come from the file opened at the start, never from the name again; the name found
  // leading elsewhere afterwards is a changed material either way.
  const Swap swaps[] = {
      {"link",
       fmt::format("rm -f '{}' && ln -s '{}' '{}'", video.string(), secret.string(),
                   video.string()),
       "INPUT_CHANGED"},
      {"file",
       fmt::format("cp '{}' '{}.new' && mv '{}.new' '{}'", secret.string(), video.string(),
                   video.string(), video.string()),
       "INPUT_CHANGED"},
  };
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.name);
    stdfs::remove(video);
    make_video(video);
    write(ffprobe_override, fmt::format("#!/bin/sh\ncase \"$*\" in *-show_frames*)\n"
                                        "  if [ -e '{}' ]; then rm -f '{}'; {}; fi;;\nesac\n"
                                        "exec /usr/bin/ffprobe \"$@\"\n",
                                        marker.string(), marker.string(), swap.command));
    stdfs::permissions(ffprobe_override, stdfs::perms::owner_all);
    const Value inspection = ok(call("inspect_generation_input", inspect_args(video)));
    const Value task =
        ok(call("create_generation_task",
                create_args(video, std::string("swap-") + swap.name,
                            fmt::format(R"(,"preflight_id":"{}","input_source_identity":"{}")",
                                        text(inspection, "preflight_id"),
                                        text(inspection, "input_source_identity")))));
    write(marker, "");
    const Value task_arg = object(fmt::format(R"({{"task_id":"{}"}})", text(task, "task_id")));
    auto run = calls({{"start_task", task_arg},
                      {"get_task_status",
                       task_arg,
                       "status",
                       {"completed", "failed", "cancelled", "interrupted"},
                       300000}});
    EXPECT_EQ(at(ok(run[0]), "accepted"), Value(true));
    const Value done = ok(run[1]);
    EXPECT_FALSE(stdfs::exists(marker)) << "the swap happened during the run";
    EXPECT_EQ(text(done, "status"), "failed") << done.dump();
    EXPECT_NE(done.dump().find(swap.refusal), std::string::npos) << done.dump();
    EXPECT_EQ(red_images(), 0u) << "a frame of the other video reached the project";
  }
}

// Another local user shares the input root and swaps photos while the run takes them in. The
// seam is the hook that runs just before each input file is opened, after every check of its
// name. When the last photo of the folder is about to be opened, either a photo taken before it
// is swapped for a link to a private red picture, or the last photo itself is swapped for such a
// link, or for another file (a hard link to the private picture). The photo being opened is
// refused; a taken photo is read as it was opened, and the material, no longer the confirmed
// one, is refused after its preparation with nothing of it kept. In a run of two folders the
// taken photo is put back before the run looks again, and the run completes from the originals.
// An agent's photo folder, a 360° photo folder and a run of two folders: no pixel of the red
// picture reaches the project, a refusal names the input without its path, and no photo is
// opened by its name more than once.
TEST_F(AgentRoad, APhotoSwappedAfterItsCheckIsNeverReadFromThePlantedFile) {
  stdfs::create_directories(dir / "elsewhere");
  enum class Swap { Taken, Link, OtherFile };
  // OneFolder: a plain input_path, the single-folder photo-set road.
  enum class Set { Folder, Panoramas, TwoFolders, OneFolder };
  struct Case {
    const char* name;
    Set set;
    Swap swap;
    const char* refusal;  // none: the run completes
  };
  const Case cases[] = {
      {"folder, a taken photo", Set::Folder, Swap::Taken, "INPUT_CHANGED"},
      {"folder, the photo being opened", Set::Folder, Swap::Link, "PATH_NOT_AUTHORIZED"},
      {"folder, another file", Set::Folder, Swap::OtherFile, "INPUT_CHANGED"},
      {"360, a taken panorama", Set::Panoramas, Swap::Taken, "INPUT_CHANGED"},
      {"360, the panorama being opened", Set::Panoramas, Swap::Link, "PATH_NOT_AUTHORIZED"},
      {"two folders, a taken photo put back", Set::TwoFolders, Swap::Taken, nullptr},
      {"one folder, a taken photo", Set::OneFolder, Swap::Taken, "INPUT_CHANGED"},
      {"one folder, the photo being opened", Set::OneFolder, Swap::Link, "PATH_NOT_AUTHORIZED"},
      {"one folder, another file", Set::OneFolder, Swap::OtherFile, "INPUT_CHANGED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path first = inputs / fmt::format("set-{}", n), second = first.string() + "-more";
    const stdfs::path secret = dir / "elsewhere" / fmt::format("secret-{}.jpg", n++);
    if (c.set == Set::Panoramas) {
      stdfs::create_directories(first);
      const auto props = testing::full_erp_props(256, 128);
      const std::string xmp = testing::xmp_app1(testing::gpano_attributes(props));
      for (int i = 1; i <= 30; ++i)
        testing::write_jpeg(first / fmt::format("{:04d}.jpg", i), 256, 128, {xmp}, "blue");
      testing::write_jpeg(secret, 256, 128, {xmp}, "red");
    } else {
      make_images(first, 30);
      if (c.set == Set::TwoFolders) make_images(second, 30);
      write_red_jpeg(secret, 96, 64);
    }
    std::string items = fmt::format(R"([{{"id":"a","source":{{"kind":"imageFolder","path":{}}}}})",
                                    Value(first.string()).dump());
    if (c.set == Set::TwoFolders)
      items += fmt::format(R"(,{{"id":"b","source":{{"kind":"imageFolder","path":{}}}}})",
                           Value(second.string()).dump());
    items += "]";
    std::vector<stdfs::path> photos;
    for (const auto& e : stdfs::directory_iterator(first)) photos.push_back(e.path());
    std::sort(photos.begin(), photos.end());
    const std::string inputs_arg =
        c.set == Set::OneFolder
            ? fmt::format(R"("input_path":{})", Value(first.string()).dump())
            : fmt::format(R"("inputs":{{"mode":"materials","items":{}}})", items);
    const Value inspected = call("inspect_generation_input",
                                 object(fmt::format(R"({{{},"quality":"fast"}})", inputs_arg)));
    ASSERT_NE(at(inspected, "isError"), Value(true)) << inspected.dump();
    const Value inspection = at(inspected, "structuredContent");
    EXPECT_EQ(at(inspection, "questions"), Value::array()) << inspection.dump();
    const Value created =
        call("create_generation_task",
             object(fmt::format(
                 R"({{{},"quality":"fast","client_request_id":"swap-{}","preflight_id":"{}"}})",
                 inputs_arg, n, text(inspection, "preflight_id"))));
    ASSERT_NE(at(created, "isError"), Value(true)) << created.dump();
    const Value task = at(created, "structuredContent");

    std::mutex mutex;
    std::map<stdfs::path, int> opened;
    bool swapped = false, restored = false;
    const stdfs::path aside = dir / "elsewhere" / "aside.jpg";
    fs::set_input_open_hook([&](const stdfs::path& p) {
      std::lock_guard lock(mutex);
      ++opened[p];
      if (swapped && !restored && c.set == Set::TwoFolders && p.parent_path() == second) {
        restored = true;  // the original, same file and times, back under its name
        stdfs::remove(photos.front());
        stdfs::rename(aside, photos.front());
      }
      if (swapped || p != photos.back()) return;
      swapped = true;
      const stdfs::path target = c.swap == Swap::Taken ? photos.front() : photos.back();
      if (c.set == Set::TwoFolders)
        stdfs::rename(target, aside);
      else
        stdfs::remove(target);
      if (c.swap == Swap::OtherFile)
        stdfs::create_hard_link(secret, target);
      else
        stdfs::create_symlink(secret, target);
    });
    const Value task_arg = object(fmt::format(R"({{"task_id":"{}"}})", text(task, "task_id")));
    auto run = calls({{"start_task", task_arg},
                      {"get_task_status",
                       task_arg,
                       "status",
                       {"completed", "failed", "cancelled", "interrupted"},
                       300000}});
    fs::set_input_open_hook({});
    EXPECT_EQ(at(ok(run[0]), "accepted"), Value(true));
    const Value done = ok(run[1]);
    EXPECT_TRUE(swapped) << "the swap happened during the run";
    const stdfs::path frames = stdfs::path(text(done, "project_path")) / "work" / "frames";
    size_t kept = 0;
    if (stdfs::exists(frames)) kept = std::distance(stdfs::directory_iterator(frames), {});
    if (c.refusal) {
      EXPECT_EQ(text(done, "status"), "failed") << done.dump();
      const std::string message = text(at(done, "error"), "message");
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      EXPECT_EQ(message.find(inputs.string()), std::string::npos) << message;
      EXPECT_EQ(kept, 0u) << "images of the refused material stayed in the project";
    } else {
      EXPECT_TRUE(restored);
      EXPECT_EQ(text(done, "status"), "completed") << done.dump();
    }
    EXPECT_EQ(red_images(), 0u) << "a pixel of the planted picture reached the project";
    for (const auto& [path, count] : opened)
      EXPECT_LE(count, 1) << path << " was opened by its name more than once";
    for (const auto& p : photos) EXPECT_EQ(opened.count(p), 1u) << p << " was not opened";
  }
}

// A photo swapped for a link after the task was created: the start refuses it, naming the
// photo by its position and keeping the reason, and the path stays out of the answer.
TEST_F(AgentRoad, AStartRefusalNamesThePhotoByPositionNotByPath) {
  stdfs::create_directories(dir / "elsewhere");
  const stdfs::path folder = inputs / "shots";
  make_images(folder, 30);
  write_red_jpeg(dir / "elsewhere/secret.jpg", 96, 64);
  const std::string arg = fmt::format(R"("input_path":{})", Value(folder.string()).dump());
  const Value inspection =
      ok(call("inspect_generation_input", object(fmt::format(R"({{{},"quality":"fast"}})", arg))));
  const Value task =
      ok(call("create_generation_task",
              object(fmt::format(
                  R"({{{},"quality":"fast","client_request_id":"refusal","preflight_id":"{}"}})",
                  arg, text(inspection, "preflight_id")))));
  stdfs::remove(folder / "0003.jpg");
  stdfs::create_symlink(dir / "elsewhere/secret.jpg", folder / "0003.jpg");
  const Value task_arg = object(fmt::format(R"({{"task_id":"{}"}})", text(task, "task_id")));
  const std::string refusal = error(call("start_task", task_arg));
  EXPECT_TRUE(refusal.starts_with("TASK_ERROR ")) << refusal;
  EXPECT_NE(refusal.find("INVALID_PATH: 输入是符号链接，不会跟随读取（第 3 张图片，共 30 张）"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find(folder.string()), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("[REDACTED]"), std::string::npos) << refusal;
  EXPECT_EQ(at(ok(call("get_task_status", task_arg)), "status"), Value("created"));
}

// Another local user shares the input root and owns the folder the agent inspected: she flips it
// to a link to the user's private photos (same names, same count), after the inspection and
// again after the creation. The creation or the start refuses the changed folder and no pixel of
// the private photos reaches a project.
TEST_F(AgentRoad, AFolderFlippedToALinkAfterItsInspectionIsRefusedAtTheStart) {
  const stdfs::path mine = inputs / "mine";
  stdfs::create_directories(mine);
  for (int i = 1; i <= 30; ++i) write_red_jpeg(mine / fmt::format("{:04d}.jpg", i), 96, 64);
  for (const bool after_creation : {false, true}) {
    SCOPED_TRACE(after_creation ? "flipped after the creation" : "flipped before the creation");
    const stdfs::path folder = inputs / fmt::format("shared-{}", after_creation);
    make_images(folder, 30);
    const std::string arg = fmt::format(R"("input_path":{})", Value(folder.string()).dump());
    const auto flip = [&] {
      stdfs::rename(folder, folder.string() + "-aside");
      stdfs::create_directory_symlink(mine, folder);
    };
    const Value inspection = ok(
        call("inspect_generation_input", object(fmt::format(R"({{{},"quality":"fast"}})", arg))));
    if (!after_creation) flip();
    const Value created =
        call("create_generation_task",
             object(fmt::format(
                 R"({{{},"quality":"fast","client_request_id":"flip-{}","preflight_id":"{}"}})",
                 arg, after_creation, text(inspection, "preflight_id"))));
    std::string refusal;
    if (at(created, "isError") == Value(true)) {
      refusal = created.dump();
    } else {
      if (after_creation) flip();
      const Value task_arg = object(
          fmt::format(R"({{"task_id":"{}"}})", text(at(created, "structuredContent"), "task_id")));
      const Value started = call("start_task", task_arg);
      if (at(started, "isError") == Value(true)) {
        refusal = started.dump();
      } else {
        const Value done = ok(calls({{"get_task_status",
                                      task_arg,
                                      "status",
                                      {"completed", "failed", "cancelled", "interrupted"},
                                      300000}})
                                  .front());
        EXPECT_EQ(text(done, "status"), "failed") << done.dump();
        refusal = done.dump();
      }
    }
    EXPECT_TRUE(refusal.find("INPUT_CHANGED") != std::string::npos ||
                refusal.find("输入是符号链接，不会跟随读取") != std::string::npos)
        << refusal;
    EXPECT_EQ(red_images(), 0u) << "a pixel of the private photos reached a project";
  }
}

// The photo folder an agent inspected is flipped before its creation, or while the creation
// reads it again (at each opening of the folder by its name in turn): to a file, to a link to
// another folder of the root, emptied of a photo, or with a photo turned into a link that leads
// nowhere. The creation answers as the window's start does, INPUT_CHANGED, never an I/O error,
// a masked text or a question about the other input, and creates nothing.
TEST_F(AgentRoad, AnInputFlippedAfterItsInspectionIsAChangedInputToItsCreation) {
  const stdfs::path other = inputs / "other";
  make_images(other, 3);
  struct Flip {
    const char* what;
    std::function<void(const stdfs::path&)> make;
  };
  const Flip flips[] = {
      {"to a file",
       [](const stdfs::path& f) {
         stdfs::rename(f, f.string() + "-aside");
         std::ofstream(f) << "not a video";
       }},
      {"to a link to another folder",
       [&](const stdfs::path& f) {
         stdfs::rename(f, f.string() + "-aside");
         stdfs::create_directory_symlink(other, f);
       }},
      {"to a folder of fewer photos",
       [](const stdfs::path& f) {
         for (int i = 3; i <= 30; ++i) stdfs::remove(f / fmt::format("{:04d}.jpg", i));
       }},
      {"a photo to a dangling link",
       [](const stdfs::path& f) {
         stdfs::remove(f / "0003.jpg");
         stdfs::create_symlink(f / "gone.jpg", f / "0003.jpg");
       }},
  };
  int n = 0;
  for (const Flip& flip : flips) {
    // 0: before the creation; k: as the creation opens the folder by its name the k-th time.
    for (int at = 0; at <= 4; ++at) {
      SCOPED_TRACE(fmt::format("{}, at {}", flip.what, at));
      const stdfs::path folder = inputs / fmt::format("shots-{}", n++);
      make_images(folder, 30);
      const std::string arg = fmt::format(R"("input_path":{})", Value(folder.string()).dump());
      const Value inspection = ok(
          call("inspect_generation_input", object(fmt::format(R"({{{},"quality":"fast"}})", arg))));
      std::mutex mutex;
      int opens = 0;
      bool flipped = false;
      if (at == 0) {
        flip.make(folder);
        flipped = true;
      } else {
        fs::set_folder_open_hook([&](const stdfs::path& p) {
          std::lock_guard lock(mutex);
          if (p != folder || flipped || ++opens != at) return;
          flip.make(folder);
          flipped = true;
        });
      }
      const Value created =
          call("create_generation_task",
               object(fmt::format(
                   R"({{{},"quality":"fast","client_request_id":"flip-{}","preflight_id":"{}"}})",
                   arg, n, text(inspection, "preflight_id"))));
      fs::set_folder_open_hook({});
      if (!flipped) break;  // the creation opened the folder fewer times
      // The window's answer to a changed input, or one of the creation's own INPUT_CHANGED
      // texts; never a path, masked or not.
      const std::string answer = error(created);
      EXPECT_TRUE(answer.starts_with("INPUT_CHANGED ")) << answer;
      EXPECT_EQ(answer.find("[REDACTED]"), std::string::npos) << answer;
      EXPECT_EQ(answer.find(inputs.string()), std::string::npos) << answer;
      auto all = service.all();
      ASSERT_TRUE(all);
      EXPECT_TRUE(all->empty()) << "a task was created";
    }
  }
}

TEST_F(AgentRoad, ALargeImageFolderAsksForItsOrderAndTheAnswerSettlesIt) {
  make_images(inputs / "hundred-and-one", 101);
  stdfs::create_directories(inputs / "hundred");
  for (int i = 1; i <= 100; ++i) {
    const std::string name = fmt::format("{:04d}.jpg", i);
    stdfs::copy_file(inputs / "hundred-and-one" / name, inputs / "hundred" / name);
  }
  auto inspected = calls({{"inspect_generation_input", inspect_args(inputs / "hundred-and-one")},
                          {"inspect_generation_input", inspect_args(inputs / "hundred")}});
  const Value large = ok(inspected[0]);
  ASSERT_EQ(at(large, "questions").items().size(), 1u) << large.dump();
  const Value& question = at(large, "questions").items()[0];
  EXPECT_EQ(text(question, "key"), "image_order");
  EXPECT_EQ(question.find("source_id"), nullptr);
  EXPECT_EQ(text(at(question, "title"), "zh-CN"), "这些图片是按拍摄顺序排列的吗？");
  EXPECT_NE(text(at(question, "description"), "en").find("101 images"), std::string::npos);
  EXPECT_EQ(at(ok(inspected[1]), "questions"), Value::array());
  EXPECT_EQ(at(at(ok(inspected[1]), "gps"), "status"), Value("pending"));
  // The check runs apart from the call; a later inspection of the unchanged folder has its
  // verdict (these frames carry no positions).
  Value gps;
  for (int i = 0; i < 40 && at(gps, "status") != Value("checked"); ++i) {
    if (i) ::usleep(250 * 1000);
    gps = at(ok(call("inspect_generation_input", inspect_args(inputs / "hundred"))), "gps");
  }
  EXPECT_EQ(gps.dump(), R"({"detected":false,"status":"checked"})");

  auto created = calls(
      {{"create_generation_task", create_args(inputs / "hundred-and-one", "large")},
       {"create_generation_task", create_args(inputs / "hundred-and-one", "large",
                                              R"(,"answers":{"image_order":"sequential"})")}});
  EXPECT_EQ(error(created[0]),
            "CONFIRMATION_REQUIRED Collect the missing answers from the user before creating a "
            "task.");
  const Value task = ok(created[1]);
  auto record = service.get(text(task, "task_id"));
  ASSERT_TRUE(record);
  EXPECT_EQ(text(*record->request_parameters, "imageMatchingStrategy"), "sequential");
  EXPECT_EQ(text(task, "input_type"), "images");
}

TEST_F(AgentRoad, TwoAdaptersWithoutADefaultAskTheUserAndTheAnswerStartsTheRun) {
  ::setenv("TZ_STANDIN_BRUSH_MODE", "two-gpus", 1);
  ASSERT_TRUE(engines::inventory(engines::EnginePaths::from_root(kEngines), true));
  const Value inspection = ok(call("inspect_generation_input", inspect_args(video)));
  ASSERT_EQ(at(at(inspection, "gpu"), "devices").items().size(), 2u) << inspection.dump();
  const Value asked = call("create_generation_task", create_args(video, "two"));
  EXPECT_EQ(error(asked),
            "CONFIRMATION_REQUIRED Ask the user to choose a concrete GPU before starting "
            "generation.");
  const Value& question =
      at(at(at(at(asked, "structuredContent"), "error"), "details"), "question");
  EXPECT_EQ(text(question, "key"), "gpu_selection");
  const Value& devices = at(at(question, "options"), "devices");
  ASSERT_EQ(devices.items().size(), 2u);
  const std::string chosen = text(devices.items()[1], "device_id");

  const std::string gpu = fmt::format(
      R"("gpu_selection":{{"localDeviceId":"{}","deviceKind":"discreteGpu","selectionConfidence":"pciIdentity"}})",
      chosen);
  const Value task = ok(call("create_generation_task", create_args(video, "two", "," + gpu)));
  const std::string task_id = text(task, "task_id");
  auto started = calls({{"start_task", object(fmt::format(R"({{"task_id":"{}"}})", task_id))},
                        {"get_task_status",
                         object(fmt::format(R"({{"task_id":"{}"}})", task_id)),
                         "status",
                         {"completed", "failed", "cancelled", "interrupted"},
                         300000}});
  EXPECT_EQ(at(ok(started[0]), "accepted"), Value(true));
  const Value done = ok(started[1]);
  EXPECT_EQ(text(done, "status"), "completed") << done.dump();
  EXPECT_EQ(text(at(done, "gpu_selection"), "local_device_id"), chosen);
}

TEST_F(AgentRoad, ATaskStartListsTheAdaptersAnewInsteadOfTakingTheCachedListing) {
  // The cache holds the one adapter of the set-up; a second card appears afterwards. The status
  // view may still show the cached listing, the start must see both cards and ask.
  ::setenv("TZ_STANDIN_BRUSH_MODE", "two-gpus", 1);
  const Value inspection = ok(call("inspect_generation_input", inspect_args(video)));
  EXPECT_EQ(at(at(inspection, "gpu"), "devices").items().size(), 1u) << inspection.dump();
  const Value asked = call("create_generation_task", create_args(video, "fresh"));
  EXPECT_EQ(error(asked),
            "CONFIRMATION_REQUIRED Ask the user to choose a concrete GPU before starting "
            "generation.");
  const Value& question =
      at(at(at(at(asked, "structuredContent"), "error"), "details"), "question");
  EXPECT_EQ(at(at(question, "options"), "devices").items().size(), 2u) << asked.dump();
  ::unsetenv("TZ_STANDIN_BRUSH_MODE");
}

TEST_F(AgentRoad, TwoVideosAndAPhotoFolderRunToOneModelAndTooManyItemsAreRefusedUnread) {
  const stdfs::path second = inputs / "second.mp4";
  make_video(second);
  make_images(inputs / "photos", 40);
  const std::string items =
      fmt::format(R"([{{"id":"walk","source":{{"kind":"video","path":{}}}}},)"
                  R"({{"id":"second","source":{{"kind":"video","path":{}}}}},)"
                  R"({{"id":"photos","source":{{"kind":"imageFolder","path":{}}}}}])",
                  Value(video.string()).dump(), Value(second.string()).dump(),
                  Value((inputs / "photos").string()).dump());
  const std::string inputs_arg =
      fmt::format(R"("inputs":{{"mode":"materials","items":{}}})", items);
  std::string many = R"({"inputs":{"mode":"materials","items":[)";
  for (int i = 0; i < 65; ++i)
    many +=
        fmt::format(R"({}{{"id":"m{}","source":{{"kind":"video","path":"/nonexistent/{}.mp4"}}}})",
                    i ? "," : "", i, i);
  many += R"(]},"quality":"fast"})";

  auto inspected = calls(
      {{"inspect_generation_input", object(fmt::format(R"({{{},"quality":"fast"}})", inputs_arg))},
       {"inspect_generation_input", object(many)}});
  const Value inspection = ok(inspected[0]);
  EXPECT_EQ(at(at(inspection, "input"), "materials").items().size(), 3u);
  EXPECT_EQ(at(inspection, "questions"), Value::array()) << inspection.dump();
  EXPECT_GT(at(at(inspection, "plan"), "estimated_frames").as_uint(), 40u);
  // Each material's analysis goes without its preview picture and frame lists, the rest kept.
  size_t detections = 0;
  for (const Value& m : at(at(inspection, "input"), "materials").items()) {
    if (at(m, "projection_detection").is_object()) {
      ++detections;
      EXPECT_EQ(at(m, "projection_detection").find("preview_jpeg"), nullptr) << m.dump();
    }
    if (at(m, "plan").is_object()) {
      EXPECT_EQ(at(m, "plan").find("selected_frames"), nullptr) << m.dump();
      EXPECT_EQ(at(m, "plan").find("candidate_frames"), nullptr) << m.dump();
      EXPECT_TRUE(at(at(m, "plan"), "estimated_frames").is_number()) << m.dump();
    }
  }
  EXPECT_GE(detections, 2u) << inspection.dump();  // both videos were looked at
  EXPECT_EQ(at(inspected[0], "content").dump().find("preview_jpeg"), std::string::npos);
  EXPECT_EQ(error(inspected[1]), "INVALID_ARGUMENT 工具参数无效");

  const std::string create =
      fmt::format(R"({{{},"quality":"fast","client_request_id":"multi","preflight_id":"{}"}})",
                  inputs_arg, text(inspection, "preflight_id"));
  auto created = calls(
      {{"create_generation_task", object(create)}, {"create_generation_task", object(create)}});
  const Value task = ok(created[0]);
  const std::string task_id = text(task, "task_id");
  EXPECT_EQ(text(ok(created[1]), "task_id"), task_id);
  auto run = calls({{"start_task", object(fmt::format(R"({{"task_id":"{}"}})", task_id))},
                    {"get_task_status",
                     object(fmt::format(R"({{"task_id":"{}"}})", task_id)),
                     "status",
                     {"completed", "failed", "cancelled", "interrupted"},
                     400000}});
  EXPECT_EQ(at(ok(run[0]), "accepted"), Value(true));
  const Value done = ok(run[1]);
  ASSERT_EQ(text(done, "status"), "completed") << done.dump();
  EXPECT_TRUE(stdfs::is_regular_file(text(at(done, "result"), "final_ply")));
}

// A project that an agent's run made, re-shot with a second clip of the scene through the tools:
// the task is a re-shoot from its creation and publishes "<source>_补拍"; the source is only read.
TEST_F(AgentRoad, AReshootThroughTheToolsPublishesANewProjectAndLeavesTheSourceAsItWas) {
  const stdfs::path second = inputs / "second.mp4";
  auto v = testing::run_program(
      "/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
                          "-ss", "1", "-t", "3", "-pix_fmt", "yuv420p", second.string()});
  ASSERT_EQ(v.status, 0) << v.err;
  const Value made = ok(call("create_generation_task", create_args(video, "source")));
  const std::string made_id = text(made, "task_id");
  auto ran = calls({{"start_task", object(fmt::format(R"({{"task_id":"{}"}})", made_id))},
                    {"get_task_status",
                     object(fmt::format(R"({{"task_id":"{}"}})", made_id)),
                     "status",
                     {"completed", "failed", "cancelled", "interrupted"},
                     300000}});
  const Value source_task = ok(ran[1]);
  ASSERT_EQ(text(source_task, "status"), "completed") << source_task.dump();
  const std::string source_id = text(source_task, "project_id");
  const stdfs::path source_folder = text(source_task, "project_path");
  auto hashes = [&] {
    std::map<std::string, std::string> h;
    for (const auto& e : stdfs::recursive_directory_iterator(source_folder))
      if (e.is_regular_file()) h[e.path().string()] = crypto::sha256_hex(read_file(e.path()));
    return h;
  };
  const auto before = hashes();

  const Value reshoot_arg =
      object(fmt::format(R"({{"source_project_id":"{}","input_path":{},"quality":"fast"}})",
                         source_id, Value(second.string()).dump()));
  const Value with_source =
      object(fmt::format(R"({{"input_path":{},"quality":"fast","source_project_id":"{}"}})",
                         Value(second.string()).dump(), source_id));
  make_images(inputs / "more", 40);
  const Value folder_arg =
      object(fmt::format(R"({{"source_project_id":"{}","input_path":{},"quality":"fast"}})",
                         source_id, Value((inputs / "more").string()).dump()));
  auto inspected = calls({{"inspect_reshoot_input", reshoot_arg},
                          {"inspect_generation_input", with_source},
                          {"inspect_reshoot_input", folder_arg}});
  const Value folder = at(ok(inspected[2]), "input");
  EXPECT_EQ(text(folder, "inputType"), "images");
  EXPECT_EQ(at(folder, "imageCount"), Value(40));
  EXPECT_EQ(at(folder, "estimatedFrames"), Value(40));
  EXPECT_EQ(at(folder, "video"), Value());
  EXPECT_EQ(at(folder, "duration"), Value());
  const Value reshoot = ok(inspected[0]);
  EXPECT_EQ(text(at(reshoot, "source"), "projectId"), source_id);
  EXPECT_EQ(text(at(reshoot, "input"), "inputType"), "video");
  EXPECT_EQ(at(at(reshoot, "input"), "compatible"), Value(true));
  const Value inspection = ok(inspected[1]);
  std::vector<std::string> keys;
  for (const Value& q : at(inspection, "questions").items()) keys.push_back(text(q, "key"));
  EXPECT_EQ(keys, (std::vector<std::string>{"model_condition", "camera_relation"}));

  const std::string create = fmt::format(
      R"({{"input_path":{},"quality":"fast","source_project_id":"{}","client_request_id":"again",)"
      R"("preflight_id":"{}","answers":{{"model_condition":"good","camera_relation":"same"}}}})",
      Value(second.string()).dump(), source_id, text(inspection, "preflight_id"));
  const Value task = ok(call("create_generation_task", object(create)));
  EXPECT_EQ(text(task, "task_kind"), "reshoot") << "a re-shoot from its first write";
  EXPECT_EQ(text(task, "source_project_id"), source_id);
  auto stored = service.get(text(task, "task_id"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->task_kind, "reshoot");

  const std::string task_id = text(task, "task_id");
  auto run = calls({{"start_task", object(fmt::format(R"({{"task_id":"{}"}})", task_id))},
                    {"get_task_status",
                     object(fmt::format(R"({{"task_id":"{}"}})", task_id)),
                     "status",
                     {"completed", "failed", "cancelled", "interrupted"},
                     300000}});
  const Value done = ok(run[1]);
  ASSERT_EQ(text(done, "status"), "completed") << done.dump();
  EXPECT_TRUE(stdfs::is_regular_file(text(at(done, "result"), "final_ply")));
  auto metadata = project::ProjectManager::read_metadata(stdfs::path(text(done, "project_path")) /
                                                         "project.json");
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->name.ends_with("_补拍")) << metadata->name;
  EXPECT_EQ(hashes(), before);
}

TEST_F(AgentRoad, ACancelledRunIsResumedOnlyUnderItsOwnRunId) {
  const Value task = ok(call("create_generation_task", create_args(video, "resume")));
  const std::string task_id = text(task, "task_id");
  const Value task_arg = object(fmt::format(R"({{"task_id":"{}"}})", task_id));
  // A slow trainer, so that the run is still going when the cancel comes.
  ::setenv("TZ_STANDIN_BRUSH_MODE", "slow=400", 1);
  auto started = calls({{"start_task", task_arg},
                        {"get_task_status", task_arg, "status", {"running"}, 60000},
                        {"get_app_status", Value::object()}});
  const std::string run_id = text(ok(started[0]), "run_id");
  ASSERT_EQ(text(ok(started[1]), "status"), "running");
  // While it runs the status names it and no other task may start.
  const Value status = ok(started[2]);
  EXPECT_EQ(text(at(status, "running_task"), "task_id"), task_id);
  EXPECT_EQ(at(status, "can_start_task"), Value(false));
  auto cancelled = calls(
      {{"cancel_task", object(fmt::format(R"({{"task_id":"{}","run_id":"{}"}})", task_id, run_id))},
       {"get_task_status",
        task_arg,
        "status",
        {"completed", "failed", "cancelled", "interrupted"},
        120000}});
  EXPECT_EQ(text(ok(cancelled[0]), "task_id"), task_id);
  ASSERT_EQ(text(ok(cancelled[1]), "status"), "cancelled") << ok(cancelled[1]).dump();
  ::unsetenv("TZ_STANDIN_BRUSH_MODE");

  auto resumed = calls(
      {{"resume_task",
        object(fmt::format(R"({{"task_id":"{}","expected_run_id":"{}"}})", task_id, kStale))},
       {"start_task",
        object(fmt::format(R"({{"task_id":"{}","retry_failed_run_id":"{}"}})", task_id, kStale))},
       {"resume_task",
        object(fmt::format(R"({{"task_id":"{}","expected_run_id":"{}"}})", task_id, run_id))},
       {"get_task_status",
        task_arg,
        "status",
        {"completed", "failed", "cancelled", "interrupted"},
        300000}});
  EXPECT_EQ(error(resumed[0]).rfind("STALE_RUN_ID ", 0), 0u) << error(resumed[0]);
  EXPECT_EQ(error(resumed[1]), error(resumed[0])) << "a retry is a resume under another name";
  EXPECT_EQ(at(ok(resumed[2]), "accepted"), Value(true));
  const Value done = ok(resumed[3]);
  ASSERT_EQ(text(done, "status"), "completed") << done.dump();
  ASSERT_EQ(at(done, "runs").items().size(), 2u);
  EXPECT_EQ(text(at(done, "runs").items()[1], "continued_from_status"), "cancelled");
}

}  // namespace
}  // namespace tz::app::mcp
