// The GPS stage on a project folder: which checkpoints it leaves alone, the manifest and the
// checkpoint it writes, the fallback reasons, the reuse of an unchanged decision, the reuse of a
// validated GPS model while its files are unchanged, and the native attempt's outcomes.
#include "pipeline/roads/video/gps/stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/errors/failure.h"
#include "core/files/fs.h"
#include "core/result_checks.h"
#include "engines/fixture.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "project/records/identity.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::video_road {
namespace {

namespace gps = sfm::gps;
using engines::testing::TempDir;

// A record whose fix lies `east`, `north` metres from 40°N 3°W, at 600 m.
gps::Record at(size_t i, double east, double north, double hstd = 1) {
  // A degree of latitude is taken as 111320 m. A degree of longitude shrinks with the cosine of
  // the latitude, to about 85276 m at 40°N, so 40 m east adds about 0.00047 degrees.
  const double lat = 40.0 + north / 111320.0;
  const double lon = -3.0 + east / (111320.0 * std::cos(40.0 * std::numbers::pi / 180.0));
  return gps::Record{fmt::format("frame_{:06}.jpg", i), gps::GpsFix{lat, lon, 600.0, hstd, 2},
                     "/photos/" + std::to_string(i) + ".jpg", std::string(64, 'a')};
}

// Fixes evenly spaced on a circle of 40 m radius: with eight, the first lies 40 m east and the
// third 40 m north. They spread in both directions, well beyond their 1 m accuracy, so the
// geometry test passes and a later reason decides the outcome.
std::vector<gps::Record> circle(size_t n = 8) {
  std::vector<gps::Record> out;
  for (size_t i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    out.push_back(at(i, 40 * std::cos(t), 40 * std::sin(t)));
  }
  return out;
}

// Fixes 1 mm apart on a line, so eight of them span 7 mm against a stated accuracy of 1 m. The
// positions differ, yet they say nothing usable about scale or direction.
std::vector<gps::Record> one_spot(size_t n = 8) {
  std::vector<gps::Record> out;
  for (size_t i = 0; i < n; ++i) out.push_back(at(i, 0.001 * static_cast<double>(i), 0));
  return out;
}

// Runs the stage on a temporary project that already holds a reconstruction without GPS. The state
// lives in the fixture and carries over from one apply() to the next, which is how the tests show
// reuse; a test that wants a fresh decision sets the checkpoint back to pending first.
class GpsStage : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = project::ProjectPaths::existing(project::new_uuid(), tmp.path() / "project");
    stdfs::create_directories(paths.colmap);
    model = paths.colmap / "sparse" / "0";
    stdfs::create_directories(model);
    ASSERT_TRUE(colmap_test::sample_model().write(model));
    run.on_log = [this](project::PipelineStage s, std::string_view line) {
      EXPECT_EQ(s, project::PipelineStage::Reconstructing);
      logs.emplace_back(line);
    };
    // Warnings go into the same list as the log lines, with a prefix, so one comparison checks the
    // text, the kind and the order of both.
    run.on_warning = [this](project::PipelineStage, std::string_view line) {
      logs.push_back("warn: " + std::string(line));
    };
    // The stage acts only on a version one checkpoint that is already present, so without this
    // line each call would return at once.
    state.gps = gps::Checkpoint::pending();
  }

  // Clears the log and deletes the state file first, so logs and state_written() speak of this
  // call alone. The state in memory is left as the previous call made it.
  Result<std::optional<stdfs::path>> apply(std::vector<gps::Record> records,
                                           const GpsStageOptions& options = {},
                                           std::optional<gps::GpsFix> origin = std::nullopt,
                                           std::optional<FrozenGpsSource> frozen = std::nullopt) {
    logs.clear();
    stdfs::remove(paths.state_json);
    GpsStageInput input{origin, std::move(records), model, frozen};
    return apply_gps(run, manager, paths, state, std::move(input), options);
  }
  bool state_written() const { return stdfs::exists(paths.state_json); }
  Result<gps::Manifest> manifest() const {
    TZ_TRY(text, fs::read_file(paths.work / "gps" / "manifest.json", 1 << 20));
    return json::from_text<gps::Manifest>(text);
  }

  // Must stay above the manager, which is built from its path: members are initialised in the
  // order they are declared.
  TempDir tmp;
  project::ProjectPaths paths;
  project::ProjectManager manager{tmp.path()};
  RoadRun run;
  project::PipelineStateFile state;
  stdfs::path model;
  std::vector<std::string> logs;
};

