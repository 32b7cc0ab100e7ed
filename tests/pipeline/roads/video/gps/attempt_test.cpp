// The native GPS attempt with the stand-in COLMAP: a model whose camera centres are the GPS
// positions under a known similarity comes back georeferenced with that similarity, through the
// GPS stage with native acceptance on; COLMAP refusals (a missing command, an alignment over the
// error limit) end in the fallback, and a database backup that stays locked gives up.
#include "pipeline/roads/video/gps/attempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>

#include "core/result_checks.h"
#include "engines/fixture.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/reshoot/connection/coordinates.h"
#include "pipeline/training/support.h"
#include "project/records/identity.h"
#include "project/store/manager.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline::video_road {
namespace {

namespace gps = sfm::gps;
using engines::testing::TempDir;

constexpr size_t kImages = 8;

std::string name_of(size_t i) {
  return fmt::format("frame_{:06}.jpg", i);
}

// Fixes on a circle of 40 m around 40°N 3°W, heights between 600 and 610 m.
std::vector<gps::Record> circle() {
  std::vector<gps::Record> out;
  for (size_t i = 0; i < kImages; ++i) {
    const double t = 2 * std::numbers::pi * static_cast<double>(i) / kImages;
    const double north = 40 * std::sin(t), east = 40 * std::cos(t);
    const double lat = 40.0 + north / 111320.0;
    const double lon = -3.0 + east / (111320.0 * std::cos(40.0 * std::numbers::pi / 180.0));
    out.push_back(gps::Record{name_of(i),
                              gps::GpsFix{lat, lon, 600.0 + static_cast<double>(i % 3) * 5, 1, 2},
                              "/photos/" + std::to_string(i) + ".jpg", std::string(64, 'a')});
  }
  return out;
}

// The similarity from the model's frame into the local east-north-up frame.
gps::Similarity model_to_enu() {
  gps::Similarity s;
  const double a = 0.6;
  s.rotation = {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
  s.scale = 8;
  s.translation = {3, -2, 1};
  return s;
}

gps::Vec3 moved(const gps::Similarity& s, const gps::Vec3& x) {
  const gps::Vec3 r = gps::mul(s.rotation, x);
  return {s.scale * r[0] + s.translation[0], s.scale * r[1] + s.translation[1],
          s.scale * r[2] + s.translation[2]};
}

// x such that moved(s, x) == y.
gps::Vec3 unapply(const gps::Similarity& s, const gps::Vec3& y) {
  gps::Vec3 d{}, out{};
  for (size_t k = 0; k < 3; ++k) d[k] = (y[k] - s.translation[k]) / s.scale;
  for (size_t i = 0; i < 3; ++i)
    for (size_t k = 0; k < 3; ++k) out[i] += s.rotation[k][i] * d[k];
  return out;
}

class GpsAttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engines::testing::make_engines_dir(tmp.path() / "engines");
    colmap = tmp.path() / "engines" / "linux" / "colmap" / "bin" / "colmap";
    paths = project::ProjectPaths::existing(project::new_uuid(), tmp.path() / "project");
    for (const auto& f : {paths.colmap_frames, paths.colmap, paths.logs})
      stdfs::create_directories(f);
    for (size_t i = 0; i < kImages; ++i)
      pipeline::testing::write_jpeg(paths.colmap_frames / name_of(i), 64, 48);
    ASSERT_FALSE(HasFatalFailure());
    run.processes = &processes;
    run.cancel = processes.child_token();
    run.engines.colmap = colmap;
    run.on_log = [this](project::PipelineStage, std::string_view l) { logs.emplace_back(l); };
    // The working database as feature extraction leaves it, and matched.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"feature_extractor", "--database_path", "database.db",
                                   "--image_path", "../colmap_frames"},
          std::vector<std::string>{"exhaustive_matcher", "--database_path", "database.db"}}) {
      process::ProcessSpec spec;
      spec.program = colmap;
      spec.args = args;
      spec.working_dir = paths.colmap;
      auto out = processes.run(std::move(spec));
      ASSERT_TRUE(out && out->success) << (out ? out->stderr_text : out.error().display());
    }
    records = circle();
    origin = records[0].fix;
    write_ordinary_model();
    state.gps = gps::Checkpoint::pending();
  }

  // The ordinary model: one image per fix, its centre the fix's position taken back through
  // model_to_enu, with the database's image and camera ids.
  void write_ordinary_model() {
    sfm::Model m;
    m.cameras.push_back(pipeline::testing::camera(1, 0, 64, 48, {50, 32, 24}));
    for (size_t i = 0; i < kImages; ++i) {
      const auto enu = records[i].fix.enu(origin);
      const auto c = unapply(model_to_enu(), {enu[0], enu[1], enu[2]});
      sfm::ModelImage im;
      im.id = static_cast<uint32_t>(i + 1);
      im.camera_id = 1;
      im.name = name_of(i);
      im.qvec = {1, 0, 0, 0};
      im.tvec = {-c[0], -c[1], -c[2]};
      m.images.push_back(im);
    }
    // Points seen by neighbouring images, so the model reads as a reconstruction.
    for (size_t i = 0; i + 1 < kImages; ++i)
      for (int k = 0; k < 3; ++k) {
        sfm::Point p;
        p.id = m.points.size() + 1;
        p.xyz = {static_cast<double>(i), static_cast<double>(k), 5};
        for (size_t j : {i, i + 1}) {
          auto& im = m.images[j];
          p.track.push_back({im.id, static_cast<uint32_t>(im.observations.size())});
          im.observations.push_back({10.0 + k * 7 + j, 10.0 + k * 3, p.id});
        }
        m.points.push_back(std::move(p));
      }
    model = paths.colmap / "sparse" / "0";
    stdfs::create_directories(model);
    ASSERT_TRUE(m.write(model));
  }

  GpsAttemptInput input(bool pose_prior = true) {
    return GpsAttemptInput{&records, origin, model, std::nullopt, pose_prior};
  }

  Result<std::optional<stdfs::path>> through_stage() {
    GpsStageInput in{std::nullopt, records, model, std::nullopt};
    GpsStageOptions options;
    options.native_acceptance = true;
    return apply_gps(run, manager, paths, state, std::move(in), options);
  }

  TempDir tmp;
  stdfs::path colmap;
  project::ProjectPaths paths;
  process::ProcessManager processes;
  RoadRun run;
  project::ProjectManager manager{tmp.path()};
  project::PipelineStateFile state;
  std::vector<gps::Record> records;
  gps::GpsFix origin;
  stdfs::path model;
  std::vector<std::string> logs;
};

