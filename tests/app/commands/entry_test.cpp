// A photo folder started from the window (`create_gui_task` with the inspected identity, then
// `start_gui_task`) through the IPC table with the real runner and the stand-in engines: the
// creation takes each photo once, through the open folder, and another local user who swaps a
// photo as it is taken, or once it was taken, never gets a byte of the planted file into the
// project.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "app/commands/call.h"
#include "app/commands/generation/tasks.h"
#include "bin/korvanthium/run_program.h"
#include "core/files/input_access.h"
#include "image/codecs/image.h"
#include "image/test_support.h"
#include "media/panorama/identity.h"
#include "media/panorama/pano_support.h"
#include "project/store/manager.h"
#include "project/test_env.h"
#include "tasks/service/run/runner_run.h"

namespace tz::app::commands {
namespace {

namespace stdfs = std::filesystem;
using testing::call;

const stdfs::path kEngines = stdfs::path(TZ_BINARY_DIR) / "engines";

json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::object();
}

// Whether a picture is nearly all red: the planted file is, the photos are not.
bool red(const stdfs::path& p) {
  auto decoded = image::decode_file(p);
  if (!decoded) return false;
  const image::Image rgb = image::convert(decoded->image, image::PixelLayout::Rgb8);
  size_t n = 0, all = 0;
  for (uint32_t y = 0; y < rgb.height; y += 8)
    for (uint32_t x = 0; x < rgb.width; x += 8, ++all)
      n += rgb.sample(x, y, 0) > 180 && rgb.sample(x, y, 1) < 80 && rgb.sample(x, y, 2) < 80;
  return all > 0 && n * 10 > all * 9;
}

class GuiEntry : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ::unsetenv("TZ_STANDIN_BRUSH_MODE");
    service = tasks::TaskService::at(dir / "svc").with_pipeline_factory(tasks::runner_pipeline());
  }
  bus::CommandTable table() {
    return build_table(
        Context{service, [] { return engines::EnginePaths::from_root(kEngines); }, {}});
  }

  // The planted picture anywhere in the projects: its bytes, or a picture of it.
  std::string planted_in(const stdfs::path& projects, const std::string& secret) const {
    if (!stdfs::exists(projects)) return "";
    for (const auto& e : stdfs::recursive_directory_iterator(projects)) {
      if (e.is_symlink() || !e.is_regular_file()) continue;
      const auto ext = e.path().extension();
      if (tz::testing::read_bytes(e.path()) == secret ||
          ((ext == ".jpg" || ext == ".png") && red(e.path())))
        return e.path().string();
    }
    return "";
  }

  tasks::TaskService service = tasks::TaskService::at("/nonexistent");
};

