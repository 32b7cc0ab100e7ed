// korvanthium generate --source-project as a user runs it: the built program, the build's
// engines folder, a real clip, and a real finished source project registered in the catalogue of
// the program's home. The re-shoot is refused before the source is read when a camera relation is
// missing, with the inspection's own text when the source is unknown, and otherwise becomes a
// re-shoot task of the command line's registry with the confirmed options, which the
// multi-source road runs to a published model of a new project.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include "bin/korvanthium/run_program.h"

#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/result_checks.h"
#include "project/store/manager.h"
#include "tasks/registry.h"
#include "tasks/service/reshoot_source_project.h"
#include "tasks/service/run/runner_run.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using testing::run_program;

const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

class CliReshoot : public tasks::testing::ReshootSourceProject {
 protected:
  void SetUp() override {
    ReshootSourceProject::SetUp();
    auto v = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
                          "3", "-pix_fmt", "yuv420p", clip()});
    ASSERT_EQ(v.status, 0) << v.err;
  }
  std::string clip() const { return (dir / "clip.mp4").string(); }
  std::string projects() const { return (dir / "projects").string(); }

  // The program inherits this test's home, where the source project is registered.
  testing::ProgramResult generate(std::vector<std::string> args) {
    args.insert(args.begin(), {"generate", "--engine-dir", kEngines, clip(), "--projects-root",
                               projects(), "--quality", "fast"});
    return run_program(TZ_KORVANTHIUM, args);
  }
};

TEST_F(CliReshoot, RefusalsComeInOrderWithTheirOwnTexts) {
  const std::string unknown = project::new_uuid();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The camera relation is asked for before the (unknown) source is looked at.
      {{"--source-project", unknown, "--model-condition", "good"},
       "外部进程执行失败：CONFIRMATION_REQUIRED: --camera-relation is required for every ordinary "
       "source\n"},
      // The inspection's failure, unchanged.
      {{"--source-project", unknown, "--camera-relation", "same", "--model-condition", "good"},
       "外部进程执行失败：项目索引中不存在该项目\n"},
      // The model's condition is asked for once the source is known to be usable.
      {{"--source-project", metadata.id, "--camera-relation", "same"},
       "外部进程执行失败：CONFIRMATION_REQUIRED: --model-condition is required\n"},
  };
  for (const Case& c : cases) {
    auto r = generate(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(stdfs::exists(dir / "projects/.cli-task-records/tasks.json")) << c.err;
  }
}

TEST_F(CliReshoot, AConfirmedReshootIsCreatedAsAReshootTaskOfTheSource) {
  const auto before = file_hashes();
  // What the inspection sees of the clip and of the source, asked the way the program asks.
  auto inspected = generate({"--inspect"});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  auto doc = json::parse(inspected.out);
  ASSERT_TRUE(doc);
  const std::string identity =
      doc->find("inputs")->find("items")->items().at(0).find("identity")->as_string();
  auto source =
      tasks::inspect_reshoot_source(tasks::runner_pipeline(), {}, std::nullopt, metadata.id);
  ASSERT_TRUE(source) << source.error().display();

  // The run itself needs a source that a run made (the next test); only what reached the task
  // service is judged here.
  auto r = generate({"--source-project", metadata.id, "--camera-relation", "different",
                     "--model-condition", "appearance", "--auto-retry", "false"});
  tasks::TaskService service = tasks::TaskService::at(dir / "projects/.cli-task-records");
  auto all = service.all();
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 1u) << r.err;
  const tasks::TaskRecord& task = all->front();
  EXPECT_EQ(task.task_kind, "reshoot");
  EXPECT_EQ(task.source, "cli");
  EXPECT_EQ(task.source_project_id, metadata.id);
  ASSERT_EQ(task.runs.size(), 1u) << "the task was started";
  EXPECT_EQ(task.runs[0].kind, "reshoot");

  const json::Value& params = *task.request_parameters;
  EXPECT_EQ(params.find("source_project_id")->as_string(), metadata.id);
  json::Value inputs = json::Value::array();
  inputs.push_back(json::Value(identity));
  json::Value expected = json::Value::object();
  expected.set("condition", "appearance");
  expected.set("allowFallback", false);
  expected.set("sourceIdentity", source->source_identity);
  expected.set("inputIdentity", inputs.dump());
  expected.set("projection", "perspective");
  expected.set("imageMatchingStrategy", "exhaustive");
  // The saved parameters keep their keys sorted.
  EXPECT_EQ(params.find("reshootOptions")->dump_sorted(), expected.dump_sorted());
  // The re-shoot carries its request: the materials its input identity lists.
  const json::Value* request = params.find("inputs");
  ASSERT_TRUE(request && request->is_object());
  const json::Value& item = request->find("items")->items().at(0);
  EXPECT_EQ(item.find("identity")->as_string(), identity);
  EXPECT_EQ(item.find("cameraRelation")->as_string(), "different");
  // The source was only read.
  EXPECT_EQ(file_hashes(), before);
}

