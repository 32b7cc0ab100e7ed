// The agents' background GPS check of a photo folder through the tool dispatcher: it reads only
// the photos it opened itself (a link in the folder is never followed), a task start that an
// agent sends through the endpoint goes on while a check reads, the handler that started a
// check stops and joins it when it goes, and a verdict outlives the handler: the one that
// set_mcp_settings starts in its place answers it without a second scan.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/mcp/intake/gps_checks.h"
#include "app/mcp/server.h"
#include "app/peer_process.h"
#include "app/shell/mcp_commands.h"
#include "core/files/input_access.h"
#include "core/threads/job.h"
#include "engines/gpu/inventory.h"
#include "media/panorama/pano_support.h"
#include "project/test_env.h"
#include "tasks/service/run/runner_run.h"

namespace tz::app::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const std::string kGpsPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"10,30N\" "
    "exif:GPSLongitude=\"20.25E\"/></rdf:RDF></x:xmpmeta>";

// Lets a test hold the check at its first open of a photo, and counts the opens. Only the
// thread that opened first while the gate was armed is held; any other goes through.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, open = true;
  std::optional<std::thread::id> holder;
  int opens = 0;
  void arm() {
    std::lock_guard l(m);
    open = false;
    held = false;
    holder.reset();
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool wait_held() {
    std::unique_lock l(m);
    return cv.wait_for(l, 60s, [&] { return held; });
  }
  bool holding() {
    std::lock_guard l(m);
    return held && !open;
  }
  void on_open() {
    std::unique_lock l(m);
    ++opens;
    if (open || (holder && *holder != std::this_thread::get_id())) return;
    holder = std::this_thread::get_id();
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
};

class GpsChecks : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    stdfs::create_directories(dir / "inputs");
    inputs = stdfs::canonical(dir / "inputs");
    tools = std::make_unique<McpTools>();
    tools->settings.enabled = true;
    tools->settings.input_roots = {inputs};
    tools->tasks = tasks::TaskService::at(dir / "svc");
    tools->engine_paths = [] {
      return engines::EnginePaths::from_root(std::string(TZ_BINARY_DIR) + "/engines");
    };
    ASSERT_TRUE(engines::inventory(tools->engines(), true));
    fs::set_input_open_hook([this](const stdfs::path&) { gate.on_open(); });
  }
  void TearDown() override {
    gate.release();
    tools.reset();
    fs::set_input_open_hook({});
    TempHome::TearDown();
  }
  // 20 photos, the last with a GPS position unless `tagged_last` is false.
  stdfs::path folder(const std::string& name, bool tagged_last) {
    const stdfs::path f = inputs / name;
    stdfs::create_directories(f / "inner");
    for (int i = 1; i <= 20; ++i)
      testing::write_jpeg(f / fmt::format("{:04d}.jpg", i), 64, 48,
                          i == 20 && tagged_last ? std::vector{testing::xmp_app1(kGpsPacket)}
                                                 : std::vector<std::string>{});
    return f;
  }
  Value gps(const stdfs::path& f) {
    auto v = tools->dispatch("inspect_generation_input",
                             *json::parse(fmt::format(R"({{"input_path":{},"quality":"fast"}})",
                                                      Value(f.string()).dump())));
    EXPECT_TRUE(v) << v.error().display();
    return v && v->find("gps") ? *v->find("gps") : Value();
  }
  // The verdict once the check has ended.
  Value settled(const stdfs::path& f) {
    Value v = gps(f);
    for (int i = 0; i < 600 && v.find("status") && v.find("status")->as_string() == "pending";
         ++i) {
      std::this_thread::sleep_for(50ms);
      v = gps(f);
    }
    return v;
  }

  stdfs::path inputs;
  std::unique_ptr<McpTools> tools;
  Gate gate;
};