TEST_F(GpsStage, WithoutAVersionOneCheckpointNothingHappens) {
  for (const bool version_two : {false, true}) {
    if (version_two) {
      state.gps = gps::Checkpoint::pending();
      state.gps->version = 2;
    } else {
      state.gps.reset();
    }
    // The whole state is kept for comparison, so a change to any field it compares would show, not
    // just one to the GPS checkpoint.
    const auto before = state;
    auto r = apply(circle());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(*r);
    EXPECT_EQ(state, before);
    EXPECT_FALSE(state_written());
    EXPECT_TRUE(logs.empty());
    EXPECT_FALSE(stdfs::exists(paths.work / "gps"));
  }
}

TEST_F(GpsStage, NoRecordsEndAbsentAndAreNotRedone) {
  // Set so the test can see it cleared: a new decision, even "absent", means earlier training no
  // longer stands.
  state.brush_complete = true;
  ASSERT_TRUE(apply({}));
  EXPECT_EQ(state.gps->status, "absent");
  EXPECT_FALSE(state.gps->input_identity);
  EXPECT_FALSE(state.brush_complete);
  EXPECT_TRUE(state_written());
  EXPECT_TRUE(logs.empty());
  auto m = manifest();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->records.empty());
  EXPECT_FALSE(m->origin);

  // The second call finds "absent" already decided for the same empty input, so it returns no
  // model and leaves both the file and the state alone.
  const auto before = state;
  auto again = apply({});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(state_written());
  EXPECT_EQ(state, before);
}

TEST_F(GpsStage, FallsBackWithItsReasonAndRepeatsOnlyTheNoticeForTheSameInput) {
  struct Case {
    std::vector<gps::Record> records;
    const char* reason;
  };
  // The first set fails on its own geometry. The second passes that test and is stopped by the
  // platform, because the default options do not grant native acceptance.
  for (const auto& c : {Case{one_spot(), "insufficient GPS geometry or positioning accuracy"},
                        Case{circle(), "platform has not passed native GPS acceptance"}}) {
    // Without this the second case would start from the first one's decision.
    state.gps = gps::Checkpoint::pending();
    auto r = apply(c.records);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(*r);
    EXPECT_EQ(state.gps->status, "fallback");
    EXPECT_TRUE(state_written());
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "[GPS] detected",
                        "warn: [GPS] Reverting to the original non-GPS reconstruction: " +
                            std::string(c.reason),
                        "warn: " + std::string(kGpsDisabledNotice)}));
    auto m = manifest();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->records, c.records);
    // No origin was passed in, so the stage takes the fix of the first record.
    EXPECT_EQ(m->origin, c.records.front().fix);
    EXPECT_EQ(state.gps->manifest_identity, value_of(gps::manifest_identity(*m)));
  }

  // The same records again: only the notice; nothing written, the trained output stands.
  state.brush_complete = true;
  // The loop ended with the circle, so this state is the decision that the next call, with equal
  // records, has to find again.
  const auto decided = state;
  ASSERT_TRUE(apply(circle()));
  EXPECT_EQ(logs, std::vector<std::string>{"warn: " + std::string(kGpsDisabledNotice)});
  EXPECT_FALSE(state_written());
  EXPECT_EQ(state, decided);

  // One photo's fix changed: a new decision, and the trained output no longer stands.
  auto moved = circle();
  // About 11 m to the north, which changes the fingerprint while the names, sources and digests of
  // the photos stay the same.
  moved[3].fix.latitude += 0.0001;
  ASSERT_TRUE(apply(moved));
  EXPECT_TRUE(state_written());
  EXPECT_FALSE(state.brush_complete);
  EXPECT_NE(state.gps->fingerprint, decided.gps->fingerprint);
  EXPECT_EQ(state.gps->status, "fallback");

  // An interrupted run's "pending" never short-circuits.
  state.gps->status = "pending";
  // The records equal those just decided, so the status alone is what forces the work to be done
  // again.
  ASSERT_TRUE(apply(moved));
  EXPECT_TRUE(state_written());
  EXPECT_EQ(state.gps->status, "fallback");
}