TEST_F(GuiEntry, APhotoSwappedAroundTheTakeIsRefusedOrTheOriginalIsUsed) {
  enum class Swap { LinkAsItOpens, HardLinkAsItOpens, LinkOnceTaken };
  struct Case {
    const char* what;
    bool panoramas;
    Swap swap;
    const char* refusal;  // none: the run completes from the taken original
  };
  const Case cases[] = {
      {"photos, a link as it is opened", false, Swap::LinkAsItOpens, "INPUT_CHANGED"},
      {"photos, a hard link to a private file", false, Swap::HardLinkAsItOpens, "INPUT_CHANGED"},
      {"photos, a link once taken", false, Swap::LinkOnceTaken, nullptr},
      {"360, a link as it is opened", true, Swap::LinkAsItOpens, "INPUT_CHANGED"},
      {"360, a link once taken", true, Swap::LinkOnceTaken, nullptr},
  };
  stdfs::create_directories(dir / "victim");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path photos = dir / fmt::format("photos-{}", n);
    const stdfs::path projects = dir / fmt::format("projects-{}", n);
    const stdfs::path secret = dir / "victim" / fmt::format("secret-{}.jpg", n++);
    stdfs::create_directories(photos);
    if (c.panoramas) {
      const std::string xmp = tz::testing::xmp_app1(
          tz::testing::gpano_attributes(tz::testing::full_erp_props(256, 128)));
      for (int i = 1; i <= 8; ++i)
        tz::testing::write_jpeg(photos / fmt::format("{:04d}.jpg", i), 256, 128, {xmp}, "blue");
      tz::testing::write_jpeg(secret, 256, 128, {xmp}, "red");
    } else {
      auto v = tz::testing::run_program(
          "/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10",
                              "-frames:v", "8", (photos / "%04d.jpg").string()});
      ASSERT_EQ(v.status, 0) << v.err;
      tz::testing::write_jpeg(secret, 96, 64, {}, "red");
    }
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string secret_bytes = tz::testing::read_bytes(secret);

    auto t = table();
    auto identity = media::panorama::source_identity(photos);
    ASSERT_TRUE(identity) << identity.error().display();
    auto created = call(
        t, "create_gui_task",
        obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{},)"
                        R"("inputSourceIdentity":"{}","inputProjection":"{}"}})",
                        json::Value(photos.string()).dump(), json::Value(projects.string()).dump(),
                        *identity, c.panoramas ? "equirectangular" : "auto")));
    ASSERT_EQ(created.kind, bus::Answer::Kind::Value) << created.value.dump();
    const std::string id = created.value.find("task_id")->as_string();

    std::mutex mutex;
    std::map<stdfs::path, int> opened;
    bool planted = false;
    const stdfs::path victim_name = photos / "0004.jpg";
    fs::set_input_open_hook([&](const stdfs::path& p) {
      std::lock_guard lock(mutex);
      ++opened[p];
      const stdfs::path at = c.swap == Swap::LinkOnceTaken ? photos / "0006.jpg" : victim_name;
      if (planted || p != at) return;
      planted = true;
      stdfs::remove(victim_name);
      if (c.swap == Swap::HardLinkAsItOpens)
        stdfs::create_hard_link(secret, victim_name);
      else
        stdfs::create_symlink(secret, victim_name);
    });
    auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
    ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
    auto result = wait_task_result(service, id);
    fs::set_input_open_hook({});
    EXPECT_TRUE(planted);
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(c.refusal), std::string::npos)
          << result.error().message;
      EXPECT_EQ(result.error().message.find(photos.string()), std::string::npos)
          << result.error().message;
    } else {
      ASSERT_TRUE(result) << result.error().message;
    }
    EXPECT_EQ(planted_in(projects, secret_bytes), "");
    // The run opened each photo by its name once, through the open folder.
    for (int i = 1; i <= 8; ++i) {
      const stdfs::path p = photos / fmt::format("{:04d}.jpg", i);
      if (c.refusal && p > victim_name) continue;  // never reached
      EXPECT_EQ(opened[p], 1) << p;
    }
  }
}

// The photos of a folder: `n` pictures of the given colour, 96×64.
void photos_of(const stdfs::path& folder, int n, const char* colour) {
  stdfs::create_directories(folder);
  for (int i = 1; i <= n; ++i)
    tz::testing::write_jpeg(folder / fmt::format("{:04d}.jpg", i), 96, 64, {}, colour);
}

// Another local user owns the folder the path names (/shared/pics) and flips it, at a moment of
// her choosing, to a link to this user's private photos. The window's analysis resolves and opens
// the path once and shows where it led; a start after a flip that the analysis did not see is
// refused as changed, at the creation of the task or at its start, and nothing private is read.
TEST_F(GuiEntry, AFolderNameFlippedAfterItsAnalysisIsRefusedAtTheStart) {
  enum class When { BeforeCreate, BeforeStart };
  const stdfs::path theirs = dir / "shared" / "pics";
  const stdfs::path aside = dir / "shared" / "pics-aside";
  const stdfs::path mine = dir / "victim" / "private";
  photos_of(theirs, 8, "blue");
  photos_of(mine, 8, "red");
  const std::string secret = tz::testing::read_bytes(mine / "0001.jpg");
  for (When when : {When::BeforeCreate, When::BeforeStart}) {
    SCOPED_TRACE(when == When::BeforeCreate ? "before the task is created" : "before it starts");
    if (stdfs::is_symlink(theirs)) {
      stdfs::remove(theirs);
      stdfs::rename(aside, theirs);
    }
    const stdfs::path projects =
        dir / (when == When::BeforeCreate ? "projects-create" : "projects-start");
    auto t = table();
    auto analysed = call(t, "analyze_input",
                         obj(fmt::format(R"({{"path":{}}})", json::Value(theirs.string()).dump())));
    ASSERT_EQ(analysed.kind, bus::Answer::Kind::Value) << analysed.value.dump();
    ASSERT_TRUE(analysed.value.find("resolvedPath"));
    EXPECT_EQ(analysed.value.find("resolvedPath")->as_string(), stdfs::canonical(theirs).string());
    const std::string identity =
        analysed.value.find("projectionDetection")->find("sourceIdentity")->as_string();
    auto flip = [&] {
      stdfs::rename(theirs, aside);
      stdfs::create_directory_symlink(mine, theirs);
    };
    if (when == When::BeforeCreate) flip();
    auto created = call(t, "create_gui_task",
                        obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{},)"
                                        R"("inputSourceIdentity":"{}"}})",
                                        json::Value(theirs.string()).dump(),
                                        json::Value(projects.string()).dump(), identity)));
    if (when == When::BeforeCreate) {
      ASSERT_EQ(created.kind, bus::Answer::Kind::Error) << created.value.dump();
      EXPECT_NE(created.value.dump().find("INPUT_CHANGED"), std::string::npos)
          << created.value.dump();
    } else {
      ASSERT_EQ(created.kind, bus::Answer::Kind::Value) << created.value.dump();
      flip();
      const std::string id = created.value.find("task_id")->as_string();
      auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
      ASSERT_EQ(receipt.kind, bus::Answer::Kind::Error) << receipt.value.dump();
      EXPECT_NE(receipt.value.dump().find("INPUT_CHANGED"), std::string::npos)
          << receipt.value.dump();
    }
    EXPECT_EQ(planted_in(projects, secret), "");
  }
}

