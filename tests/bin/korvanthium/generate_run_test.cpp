// Whole generations from the shell on a real sample video: real FFmpeg and FFprobe, the stand-in
// COLMAP and trainer (whose call log proves which engines ran), the published model on disk, an
// interrupt that ends the program and its engines, and a run killed outright that the next service
// settles and resumes without redoing its finished stages; the same with the trainer's real (CPU)
// training. They run from the build's own engines folder as it is laid out (the vocabulary tree
// loop detection verifies included), as a plain build leaves it.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bin/korvanthium/progress_printer.h"
#include "bin/korvanthium/run_program.h"
#include "core/records/json.h"
#include "core/result_checks.h"
#include "engines/paths.h"
#include "image/codecs/header.h"
#include "image/codecs/image.h"
#include "media/panorama/identity.h"
#include "media/panorama/pano_support.h"
#include "media/video/generation_policy.h"
#include "pipeline/artifacts/capture.h"
#include "pipeline/materials/inputs/material.h"
#include "project/store/manager.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply_validate.h"
#include "tasks/registry.h"
#include "tasks/service/run/run_lock.h"
#include "tasks/service/run/runner_run.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_program;

const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The runs in the stand-ins' call log that begin with `prefix`, help queries left out.
size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The engine checks at the start of every run (help, version, the GPU probe) are not work.
    if (line.find(" -h") != std::string::npos || line.find("--help") != std::string::npos ||
        line.find("--version") != std::string::npos ||
        line.find("quintavor-gpu-probe") != std::string::npos)
      continue;
    n += line.starts_with(prefix);
  }
  return n;
}

