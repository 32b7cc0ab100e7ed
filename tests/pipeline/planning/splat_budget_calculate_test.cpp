// The fine splat budget measured from real files: a sparse model written by the model writer and
// training images encoded as PNG (through the image layer) and JPEG (through FFmpeg); the
// trainer presets derived from it; and the preparation step that saves it in the state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/planning/splat_budget.h"
#include "pipeline/training/fine_budget.h"
#include "pipeline/training/support.h"

namespace tz::pipeline {
namespace {

using namespace testing;
using presets::Quality;

// The one text shared by every data refusal in these tests, so a case proves its own cause only by
// differing from a valid model in a single point.
const std::string kInvalid = "Cannot calculate Splat budget from invalid training data";

// Gives each test a fresh folder with a valid two-image model. The code under test reads the
// files, not the member m, so a test that edits m must call write() again before it measures.
class BudgetFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  stdfs::path model = tmp / "sparse/0";
  stdfs::path images = tmp / "images";
  CancellationToken token;
  sfm::Model m;

  // a.png: 4 × 2 RGBA with its left half transparent (4 visible pixels); b.jpg: 4 × 2 opaque.
  // Point 1 is seen by both images, point 2 by a.png only: 2 tracked, 3 observations.
  void SetUp() override {
    // Alpha is 0 or 1 out of 255, the two values on either side of the visibility limit: two
    // visible columns by two rows give 4 pixels.
    write_png(images / "a.png",
              rgba_image(4, 2, [](uint32_t x, uint32_t) { return x < 2 ? 0 : 1; }));
    write_jpeg(images / "b.jpg", 4, 2);
    // The camera sizes repeat the real 4 × 2 size of the files, because a mismatch makes the whole
    // model invalid.
    m.cameras = {pinhole(1, 4, 2, 2, 2, 1), pinhole(2, 4, 2, 2, 2, 1)};
    // The lists here and the tracks below must agree. Point 2 sits second in the list of a.png, so
    // its track entry is image 1, index 1.
    m.images = {model_image(1, 1, "a.png", {1, 2}), model_image(2, 2, "b.jpg", {1})};
    m.points = {point(1, {{1, 0}, {2, 0}}), point(2, {{1, 1}})};
    write();
  }
  // ASSERT returns from this function only; after a failed write the calling test still runs on,
  // with whatever is on disk.
  void write() { ASSERT_TRUE(m.write(model).has_value()); }

