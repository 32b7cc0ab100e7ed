// An agent's model export through the real window: the MCP SDK client starts a PLY export of a
// registered project, the page's export executor runs it on the window's encoder session to
// completion, and the published file is read back by PlayCanvas' splat-transform; an executor
// refused while the job file cannot be used comes back once the file is repaired.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/peer_process.h"
#include "app/registered_project.h"
#include "core/records/json.h"
#include "project/store/roots.h"
#include "webdriver.h"

namespace tz::desktop_testing {

// Checks agent exports from the outside, using what an MCP client is told and the file it is
// pointed to. Each test points the data directories at the shared root, registers a project of
// generated splats, starts an export through agent_call, then polls by the export_id that the
// start returned until the phase is final. The tests share one window, one data root and one call
// file, so they have to run one after another. Only the first test runs install-mcp-sdk; the
// others count on the peers directory being filled already.
WebDriver& shared_driver();
const stdfs::path& shared_root();
uint16_t shared_mcp_port();

namespace {

// The packages live in the build tree while the scripts that use them stay in the source tree, so
// the peer is handed kPeers as an argument.
const stdfs::path kPeers = stdfs::path(TZ_BINARY_DIR) / "peers";
const stdfs::path kMcpPeer = stdfs::path(TZ_SOURCE_DIR) / "tests/app/mcp/peer";

using tz::testing::run_peer_command;

// One SDK call, repeated every 200 ms until the answer's "phase" is one of `phases`.
json::Value agent_call(std::string_view tool, const json::Value& arguments,
                       std::vector<std::string> phases, int timeout_ms) {
  // The stop condition travels with the call, as {"key": "phase", "values": [...]}, so the
  // repeating happens inside the one node process and not by starting it again.
  json::Value until = json::Value::object();
  until.set("key", json::Value("phase"));
  json::Value values = json::Value::array();
  for (auto& p : phases) values.push_back(json::Value(p));
  until.set("values", std::move(values));
  json::Value call = json::Value::object();
  call.set("name", json::Value(tool));
  call.set("arguments", arguments);
  call.set("until", std::move(until));
  call.set("timeout_ms", json::Value(timeout_ms));
  // The call goes through a file and stdin, which keeps the quotes in its JSON away from the
  // shell. The name is fixed, so each call overwrites the one before and two must not overlap.
  const stdfs::path file = shared_root() / "agent-calls.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(file) << json::Value::array({call}).dump();
  int status = 0;
  const std::string out = run_peer_command(
      fmt::format("node '{}' '{}' {} calls < '{}'", (kMcpPeer / "mcp_peer.mjs").string(),
                  kPeers.string(), shared_mcp_port(), file.string()),
      &status);
  // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value;
  // execution goes on after a failure.
  EXPECT_EQ(status, 0) << out;
  auto parsed = json::parse(out);
  EXPECT_TRUE(parsed && parsed->is_array() && parsed->size() == 1) << out;
  // Repeats the condition just expected, since a failed EXPECT does not stop the function and
  // items()[0] needs an element. The caller then gets a null value.
  if (!parsed || !parsed->is_array() || parsed->size() != 1) return json::Value();
  const json::Value* content = parsed->items()[0].find("structuredContent");
  return content ? *content : json::Value();
}

TEST(AgentExport, APlyExportStartedByAnAgentIsPublishedByTheWindowsExecutor) {
  int status = 0;
  run_peer_command(
      fmt::format("'{}' '{}' 2>&1", (kMcpPeer / "install-mcp-sdk").string(), TZ_BINARY_DIR),
      &status);
  ASSERT_EQ(status, 0) << "the MCP SDK could not be installed";
  const stdfs::path cli = kPeers / "node_modules/@playcanvas/splat-transform/bin/cli.mjs";
  // A missing converter skips the test, whereas a failed SDK install above fails it.
  if (!stdfs::exists(cli)) GTEST_SKIP() << "splat-transform is not installed";

  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const std::string id = tz::testing::register_completed_project(
      root / "projects" / "agent-export", "/videos/agent.mp4",
      tz::testing::gaussian_ply(64, [](uint32_t i) {
        tz::testing::GaussianRow row{};
        // The remainder and the integer quotient lay 64 splats on an 8 by 8 grid, 0.1 apart: i =
        // 10 gives 0.2 and 0.1, the last one, i = 63, gives 0.7 and 0.7.
        row[0] = static_cast<float>(i % 8) * 0.1f;
        row[1] = static_cast<float>(i / 8) * 0.1f;
        row[10] = 1.0f;
        return row;
      }));
  // Registration returns only an id, so a failure recorded inside it is caught here before an
  // export is asked of a half-made project.
  ASSERT_FALSE(::testing::Test::HasFailure());

  json::Value start = json::Value::object();
  start.set("project_id", json::Value(id));
  start.set("format", json::Value("ply"));
  // Fixed, so that every repeat of the start below carries the same request id.
  start.set("client_request_id", json::Value("window-agent-export"));
  // Repeated (the same request) until the page's executor has announced itself.
  json::Value started = agent_call(
      "start_model_export", start,
      {"starting", "preparing", "encoding", "validating", "publishing", "completed"}, 20000);
  // The wait above also accepts the late phases, because so small an export may have moved on
  // before a repeat is answered.
  ASSERT_TRUE(started.find("export_id")) << started.dump();
  json::Value status_args = json::Value::object();
  status_args.set("export_id", *started.find("export_id"));
  // All final phases end the wait, so a failed export is reported at once and not after 60
  // seconds.
  json::Value done = agent_call("get_model_export_status", status_args,
                                {"completed", "failed", "cancelled", "interrupted"}, 60000);
  // A missing phase compares as a null value, which fails the check with the whole answer printed
  // instead of dereferencing a null pointer.
  ASSERT_EQ(done.find("phase") ? *done.find("phase") : json::Value(), json::Value("completed"))
      << done.dump();
  const json::Value* result = done.find("result");
  ASSERT_TRUE(result && result->find("path")) << done.dump();
  const stdfs::path published = result->find("path")->as_string();
  EXPECT_EQ(published.parent_path().filename(), "exports");
  EXPECT_TRUE(published.filename().string().starts_with("mcp-")) << published;
  EXPECT_EQ(published.extension(), ".ply");

  // The independent reader finds every splat.
  const std::string read = run_peer_command(
      fmt::format("node '{}' -q '{}' null -m 2>&1", cli.string(), published.string()), &status);
  EXPECT_EQ(status, 0) << read;
  EXPECT_NE(read.find("**Row Count:** 64"), std::string::npos) << read;
}

TEST(AgentExport, AnSpzExportOutsideTheFormatsRangeWaitsForTheUsersAnswer) {
  const stdfs::path cli = kPeers / "node_modules/@playcanvas/splat-transform/bin/cli.mjs";
  if (!stdfs::exists(cli)) GTEST_SKIP() << "splat-transform is not installed";
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // Far from the origin: SPZ cannot hold these positions as they are.
  const std::string id =
      tz::testing::register_completed_project(root / "projects" / "agent-spz", "/videos/far.mp4",
                                              tz::testing::gaussian_ply(64, [](uint32_t i) {
                                                tz::testing::GaussianRow row{};
                                                // x runs from 5000.0 to 5000.7 and y from 0 to 0.7:
                                                // the cloud is tiny and merely far away, so a shift
                                                // is enough and the scale expected below stays 1.
                                                row[0] = 5000.0f + static_cast<float>(i % 8) * 0.1f;
                                                row[1] = static_cast<float>(i / 8) * 0.1f;
                                                row[7] = row[8] = row[9] = -3.0f;
                                                row[10] = 1.0f;
                                                return row;
                                              }));
  ASSERT_FALSE(::testing::Test::HasFailure());

  json::Value start = json::Value::object();
  start.set("project_id", json::Value(id));
  start.set("format", json::Value("spz"));
  start.set("client_request_id", json::Value("window-agent-spz"));
  json::Value started = agent_call("start_model_export", start, {"starting", "preparing"}, 20000);
  ASSERT_TRUE(started.find("export_id")) << started.dump();
  json::Value export_arg = json::Value::object();
  export_arg.set("export_id", *started.find("export_id"));
  // The export has to stop here by itself; failed and interrupted are listed only to end the wait
  // early.
  json::Value asked = agent_call("get_model_export_status", export_arg,
                                 {"awaiting_confirmation", "failed", "interrupted"}, 30000);
  const json::Value* question = asked.find("confirmation");
  ASSERT_TRUE(question && question->is_object()) << asked.dump();
  const json::Value* scale = question->find("adjustment")->find("scale");
  EXPECT_EQ(scale->as_double(), 1.0);  // small enough: only moved

  // A copy, because export_arg is used again unchanged for the status calls after the answer.
  json::Value confirm = export_arg;
  // Ties the acceptance to the question that was actually asked.
  confirm.set("confirmation_id", *question->find("confirmation_id"));
  confirm.set("accepted", json::Value(true));
  json::Value accepted = agent_call("confirm_model_export", confirm, {"preparing"}, 0);
  EXPECT_EQ(*accepted.find("phase"), json::Value("preparing")) << accepted.dump();
  json::Value done = agent_call("get_model_export_status", export_arg,
                                {"completed", "failed", "cancelled", "interrupted"}, 60000);
  ASSERT_EQ(done.find("phase") ? *done.find("phase") : json::Value(), json::Value("completed"))
      << done.dump();
  const json::Value* result = done.find("result");
  // The result has to report the adjustment, not just the path, so the agent can tell that the
  // coordinates were changed.
  ASSERT_TRUE(result && result->find("coordinate_adjustment")) << done.dump();
  const stdfs::path published = result->find("path")->as_string();
  EXPECT_EQ(published.extension(), ".spz");
  int status = 0;
  const std::string read = run_peer_command(
      fmt::format("node '{}' -q '{}' null -m 2>&1", cli.string(), published.string()), &status);
  EXPECT_EQ(status, 0) << read;
  EXPECT_NE(read.find("**Row Count:** 64"), std::string::npos) << read;
}

// The page announces its executor while the export job file cannot be used (a folder stands in
// its place): refused, it announces itself again, and once the file is repaired an agent's
// export runs without a reload of the page.
TEST(AgentExport, TheExecutorComesBackOnceTheJobFileIsRepaired) {
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // Asked for only after the environment is set, since the job file to block must be the one under
  // the shared root.
  auto data = project::app_data_root();
  ASSERT_TRUE(data) << data.error().display();
  const stdfs::path file = *data / "mcp-exports.json";
  const std::string id = tz::testing::register_completed_project(
      root / "projects" / "agent-again", "/videos/again.mp4",
      tz::testing::gaussian_ply(16, [](uint32_t i) {
        tz::testing::GaussianRow row{};
        row[0] = static_cast<float>(i) * 0.1f;
        row[10] = 1.0f;
        return row;
      }));
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::error_code ec;
  // The error code overload keeps a failed removal from throwing; the file may be left from
  // earlier exports or not exist at all.
  stdfs::remove(file, ec);
  // The inner folder keeps the directory non-empty, so a plain remove cannot clear it out of the
  // way.
  stdfs::create_directories(file / "blocked");
  WebDriver& d = shared_driver();
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
  // Starts the page anew with the folder already in place; a page loaded earlier could have
  // announced its executor while the file was still usable.
  ASSERT_TRUE(d.reload());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the first announcements are refused
  // From here on the test leaves the page alone, so an export that runs shows that the refused
  // page recovered by itself.
  stdfs::remove_all(file);

  json::Value start = json::Value::object();
  start.set("project_id", json::Value(id));
  start.set("format", json::Value("ply"));
  start.set("client_request_id", json::Value("window-agent-again"));
  // The repeats bridge the time until the page's next announcement is accepted.
  json::Value started = agent_call(
      "start_model_export", start,
      {"starting", "preparing", "encoding", "validating", "publishing", "completed"}, 30000);
  ASSERT_TRUE(started.find("export_id")) << started.dump();
  json::Value status_args = json::Value::object();
  status_args.set("export_id", *started.find("export_id"));
  json::Value done = agent_call("get_model_export_status", status_args,
                                {"completed", "failed", "cancelled", "interrupted"}, 60000);
  // EXPECT, so that the job file is still checked when the export did not complete.
  EXPECT_EQ(done.find("phase") ? *done.find("phase") : json::Value(), json::Value("completed"))
      << done.dump();
  // The export must have left a real job file where the folder stood.
  EXPECT_TRUE(stdfs::is_regular_file(file));
}

}  // namespace
}  // namespace tz::desktop_testing