TEST_F(GpsStage, ReusesAValidatedGpsModelOnlyWhileItsFilesAreUnchanged) {
  // Produces a real fallback checkpoint and manifest for these records. The lines below then turn
  // it into a finished one by hand, since no native attempt runs here.
  ASSERT_TRUE(apply(circle()));
  const auto gps_model = paths.colmap / "gps-v1" / "model";
  stdfs::create_directories(gps_model);
  auto moved_model = colmap_test::sample_model(4);
  ASSERT_TRUE(moved_model.write(gps_model));
  state.gps->status = "complete";
  // Reuse depends on this matching the folder's present contents; the status and the unchanged
  // records are not enough.
  state.gps->output_identity = value_of(model_identity(gps_model, CancellationToken()));

  const auto before = state;
  auto reused = apply(circle());
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, gps_model);
  EXPECT_EQ(logs,
            std::vector<std::string>{"[GPS] Reusing validated local GPS reconstruction cache"});
  EXPECT_FALSE(state_written());
  EXPECT_EQ(state, before);

  // One byte of the GPS model changed: decided again, and here that is the fallback.
  auto bytes = colmap_test::read_file(gps_model / "images.bin");
  // Flips the lowest bit of the last byte, so the file keeps its size and only a check of its
  // contents can notice.
  bytes.back() ^= 1;
  colmap_test::write_file(gps_model / "images.bin", bytes);
  auto redone = apply(circle());
  ASSERT_TRUE(redone);
  EXPECT_FALSE(*redone);
  EXPECT_EQ(state.gps->status, "fallback");
  EXPECT_TRUE(stdfs::exists(gps_model));  // never deleted by the stage
}

TEST_F(GpsStage, ReferenceIsValidOnlyWithAnOriginAndAFrozenSource) {
  const gps::GpsFix origin = circle().front().fix;
  // The cameras file is never created: the flag under test follows from the two values being
  // given, and this path through the stage does not need the file.
  const FrozenGpsSource frozen{model, tmp.path() / "cameras.txt"};
  struct Case {
    bool origin, frozen, valid;
  };
  for (const auto& c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    // Each case needs a new decision, since the records are the same in all of them and a finished
    // one would be reused.
    state.gps = gps::Checkpoint::pending();
    ASSERT_TRUE(apply(circle(), {}, c.origin ? std::optional(origin) : std::nullopt,
                      c.frozen ? std::optional(frozen) : std::nullopt));
    // On failure the two flags are printed side by side, so "10" means an origin without a frozen
    // source.
    EXPECT_EQ(state.gps->reference_valid, c.valid) << c.origin << c.frozen;
  }
}