  // Checks that the text exists before it is dereferenced, since an error of another kind, such as
  // cancellation, may carry none. The label tells which case failed.
  void expect_invalid(const Result<FineSplatBudget>& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    ASSERT_NE(r.error().text(), nullptr) << what << ": " << r.error().display();
    EXPECT_EQ(*r.error().text(), kInvalid) << what;
  }
};

TEST_F(BudgetFiles, VersionOneCountsVisiblePixelsAndTracks) {
  auto b = calculate(model, images, token);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(b->version, 1u);
  EXPECT_EQ(b->coefficient, 0.5);
  EXPECT_EQ(b->registeredImages, 2u);
  // 4 visible pixels from a.png and all 8 from b.jpg, which has no alpha channel.
  EXPECT_EQ(b->effectivePixels, 4u + 8u);  // an alpha of 1 counts, 0 does not
  EXPECT_EQ(b->sparsePoints, 2u);
  EXPECT_EQ(b->trackedPoints, 2u);
  EXPECT_EQ(b->observations, 3u);
  // 3 observations over 2 tracked points.
  EXPECT_DOUBLE_EQ(b->meanTrackLength, 1.5);
  EXPECT_FALSE(b->quality);
  // Validation against the true count of 2 sparse points must give back the stored ceiling;
  // value_or(0) turns a refusal into a plain mismatch.
  EXPECT_EQ(validate_values(*b, 2).value_or(0), b->requestedMaxSplats);

  auto high = calculate_for_quality(model, images, token, Quality::High, 77);
  ASSERT_TRUE(high.has_value());
  EXPECT_EQ(*high, *b);  // High ignores the resolution
}

TEST_F(BudgetFiles, HostileOrInconsistentInputsAreInvalid) {
  // An equirectangular camera that no image uses.
  m.cameras.push_back(
      camera(3, 17, 8, 4, std::vector<double>(sfm::camera_model_by_id(17)->params, 1.0)));
  write();
  expect_invalid(calculate(model, images, token), "unused equirectangular camera");
  // Each case is undone in memory before the next one, so that two faults never overlap. The
  // repaired model reaches the disk with the next write().
  m.cameras.pop_back();

  // A camera whose size is not the image's.
  m.cameras[1].width = 5;
  // The file b.jpg is still 4 pixels wide while its camera now claims 5.
  write();
  expect_invalid(calculate(model, images, token), "camera size");
  m.cameras[1].width = 4;

  // A name that resolves through a link to a file outside the image folder.
  write_jpeg(tmp / "outside/c.jpg", 4, 2);
  // The target is a valid 4 × 2 JPEG that fits camera 2, which leaves its place outside the image
  // folder as the only ground for refusal.
  stdfs::create_symlink(tmp / "outside/c.jpg", images / "c.jpg");
  m.images[1].name = "c.jpg";
  write();
  expect_invalid(calculate(model, images, token), "link outside");

  // The model on disk still names the linked file, so this also shows that cancellation is
  // reported ahead of the data error.
  auto cancelled = CancellationToken();
  cancelled.cancel();
  EXPECT_TRUE(error_of(calculate(model, images, cancelled)).is_cancelled());
}

TEST_F(BudgetFiles, VersionTwoMeasuresAtTheTrainersDecodeSize) {
  // A 4000 × 3000 baseline JPEG at resolution 1600: libjpeg decodes it at 2000 × 1500
  // (ceil(4000/2) ≥ 1600), the scale is 0.8 and the target 1600 × 1200.
  write_jpeg(images / "big.jpg", 4000, 3000);
  // Halving keeps the long edge at 2000, still at least 1600; a quarter would give 1000, which is
  // too small, so the decoder stops at one half.
  auto dims = jpeg_decode_dimensions(images / "big.jpg", 4000, 3000, 1600, token);
  ASSERT_TRUE(dims.has_value());
  EXPECT_EQ(*dims, std::pair(2000u, 1500u));
  // At 400 the smallest step, one eighth, still suffices: 4000 / 8 = 500 and 3000 / 8 = 375.
  EXPECT_EQ(value_of(jpeg_decode_dimensions(images / "big.jpg", 4000, 3000, 400, token)),
            std::pair(500u, 375u));
  // A claimed size that is not the frame's, or a name that is not a JPEG's, decodes at full size.
  EXPECT_EQ(value_of(jpeg_decode_dimensions(images / "big.jpg", 4000, 2999, 1600, token)),
            std::pair(4000u, 2999u));
  // The bytes are still a JPEG, so it is the name alone that rules out the reduced decode.
  stdfs::copy_file(images / "big.jpg", images / "big.png");
  EXPECT_EQ(value_of(jpeg_decode_dimensions(images / "big.png", 4000, 3000, 1600, token)),
            std::pair(4000u, 3000u));

  // Replaces the whole model, so the effective pixels come from this one image and can be checked
  // exactly.
  m.cameras = {pinhole(1, 4000, 3000, 3000, 2000, 1500)};
  m.images = {model_image(1, 1, "big.jpg", {1})};
  m.points = {point(1, {{1, 0}})};
  write();
  auto b = calculate_for_quality(model, images, token, Quality::Balanced, 1600);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(b->version, 2u);
  EXPECT_EQ(b->coefficient, 0.4);
  // The decoded 2000 × 1500 is scaled by 1600 / 2000 = 0.8 to 1600 × 1200, which is 1920000
  // pixels, all opaque.
  EXPECT_EQ(b->effectivePixels, 1920000u);
  EXPECT_EQ(b->quality, Quality::Balanced);
  EXPECT_EQ(b->trainingMaxResolution, 1600u);
  // Fast measures at the training resolution, so a zero has no meaning and is refused, whereas
  // High would ignore the value.
  expect_invalid(calculate_for_quality(model, images, token, Quality::Fast, 0), "resolution 0");
}

TEST_F(BudgetFiles, VersionTwoCountsAlphaAfterTheResize) {
  // 8 × 2 with the left half transparent, halved to 4 × 1 by resolution 4: two of the four
  // pixels are visible, the Lanczos ringing at the edge aside.
  write_png(images / "a.png",
            rgba_image(8, 2, [](uint32_t x, uint32_t) { return x < 4 ? 0 : 255; }));
  // The camera must follow the new width of 8, or the size check would refuse the model before any
  // alpha is counted.
  m.cameras[0] = pinhole(1, 8, 2, 2, 4, 1);
  write();
  auto b = calculate_for_quality(model, images, token, Quality::Fast, 4);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  // b.jpg (4 × 2, no alpha) counts 8 at full size.
  EXPECT_GE(b->effectivePixels, 8u + 2u);
  // The filter may leave a faint alpha in one more pixel, so 10 and 11 both pass. Counting before
  // the resize would give 8 visible pixels for a.png, 16 in total, and fail.
  EXPECT_LE(b->effectivePixels, 8u + 3u);
}

using media::GenerationPolicy;

GenerationPolicy policy(uint32_t version) {
  GenerationPolicy p;
  p.version = version;
  return p;
}

// The working long edge (1600) and the initial trainer resolution (1200) differ on purpose, so a
// test can tell which of the two a preset took.
presets::PlannerResolutionPlan plan(presets::BrushTrainingProfile profile) {
  presets::PlannerResolutionPlan p;
  p.working_width = 1600;
  p.working_height = 1200;
  p.brush_initial_max_resolution = 1200;
  p.brush_initial_profile = profile;
  return p;
}

// Runs one table of policy version, quality and budget through the preset functions. It fixes
// which pairs need a saved budget, which budget version each accepts, and where the ceiling comes
// from otherwise.
TEST_F(BudgetFiles, TrainerPresetsFollowThePolicyVersion) {
  using presets::BrushTrainingProfile;
  auto v1 = calculate(model, images, token).value();
  // Measured at 1200, the initial trainer resolution of the plan; a budget measured at another
  // resolution would not be accepted for it.
  auto v2 = calculate_for_quality(model, images, token, Quality::Balanced, 1200).value();
  const auto high = plan(BrushTrainingProfile::HighStandard);
  const auto balanced = plan(BrushTrainingProfile::Balanced);

  // A set error means the call must fail with exactly that text. Otherwise it must succeed and
  // configured holds the expected ceiling.
  struct Case {
    const char* what;
    Result<presets::ResolvedBrushTrainingPreset> got;
    std::optional<std::string> error;
    std::optional<uint32_t> configured;
  };
  // The calls run while the table is built, before the loop. The two numbers after the plan are
  // the sparse point count and the initial point count. The sparse ceiling of 80 is 40 splats for
  // each of the 2 points; the panorama test shows the same rate with 400 for 10. The last case
  // uses 4294967296, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"high v1, sparse ceiling", training(policy(1), Quality::High, {}, high, 2, 0, {}), {}, 80},
      {"high v1, no points",
       training(policy(1), Quality::High, {}, high, 0, 0, {}),
       "COLMAP sparse point budget exceeds the supported Splat count range",
       {}},
      {"high v2 without budget",
       training(policy(2), Quality::High, {}, high, 2, 0, {}),
       "Detailed Splat budget is missing or stale",
       {}},
      {"high v2 with a version-2 budget",
       training(policy(2), Quality::High, {}, high, 2, 0, v2),
       kInvalid,
       {}},
      {"high v2",
       training(policy(2), Quality::High, {}, high, 2, 0, v1),
       {},
       v1.requestedMaxSplats},
      {"high v2, points moved",
       training(policy(2), Quality::High, {}, high, 3, 0, v1),
       kInvalid,
       {}},
      {"balanced v6, the entry's own cap",
       training(policy(6), Quality::Balanced, {}, balanced, 2, 0, {}),
       {},
       presets::resolve_brush_training_preset(Quality::Balanced, true, {}, 1600, 0)
           .configured_max_splats},
      {"balanced v7 without budget",
       training(policy(7), Quality::Balanced, {}, balanced, 2, 0, {}),
       "Splat budget is missing or stale",
       {}},
      {"balanced v7",
       training(policy(7), Quality::Balanced, {}, balanced, 2, 0, v2),
       {},
       v2.requestedMaxSplats},
      {"balanced v7 at another resolution",
       training_with_max_resolution(policy(7), Quality::Balanced, {}, balanced, 2, 0, v2, 1600),
       kInvalid,
       {}},
      {"initial points beyond 32 bits",
       training(policy(7), Quality::Balanced, {}, balanced, 2, uint64_t{1} << 32, v2),
       "Initialization exceeds the supported Splat count range",
       {}},
  };
  for (const auto& c : cases) {
    if (c.error) {
      ASSERT_FALSE(c.got.has_value()) << c.what;
      // Compared without unwrapping, so these refusals must carry their text at the outermost
      // level.
      EXPECT_EQ(*c.got.error().text(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(c.got.has_value()) << c.what << ": " << c.got.error().display();
    EXPECT_EQ(c.got->configured_max_splats, c.configured) << c.what;
    // The cases in the table that succeed start from 0 initial points, so nothing raises the
    // trainer's limit above the configured one and the two must be equal.
    if (c.configured) {
      EXPECT_EQ(c.got->preset.max_splats, c.configured) << c.what;
    }
  }
  // High trains at the plan's long edge, the others at its initial trainer resolution.
  EXPECT_EQ(training(policy(1), Quality::High, {}, high, 2, 0, {})->preset.max_resolution, 1600u);
  EXPECT_EQ(training(policy(6), Quality::Balanced, {}, balanced, 2, 0, {})->profile,
            BrushTrainingProfile::Balanced);
  EXPECT_EQ(training(policy(6), Quality::Balanced, {}, balanced, 2, 0, {})->preset.max_resolution,
            1200u);
  // An initialisation larger than the ceiling raises maxSplats, never configuredMaxSplats.
  auto raised = training(policy(1), Quality::High, {}, high, 2, 500, {});
  // 500 initial points exceed the ceiling of 80: the trainer gets 500 so that it can hold them,
  // while the configured value goes on recording the limit that was derived.
  EXPECT_EQ(raised->configured_max_splats, 80u);
  EXPECT_EQ(raised->preset.max_splats, 500u);
}

TEST(TrainerPresets, PanoramaHighCarriesTheSparseCeilingInItsSnapshot) {
  auto p = panorama_training(Quality::High, {}, 1024, 10, 900);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  // 10 sparse points at 40 splats each give 400, and the 900 initial points then lift the
  // trainer's own limit to 900.
  EXPECT_EQ(p->configured_max_splats, 400u);
  EXPECT_EQ(p->preset.max_splats, 900u);
  ASSERT_TRUE(p->panorama);
  EXPECT_EQ(p->panorama->recipe_version, 2u);
  EXPECT_EQ(p->panorama->initial_points, 900u);
  EXPECT_TRUE(p->panorama->initial_points_override);
  EXPECT_FALSE(p->panorama->memory_max_splats);
  // Zero sparse points is an error where a ceiling must be derived from them; Fast derives none,
  // so the call succeeds.
  auto fast = panorama_training(Quality::Fast, {}, 512, 0, 10);
  ASSERT_TRUE(fast.has_value());  // no sparse ceiling below High
}

// A retry after running out of memory is offered only if it lowers the limit and the initial
// points still fit under it.
TEST(TrainerPresets, OomRetryLowersTheCapOnce) {
  presets::ResolvedBrushTrainingPreset failed;
  failed.profile = presets::BrushTrainingProfile::HighLarge;
  auto r = oom_retry(policy(7), failed, false, 1000, 800);
  ASSERT_TRUE(r);
  // The new cap is 0.8 × 1000 = 800, and 800 initial points just fit.
  EXPECT_EQ(r->preset.max_splats, 800u);
  EXPECT_EQ(r->profile, failed.profile);
  // Four refusals follow: 801 points no longer fit under 800, the flag is already set, there is no
  // count to lower, and finally the failed run was already capped at 800, so a retry would change
  // nothing.
  EXPECT_FALSE(oom_retry(policy(7), failed, false, 1000, 801));
  EXPECT_FALSE(oom_retry(policy(7), failed, true, 1000, 0));
  EXPECT_FALSE(oom_retry(policy(7), failed, false, std::nullopt, 0));
  failed.preset.max_splats = 800;
  EXPECT_FALSE(oom_retry(policy(7), failed, false, 1000, 0));
}

// Runs the preparation step on a new state for each policy and quality, and checks that the saved
// budget and the log line appear together or not at all.
TEST_F(BudgetFiles, PreparationSavesABudgetOnlyWhenThePolicyAsksForOne) {
  struct Case {
    const char* what;
    std::optional<uint32_t> policy_version;
    Quality quality;
    uint32_t resolution;
    bool computed;
    std::optional<std::string> error;
  };
  // High needs a budget from policy 2 on, Balanced only from policy 7 on; versions 1 and 6 are the
  // last ones without it. A state with no policy is left alone.
  const std::vector<Case> cases = {
      {"no policy", {}, Quality::High, 0, false, {}},
      {"high v1", 1, Quality::High, 0, false, {}},
      {"high v2", 2, Quality::High, 0, true, {}},
      {"balanced v6", 6, Quality::Balanced, 1200, false, {}},
      {"balanced v7", 7, Quality::Balanced, 1200, true, {}},
      {"balanced v7 resolution 0", 7, Quality::Balanced, 0, false, kInvalid},
  };
  for (const auto& c : cases) {
    project::PipelineStateFile state;
    if (c.policy_version) state.generation_policy = policy(*c.policy_version);
    // Collects what the step logs, so that a silent step can be told from one that measured.
    std::vector<std::string> lines;
    FineBudgetRequest req{model, images, c.resolution, c.quality, false};
    auto r = prepare_fine_splat_budget(req, state, token,
                                       [&](const std::string& l) { lines.push_back(l); });
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      // The step wraps the cause in further context, so the data error is looked up at the
      // innermost level.
      EXPECT_EQ(*r.error().innermost().text(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    }
    // Also checked after the failing case: a refused measurement must leave no budget behind in
    // the state.
    EXPECT_EQ(state.brush_training.fine_splat_budget.has_value(), c.computed) << c.what;
    EXPECT_EQ(lines.size(), c.computed ? 1u : 0u) << c.what;
    if (c.computed) {
      const auto& b = *state.brush_training.fine_splat_budget;
      // The mean is 3 observations over 2 points. The version printed is that of the budget, not
      // of the policy.
      EXPECT_EQ(lines[0], fmt::format("[SplatBudget] version={} k={} effectivePixels={} "
                                      "registeredImages=2 meanTrackLength=1.500000 maxSplats={}",
                                      b.version, c.quality == Quality::High ? "0.5" : "0.4",
                                      b.effectivePixels, b.requestedMaxSplats));
    }
  }
}

// Plays a resumed run: the first call measures and saves, and later calls on the same state must
// either accept that budget unchanged or fail.
TEST_F(BudgetFiles, PreparationOnResumeKeepsOrRefusesTheSavedBudget) {
  project::PipelineStateFile state;
  state.generation_policy = policy(7);
  const FineBudgetRequest balanced{model, images, 1200, Quality::Balanced, false};
  ASSERT_TRUE(prepare_fine_splat_budget(balanced, state, token, {}).has_value());
  // A copy, so that later changes to the state cannot alter what it is compared with.
  const auto saved = state.brush_training.fine_splat_budget;

  // The saved budget is kept, never recomputed, even when the images changed meanwhile.
  stdfs::remove(images / "b.jpg");
  // The model still names the deleted b.jpg, so a new measurement could not succeed here; success
  // shows that the images were not read again.
  ASSERT_TRUE(prepare_fine_splat_budget(balanced, state, token, {}).has_value());
  EXPECT_EQ(state.brush_training.fine_splat_budget, saved);

  // Measured for another quality or resolution: refused rather than recomputed.
  for (const FineBudgetRequest& other :
       {FineBudgetRequest{model, images, 1200, Quality::Fast, false},
        FineBudgetRequest{model, images, 1600, Quality::Balanced, false}}) {
    // Each request differs from the saved budget in one field, quality or resolution, so both are
    // compared on their own.
    auto r = prepare_fine_splat_budget(other, state, token, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().text(), kInvalid);
    // A refusal must not clear or replace the budget, or the next matching resume would measure
    // afresh.
    EXPECT_EQ(state.brush_training.fine_splat_budget, saved);
  }

  // A resolved preset means the budget step is over, even without a saved budget.
  project::PipelineStateFile resolved;
  resolved.generation_policy = policy(7);
  // An empty preset is enough: its presence ends the step, not its contents.
  resolved.brush_training.resolved = presets::ResolvedBrushTrainingPreset{};
  ASSERT_TRUE(prepare_fine_splat_budget(balanced, resolved, token, {}).has_value());
  EXPECT_FALSE(resolved.brush_training.fine_splat_budget);
}

}  // namespace
}  // namespace tz::pipeline