// A process whose command line names every one of `markers`, if one runs (a zombie has none).
std::optional<pid_t> process_mentioning(const std::vector<std::string>& markers) {
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(e.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    bool all = true;
    for (const auto& m : markers) all = all && cmdline.find(m) != std::string::npos;
    if (all) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// True while some process still names `marker` on its command line.
bool process_mentions(const std::string& marker) {
  return process_mentioning({marker}).has_value();
}

// The training runs of the call log (the trainer's help, version and adapter probes left out).
std::vector<std::string> training_runs(const std::string& calls) {
  std::vector<std::string> runs;
  std::istringstream in(calls);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("brush_app ") && line.find(" --export-path ") != std::string::npos)
      runs.push_back(line);
  return runs;
}

class CliGenerateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tz-generate-run-XXXXXX";
    root_ = mkdtemp(tmpl);
    auto v = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t",
                          "4", "-pix_fmt", "yuv420p", root_ + "/sample.mp4"});
    ASSERT_EQ(v.status, 0) << v.err;
  }
  void TearDown() override { stdfs::remove_all(root_); }

  std::vector<std::pair<std::string, std::string>> env(std::string brush_mode = {}) const {
    std::vector<std::pair<std::string, std::string>> e = {
        {"HOME", root_},
        {"XDG_DATA_HOME", root_ + "/data"},
        {"XDG_STATE_HOME", root_ + "/state"},
        {"TZ_STANDIN_CALL_LOG", root_ + "/calls.log"}};
    if (!brush_mode.empty()) e.emplace_back("TZ_STANDIN_BRUSH_MODE", brush_mode);
    return e;
  }
  std::vector<std::string> args() const {
    return {"generate", "--engine-dir",         kEngines, root_ + "/sample.mp4", "--quality",
            "fast",     "--frame-sampling-fps", "2",      "--projects-root",     projects()};
  }
  std::string projects() const { return root_ + "/projects"; }

  // Starts korvanthium with standard error in a file, with the arguments `a` (empty: args());
  // returns its pid.
  pid_t spawn(const std::string& brush_mode, std::vector<std::string> a = {}) const {
    if (a.empty()) a = args();
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // a job of its own, as a shell starts it
      int err = open((root_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int out = open((root_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      dup2(out, 1);
      for (const auto& [k, v] : env(brush_mode)) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(TZ_KORVANTHIUM)};
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(TZ_KORVANTHIUM, argv.data());
      _exit(127);
    }
    return pid;
  }
  // Waits until standard error shows `text`.
  bool wait_for_stderr(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string err = read_text(root_ + "/stderr.txt");
      if (err.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Four small JPEG photos of the test scene in a new folder.
  static void make_photos(const std::string& folder) {
    stdfs::create_directories(folder);
    auto made = run_program("/usr/bin/ffmpeg",
                            {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
                             "-frames:v", "4", folder + "/p_%02d.jpg"});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // Kills the generation outright and waits until none of its engines is left.
  void kill_run(pid_t pid) const {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (process_mentions(projects()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(process_mentions(projects())) << "the trainer outlived its killed parent";
  }

  // The next service over the same records finds the one task cut off (`cut_status`) and
  // continues its project to its end; `done` is the task's record then. This process becomes the
  // same user meanwhile: the same data folders (the catalogue that finds the project), the same
  // call log and trainer mode.
  void resume_cut_task(tasks::TaskStatus cut_status, const std::string& brush_mode,
                       tasks::TaskRecord& done) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [k, v] : env(brush_mode)) {
      const char* old = getenv(k.c_str());
      saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k.c_str(), v.c_str(), 1);
    }
    struct Restore {
      decltype(saved)& vars;
      ~Restore() {
        for (const auto& [k, v] : vars) {
          if (v)
            setenv(k.c_str(), v->c_str(), 1);
          else
            unsetenv(k.c_str());
        }
      }
    } restore{saved};
    tasks::TaskService service = tasks::TaskService::at(projects() + "/.cli-task-records")
                                     .with_run_lock(root_ + "/data/Korvanthium/generation.lock")
                                     .with_pipeline_factory(tasks::runner_pipeline());
    auto listed = service.all();
    ASSERT_TRUE(listed && listed->size() == 1u);
    const tasks::TaskRecord cut = listed->at(0);
    EXPECT_EQ(cut.status, cut_status);
    ASSERT_TRUE(cut.project_id);
    auto receipt = service.resume(*cut.project_id, engines::EnginePaths::from_root(kEngines));
    ASSERT_TRUE(receipt) << receipt.error().display();
    const auto done_by = std::chrono::steady_clock::now() + 120s;
    while (!service.execution_settled(receipt->run_id) &&
           std::chrono::steady_clock::now() < done_by)
      std::this_thread::sleep_for(20ms);
    done = *service.get(cut.task_id);
  }

  std::string root_;
};

TEST_F(CliGenerateRun, TheSampleReachesAPublishedModel) {
  auto r = run_program(TZ_KORVANTHIUM, args(), {}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const stdfs::path model = doc->find("finalPly")->as_string();
  EXPECT_TRUE(stdfs::is_regular_file(model)) << model;
  EXPECT_TRUE(model.string().starts_with(projects()));
  EXPECT_GT(doc->find("splatCount")->as_uint(), 0u);

  // Every line on standard error is a progress line, the last one the publication: the run's
  // ended stage is not one of its recorded events.
  const std::regex line(R"(^[ \d]{2}\d\.\d\d% [A-Za-z]+: .*$)");
  std::istringstream err(r.err);
  size_t lines = 0;
  std::string last;
  for (std::string l; std::getline(err, l); ++lines) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    last = l;
  }
  EXPECT_GT(lines, 5u);
  EXPECT_NE(r.err.find("% ProbingVideo: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("% Exporting: 已发布 "), std::string::npos) << r.err;
  EXPECT_TRUE(last.find("% Exporting: ") != std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Completed: "), std::string::npos) << r.err;

  // The task is recorded completed and the run lock is free for the next generation.
  const stdfs::path records = projects() + "/.cli-task-records";
  auto registry = json::parse(read_text(records / "tasks.json"));
  ASSERT_TRUE(registry);
  const json::Value& task = registry->find("tasks")->members().at(0).value;
  EXPECT_EQ(task.find("status")->as_string(), "completed");
  EXPECT_EQ(task.find("source")->as_string(), "cli");
  EXPECT_FALSE(tasks::lock_held_elsewhere(root_ + "/data/Korvanthium/generation.lock"));
  // The task carries the whole request, its one material with the identity its inspection saw
  // (the run compares the video with it again), and the other parameters of a generation.
  const json::Value& parameters = *task.find("request_parameters");
  std::vector<std::string> keys;
  for (const auto& m : parameters.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "cameraGroupingPolicyVersion", "generationPolicy", "gpuSelection", "inputs",
                      "ordinaryImagePreparationVersion", "source_project_id"}))
      << parameters.pretty();
  const json::Value* inputs = parameters.find("inputs");
  ASSERT_TRUE(inputs && inputs->find("items")) << parameters.pretty();
  const json::Value& items = *inputs->find("items");
  ASSERT_EQ(items.size(), 1u) << parameters.pretty();
  EXPECT_EQ(items.items()[0].find("identity")->as_string(),
            value_of(pipeline::InputSource::video(root_ + "/sample.mp4").identity()));
  // The finished task keeps the generation policy its run saved in the project, where the run's
  // checkpoints report none.
  const json::Value* policy = task.find("generation_policy");
  ASSERT_TRUE(policy && policy->is_object()) << task.pretty();
  EXPECT_EQ(policy->find("version")->as_uint(), media::GenerationPolicy::kCurrentVersion);
  EXPECT_EQ(*task.find("actual_configuration")->find("generation_policy"), *policy);
}

// A video whose name holds a space names its project after itself ("{time}_Front Door", the
// folder keeping its cleaned "Front_Door"); and the run's journal holds its steps as they came:
// the frame plan reported in its own stage once the frame times are read (after the extraction
// was announced, before it starts), the matcher's counts without a share of the stage, every
// event delivered (the same words twice in a row included), and an overall progress that never
// goes back.
TEST_F(CliGenerateRun, ASpacedVideoNamesItsProjectAndItsStepsAreJournalledAsTheyCame) {
  stdfs::copy_file(root_ + "/sample.mp4", root_ + "/Front Door.mp4");
  auto a = args();
  a[3] = root_ + "/Front Door.mp4";
  auto r = run_program(TZ_KORVANTHIUM, a, {}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  const stdfs::path project =
      stdfs::path(json::parse(r.out)->find("finalPly")->as_string()).parent_path();
  const std::string folder = project.filename().string();
  ASSERT_GT(folder.size(), 27u) << folder;
  EXPECT_EQ(folder.substr(15, 12), "_Front_Door_") << folder;
  auto metadata = json::parse(read_text(project / "project.json"));
  ASSERT_TRUE(metadata);
  // The name is read off the clock when the project is made, at or after the folder's reservation
  // ("%Y%m%d-%H%M%S" compares as text).
  const std::string name = metadata->find("name")->as_string();
  ASSERT_EQ(name.size(), 26u) << name;
  EXPECT_EQ(name.substr(15), "_Front Door") << name;
  EXPECT_GE(name.substr(0, 15), folder.substr(0, 15)) << name;

  std::vector<json::Value> events;
  for (const auto& e : stdfs::directory_iterator(project / "logs")) {
    if (!e.path().filename().string().starts_with("activity-")) continue;
    std::istringstream lines(read_text(e.path()));
    for (std::string line; std::getline(lines, line);) {
      auto v = json::parse(line);
      if (v && v->is_object() && v->find("kind")) events.push_back(*v);
    }
  }
  ASSERT_FALSE(events.empty());
  const auto text = [](const json::Value& e, const char* key) {
    const json::Value* v = e.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  double reached = 0;
  uint64_t sequence = 0;
  std::optional<size_t> plan;
  std::vector<size_t> announcements;
  bool matching_counted = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const json::Value& e = events[i];
    EXPECT_GT(e.find("sequence")->as_uint(), sequence) << e.dump();
    sequence = e.find("sequence")->as_uint();
    if (text(e, "kind") != "capability") {  // a capability report stands outside the bar
      EXPECT_GE(e.find("progress")->as_double(), reached) << e.dump();
      reached = e.find("progress")->as_double();
    }
    if (text(e, "stage") == "planningFrames" && text(e, "message").starts_with("预计提取")) {
      plan = i;
      EXPECT_EQ(e.find("stageProgress")->as_double(), 100.0) << e.dump();
    }
    if (text(e, "stage") == "extractingFrames" && text(e, "message") == "FFmpeg 开始提取画面")
      announcements.push_back(i);
    if (text(e, "stage") == "matching" && text(e, "kind") == "progress" && e.find("current")) {
      matching_counted = true;
      const json::Value* share = e.find("stageProgress");
      EXPECT_TRUE(!share || share->is_null()) << e.dump();
    }
  }
  // Words said twice in a row are delivered twice: the training checkpoint is announced and
  // then saved in the same words.
  bool said_twice = false;
  for (size_t i = 1; i < events.size(); ++i)
    said_twice |= text(events[i], "message") == "正在保存生成检查点" &&
                  text(events[i - 1], "message") == "正在保存生成检查点" &&
                  text(events[i], "stage") == text(events[i - 1], "stage");
  EXPECT_TRUE(said_twice);
  ASSERT_TRUE(plan);
  ASSERT_EQ(announcements.size(), 2u);
  EXPECT_LT(announcements[0], *plan);
  EXPECT_GT(announcements[1], *plan);
  EXPECT_TRUE(matching_counted);
}

// A run of 30 frames asks the engine afresh at each check (no answer is kept from an earlier
// one); and every event the task keeps is one progress line, in order, an engine's own lines
// included.
TEST_F(CliGenerateRun, EveryKeptEventIsAProgressLine) {
  auto a = args();
  *std::ranges::find(a, "2") = "7.5";  // 4 s at 7.5 frames per second
  auto r = run_program(TZ_KORVANTHIUM, a, {}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  const stdfs::path project =
      stdfs::path(json::parse(r.out)->find("finalPly")->as_string()).parent_path();
  auto frames = json::parse(read_text(project / "state.json"));
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->find("frames")->find("extractedFrames")->as_uint(), 30u);

  // Each engine check of the run starts COLMAP's help probes again.
  size_t feature_probes = 0;
  std::istringstream calls(read_text(root_ + "/calls.log"));
  for (std::string line; std::getline(calls, line);)
    if (line == "colmap feature_extractor -h") ++feature_probes;
  EXPECT_GT(feature_probes, 1u);

  // The run's journal holds every event; the lines printed are some of them, in sequence order,
  // each as "{progress:6.2}% {Stage}: {message}".
  std::vector<pipeline::PipelineEvent> events;
  for (const auto& e : stdfs::directory_iterator(project / "logs")) {
    if (!e.path().filename().string().starts_with("activity-")) continue;
    std::istringstream lines(read_text(e.path()));
    for (std::string line; std::getline(lines, line);) {
      auto v = json::parse(line);
      if (!v || !v->is_object() || !v->find("kind")) continue;
      auto event = pipeline::PipelineEvent::from_json(*v);
      if (event) events.push_back(std::move(*event));
    }
  }
  std::ranges::sort(events, {}, &pipeline::PipelineEvent::sequence);
  ASSERT_FALSE(events.empty());
  std::vector<std::string> printed;
  std::istringstream err(r.err);
  for (std::string l; std::getline(err, l);) printed.push_back(l + "\n");
  size_t at = 0, engine_lines = 0;
  for (const std::string& l : printed) {
    while (at < events.size() && cli::progress_line(events[at]) != l) ++at;
    ASSERT_LT(at, events.size()) << "not an event of the run, or out of order: " << l;
    engine_lines += events[at].kind == pipeline::EventKind::Log && events[at].engine &&
                    *events[at].engine == pipeline::PipelineEngine::Colmap;
    ++at;
  }
  EXPECT_GT(printed.size(), 20u) << r.err;
  EXPECT_GT(engine_lines, 0u) << r.err;
}

// One event's line: the progress right-aligned in six characters with two decimals, the stage's
// record name and the message, whatever its kind or engine.
TEST(ProgressLine, IsTheProgressTheStageAndTheMessage) {
  const struct {
    float progress;
    pipeline::PipelineStage stage;
    std::string message;
    std::string line;
  } cases[] = {
      {5, pipeline::PipelineStage::ExtractingFrames, "FFmpeg 开始提取画面",
       "  5.00% ExtractingFrames: FFmpeg 开始提取画面\n"},
      {100, pipeline::PipelineStage::Exporting, "done", "100.00% Exporting: done\n"},
      {12.345f, pipeline::PipelineStage::ValidatingReconstruction, "",
       " 12.35% ValidatingReconstruction: \n"},
      {0, pipeline::PipelineStage::Matching, "Matching block [1/3]",
       "  0.00% Matching: Matching block [1/3]\n"},
  };
  for (const auto& c : cases) {
    pipeline::PipelineEvent e;
    e.progress = c.progress;
    e.stage = c.stage;
    e.message = c.message;
    e.kind = pipeline::EventKind::Log;
    EXPECT_EQ(cli::progress_line(e), c.line) << c.message;
  }
}

// A video rewritten after it was inspected (here while the GPUs are looked at, by an nvidia-smi
// first on the path) is refused before any task or project exists: the run would otherwise go
// on with the projection and plan of the old file.
TEST_F(CliGenerateRun, AVideoRewrittenAfterItsInspectionIsRefusedBeforeTheRun) {
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t",
                        "2", "-pix_fmt", "yuv420p", root_ + "/other.mp4"});
  ASSERT_EQ(v.status, 0) << v.err;
  stdfs::create_directories(root_ + "/bin");
  {
    std::ofstream script(root_ + "/bin/nvidia-smi");
    script << "#!/bin/sh\n"
           << "if [ ! -e '" << root_ << "/rewritten' ]; then\n"
           << "  cp '" << root_ << "/other.mp4' '" << root_ << "/sample.mp4'\n"
           << "  touch '" << root_ << "/rewritten'\n"
           << "fi\n"
           << "exit 0\n";
  }
  stdfs::permissions(root_ + "/bin/nvidia-smi", stdfs::perms::owner_all);
  auto e = env();
  e.emplace_back("PATH", root_ + "/bin:/usr/local/bin:/usr/bin:/bin");
  auto r = run_program(TZ_KORVANTHIUM, args(), {}, e);
  ASSERT_TRUE(stdfs::exists(root_ + "/rewritten")) << "the GPU check never ran";
  ASSERT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("INPUT_CHANGED"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(projects() + "/.cli-task-records/tasks.json"));
  size_t created = 0;
  if (stdfs::exists(projects()))
    for (const auto& entry : stdfs::directory_iterator(projects()))
      created += entry.path().filename() != ".cli-task-records";
  EXPECT_EQ(created, 0u);
}

// "--video-projection equirectangular" on a single 2:1 video reaches the run: its material is
// reconstructed as a panorama (a 2:1 video alone is not proof of one).
TEST_F(CliGenerateRun, AForcedEquirectangularVideoIsReconstructedAsAPanorama) {
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x160:rate=10", "-t",
                        "3", "-pix_fmt", "yuv420p", root_ + "/pano.mp4"});
  ASSERT_EQ(v.status, 0) << v.err;
  auto a = args();
  a[3] = root_ + "/pano.mp4";
  auto refused = run_program(TZ_KORVANTHIUM, a, {}, env());
  EXPECT_NE(refused.status, 0);
  a.insert(a.end(), {"--video-projection", "equirectangular"});
  auto r = run_program(TZ_KORVANTHIUM, a, {}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const stdfs::path project = doc->find("projectPath")->as_string();
  auto state = json::parse(read_text(project / "state.json"));
  ASSERT_TRUE(state);
  // The material's source was prepared as a panorama: its frames carry panorama records.
  const json::Value* sources = state->find("inputs")->find("sources");
  ASSERT_TRUE(sources && sources->size() == 1u) << state->pretty();
  const json::Value& source = sources->items()[0];
  EXPECT_EQ(source.find("projection")->as_string(), "equirectangular");
  ASSERT_TRUE(source.find("panoramaRecords") && source.find("panoramaRecords")->is_array());
  EXPECT_FALSE(source.find("panoramaRecords")->items().empty());
  EXPECT_TRUE(stdfs::is_regular_file(doc->find("finalPly")->as_string()));
}

// "--image-order" on a single photo folder reaches the run and decides how its photos are
// matched: in sequence, or every pair.
TEST_F(CliGenerateRun, AnImageOrderGivenForAPhotoFolderDecidesItsMatching) {
  stdfs::create_directories(root_ + "/photos");
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
                        "-frames:v", "6", root_ + "/photos/p_%02d.jpg"});
  ASSERT_EQ(v.status, 0) << v.err;
  for (const std::string order : {"sequential", "exhaustive"}) {
    SCOPED_TRACE(order);
    stdfs::remove(root_ + "/calls.log");
    auto a = args();
    a[3] = root_ + "/photos";
    a.insert(a.end(), {"--image-order", order, "--accept-small-image-warning"});
    auto r = run_program(TZ_KORVANTHIUM, a, {}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = read_text(root_ + "/calls.log");
    EXPECT_EQ(count_lines_starting(calls, "colmap " + order + "_matcher"), 1u) << calls;
    EXPECT_EQ(count_lines_starting(calls, "colmap feature_extractor"), 1u) << calls;
  }
}

// A video at quality "high" on a machine whose GPU memory is unknown: the run's planner gives
// the high profile its largest-memory variant, which the state records and the trainer's
// profile line names.
TEST_F(CliGenerateRun, AHighQualityVideoTrainsWithTheLargestHighProfile) {
  auto a = args();
  a[5] = "high";
  auto r = run_program(TZ_KORVANTHIUM, a, {}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const stdfs::path project = stdfs::path(doc->find("finalPly")->as_string()).parent_path();
  auto state = json::parse(read_text(project / "state.json"));
  ASSERT_TRUE(state);
  const json::Value* plan = state->find("resolutionPlan");
  ASSERT_TRUE(plan && plan->is_object()) << state->pretty();
  EXPECT_EQ(plan->find("brushInitialProfile")->as_string(), "highLarge");
  std::string journal;
  for (const auto& e : stdfs::directory_iterator(project / "logs"))
    if (e.path().filename().string().starts_with("activity-")) journal += read_text(e.path());
  EXPECT_NE(journal.find("[BrushProfile] profile=high-large"), std::string::npos) << journal;
}

// A 4K video beside a photo folder at quality "high", on a machine whose adapter nvidia-smi
// names: the video's frames are extracted at the size it was shot at, as the same video alone
// keeps it and as the trainer's plan of a high run assumes.
TEST_F(CliGenerateRun, AHighQuality4kVideoBesidePhotosIsExtractedAtItsOwnSize) {
  const std::string video = root_ + "/v4k.mp4", photos = root_ + "/photos";
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=4", "-t",
                        "2", "-pix_fmt", "yuv420p", video});
  ASSERT_EQ(v.status, 0) << v.err;
  ASSERT_NO_FATAL_FAILURE(make_photos(photos));
  auto e = env();
  e.emplace_back("PATH",
                 std::string(TZ_BINARY_DIR) + "/tools/engines/nvidia:/usr/local/bin:/usr/bin:/bin");
  auto r = run_program(
      TZ_KORVANTHIUM,
      {"generate", "--engine-dir", kEngines, video, photos, "--quality", "high",
       "--frame-sampling-fps", "2", "--projects-root", projects(), "--accept-small-image-warning"},
      {}, e);
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const stdfs::path project = stdfs::path(doc->find("finalPly")->as_string()).parent_path();
  size_t frames = 0;
  for (const auto& f : stdfs::directory_iterator(project / "work" / "frames")) {
    if (f.path().filename().string().find("_s0000_") == std::string::npos) continue;
    ++frames;
    auto header = image::read_header_file(f.path());
    ASSERT_TRUE(header) << f.path();
    EXPECT_EQ(std::pair(header->width, header->height), std::pair(3840u, 2160u)) << f.path();
  }
  EXPECT_GT(frames, 0u);
}