TEST_F(GpsStage, NativeAttemptOutcomesBecomeTheCheckpointStatus) {
  const auto gps_model = paths.colmap / "gps-v1" / "model";
  stdfs::create_directories(gps_model);
  // A real model is needed on disk because the stage computes its identity for the checkpoint,
  // even though the attempt itself is simulated.
  ASSERT_TRUE(colmap_test::sample_model(4).write(gps_model));
  struct Case {
    bool model, transform;
    const char* status;
    const char* last;
  };
  for (const auto& c :
       {Case{true, true, "complete",
             "[GPS] Validated local metric georeference; north and scale are estimates, not "
             "survey guarantees"},
        Case{true, false, "matching",
             "[GPS] Validated local metric georeference; north and scale "
             "are estimates, not survey guarantees"},
        Case{false, false, "fallback", nullptr}}) {
    state.gps = gps::Checkpoint::pending();
    GpsStageOptions options;
    // Gets past the platform fallback, so that the attempt below is reached.
    options.native_acceptance = true;
    bool pose_prior = false;
    // Takes the place of the native run. An empty result means that no model passed and leads to
    // the fallback, not to an error; a model may come with or without a transform.
    options.attempt = [&](const RoadRun&,
                          const GpsAttemptInput& in) -> Result<std::optional<GpsAttemptResult>> {
      pose_prior = in.pose_prior;
      if (!c.model) return std::optional<GpsAttemptResult>();
      GpsAttemptResult r{gps_model, std::nullopt};
      // The transform separates "complete" from "matching": both return the model and log the same
      // last line, but only with a transform is the reference marked valid.
      if (c.transform) r.transform = gps::Similarity{};
      return std::optional(r);
    };
    auto r = apply(circle(), options);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(pose_prior);  // the fixes pass the full test
    EXPECT_EQ(state.gps->status, c.status);
    if (c.model) {
      EXPECT_EQ(*r, gps_model);
      EXPECT_EQ(state.gps->reference_valid, c.transform);
      EXPECT_EQ(state.gps->output_identity,
                value_of(model_identity(gps_model, CancellationToken())));
      EXPECT_EQ(logs.back(), c.last);
    } else {
      EXPECT_FALSE(*r);
      // The second line, after the notice that GPS was detected. Here the reason names the failed
      // validation, not the platform.
      EXPECT_EQ(logs[1],
                "warn: [GPS] Reverting to the original non-GPS reconstruction: native GPS "
                "alignment did not pass validation");
    }
  }
}

TEST_F(GpsStage, ACancelledRunWritesNothing) {
  // Cancelled before the stage starts, so it must return the cancellation as an error and not turn
  // it into a fallback decision.
  run.cancel.cancel();
  auto r = apply(circle());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(state_written());
}

TEST(NativeAlignmentRejected, OnlyAColmapRefusalCounts) {
  struct Case {
    std::optional<int32_t> exit;
    std::optional<int32_t> signal;
    std::optional<std::string> kind;
    const char* detail;
    bool rejected;
  };
  // The first three rows are refusals: exit code 1, no kind, and a known phrase in any letter
  // case. Each later row breaks one of these conditions: another exit code, a kind that names a
  // different failure, a signal in place of an exit code, or text without such a phrase.
  for (const auto& c : {
           Case{1, {}, {}, "Alignment Failed: 3 common images", true},
           Case{1, {}, {}, "NOT ENOUGH inliers", true},
           Case{1, {}, {}, "insufficient overlap", true},
           Case{2, {}, {}, "alignment failed", false},
           Case{1, {}, "mapper_storage", "alignment failed", false},
           Case{{}, 9, {}, "alignment failed", false},
           Case{1, {}, {}, "segmentation fault", false},
       }) {
    EngineProcessFailure f;
    f.detail = c.detail;
    f.kind = c.kind;
    f.termination.exit_code = c.exit;
    f.termination.signal = c.signal;
    EXPECT_EQ(native_alignment_rejected(Error::engine_failed(f)), c.rejected) << c.detail;
  }
  // The phrase alone is not enough: a plain message is not an engine failure and has no exit code
  // to judge by.
  EXPECT_FALSE(native_alignment_rejected(Error::message("alignment failed")));
}

}  // namespace
}  // namespace tz::pipeline::video_road