// The same flip timed inside the analysis, where a name read more than once could be the
// attacker's folder for the facts and the private one for the identity the start then checks: the
// analysis opens the folder once, so what it shows (its photos, where the path led) is what the
// start reads, and the page is told before anything runs.
TEST_F(GuiEntry, WhatTheAnalysisShowsIsWhatTheStartReads) {
  const stdfs::path theirs = dir / "shared" / "pics";
  const stdfs::path aside = dir / "shared" / "pics-aside";
  const stdfs::path mine = dir / "victim" / "private";
  photos_of(theirs, 8, "blue");
  photos_of(mine, 3, "red");
  // Each open of the folder by its name sees the next state: private, theirs, theirs, private.
  std::mutex mutex;
  int opens = 0;
  auto to = [&](bool private_photos) {
    if (private_photos == stdfs::is_symlink(theirs)) return;
    if (private_photos) {
      stdfs::rename(theirs, aside);
      stdfs::create_directory_symlink(mine, theirs);
    } else {
      stdfs::remove(theirs);
      stdfs::rename(aside, theirs);
    }
  };
  fs::set_folder_open_hook([&](const stdfs::path& p) {
    std::lock_guard lock(mutex);
    if (p != theirs) return;
    ++opens;
    to(opens == 1 || opens == 4);
  });
  auto t = table();
  auto analysed = call(t, "analyze_input",
                       obj(fmt::format(R"({{"path":{}}})", json::Value(theirs.string()).dump())));
  fs::set_folder_open_hook({});
  ASSERT_EQ(analysed.kind, bus::Answer::Kind::Value) << analysed.value.dump();
  EXPECT_EQ(opens, 1);  // the analysis resolved and opened the name once
  const uint64_t shown = analysed.value.find("imageSequence")->find("imageCount")->as_uint();
  const std::string identity =
      analysed.value.find("projectionDetection")->find("sourceIdentity")->as_string();
  const stdfs::path projects = dir / "projects";
  auto created = call(t, "create_gui_task",
                      obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{},)"
                                      R"("inputSourceIdentity":"{}"}})",
                                      json::Value(theirs.string()).dump(),
                                      json::Value(projects.string()).dump(), identity)));
  if (created.kind == bus::Answer::Kind::Error) {
    EXPECT_NE(created.value.dump().find("INPUT_CHANGED"), std::string::npos);
    return;
  }
  const std::string id = created.value.find("task_id")->as_string();
  auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
  if (receipt.kind == bus::Answer::Kind::Error) return;  // refused as changed: nothing read
  (void)wait_task_result(service, id);
  // Whatever ran, ran on what the analysis showed: as many photos, from where it said.
  size_t taken = 0;
  if (stdfs::exists(projects))
    for (const auto& e : stdfs::recursive_directory_iterator(projects))
      taken += e.path().parent_path().filename() == "images" &&
               e.path().parent_path().parent_path().filename() == "source" && e.is_regular_file();
  EXPECT_EQ(taken, shown);
  EXPECT_EQ(analysed.value.find("resolvedPath")->as_string(), stdfs::canonical(theirs).string());
}