// A panorama source re-shot with a panorama clip: the clip needs no camera relation, the options
// name "perspective" as the command line always confirms them, and the capture itself keeps the
// projection its inspection gave it, which is what the run reads.
TEST_F(CliReshoot, APanoramaReshootKeepsItsProjectionOnTheCaptureNotOnTheOptions) {
  make_equirectangular();
  ASSERT_TRUE(model.write(model_dir()));
  state.panorama = media::PanoramaCheckpoint{};
  save();
  auto source =
      tasks::inspect_reshoot_source(tasks::runner_pipeline(), {}, std::nullopt, metadata.id);
  ASSERT_TRUE(source) << source.error().display();
  ASSERT_EQ(source->projection, media::VideoProjection::Equirectangular);
  const std::string pano = (dir / "pano.mp4").string();
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x160:rate=10", "-t",
                        "3", "-pix_fmt", "yuv420p", pano});
  ASSERT_EQ(v.status, 0) << v.err;

  auto r = run_program(TZ_KORVANTHIUM,
                       {"generate", "--engine-dir", kEngines, pano, "--projects-root", projects(),
                        "--quality", "fast", "--video-projection", "equirectangular",
                        "--source-project", metadata.id, "--model-condition", "good"});
  tasks::TaskService service = tasks::TaskService::at(dir / "projects/.cli-task-records");
  auto all = service.all();
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 1u) << r.err;
  const json::Value& params = *all->front().request_parameters;
  const json::Value& options = *params.find("reshootOptions");
  EXPECT_EQ(options.find("projection")->as_string(), "perspective") << options.dump();
  EXPECT_EQ(options.find("cameraRelation"), nullptr) << options.dump();
  const json::Value& item = params.find("inputs")->find("items")->items().at(0);
  EXPECT_EQ(item.find("projection")->as_string(), "equirectangular") << item.dump();
}

