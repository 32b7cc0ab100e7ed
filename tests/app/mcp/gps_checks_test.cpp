// The agents' background GPS check of a photo folder through the tool dispatcher: it reads only
// the photos it opened itself (a link in the folder is never followed), a task start waits until
// no check reads, and the handler that started a check stops and joins it when it goes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/mcp/server.h"
#include "core/files/input_access.h"
#include "engines/gpu/inventory.h"
#include "media/panorama/pano_support.h"
#include "project/test_env.h"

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

// Lets a test hold the check at its first open of a photo, and counts the opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, open = true;
  int opens = 0;
  void arm() {
    std::lock_guard l(m);
    open = false;
    held = false;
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
  void on_open() {
    std::unique_lock l(m);
    ++opens;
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

TEST_F(GpsChecks, AStartWaitsUntilNoCheckReadsAndTheHandlerJoinsItsChecks) {
  const stdfs::path f = folder("shots", true);
  tasks::CreateRequest c;
  c.input_path = f;
  c.projects_root = dir / "projects";
  c.source = "mcp";
  auto task = tools->tasks->create(c);
  ASSERT_TRUE(task) << task.error().display();

  // A check held at its first photo: the start does not go on while it reads.
  gate.arm();
  EXPECT_EQ(gps(f).dump(), R"({"detected":false,"status":"pending"})");
  ASSERT_TRUE(gate.wait_held());
  auto start = std::async(std::launch::async, [&] {
    return tools->dispatch("start_task",
                           *json::parse(fmt::format(R"({{"task_id":"{}"}})", task->task_id)));
  });
  EXPECT_EQ(start.wait_for(300ms), std::future_status::timeout) << "the start did not wait";
  gate.release();
  ASSERT_EQ(start.wait_for(120s), std::future_status::ready);
  (void)start.get();
  // The check stopped for the start left no verdict: the folder is checked again.
  EXPECT_EQ(settled(f).dump(), R"({"detected":true,"status":"checked"})");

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

}  // namespace
}  // namespace tz::app::mcp