TEST_F(GpsAttemptTest, AModelThatFitsItsFixesIsGeoreferencedWithTheirSimilarity) {
  auto result = gps_attempt(run, paths, input());
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(*result);
  const stdfs::path gps_folder = paths.colmap / "gps-v1";
  EXPECT_EQ((*result)->model, gps_folder / "model");
  ASSERT_TRUE((*result)->transform);
  // The transform takes every ordinary centre to its fix, turned into the system's axes.
  auto poses = sfm::read_poses(model);
  ASSERT_TRUE(poses);
  for (const auto& im : *poses) {
    const size_t i = std::stoul(im.name.substr(6, 6));
    const auto enu = records[i].fix.enu(origin);
    const auto expected = moved(axis_change(), {enu[0], enu[1], enu[2]});
    const auto got = moved(*(*result)->transform, gps::center(im));
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], expected[k], 1e-6) << im.name;
  }
  EXPECT_EQ(engines::testing::read_text(gps_folder / "axes.txt"), axis_change_text());
  EXPECT_EQ(axis_change_text(), "1 0 0 0.7071067811865476 -0.7071067811865476 0 0 0\n");
  // Every record has an altitude, so every one stays installed as a position prior.
  sqlite::OpenOptions o;
  auto db = sqlite::Database::open(gps_folder / "database.db", o);
  ASSERT_TRUE(db);
  auto q = db->prepare("SELECT COUNT(*) FROM pose_priors");
  ASSERT_TRUE(q && q->step_row());
  EXPECT_EQ(*q->get_i64(0), static_cast<int64_t>(kImages));
  // The working database was copied, never changed.
  EXPECT_TRUE(stdfs::is_regular_file(paths.colmap / "database.db"));
}