// A source made by a generation of this program, re-shot with a second clip of the scene: the
// task runs through the multi-source road to a published model of "<source>_补拍".
TEST_F(CliReshoot, AReshootOfAGeneratedProjectPublishesANewProject) {
  const std::string second = (dir / "second.mp4").string();
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-ss",
                        "1", "-t", "3", "-pix_fmt", "yuv420p", second});
  ASSERT_EQ(v.status, 0) << v.err;
  auto made = generate({});
  ASSERT_EQ(made.status, 0) << made.err;
  auto source = json::parse(made.out);
  ASSERT_TRUE(source) << made.out;
  const std::string source_id = source->find("projectId")->as_string();
  const stdfs::path source_folder = source->find("projectPath")->as_string();
  auto hashes = [&] {
    std::map<std::string, crypto::Digest> h;
    for (const auto& e : stdfs::recursive_directory_iterator(source_folder))
      if (e.is_regular_file()) h[e.path().string()] = value_of(crypto::sha256_file(e.path()));
    return h;
  };
  const auto before = hashes();

  auto r =
      run_program(TZ_KORVANTHIUM, {"generate", "--engine-dir", kEngines, second, "--projects-root",
                                   projects(), "--quality", "fast", "--source-project", source_id,
                                   "--camera-relation", "same", "--model-condition", "good"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto result = json::parse(r.out);
  ASSERT_TRUE(result) << r.out;
  const stdfs::path published = result->find("finalPly")->as_string();
  EXPECT_TRUE(stdfs::is_regular_file(published));
  auto metadata = project::ProjectManager::read_metadata(
      stdfs::path(result->find("projectPath")->as_string()) / "project.json");
  ASSERT_TRUE(metadata);
  ASSERT_TRUE(metadata->reshoot);
  EXPECT_EQ(metadata->reshoot->source_project_id, source_id);
  EXPECT_TRUE(metadata->name.ends_with("_补拍")) << metadata->name;
  EXPECT_EQ(hashes(), before);
}

// A panorama source that a run made, re-shot with a second panorama clip, reaches a published
// model whose new capture was prepared as a panorama.
TEST_F(CliReshoot, APanoramaReshootOfAGeneratedPanoramaPublishes) {
  const std::string first = (dir / "pano1.mp4").string(), second = (dir / "pano2.mp4").string();
  for (const auto& [path, start] : {std::pair{first, "0"}, std::pair{second, "1"}}) {
    auto v = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x160:rate=10",
                          "-ss", start, "-t", "3", "-pix_fmt", "yuv420p", path});
    ASSERT_EQ(v.status, 0) << v.err;
  }
  auto run = [&](const std::string& clip, std::vector<std::string> more) {
    std::vector<std::string> args = {"generate",           "--engine-dir",   kEngines,    clip,
                                     "--projects-root",    projects(),       "--quality", "fast",
                                     "--video-projection", "equirectangular"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program(TZ_KORVANTHIUM, args);
  };
  auto made = run(first, {});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string source_id = json::parse(made.out)->find("projectId")->as_string();

  auto r = run(second, {"--source-project", source_id, "--model-condition", "good"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto result = json::parse(r.out);
  ASSERT_TRUE(result) << r.out;
  EXPECT_TRUE(stdfs::is_regular_file(result->find("finalPly")->as_string()));
  std::ifstream in(stdfs::path(result->find("projectPath")->as_string()) / "state.json");
  auto state = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(state);
  bool panorama_capture = false;
  for (const json::Value& s : state->find("inputs")->find("sources")->items())
    if (s.find("projection") && s.find("projection")->as_string() == "equirectangular" &&
        s.find("panoramaRecords") && !s.find("panoramaRecords")->items().empty())
      panorama_capture = true;
  EXPECT_TRUE(panorama_capture) << state->find("inputs")->pretty();
}

// The source's own clip given again as the re-shoot's capture is refused before a project is
// made: nothing "_补拍" is published, the source is only read.
TEST_F(CliReshoot, TheSourcesOwnClipIsRefusedAsAReshootCapture) {
  auto made = generate({});
  ASSERT_EQ(made.status, 0) << made.err;
  auto source = json::parse(made.out);
  ASSERT_TRUE(source) << made.out;
  const std::string source_id = source->find("projectId")->as_string();
  size_t folders = 0;
  for (const auto& e : stdfs::directory_iterator(projects()))
    folders += e.is_directory() && !e.path().filename().string().starts_with(".");

  auto r = generate(
      {"--source-project", source_id, "--camera-relation", "same", "--model-condition", "good"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("补拍时不能再次使用原素材，请选择新拍摄的视频或图片序列。"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  size_t after = 0;
  for (const auto& e : stdfs::directory_iterator(projects())) {
    if (e.path().filename().string().starts_with(".")) continue;
    after += e.is_directory();
    EXPECT_EQ(e.path().filename().string().find("补拍"), std::string::npos) << e.path();
  }
  EXPECT_EQ(after, folders);
}

// A source made from two clips and a photo folder records only its own "source" folder as the
// material it was made from; every material of its request still counts: the first clip, the
// second under another name and a folder holding one of its photos are each refused as the
// re-shoot's capture, with nothing "_补拍" made.
TEST_F(CliReshoot, EachMaterialOfAMixedSourceIsRefusedAsAReshootCapture) {
  const std::string second = (dir / "v2.mp4").string(), photos = (dir / "photos").string();
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-ss",
                        "1", "-t", "3", "-pix_fmt", "yuv420p", second});
  ASSERT_EQ(v.status, 0) << v.err;
  stdfs::create_directories(photos);
  v = run_program("/usr/bin/ffmpeg",
                  {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-ss", "2",
                   "-frames:v", "4", photos + "/p_%02d.png"});
  ASSERT_EQ(v.status, 0) << v.err;
  auto made = generate({second, photos, "--accept-small-image-warning"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto source = json::parse(made.out);
  ASSERT_TRUE(source) << made.out;
  const std::string source_id = source->find("projectId")->as_string();
  const stdfs::path source_folder = source->find("projectPath")->as_string();
  auto recorded = project::ProjectManager::read_metadata(source_folder / "project.json");
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->source_path, source_folder / "source") << "not a mixed source any more";

  const std::string renamed = (dir / "elsewhere" / "walk.mov").string();
  stdfs::create_directories(dir / "elsewhere");
  stdfs::copy_file(second, renamed);
  const std::string again = (dir / "again").string();
  v = run_program("/usr/bin/ffmpeg",
                  {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-frames:v",
                   "3", again + "_%02d.png"});
  stdfs::create_directories(again);
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "_0" + std::to_string(i) + ".png";
    stdfs::rename(again + name, again + "/n" + name);
  }
  stdfs::copy_file(photos + "/p_03.png", again + "/kept.png");

  auto folders = [&] {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(projects()))
      if (e.is_directory() && !e.path().filename().string().starts_with("."))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = folders();
  for (const std::string& capture : {clip(), renamed, again}) {
    SCOPED_TRACE(capture);
    auto r = run_program(TZ_KORVANTHIUM,
                         {"generate", "--engine-dir", kEngines, capture, "--projects-root",
                          projects(), "--quality", "fast", "--source-project", source_id,
                          "--camera-relation", "same", "--model-condition", "good"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("补拍时不能再次使用原素材，请选择新拍摄的视频或图片序列。"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(folders(), before);
  }
}

}  // namespace
}  // namespace tz
