// The official MCP TypeScript SDK client as the peer: it connects over streamable HTTP, lists the
// tools and checks every tool answer against the tool's output schema. The SDK is installed into
// the build folder by tests/app/mcp/peer/install-mcp-sdk, which the test runs when it is missing.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/mcp/catalogue.h"
#include "app/mcp/server.h"
#include "core/records/json.h"

namespace tz::app::mcp {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kPeers = stdfs::path(TZ_BINARY_DIR) / "peers";
const stdfs::path kScript = stdfs::path(TZ_SOURCE_DIR) / "tests/app/mcp/peer";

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

bool have_npm() {
  return std::system("command -v npm >/dev/null 2>&1") == 0;
}

// The SDK, installed when it is missing; false (and a failure) when npm exists but the
// install fails.
bool sdk_ready() {
  if (!have_npm()) return false;
  int status = 0;
  run(fmt::format("'{}' '{}' 2>&1", (kScript / "install-mcp-sdk").string(), TZ_BINARY_DIR),
      &status);
  EXPECT_EQ(status, 0) << "installing the MCP SDK failed";
  return status == 0 &&
         stdfs::exists(kPeers / "node_modules/@modelcontextprotocol/sdk/package.json");
}

json::Value peer(uint16_t port, std::string_view mode) {
  int status = 0;
  std::string out = run(fmt::format("node '{}' '{}' {} {}", (kScript / "mcp_peer.mjs").string(),
                                    kPeers.string(), port, mode),
                        &status);
  EXPECT_EQ(status, 0) << out;
  auto v = json::parse(out);
  EXPECT_TRUE(v) << out;
  return v ? *v : json::Value();
}

uint16_t free_port() {
  for (uint16_t port = 41000 + static_cast<uint16_t>(::getpid() % 2000);; ++port) {
    auto e = Endpoint::start({}, port);
    if (e) return port;
  }
}

size_t open_descriptors() {
  size_t n = 0;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

class SdkPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_npm()) GTEST_SKIP() << "npm is not installed";
    ASSERT_TRUE(sdk_ready());
    port_ = free_port();
    auto e = Endpoint::start({}, port_);
    ASSERT_TRUE(e) << e.error().display();
    endpoint_ = std::move(*e);
  }
  uint16_t port_ = 0;
  std::unique_ptr<Endpoint> endpoint_;
};

const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* m = v.find(key);
  return m ? *m : missing;
}

TEST_F(SdkPeer, ListsTheFourteenToolsAsDefinedAndEveryAnswerPassesItsOutputSchema) {
  json::Value answer = peer(port_, "list");
  ASSERT_TRUE(answer.is_object());

  const json::Value& server = member(answer, "server");
  EXPECT_EQ(member(member(server, "version"), "name"), json::Value("Quintavor"));
  EXPECT_EQ(member(member(server, "version"), "version"), json::Value("0.9.1"));
  json::Value only_tools = json::Value::object();
  only_tools.set("tools", json::Value::object());
  EXPECT_EQ(member(server, "capabilities"), only_tools);
  EXPECT_EQ(member(server, "ping"), json::Value::object());
  EXPECT_EQ(member(server, "instructions").as_string().size(), 253u);

  const json::Value& tools = member(answer, "tools");
  ASSERT_TRUE(tools.is_array());
  const auto expected = definitions();
  ASSERT_EQ(tools.items().size(), expected.size());
  ASSERT_EQ(expected.size(), 14u);
  for (size_t i = 0; i < expected.size(); ++i) {
    // What the SDK parsed equals what the server defines, member for member.
    // (JavaScript keeps no difference between 0.0 and 0.)
    std::string ours = expected[i].dump_sorted();
    for (size_t at; (at = ours.find("\"minimum\":0.0,")) != std::string::npos;)
      ours.replace(at, 14, "\"minimum\":0,");
    EXPECT_EQ(tools.items()[i].dump_sorted(), ours) << member(expected[i], "name").as_string();
  }

  const json::Value& calls = member(answer, "calls");
  auto error_code = [&](std::string_view call) {
    const json::Value& result = member(calls, call);
    EXPECT_EQ(member(result, "thrown"), json::Value()) << call;
    EXPECT_EQ(member(result, "isError"), json::Value(true)) << call;
    const json::Value& error = member(member(result, "structuredContent"), "error");
    return member(error, "code").is_string()
               ? member(error, "code").as_string() + " " + member(error, "message").as_string()
               : std::string();
  };
  EXPECT_EQ(error_code("no_such_tool {}"), "UNKNOWN_TOOL 未知工具");
  EXPECT_EQ(error_code(R"(get_app_status {"extra":1})"), "INVALID_ARGUMENT 该工具不接受参数");
  EXPECT_EQ(error_code(R"(get_task_status {"task_id":"not-a-uuid"})"),
            "INVALID_ARGUMENT 工具参数无效");
  EXPECT_EQ(error_code("get_app_status {}"),
            fmt::format("{} {}", kToolUnavailableCode, kToolUnavailable));
  EXPECT_EQ(error_code(R"(get_task_status {"task_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11"})"),
            fmt::format("{} {}", kToolUnavailableCode, kToolUnavailable));
  EXPECT_EQ(error_code(R"(start_model_export {"project_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11",)"
                       R"("format":"ply","client_request_id":"a"})"),
            "EXPORT_EXECUTOR_UNAVAILABLE Desktop application required");
}

// The bytes the allocator has handed out and not had back, over every arena.
size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(SdkPeer, FiftyAgentsAreAllAnsweredWithoutDescriptorOrMemoryGrowth) {
  // One warm-up round first, so that lazily made process state is not counted as growth.
  json::Value warm = peer(port_, "load");
  const size_t fds = open_descriptors();
  const size_t rss = resident_kib();
  const size_t heap = heap_in_use();
  json::Value load = peer(port_, "load");
  ASSERT_TRUE(load.is_object());
  EXPECT_EQ(member(load, "calls"), json::Value(2000));
  EXPECT_EQ(member(load, "failures"), json::Value(0));
  // Connections still closing hold a descriptor for a moment.
  for (int i = 0; i < 50 && open_descriptors() > fds; ++i) ::usleep(100 * 1000);
  EXPECT_LE(open_descriptors(), fds);
  // The leak check counts the heap's bytes in use, not the resident size: every connection has a
  // thread of its own, and how many malloc arenas the threads of a round leave mapped depends on
  // how the machine scheduled them, not on what the server keeps.
  EXPECT_LT(heap_in_use(), heap + 2 * 1024 * 1024) << "the heap grew by more than 2 MiB";
  std::printf(
      "MCP load: 2000 calls by 50 agents, p99 %.1f ms, RSS %zu -> %zu KiB, heap in use "
      "%zu -> %zu KiB\n",
      member(load, "p99_ms").as_double(), rss, resident_kib(), heap / 1024, heap_in_use() / 1024);
}

}  // namespace
}  // namespace tz::app::mcp