// Two photo folders, the second of portrait phone photos (stored landscape, EXIF orientation
// 6): the run publishes a model whose training images of the portrait folder are those photos
// turned upright (PNGs of the displayed size, pixel for pixel the rotated photo), each with an
// opaque mask of that size.
TEST_F(CliGenerateRun, PortraitPhotosBesideAnotherFolderAreTrainedUpright) {
  const std::string landscape = root_ + "/photosA", portrait = root_ + "/photosB",
                    stored = root_ + "/stored";
  for (const auto& folder : {landscape, portrait, stored}) stdfs::create_directories(folder);
  for (const auto& [folder, offset] : {std::pair(landscape, 0), std::pair(stored, 10)}) {
    auto v = run_program(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-vf",
         "trim=start_frame=" + std::to_string(offset), "-frames:v", "4", folder + "/p_%02d.jpg"});
    ASSERT_EQ(v.status, 0) << v.err;
  }
  std::vector<image::Image> upright;
  for (int i = 1; i <= 4; ++i) {
    const std::string name = "/p_0" + std::to_string(i) + ".jpg";
    const std::string jpeg = testing::read_bytes(stored + name);
    auto decoded = image::decode_file(stored + name);
    ASSERT_TRUE(decoded);
    upright.push_back(image::apply_orientation(decoded->image, 6));
    testing::write_bytes(
        portrait + name,
        jpeg.substr(0, 2) + testing::app1(testing::exif_orientation_block(6)) + jpeg.substr(2));
  }
  auto a = args();
  a[3] = landscape;
  a.insert(a.begin() + 4, portrait);
  a.push_back("--accept-small-image-warning");
  auto r = run_program(TZ_KORVANTHIUM, a, {}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const stdfs::path project = stdfs::path(doc->find("finalPly")->as_string()).parent_path();
  EXPECT_TRUE(stdfs::is_regular_file(project / "final.ply"));

  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(project / "work" / "frames"))
    if (e.path().filename().string().find("_s0001_") != std::string::npos)
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(names[i].ends_with("_s0001_000000000" + std::to_string(i) + ".png"));
    auto frame = image::decode_file(project / "work" / "frames" / names[i]);
    auto mask = image::decode_file(project / "work" / "masks" / (names[i] + ".png"));
    ASSERT_TRUE(frame && mask);
    EXPECT_EQ(std::pair(frame->image.width, frame->image.height), std::pair(240u, 320u));
    EXPECT_EQ(frame->image.data, upright[i].data);
    EXPECT_EQ(std::pair(mask->image.width, mask->image.height), std::pair(240u, 320u));
    EXPECT_TRUE(std::all_of(mask->image.data.begin(), mask->image.data.end(),
                            [](uint8_t v) { return v == 255; }));
  }
}