TEST_F(GpsAttemptTest,
       EveryCommandIsObservedAtReconstructingAndOnlyTheMatcherAndMapperParseProgress) {
  struct Asked {
    project::PipelineStage stage;
    PipelineEngine engine;
    ObserverCode code;
    std::shared_ptr<std::atomic<int>> updates;
  };
  std::vector<Asked> asked;
  run.on_observer = [&asked](project::PipelineStage stage, PipelineEngine engine, ObserverCode code,
                             std::optional<uint64_t>) {
    auto updates = std::make_shared<std::atomic<int>>(0);
    asked.push_back({stage, engine, code, updates});
    return [updates](const process::ProcessUpdate&) { ++*updates; };
  };
  auto result = gps_attempt(run, paths, input());
  ASSERT_TRUE(result && *result);
  // The aligner and the transformer have no progress grammar but are observed all the same, so
  // their logs and failures belong to the run.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].code, ObserverCode::Matching);
  EXPECT_EQ(asked[1].code, ObserverCode::MapperCount);
  EXPECT_EQ(asked[2].code, ObserverCode::None);
  EXPECT_EQ(asked[3].code, ObserverCode::None);
  for (const auto& a : asked) {
    EXPECT_EQ(a.stage, project::PipelineStage::Reconstructing);
    EXPECT_EQ(a.engine, PipelineEngine::Colmap);
    EXPECT_GT(a.updates->load(), 0);
  }
}

TEST_F(GpsAttemptTest, TheStageWithNativeAcceptanceRecordsACompleteGeoreference) {
  auto out = through_stage();
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(*out);
  EXPECT_EQ(**out, paths.colmap / "gps-v1" / "model");
  ASSERT_TRUE(state.gps);
  EXPECT_EQ(state.gps->status, "complete");
  EXPECT_TRUE(state.gps->reference_valid);
  EXPECT_TRUE(state.gps->transform);
  EXPECT_EQ(state.gps->output_identity, value_of(model_identity(**out, {})));
  EXPECT_EQ(logs.back(),
            "[GPS] Validated local metric georeference; north and scale are estimates, not "
            "survey guarantees");

  // Without pose priors (the fixes only guide matching) the mapper's model comes back as is.
  auto matching = gps_attempt(run, paths, input(false));
  ASSERT_TRUE(matching) << matching.error().display();
  ASSERT_TRUE(*matching);
  EXPECT_FALSE((*matching)->transform);
  EXPECT_FALSE(stdfs::exists(paths.colmap / "gps-v1" / "reference.txt"));
}

TEST_F(GpsAttemptTest, ColmapRefusalsEndInTheFallback) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool aligned;  // the attempt got as far as the aligner
  };
  const std::vector<Case> cases = {
      {"a COLMAP without model_transformer",
       [&] {
         engines::testing::write_text(colmap.string() + ".mode", "exit-nonzero=model_transformer");
       },
       false},
      {"an alignment over its error limit",
       [&] {
         // One image's centre moved 100 m away from its fix.
         auto m = sfm::read_model(model);
         ASSERT_TRUE(m);
         m->images[3].tvec[0] -= 100.0 / model_to_enu().scale;
         ASSERT_TRUE(m->write(model));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    state.gps = gps::Checkpoint::pending();
    auto out = through_stage();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_FALSE(*out);
    EXPECT_EQ(state.gps->status, "fallback");
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "[GPS] Reverting to the original non-GPS reconstruction: native GPS "
                        "alignment did not pass validation"),
              logs.end());
    EXPECT_EQ(stdfs::exists(paths.colmap / "gps-v1" / "reference.txt"), c.aligned);
    EXPECT_FALSE(stdfs::exists(paths.colmap / "gps-v1" / "model"));
    stdfs::remove(colmap.string() + ".mode");
    write_ordinary_model();
  }
}