TEST_F(GpsChecks, AFolderIsCheckedFromTheFilesOpenedAndALinkIsNeverFollowed) {
  EXPECT_EQ(settled(folder("tagged", true)).dump(), R"({"detected":true,"status":"checked"})");
  EXPECT_EQ(settled(folder("plain", false)).dump(), R"({"detected":false,"status":"checked"})");
  // The last photo (always sampled) is a link to a tagged picture inside the folder: the
  // inspection refuses the folder, naming the photo by its position, and nothing reads through
  // the link.
  const stdfs::path linked = folder("linked", false);
  testing::write_jpeg(linked / "inner/tagged.jpg", 64, 48, {testing::xmp_app1(kGpsPacket)});
  stdfs::remove(linked / "0020.jpg");
  stdfs::create_symlink(linked / "inner/tagged.jpg", linked / "0020.jpg");
  auto refused = tools->dispatch("inspect_generation_input",
                                 *json::parse(fmt::format(R"({{"input_path":{},"quality":"fast"}})",
                                                          Value(linked.string()).dump())));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("INVALID_PATH: 输入是符号链接，不会跟随读取"),
            std::string::npos)
      << refused.error().display();
  EXPECT_NE(refused.error().display().find("第 20 张图片"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(refused.error().display().find(linked.string()), std::string::npos)
      << refused.error().display();
}

TEST_F(GpsChecks, AStartGoesOnWhileACheckReadsAndTheHandlerJoinsItsChecks) {
  if (std::system("command -v npm >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm is missing";
  const stdfs::path peers = stdfs::path(TZ_BINARY_DIR) / "peers";
  const stdfs::path script = stdfs::path(TZ_SOURCE_DIR) / "tests/app/mcp/peer";
  int status = 0;
  tz::testing::run_peer_command(
      fmt::format("'{}' '{}' 2>&1", (script / "install-mcp-sdk").string(), TZ_BINARY_DIR), &status);
  ASSERT_EQ(status, 0);
  // A service that runs its tasks, so that the start is accepted.
  tools->tasks =
      tasks::TaskService::at(dir / "svc").with_pipeline_factory(tasks::runner_pipeline());
  std::unique_ptr<Endpoint> endpoint;
  uint16_t port = 0;
  for (port = static_cast<uint16_t>(47000 + ::getpid() % 2000);; ++port) {
    auto e = Endpoint::start(*tools, port);
    if (e) {
      endpoint = std::move(*e);
      break;
    }
  }

  const stdfs::path f = folder("shots", true);
  tasks::CreateRequest c;
  c.input_path = f;
  c.projects_root = dir / "projects";
  c.source = "mcp";
  auto task = tools->tasks->create(c);
  ASSERT_TRUE(task) << task.error().display();

  // The agent inspects the folder, whose check is then held at its first photo, and starts the
  // task: the start answers while the check still reads.
  gate.arm();
  Value calls = Value::array();
  Value inspect = Value::object();
  inspect.set("name", "inspect_generation_input");
  inspect.set("arguments", *json::parse(fmt::format(R"({{"input_path":{},"quality":"fast"}})",
                                                    Value(f.string()).dump())));
  calls.push_back(std::move(inspect));
  Value start = Value::object();
  start.set("name", "start_task");
  start.set("arguments", *json::parse(fmt::format(R"({{"task_id":"{}"}})", task->task_id)));
  calls.push_back(std::move(start));
  const stdfs::path file = dir / "calls.json";
  std::ofstream(file) << calls.dump();
  auto answers = std::async(std::launch::async, [&] {
    int peer_status = 0;
    std::string out = tz::testing::run_peer_command(
        fmt::format("node '{}' '{}' {} calls < '{}'", (script / "mcp_peer.mjs").string(),
                    peers.string(), port, file.string()),
        &peer_status);
    return std::make_pair(peer_status, out);
  });
  const bool answered = answers.wait_for(90s) == std::future_status::ready;
  const bool still_reading = gate.holding();
  gate.release();
  ASSERT_TRUE(answered) << "the start waited for the check";
  EXPECT_TRUE(still_reading) << "the check was not held while the start ran";
  const auto [peer_status, out] = answers.get();
  ASSERT_EQ(peer_status, 0) << out;
  auto results = json::parse(out);
  ASSERT_TRUE(results && results->is_array() && results->items().size() == 2) << out;
  const Value* inspected = results->items()[0].find("structuredContent");
  ASSERT_TRUE(inspected && inspected->find("gps")) << out;
  EXPECT_EQ(inspected->find("gps")->dump(), R"({"detected":false,"status":"pending"})");
  const Value* receipt = results->items()[1].find("structuredContent");
  ASSERT_TRUE(receipt && receipt->find("run_id")) << out;
  EXPECT_EQ(receipt->find("accepted")->dump(), "true") << out;
  // The check the start left alone gives its verdict.
  EXPECT_EQ(settled(f).dump(), R"({"detected":true,"status":"checked"})");
  endpoint.reset();
  // The run is cancelled and has ended before the gate is armed again.
  const std::string run_id = receipt->find("run_id")->as_string();
  (void)tools->tasks->cancel(task->task_id, run_id);
  for (int i = 0; i < 3000 && !tools->tasks->execution_settled(run_id); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tools->tasks->execution_settled(run_id));

  // A check held while its handler goes: the handler waits for it, and nothing reads after.
  const stdfs::path g = folder("more", true);
  gate.arm();
  EXPECT_EQ(gps(g).dump(), R"({"detected":false,"status":"pending"})");
  ASSERT_TRUE(gate.wait_held());
  auto gone = std::async(std::launch::async, [&] { tools.reset(); });
  EXPECT_EQ(gone.wait_for(300ms), std::future_status::timeout) << "the handler left its check";
  gate.release();
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  int after;
  {
    std::lock_guard l(gate.m);
    after = gate.opens;
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard l(gate.m);
  EXPECT_EQ(gate.opens, after) << "a check read after its handler was gone";
}

// A port of the kernel's choice on 127.0.0.1, free when this returns.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The MCP settings as the page sends them to set_mcp_settings, and that command's answer.
Value set_mcp_settings(bus::CommandTable& table, bool enabled, uint16_t port,
                       const stdfs::path& root) {
  Value settings = Value::object();
  settings.set("enabled", enabled);
  settings.set("port", uint64_t{port});
  settings.set("inputRoots", Value::array({Value(root.string())}));
  Value args = Value::object();
  args.set("settings", std::move(settings));
  std::mutex m;
  std::condition_variable cv;
  std::optional<bus::Answer> got;
  bus::Reply reply("set_mcp_settings", [&](bus::Answer a) {
    std::lock_guard lock(m);
    got = std::move(a);
    cv.notify_all();
  });
  EXPECT_TRUE(table.dispatch(bus::Request{"set_mcp_settings", args, {}}, reply));
  std::unique_lock lock(m);
  cv.wait_for(lock, 30s, [&] { return got.has_value(); });
  return got && got->kind == bus::Answer::Kind::Value ? got->value : Value();
}

TEST_F(GpsChecks, AVerdictOutlivesTheHandlerThatSetMcpSettingsReplaces) {
  if (std::system("command -v npm >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm is missing";
  const stdfs::path peers = stdfs::path(TZ_BINARY_DIR) / "peers";
  const stdfs::path script = stdfs::path(TZ_SOURCE_DIR) / "tests/app/mcp/peer";
  int status = 0;
  tz::testing::run_peer_command(
      fmt::format("'{}' '{}' 2>&1", (script / "install-mcp-sdk").string(), TZ_BINARY_DIR), &status);
  ASSERT_EQ(status, 0);
  std::atomic<int> scans{0};
  std::atomic<bool> lose{false};
  pool::set_job_fault([&](std::string_view name) {
    if (name != intake::kGpsCheckJob) return;
    ++scans;
    if (lose) throw std::runtime_error("the check was lost");
  });
  McpController controller;
  controller.attach(*tools->tasks, tools->engine_paths);
  bus::CommandTable table;
  shell::add_mcp_commands(table, controller);
  const uint16_t port = free_port();
  ASSERT_EQ(set_mcp_settings(table, true, port, inputs).find("listening")->dump(), "true");

  // The folder's GPS summary as an agent's SDK client reads it from inspect_generation_input.
  auto agent_gps = [&](const stdfs::path& f) {
    Value call = Value::object();
    call.set("name", "inspect_generation_input");
    call.set("arguments", *json::parse(fmt::format(R"({{"input_path":{},"quality":"fast"}})",
                                                   Value(f.string()).dump())));
    const stdfs::path file = dir / "calls.json";
    std::ofstream(file) << Value::array({std::move(call)}).dump();
    int peer_status = 0;
    const std::string out = tz::testing::run_peer_command(
        fmt::format("node '{}' '{}' {} calls < '{}'", (script / "mcp_peer.mjs").string(),
                    peers.string(), port, file.string()),
        &peer_status);
    EXPECT_EQ(peer_status, 0) << out;
    auto results = json::parse(out);
    const Value* content = results && results->is_array() && results->items().size() == 1
                               ? results->items()[0].find("structuredContent")
                               : nullptr;
    return content && content->find("gps") ? content->find("gps")->dump() : out;
  };
  auto settled = [&](const stdfs::path& f) {
    std::string v = agent_gps(f);
    for (int i = 0; i < 100 && v.find("pending") != std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
      v = agent_gps(f);
    }
    return v;
  };

  const stdfs::path f = folder("tagged", true);
  EXPECT_EQ(agent_gps(f), R"({"detected":false,"status":"pending"})");
  EXPECT_EQ(settled(f), R"({"detected":true,"status":"checked"})");
  // The same settings again: a new endpoint and handler, and the folder is not scanned again.
  ASSERT_EQ(set_mcp_settings(table, true, port, inputs).find("listening")->dump(), "true");
  EXPECT_EQ(agent_gps(f), R"({"detected":true,"status":"checked"})");
  EXPECT_EQ(scans.load(), 1);

  // A check whose job is lost leaves the folder unavailable.
  lose = true;
  const stdfs::path g = folder("lost", true);
  EXPECT_EQ(agent_gps(g), R"({"detected":false,"status":"pending"})");
  EXPECT_EQ(settled(g), R"({"detected":false,"status":"unavailable"})");
  set_mcp_settings(table, false, port, inputs);
  pool::set_job_fault({});
}

}  // namespace
}  // namespace tz::app::mcp
