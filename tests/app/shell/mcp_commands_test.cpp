// The MCP settings commands of the page through the IPC table: enabling listens and saves,
// a new port moves the endpoint, a taken port is reported beside the applied settings, a linked
// input root is stored as the folder it leads to, and switching off keeps the stored settings.
#include "app/shell/mcp_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "project/settings/settings.h"
#include "project/test_env.h"

namespace tz::app::shell {
namespace {

namespace stdfs = std::filesystem;
using bus::Answer;
using json::Value;

// A listening socket on a port of the kernel's choice; closed with the object.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

uint16_t free_port() {
  return HeldPort().port;
}

bool connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class McpCommands : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    add_mcp_commands(table, controller);
  }
  void TearDown() override {
    call("set_mcp_settings", settings_args(false, 1, {}));
    TempHome::TearDown();
  }
  Answer call(const std::string& name, const Value& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> got;
    bus::Reply reply(name, [&](Answer a) {
      std::lock_guard lock(m);
      got = std::move(a);
      cv.notify_all();
    });
    EXPECT_TRUE(table.dispatch(bus::Request{name, args, {}}, reply));
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); });
    return got ? *got : Answer::error_text("no answer");
  }
  static Value settings_args(bool enabled, uint16_t port, const std::vector<stdfs::path>& roots) {
    Value list = Value::array();
    for (const auto& r : roots) list.push_back(Value(r.string()));
    Value settings = Value::object();
    settings.set("enabled", enabled);
    settings.set("port", uint64_t{port});
    settings.set("inputRoots", std::move(list));
    Value args = Value::object();
    args.set("settings", std::move(settings));
    return args;
  }
  static const Value& at(const Value& v, std::string_view key) {
    static const Value missing;
    const Value* m = v.is_object() ? v.find(key) : nullptr;
    return m ? *m : missing;
  }
  bus::CommandTable table;
  mcp::McpController controller;
};

TEST_F(McpCommands, EnableMovePortTakenPortAndLinkedRootThroughTheTable) {
  stdfs::create_directories(dir / "inputs-real");
  stdfs::create_directory_symlink(dir / "inputs-real", dir / "inputs-link");
  const uint16_t port = free_port();
  auto on = call("set_mcp_settings", settings_args(true, port, {dir / "inputs-link"}));
  ASSERT_EQ(on.kind, Answer::Kind::Value) << on.value.dump();
  EXPECT_EQ(at(on.value, "listening"), Value(true)) << on.value.dump();
  EXPECT_EQ(at(on.value, "address"), Value(fmt::format("http://127.0.0.1:{}/mcp", port)));
  EXPECT_EQ(on.value.find("saveError"), nullptr);
  EXPECT_TRUE(connects(port));
  // The link is kept as the folder it leads to, in the answer and in the saved settings.
  const std::string real = stdfs::canonical(dir / "inputs-real").string();
  EXPECT_EQ(at(at(on.value, "settings"), "inputRoots"), Value::array({Value(real)}))
      << on.value.dump();
  auto stored = project::load_settings();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->mcp.enabled);
  EXPECT_EQ(stored->mcp.port, port);
  ASSERT_EQ(stored->mcp.input_roots.size(), 1u);
  EXPECT_EQ(stored->mcp.input_roots[0], real);
  auto read = call("get_mcp_settings", Value::object());
  ASSERT_EQ(read.kind, Answer::Kind::Value);
  EXPECT_EQ(at(read.value, "listening"), Value(true));

  const uint16_t moved = free_port();
  auto move = call("set_mcp_settings", settings_args(true, moved, {}));
  ASSERT_EQ(move.kind, Answer::Kind::Value);
  EXPECT_EQ(at(move.value, "listening"), Value(true));
  EXPECT_FALSE(connects(port));
  EXPECT_TRUE(connects(moved));

  HeldPort taken;
  auto busy = call("set_mcp_settings", settings_args(true, taken.port, {}));
  ASSERT_EQ(busy.kind, Answer::Kind::Value) << busy.value.dump();
  EXPECT_EQ(at(busy.value, "listening"), Value(false));
  EXPECT_EQ(at(busy.value, "error"),
            Value(fmt::format("无法监听 127.0.0.1:{}，端口可能已被占用", taken.port)));
  EXPECT_FALSE(connects(moved));
  // Not listening, the settings read comes from the saved file: the taken port as applied.
  auto after = call("get_mcp_settings", Value::object());
  ASSERT_EQ(after.kind, Answer::Kind::Value);
  EXPECT_EQ(at(after.value, "listening"), Value(false));
  EXPECT_EQ(at(at(after.value, "settings"), "port"), Value(uint64_t{taken.port}));

  auto zero = call("set_mcp_settings", settings_args(true, 0, {}));
  ASSERT_EQ(zero.kind, Answer::Kind::Error);
  EXPECT_NE(zero.value.dump().find("65535"), std::string::npos) << zero.value.dump();
  auto missing = call("set_mcp_settings", settings_args(true, free_port(), {dir / "nowhere"}));
  ASSERT_EQ(missing.kind, Answer::Kind::Error);
  EXPECT_EQ(project::load_settings()->mcp.port, taken.port);  // a refusal saves nothing
}

// A missing input root is answered before the settings are read: with a settings file that
// another user may write, every such call answers IO_ERROR, and the file is not yet judged.
TEST_F(McpCommands, TheInputRootsAreCheckedBeforeTheSettingsAreRead) {
  write(app_data() / "settings.json", "{}");
  ASSERT_EQ(::chmod((app_data() / "settings.json").c_str(), 0666), 0);
  for (int call_number = 0; call_number < 2; ++call_number) {
    SCOPED_TRACE(call_number);
    auto missing = call("set_mcp_settings", settings_args(true, free_port(), {dir / "nowhere"}));
    ASSERT_EQ(missing.kind, Answer::Kind::Error) << missing.value.dump();
    EXPECT_EQ(at(missing.value, "code"), Value("IO_ERROR")) << missing.value.dump();
  }
  EXPECT_TRUE(stdfs::exists(app_data() / "settings.json"));
}

// A save of the applied settings that fails is the command's answer; the endpoint keeps running
// with what was applied, as the settings read then says.
TEST_F(McpCommands, AFailedSaveIsTheAnswerAndTheAppliedSettingsStayInForce) {
  // The settings' lock cannot be taken (a folder holds its name), so the save fails.
  stdfs::create_directories(app_data() / "settings.json.lock");
  const uint16_t port = free_port();
  auto on = call("set_mcp_settings", settings_args(true, port, {}));
  stdfs::remove(app_data() / "settings.json.lock");
  ASSERT_EQ(on.kind, Answer::Kind::Error) << on.value.dump();
  EXPECT_TRUE(connects(port));
  auto read = call("get_mcp_settings", Value::object());
  ASSERT_EQ(read.kind, Answer::Kind::Value);
  EXPECT_EQ(at(read.value, "listening"), Value(true));
  EXPECT_EQ(at(at(read.value, "settings"), "port"), Value(uint64_t{port}));
}

}  // namespace
}  // namespace tz::app::shell