// A frozen source (a re-shoot's seed model, its cameras constant) that the mapper hands back in
// another frame is put back onto its own poses before the georeference; with four or fewer
// posed images there is too little to put it back with, and the attempt gives up.
TEST_F(GpsAttemptTest, AFrozenSourceMovedByTheMapperIsPutBackOrTheAttemptGivesUp) {
  auto ordinary = sfm::read_model(model);
  ASSERT_TRUE(ordinary);
  const stdfs::path constant = paths.colmap / "gps-fixed-cameras.txt";
  engines::testing::write_text(constant, "1\n");
  engines::testing::write_text(colmap.string() + ".mode", "shift-input=2.5");
  for (const size_t kept : {kImages, size_t{4}}) {
    SCOPED_TRACE(kept);
    stdfs::remove_all(paths.colmap / "gps-v1");
    sfm::Model frozen = *ordinary;
    frozen.images.resize(kept);
    // The seed keeps the points seen only by its own images.
    std::erase_if(frozen.points, [&](const sfm::Point& p) {
      return std::any_of(p.track.begin(), p.track.end(),
                         [&](const auto& t) { return t.image_id > kept; });
    });
    for (auto& im : frozen.images)
      for (auto& o : im.observations)
        if (o.point3d_id && std::none_of(frozen.points.begin(), frozen.points.end(),
                                         [&](const auto& p) { return p.id == *o.point3d_id; }))
          o.point3d_id.reset();
    const stdfs::path base = paths.colmap / "base-model" / std::to_string(kept);
    stdfs::create_directories(base);
    ASSERT_TRUE(frozen.write(base));
    GpsAttemptInput in = input();
    in.frozen = FrozenGpsSource{base, constant};
    auto result = gps_attempt(run, paths, in);
    ASSERT_TRUE(result) << result.error().display();
    const stdfs::path restored = paths.colmap / "gps-v1" / "restored";
    if (kept == kImages) {
      ASSERT_TRUE(*result);
      ASSERT_TRUE((*result)->transform);
      auto same = reshoot_runner::coordinates_match(base, restored);
      ASSERT_TRUE(same) << same.error().display();
      EXPECT_TRUE(*same);
    } else {
      EXPECT_FALSE(*result);
      EXPECT_FALSE(stdfs::exists(restored));
    }
  }
}

TEST_F(GpsAttemptTest, FixesWithoutAltitudeGuideMatchingButAreNoPriorsOfTheMapper) {
  records[7].fix.altitude.reset();
  auto result = gps_attempt(run, paths, input());
  ASSERT_TRUE(result) << result.error().display();
  sqlite::OpenOptions o;
  auto db = sqlite::Database::open(paths.colmap / "gps-v1" / "database.db", o);
  ASSERT_TRUE(db);
  auto q = db->prepare("SELECT COUNT(*) FROM pose_priors");
  ASSERT_TRUE(q && q->step_row());
  EXPECT_EQ(*q->get_i64(0), static_cast<int64_t>(kImages - 1));
}

TEST_F(GpsAttemptTest, AWorkingDatabaseThatStaysLockedIsNotCopied) {
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadWrite;
  auto holder = sqlite::Database::open(paths.colmap / "database.db", o);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(holder->exec("DELETE FROM pose_priors"));
  auto copied = backup_gps_database(paths.colmap / "database.db", tmp.path() / "copy.db", {},
                                    std::chrono::milliseconds(200));
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().display().find("GPS database backup remained locked"),
            std::string::npos);
  ASSERT_TRUE(holder->exec("COMMIT"));
  EXPECT_TRUE(backup_gps_database(paths.colmap / "database.db", tmp.path() / "copy.db", {}));
}

TEST(GpsAlignmentLimit, ThreeTimesTheLargestDeviationOfAtLeastOneMetre) {
  const auto with = [](double h, double v) {
    gps::Record r;
    r.fix.horizontal_std = h;
    r.fix.vertical_std = v;
    return r;
  };
  EXPECT_EQ(alignment_error_limit({}), "3");
  EXPECT_EQ(alignment_error_limit({with(0.5, 0.8), with(0.2, 1)}), "3");
  EXPECT_EQ(alignment_error_limit({with(4.5, 2), with(1, 1)}), "13.5");
}

}  // namespace
}  // namespace tz::pipeline::video_road