// A real run of two photo folders, and one of a single photo folder (the photo-set road, whose
// creation takes the photos into the project), from the shell, traced by strace: from the moment
// it first touches the projects root, the run opens each photo by its name once (its intake reads
// the headers before, through an open of its own), reads nothing but that open file from then
// on, and links no photo by its name; no open of a photo, the intake's included, follows a link.
TEST_F(CliGenerateRun, NoPhotoIsOpenedByItsNameTwiceInTheRunNorLinkedByItsName) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing";
#if defined(__SANITIZE_ADDRESS__)
  // What the run opens is the same in both builds; traced with every child under the
  // sanitizers, the engines start too slowly for the engine check's time limit.
  GTEST_SKIP() << "traced in the normal build";
#endif
  const std::vector<std::vector<std::string>> runs = {{"north", "south"}, {"single"}};
  for (const auto& folders : runs) {
    SCOPED_TRACE(folders.front());
    std::vector<std::string> photos;
    for (const std::string& folder : folders) {
      stdfs::create_directories(root_ + "/" + folder);
      auto v = run_program("/usr/bin/ffmpeg",
                           {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
                            "-frames:v", "4", root_ + "/" + folder + "/" + folder + "_%02d.jpg"});
      ASSERT_EQ(v.status, 0) << v.err;
      for (int i = 1; i <= 4; ++i) photos.push_back(folder + "_0" + std::to_string(i) + ".jpg");
    }
    auto a = args();
    a[3] = root_ + "/" + folders.front();
    for (size_t k = 1; k < folders.size(); ++k)
      a.insert(a.begin() + 3 + static_cast<std::ptrdiff_t>(k), root_ + "/" + folders[k]);
    a.push_back("--accept-small-image-warning");
    const std::string trace = root_ + "/trace-" + folders.front();
    a.insert(a.begin(), {"-f", "-qq", "-s", "256", "-e", "trace=open,openat,openat2,link,linkat",
                         "-o", trace, TZ_KORVANTHIUM});
    auto r = run_program("/usr/bin/strace", a, {}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    // The trace from the moment the run first touched the projects root: the opens before it
    // are the intake's.
    const std::string text = read_text(trace);
    std::vector<std::string> all, lines;
    std::istringstream in(text);
    bool running = false;
    for (std::string line; std::getline(in, line);) {
      running = running || line.find(projects()) != std::string::npos;
      all.push_back(line);
      if (running) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty()) << "the run never touched its projects root";
    for (const auto& photo : photos) {
      SCOPED_TRACE(photo);
      const std::string quoted = "\"" + photo + "\"", named = "/" + photo + "\"";
      auto names_it = [&](const std::string& line) {
        return line.find(quoted) != std::string::npos || line.find(named) != std::string::npos;
      };
      auto opens_it = [&](const std::string& line) {
        return names_it(line) && line.find("open") != std::string::npos &&
               line.find("ENOENT") == std::string::npos;
      };
      for (const auto& line : all)
        if (opens_it(line) && line.find("O_NOFOLLOW") == std::string::npos)
          ADD_FAILURE() << "opened following a link: " << line;
      std::string opens;
      for (const auto& line : lines) {
        if (!names_it(line)) continue;
        if (line.find("link") != std::string::npos) ADD_FAILURE() << "linked by its name: " << line;
        if (opens_it(line)) opens += line + "\n";
      }
      EXPECT_EQ(std::count(opens.begin(), opens.end(), '\n'), 1) << opens;
    }
  }
}