// A photo folder whose run fails while it takes the photos in (here: the photos are removed once
// the task was created) failed in the probing stage, where no FFmpeg or FFprobe ran: the window
// is not told FFmpeg failed.
TEST_F(GuiEntry, AFailedPhotoFolderIsNotBlamedOnFfmpeg) {
  const stdfs::path photos = dir / "photos";
  photos_of(photos, 8, "blue");
  auto t = table();
  auto created = call(t, "create_gui_task",
                      obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{}}})",
                                      json::Value(photos.string()).dump(),
                                      json::Value((dir / "projects").string()).dump())));
  ASSERT_EQ(created.kind, bus::Answer::Kind::Value) << created.value.dump();
  const std::string id = created.value.find("task_id")->as_string();
  for (int i = 2; i <= 8; ++i) stdfs::remove(photos / fmt::format("{:04d}.jpg", i));
  auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
  ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
  auto result = wait_task_result(service, id);
  ASSERT_FALSE(result);
  const json::Value failure = result.error().to_json();
  EXPECT_EQ(failure.find("failedStage")->as_string(), "probingVideo") << failure.dump();
  EXPECT_EQ(failure.find("engine")->as_string(), "system") << failure.dump();
}

// A re-shoot the window starts without confirmed options is run, not refused at the start: it
// takes the legacy road, whose preparation check refuses a run made under the current image
// preparation (every run this program starts), so no project is created, nothing is
// registered, trained or published, and the source stays as it was.
TEST_F(GuiEntry, AReshootWithoutOptionsTakesTheLegacyRoad) {
  const stdfs::path first = dir / "first.mp4", second = dir / "second.mp4";
  for (const auto& [clip, start] : {std::pair{first, "0"}, std::pair{second, "1"}}) {
    auto v = tz::testing::run_program(
        "/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                            "-ss", start, "-t", "3", "-pix_fmt", "yuv420p", clip.string()});
    ASSERT_EQ(v.status, 0) << v.err;
  }
  const stdfs::path projects = dir / "projects";
  auto t = table();
  auto made = call(
      t, "start_pipeline",
      obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{}}})",
                      json::Value(first.string()).dump(), json::Value(projects.string()).dump())));
  ASSERT_EQ(made.kind, bus::Answer::Kind::Value) << made.value.dump();
  const std::string source_id = made.value.find("projectId")->as_string();
  const stdfs::path source_dir = made.value.find("projectPath")->as_string();
  const auto source_json = tz::testing::read_bytes(source_dir / "project.json");
  const auto source_state = tz::testing::read_bytes(source_dir / "state.json");
  const auto source_model = tz::testing::read_bytes(source_dir / "final.ply");

  const stdfs::path calls = dir / "calls.log";
  ::setenv("TZ_STANDIN_CALL_LOG", calls.c_str(), 1);
  auto reshot = call(
      t, "start_incremental_reshoot_pipeline",
      obj(fmt::format(
          R"({{"request":{{"sourceProjectId":"{}","reshootPath":{},"inputType":"video","projectsRoot":{}}}}})",
          source_id, json::Value(second.string()).dump(), json::Value(projects.string()).dump())));
  ::unsetenv("TZ_STANDIN_CALL_LOG");
  ASSERT_EQ(reshot.kind, bus::Answer::Kind::Error) << reshot.value.dump();
  EXPECT_NE(reshot.value.find("message")->as_string().find(
                "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。"),
            std::string::npos)
      << reshot.value.dump();

  // The task ran and failed; the projects root holds the source alone.
  auto all = service.all();
  ASSERT_TRUE(all);
  size_t failed_reshoots = 0;
  for (const auto& task : *all)
    failed_reshoots += task.source_project_id && *task.source_project_id == source_id &&
                       task.status == tasks::TaskStatus::Failed;
  EXPECT_EQ(failed_reshoots, 1u);
  size_t folders = 0;
  for (const auto& e : stdfs::directory_iterator(projects))
    folders += e.is_directory() && !e.path().filename().string().starts_with(".");
  EXPECT_EQ(folders, 1u);
  std::ifstream started(calls);
  std::string line;
  bool engines_ran = false;
  while (std::getline(started, line)) engines_ran = engines_ran || line.starts_with("colmap ");
  EXPECT_FALSE(engines_ran);

  EXPECT_EQ(tz::testing::read_bytes(source_dir / "project.json"), source_json);
  EXPECT_EQ(tz::testing::read_bytes(source_dir / "state.json"), source_state);
  EXPECT_EQ(tz::testing::read_bytes(source_dir / "final.ply"), source_model);
}

}  // namespace
}  // namespace tz::app::commands
