// A collection of a video and a photo folder generated in a child process that is killed with
// SIGKILL while one stage runs (its engine run seen in the stand-ins' call log), then resumed
// through the runner's resume entry: the resume publishes the model an uninterrupted run
// publishes and does not run the stages that had finished before the kill again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "pipeline/roads/collection/stages/trainer.h"
#include "pipeline/roads/collection/whole_road.h"

namespace tz::pipeline::collection {
namespace {

using video_road::testing::file_digest;

constexpr const char* kChildProjects = "TZ_COLLECTION_CHILD_PROJECTS";
constexpr const char* kChildPhotos = "TZ_COLLECTION_CHILD_PHOTOS";
constexpr const char* kChildVideo = "TZ_COLLECTION_CHILD_VIDEO";
constexpr const char* kChildEngines = "TZ_COLLECTION_CHILD_ENGINES";

// The stand-ins' runs in the call log that begin with `prefix` ("colmap mapper", "brush_app
// --total-train-iters", ...), help queries left out.
size_t runs_of(const stdfs::path& call_log, std::string_view prefix) {
  size_t n = 0;
  for (const auto& line : engines::testing::read_lines(call_log))
    n += line.starts_with(prefix) && line.find(" -h") == std::string::npos &&
         line.find("--help") == std::string::npos;
  return n;
}

Result<PipelineResult> generate_collection(const video_road::testing::EnginePaths& engines,
                                           const stdfs::path& video, const stdfs::path& photos,
                                           const stdfs::path& projects) {
  const GenerationInputs request = testing::video_and_photos(video, photos);
  auto runner = testing::whole_road_runner(engines, request.to_json());
  return runner.generate(request.primary_path(), projects, presets::Quality::Fast);
}

// The generation in the child process of the kill loop, which runs it by name (disabled in
// ordinary runs).
TEST(CollectionChild, DISABLED_Generate) {
  const char* projects = std::getenv(kChildProjects);
  const char* photos = std::getenv(kChildPhotos);
  const char* video = std::getenv(kChildVideo);
  const char* engines_root = std::getenv(kChildEngines);
  ASSERT_TRUE(projects && photos && video && engines_root);
  auto r =
      generate_collection(video_road::testing::EnginePaths{engines_root}, video, photos, projects);
  ASSERT_TRUE(r) << r.error().display();
}

struct KillCase {
  const char* name;
  // The engine run whose start shows the stage is running ("ffmpeg": the frame extraction).
  const char* running;
  const char* colmap_mode;  // keeps that run going until it is killed
  const char* brush_mode;
  std::vector<const char*> finished;  // engine runs that must not run again on resume
  std::vector<const char*> rerun;     // engine runs that the resume performs
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

class CollectionKillBase : public testing::WholeRoadTest {
 protected:
  // Generates in a child process and kills it once `c.running` has started.
  bool kill_generation(const KillCase& c) {
    const auto colmap = engines.colmap().string() + ".mode";
    const auto trainer = engines.trainer().string() + ".mode";
    if (*c.colmap_mode) engines::testing::write_text(colmap, c.colmap_mode);
    if (*c.brush_mode) engines::testing::write_text(trainer, c.brush_mode);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kChildProjects, projects().c_str(), 1);
      ::setenv(kChildPhotos, photos.c_str(), 1);
      ::setenv(kChildVideo, video.c_str(), 1);
      ::setenv(kChildEngines, engines.root.c_str(), 1);
      char self[4096] = {};
      const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      if (n <= 0) ::_exit(127);
      ::execl(self, self, "--gtest_filter=CollectionChild.DISABLED_Generate",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool killed = child > 0 && video_road::testing::kill_when(child, [&] {
                          if (std::string_view(c.running) == "ffmpeg") return extracting();
                          return runs_of(call_log_path(), c.running) > 0;
                        });
    stdfs::remove(colmap);
    stdfs::remove(trainer);
    return killed;
  }

  // FFmpeg (the real one, outside the call log) has started on the video of some project.
  bool extracting() const {
    std::error_code ec;
    for (stdfs::directory_iterator it(projects(), ec), end; !ec && it != end; it.increment(ec))
      if (stdfs::exists(it->path() / "logs" / "ffmpeg.log")) return true;
    return false;
  }

  // The one project the killed generation created.
  std::optional<project::ProjectMetadata> created() const {
    for (const auto& entry : stdfs::directory_iterator(projects()))
      if (auto m = project::ProjectManager::read_metadata(entry.path() / "project.json")) return *m;
    return std::nullopt;
  }