// Ctrl-C ends the program as it ends any program; the trainer, in a process group of its own
// that the interrupt does not reach, dies with it. The run is abandoned: its record stays active
// until the next generate on the same records settles it as interrupted and runs to its end.
TEST_F(CliGenerateRun, AnInterruptEndsTheProgramAndItsEnginesAndTheNextRunSettlesTheRecord) {
  const pid_t pid = spawn("slow=400");
  ASSERT_TRUE(wait_for_stderr("TrainingSplats")) << read_text(root_ + "/stderr.txt");
  ASSERT_TRUE(process_mentions(projects())) << "the trainer should be running";
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (process_mentions(projects()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_mentions(projects())) << "an engine outlived the interrupted run";
  auto abandoned = json::parse(read_text(projects() + "/.cli-task-records/tasks.json"));
  ASSERT_TRUE(abandoned);
  const std::string task_id = abandoned->find("tasks")->members().at(0).key;
  EXPECT_TRUE(tasks::is_active(*tasks::task_status_from_json(
      *abandoned->find("tasks")->members().at(0).value.find("status"))));

  // The records and the run lock are free again: the next generation runs to its end, and the
  // abandoned task is settled as interrupted.
  auto again = run_program(TZ_KORVANTHIUM, args(), {}, env());
  EXPECT_EQ(again.status, 0) << again.err;
  auto registry = json::parse(read_text(projects() + "/.cli-task-records/tasks.json"));
  ASSERT_TRUE(registry);
  const json::Value* settled = registry->find("tasks")->find(task_id);
  ASSERT_TRUE(settled) << registry->pretty();
  EXPECT_EQ(settled->find("status")->as_string(), "interrupted");
}

TEST_F(CliGenerateRun, AKilledRunIsSettledAndResumedWithoutRedoingItsStages) {
  const pid_t pid = spawn("slow=400");
  ASSERT_TRUE(wait_for_stderr("TrainingSplats")) << read_text(root_ + "/stderr.txt");
  ASSERT_NO_FATAL_FAILURE(kill_run(pid));
  const std::string calls_before = read_text(root_ + "/calls.log");
  ASSERT_EQ(count_lines_starting(calls_before, "colmap feature_extractor"), 1u) << calls_before;

  tasks::TaskRecord done;
  ASSERT_NO_FATAL_FAILURE(resume_cut_task(tasks::TaskStatus::Interrupted, {}, done));
  ASSERT_EQ(done.status, tasks::TaskStatus::Completed)
      << (done.error ? done.error->message : std::string());
  EXPECT_TRUE(stdfs::is_regular_file(done.result->find("finalPly")->as_string()));
  const std::string calls = read_text(root_ + "/calls.log");
  // Extraction, matching and mapping ran once; only the cut-off training ran again.
  EXPECT_EQ(count_lines_starting(calls, "colmap feature_extractor"), 1u) << calls;
  EXPECT_EQ(count_lines_starting(calls, "colmap mapper"), 1u) << calls;
  EXPECT_EQ(count_lines_starting(calls, "brush_app"),
            count_lines_starting(calls_before, "brush_app") + 1)
      << calls;
}

// A record an earlier build wrote for a single path (the path's projection and identity as
// parameters of their own, no request) still loads: cut off while running, it is settled as
// interrupted and its project continues to a published model.
TEST_F(CliGenerateRun, ASinglePathRecordOfAnEarlierBuildIsSettledAndResumed) {
  const pid_t pid = spawn("slow=400");
  ASSERT_TRUE(wait_for_stderr("TrainingSplats")) << read_text(root_ + "/stderr.txt");
  ASSERT_NO_FATAL_FAILURE(kill_run(pid));
  const stdfs::path records = projects() + "/.cli-task-records/tasks.json";
  auto registry = json::parse(read_text(records));
  ASSERT_TRUE(registry);
  json::Value& task = registry->find("tasks")->members().at(0).value;
  json::Value& parameters = *task.find("request_parameters");
  json::Value earlier = json::Value::object();
  for (const char* key : {"cameraGroupingPolicyVersion", "generationPolicy", "gpuSelection",
                          "ordinaryImagePreparationVersion", "source_project_id"})
    earlier.set(key, *parameters.find(key));
  earlier.set("videoProjection", json::Value("perspective"));
  earlier.set("videoSourceIdentity",
              json::Value(value_of(media::panorama::source_identity(root_ + "/sample.mp4"))));
  parameters = std::move(earlier);
  std::ofstream(records) << registry->pretty();

  tasks::TaskRecord done;
  ASSERT_NO_FATAL_FAILURE(resume_cut_task(tasks::TaskStatus::Interrupted, {}, done));
  ASSERT_EQ(done.status, tasks::TaskStatus::Completed)
      << (done.error ? done.error->message : std::string());
  EXPECT_TRUE(stdfs::is_regular_file(done.result->find("finalPly")->as_string()));
  EXPECT_FALSE(done.request_parameters->find("inputs"));
}

// The one project of the run under the projects root.
stdfs::path only_project(const std::string& projects) {
  std::vector<stdfs::path> found;
  for (const auto& e : stdfs::directory_iterator(projects))
    if (e.is_directory() && e.path().filename().string()[0] != '.') found.push_back(e.path());
  EXPECT_EQ(found.size(), 1u) << projects;
  return found.empty() ? stdfs::path() : found.front();
}

// A project of a video and a photo folder whose training dataset an older build made, its record
// in the first identity form (derivation version 0, the prepared frames fingerprinted as files)
// and the saved training bound to it: the resumed run passes through the dataset step again,
// checks the dataset and reuses it as it is, and trains (a rebuilt dataset would no longer be the
// one the saved training was bound to, and the run would be refused).
TEST_F(CliGenerateRun, AResumedRunReusesATrainingDatasetRecordedInTheFirstForm) {
  const std::string photos = root_ + "/photos";
  ASSERT_NO_FATAL_FAILURE(make_photos(photos));
  auto a = args();
  a.insert(a.begin() + 4, photos);
  a.push_back("--accept-small-image-warning");
  const pid_t pid = spawn("slow=400", a);
  ASSERT_TRUE(wait_for_stderr("TrainingSplats: Brush 训练 · ")) << read_text(root_ + "/stderr.txt");
  ASSERT_NO_FATAL_FAILURE(kill_run(pid));

  const stdfs::path project = only_project(projects());
  const stdfs::path dataset = project / "work" / "brush" / "dataset";
  auto record = json::parse(read_text(dataset / "inputs-dataset.json"));
  ASSERT_TRUE(record && record->is_array() && record->items().size() == 2u);
  // The current form: [tag, 3, model, pixels, candidates, quality, 1, native]; the first form
  // keeps the model, the candidates and the quality and fingerprints the frames instead.
  auto current = json::parse(record->items()[0].as_string());
  ASSERT_TRUE(current && current->items().size() == 8u) << record->items()[0].as_string();
  auto model = sfm::read_model(dataset / "sparse" / "0");
  ASSERT_TRUE(model);
  std::vector<stdfs::path> frames;
  for (const auto& image : model->images)
    frames.push_back(project / "work" / "frames" / image.name);
  auto frames_identity = pipeline::InputSource::images(frames).identity();
  ASSERT_TRUE(frames_identity) << frames_identity.error().display();
  const std::string first =
      json::Value::array({current->items()[2], json::Value(*frames_identity), current->items()[4],
                          current->items()[5], json::Value(uint32_t{1})})
          .dump();
  json::Value older = record->items()[1];
  older.set("derivation_version", uint32_t{0});
  const std::string older_record = json::Value::array({json::Value(first), older}).pretty();
  testing::write_bytes(dataset / "inputs-dataset.json", older_record);
  // That build bound its saved training to the record and listed the dataset as it left it.
  const auto paths = project::ProjectPaths::existing(project.filename().string(), project);
  auto state = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(state) << state.error().display();
  state->brush_training.dataset_identity = first;
  auto& listed = state->artifact_manifests.entries.at("trainingDataset");
  auto relisted = pipeline::capture_training_dataset_cancellable(
      paths, listed.attempt_id, listed.upstream_identity, CancellationToken());
  ASSERT_TRUE(relisted) << relisted.error().display();
  listed = std::move(*relisted);
  ASSERT_TRUE(project::ProjectManager(projects()).write_state(paths.state_json, *state));

  std::set<stdfs::path> earlier_journals;
  for (const auto& e : stdfs::directory_iterator(project / "logs"))
    earlier_journals.insert(e.path());
  tasks::TaskRecord done;
  ASSERT_NO_FATAL_FAILURE(resume_cut_task(tasks::TaskStatus::Interrupted, {}, done));
  ASSERT_EQ(done.status, tasks::TaskStatus::Completed)
      << (done.error ? done.error->message : std::string());
  // Nothing of the dataset was moved aside or rewritten, and the resumed run said it reused it.
  EXPECT_EQ(read_text(dataset / "inputs-dataset.json"), older_record);
  for (const auto& e : stdfs::directory_iterator(dataset))
    EXPECT_FALSE(e.path().filename().string().starts_with("inputs-dataset.previous-")) << e.path();
  std::string journal;
  for (const auto& e : stdfs::directory_iterator(project / "logs"))
    if (e.path().filename().string().starts_with("activity-") &&
        !earlier_journals.contains(e.path()))
      journal += read_text(e.path());
  EXPECT_NE(journal.find("已校验并复用训练缓存"), std::string::npos) << journal;
}

// The state file cannot be written once the trainer has finished (here a folder stands in its
// place): the run fails with the training-state diagnostic, as every write of the training step
// reports one.
TEST_F(CliGenerateRun, ATrainingStateThatCannotBeSavedAfterTrainingSaysSo) {
  const pid_t pid = spawn("slow=400");
  ASSERT_TRUE(wait_for_stderr("TrainingSplats: Brush 训练 · ")) << read_text(root_ + "/stderr.txt");
  const stdfs::path project = only_project(projects());
  stdfs::remove(project / "state.json");
  stdfs::create_directories(project / "state.json" / "blocked");
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = read_text(root_ + "/stderr.txt");
  EXPECT_NE(err.find("training_preparation_operation=save_training_state\npath_role=project_state"),
            std::string::npos)
      << err;
  // The failure printed last is the failed task's recorded message, behind the plain-message
  // prefix, whatever the message itself begins with.
  auto registry = json::parse(read_text(projects() + "/.cli-task-records/tasks.json"));
  ASSERT_TRUE(registry);
  const json::Value& task = registry->find("tasks")->members().at(0).value;
  EXPECT_EQ(task.find("status")->as_string(), "failed");
  const std::string message = task.find("error")->find("message")->as_string();
  EXPECT_TRUE(err.ends_with("\n外部进程执行失败：" + message + "\n")) << err;
}

// The trainer's real mode (CPU training against the images) is cut off while it trains, by
// SIGKILL to the generation's whole job or by Ctrl-C (SIGINT to the job), which both end the
// program: the trainer ends within a second, and the continued task trains again, with the same
// command line, from the finished reconstruction to a published model that the CPU trainer wrote.
struct CutOff {
  const char* name;
  int signal;
  tasks::TaskStatus recorded;  // what the next service finds
};

void PrintTo(const CutOff& c, std::ostream* os) {
  *os << c.name;
}

class CliGenerateRealTraining : public CliGenerateRun,
                                public ::testing::WithParamInterface<CutOff> {};

TEST_P(CliGenerateRealTraining, IsCutOffWhileTrainingAndResumedToATrainedModel) {
  const CutOff& c = GetParam();
  // A budget that trains for a few seconds at this size, so that the cut lands in the training.
  const std::string mode = "real=400,threads=4,max-resolution=160";
  const pid_t pid = spawn(mode);
  ASSERT_TRUE(wait_for_stderr("TrainingSplats: Brush 训练 · ")) << read_text(root_ + "/stderr.txt");
  const auto trainer = process_mentioning({"brush_app", "--export-path", projects()});
  ASSERT_TRUE(trainer) << "the trainer should be training";

  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(-pid, c.signal), 0);
  while (kill(*trainer, 0) == 0 && process_mentioning({"brush_app", projects()}) &&
         std::chrono::steady_clock::now() < cut_at + 10s)
    std::this_thread::sleep_for(10ms);
  const auto trainer_ended = std::chrono::steady_clock::now() - cut_at;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(process_mentions(projects())) << "an engine outlived the cut-off run";
  EXPECT_LT(trainer_ended, 1s) << "the trainer ran on after the cut-off for "
                               << std::chrono::duration<double>(trainer_ended).count() << " s";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), c.signal);
  const std::string calls_before = read_text(root_ + "/calls.log");
  const auto first = training_runs(calls_before);
  ASSERT_EQ(first.size(), 1u) << calls_before;
  for (const auto& entry : stdfs::directory_iterator(projects()))
    ASSERT_FALSE(stdfs::exists(entry.path() / "final.ply")) << "the run ended before its cut-off";

  tasks::TaskRecord done;
  ASSERT_NO_FATAL_FAILURE(resume_cut_task(c.recorded, mode, done));
  ASSERT_EQ(done.status, tasks::TaskStatus::Completed)
      << (done.error ? done.error->message : std::string());
  ASSERT_TRUE(done.result && done.result->find("finalPly"));
  const stdfs::path model = done.result->find("finalPly")->as_string();
  auto valid = splat::validate_training_ply(model, CancellationToken());
  ASSERT_TRUE(valid) << valid.error().display();
  // The CPU trainer's model, not the stand-in's copy of the sparse points.
  EXPECT_NE(read_text(model).substr(0, 200).find("\ncomment CPU trainer\n"), std::string::npos);

  // The reconstruction ran once; only the cut-off training ran again, as it was first given:
  // the same step count, resolution, splat cap, export folder, export name and dataset.
  const std::string calls = read_text(root_ + "/calls.log");
  for (const char* stage :
       {"colmap feature_extractor", "colmap sequential_matcher", "colmap mapper"})
    EXPECT_EQ(count_lines_starting(calls, stage), 1u) << calls;
  const auto runs = training_runs(calls);
  ASSERT_EQ(runs.size(), 2u) << calls;
  EXPECT_EQ(runs[1], runs[0]);
}

INSTANTIATE_TEST_SUITE_P(
    BothCuts, CliGenerateRealTraining,
    ::testing::Values(CutOff{"KilledJob", SIGKILL, tasks::TaskStatus::Interrupted},
                      CutOff{"Interrupt", SIGINT, tasks::TaskStatus::Interrupted}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tz