  stdfs::path call_log_path() const { return tmp.path() / "calls.log"; }
};

class CollectionKill : public CollectionKillBase, public ::testing::WithParamInterface<KillCase> {};

TEST_P(CollectionKill, ResumesWithoutRedoingFinishedStagesAndPublishesTheSameModel) {
  const KillCase& c = GetParam();
  // The model of an uninterrupted generation of the same materials.
  auto reference = generate_collection(engines, video, photos, tmp.path() / "reference");
  ASSERT_TRUE(reference) << reference.error().display();
  const std::string expected = file_digest(reference->projectPath / "final.ply");

  stdfs::remove(call_log_path());
  ASSERT_TRUE(kill_generation(c)) << "the stage never started";
  const auto metadata = created();
  ASSERT_TRUE(metadata) << "the killed run left no project";

  stdfs::remove(call_log_path());
  auto runner = testing::whole_road_runner(engines, std::nullopt);
  auto resumed = runner.resume(metadata->id);
  ASSERT_TRUE(resumed) << resumed.error().display();
  ASSERT_EQ(resumed->finalPly, resumed->projectPath / "final.ply");
  EXPECT_EQ(file_digest(resumed->finalPly), expected);
  for (const char* r : c.finished) EXPECT_EQ(runs_of(call_log_path(), r), 0u) << r << " ran again";
  for (const char* r : c.rerun) EXPECT_GE(runs_of(call_log_path(), r), 1u) << r << " did not run";
}

// A resumed training whose saved preset cannot hold the Gaussians the trainer would start from
// fails before the trainer runs, instead of training with points discarded.
TEST_F(CollectionKillBase, SavedBudgetBelowTheInitializationFailsBeforeTraining) {
  const KillCase training{"Training", "brush_app --total-train-iters", "", "slow=2000", {}, {}};
  ASSERT_TRUE(kill_generation(training)) << "the training never started";
  const auto metadata = created();
  ASSERT_TRUE(metadata);
  const stdfs::path state_json = metadata->project_path / "state.json";
  auto state = project::ProjectManager::read_state(state_json);
  ASSERT_TRUE(state && state->brush_training.resolved);
  state->brush_training.resolved->preset.max_splats = 1;
  ASSERT_TRUE(project::ProjectManager(projects()).write_state(state_json, *state));

  stdfs::remove(call_log_path());
  auto runner = testing::whole_road_runner(engines, std::nullopt);
  auto resumed = runner.resume(metadata->id);
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().display().find(kSplatBudgetTooSmall), std::string::npos)
      << resumed.error().display();
  EXPECT_EQ(runs_of(call_log_path(), "brush_app --total-train-iters"), 0u);
  EXPECT_FALSE(stdfs::exists(metadata->project_path / "final.ply"));
}

// The partial working database of a killed feature stage goes through the run's rebuild on
// resume: it is archived with the other stale caches, never only renamed beside itself. The run
// is killed once its features are in the database and before the stage was recorded done (the
// state of a kill between the last group's extraction and the stage's record).
TEST_F(CollectionKillBase, AKilledFeatureStageIsResumedThroughTheDatabaseRebuild) {
  const KillCase matching{
      "Matching", "colmap matches_importer", "hang-run=matches_importer", "", {}, {}};
  ASSERT_TRUE(kill_generation(matching)) << "the matching never started";
  const auto metadata = created();
  ASSERT_TRUE(metadata);
  const project::ProjectPaths paths =
      project::ProjectPaths::existing(metadata->id, metadata->project_path);
  ASSERT_TRUE(stdfs::is_regular_file(paths.colmap / "database.db"));
  {
    auto killed = project::ProjectManager::read_state(paths.state_json);
    ASSERT_TRUE(killed);
    killed->features_complete = killed->matching_complete = false;
    ASSERT_TRUE(project::ProjectManager(projects()).write_state(paths.state_json, *killed));
  }

  auto runner = testing::whole_road_runner(engines, std::nullopt);
  auto resumed = runner.resume(metadata->id);
  ASSERT_TRUE(resumed) << resumed.error().display();
  std::vector<stdfs::path> archived;
  for (const auto& e : stdfs::recursive_directory_iterator(paths.work / "cache-archive"))
    if (e.path().filename() == "database.db" && e.path().parent_path().filename() == "colmap")
      archived.push_back(e.path());
  EXPECT_EQ(archived.size(), 1u);
  for (const auto& e : stdfs::directory_iterator(paths.colmap))
    EXPECT_FALSE(e.path().filename().string().starts_with("database.db.previous-")) << e.path();
  auto state = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->database_recovery_pending);
  EXPECT_TRUE(state->retry_cache_pending.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EachStage, CollectionKill,
    ::testing::Values(
        KillCase{"Preparation",
                 "ffmpeg",
                 "",
                 "",
                 {},
                 {"colmap feature_extractor", "colmap matches_importer", "colmap mapper",
                  "brush_app --total-train-iters"}},
        KillCase{"Features",
                 "colmap feature_extractor",
                 "hang-run=feature_extractor",
                 "",
                 {},
                 {"colmap feature_extractor", "colmap matches_importer", "colmap mapper",
                  "brush_app --total-train-iters"}},
        KillCase{"Matching",
                 "colmap matches_importer",
                 "hang-run=matches_importer",
                 "",
                 {"colmap feature_extractor"},
                 {"colmap matches_importer", "colmap mapper", "brush_app --total-train-iters"}},
        KillCase{"Mapping",
                 "colmap mapper",
                 "hang-run=mapper",
                 "",
                 {"colmap feature_extractor", "colmap matches_importer"},
                 {"colmap mapper", "brush_app --total-train-iters"}},
        KillCase{"Training",
                 "brush_app --total-train-iters",
                 "",
                 "slow=2000",
                 {"colmap feature_extractor", "colmap matches_importer", "colmap mapper"},
                 {"brush_app --total-train-iters"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tz::pipeline::collection
