/*
 * Checks the rules a generation request must meet before work starts: camera grouping versions,
 * image sizes, sampling settings, confirmations and the projection choice. Tests write small image
 * folders, wrap them in materials and pass them to the validators, some after inspect_new_material
 * has produced an analysis. Expected values are exact error texts. Several cases hold two problems
 * at once, so the text that comes back also fixes the order of the checks.
 */
#include "pipeline/materials/inputs/validation.h"

#include <gtest/gtest.h>

#include "pipeline/materials/inputs/support.h"

namespace tz::pipeline::inputs {
namespace {

using namespace pipeline::testing;

const engines::EnginePaths kEngines = system_engines();

// Fixes the quality and engines so that a case varies only the request, the version and, where
// needed, the sampling policy.
Status run(const GenerationInputs& request, CameraPolicyVersion version,
           media::GenerationPolicy policy = {}) {
  return validate_for_camera_policy(request, policy, presets::Quality::Balanced, kEngines, version);
}

// Writes count images of one size and returns the folder so that calls can be nested. Repeating a
// call with the same count overwrites the same names, but a smaller count would leave the extra
// images in place.
stdfs::path image_set(const stdfs::path& dir, int count, uint32_t w = 4, uint32_t h = 3) {
  for (int i = 0; i < count; ++i) png(dir / ("img" + std::to_string(i) + ".png"), w, h);
  return dir;
}

TEST(CameraGrouping, UnknownVersionsAreRefusedEverywhere) {
  TempDir t;
  const auto videos_only =
      GenerationInputs::materials({material("m", InputSource::video(file(t.path() / "v.mp4")))});
  const MaterialAnalysis analysis;
  // 0 and 3 lie just outside the versions 1 and 2 that other tests use. The clip is not a real
  // video and the analysis is empty, so getting the version message from all four calls shows that
  // it comes ahead of complaints about either.
  for (uint32_t v : {0u, 3u}) {
    const std::string expected =
        kPlain + "Unsupported camera grouping policy version: " + std::to_string(v);
    EXPECT_EQ(text(validate_camera_policy_version(v)), expected);
    EXPECT_EQ(text(validate_camera_grouping_analysis(videos_only.items[0], analysis, v)), expected);
    EXPECT_EQ(text(run(videos_only, v)), expected);
    EXPECT_EQ(text(validate_camera_grouping_inputs({}, v, videos_only, presets::Quality::Fast)),
              expected);
  }
  // Absent: nothing is inspected, so a folder that does not exist passes.
  const auto missing =
      GenerationInputs::materials({material("m", InputSource::image_folder(t.path() / "none"))});
  EXPECT_EQ(
      text(validate_camera_grouping_inputs({}, std::nullopt, missing, presets::Quality::Fast)),
      "ok");
  EXPECT_EQ(text(validate_camera_policy_version(std::nullopt)), "ok");
}

// The folder mixes 30×20 images with the same size turned by 90 degrees. Version 2 and an absent
// version accept the mix. Version 1 wants one size throughout and names the first image that
// differs from the first one, here c.png with 20×30 against 30×20.
TEST(CameraGrouping, ImageSizesUnderEachVersion) {
  TempDir t;
  const auto dir = t.path() / "turned";
  png(dir / "a.png", 30, 20);
  png(dir / "b.png", 30, 20);
  png(dir / "c.png", 20, 30);
  png(dir / "d.png", 20, 30);
  const auto m = material("m", InputSource::image_folder(dir));
  auto analysis = inspect_new_material(m, {}, presets::Quality::Balanced, kEngines);
  ASSERT_TRUE(analysis) << analysis.error().display();
  EXPECT_EQ(text(validate_camera_grouping_analysis(m, *analysis, 2)), "ok");
  EXPECT_EQ(text(validate_camera_grouping_analysis(m, *analysis, std::nullopt)), "ok");
  EXPECT_EQ(
      text(validate_camera_grouping_analysis(m, *analysis, 1)),
      "视频无效：图片序列分辨率不一致：" + (dir / "c.png").string() + " 为 20×30，预期 30×20");

  // An analysis that no longer describes the files.
  MaterialAnalysis stale = *analysis;
  // Both files are 30×20 while the analysis claims 31×20 for one entry, so it is reported as
  // changed input and not as a size conflict.
  stale.dimensions = {{30, 20}, {31, 20}};
  const auto same =
      material("m", InputSource::image_folder(image_set(t.path() / "same", 2, 30, 20)));
  EXPECT_EQ(text(validate_camera_grouping_analysis(same, stale, 2)), kPlain + "INPUT_CHANGED");

  // 20×20 is not 30×20 with its sides swapped, so turning an image cannot explain the difference
  // and inspection refuses the pair.
  png(t.path() / "square" / "a.png", 30, 20);
  png(t.path() / "square" / "b.png", 20, 20);
  const auto square = material("m", InputSource::image_folder(t.path() / "square"));
  auto refused = inspect_new_material(square, {}, presets::Quality::Balanced, kEngines);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Error::Kind::InvalidVideo));
  // Version 2 repeats the inspection's own error text. Version 1 returns "ok" from this function
  // for the same pair, although validate_camera_grouping_analysis refuses mixed sizes at that
  // version, so the two calls cannot stand in for each other.
  EXPECT_EQ(text(validate_camera_grouping_inputs({}, 2, GenerationInputs::materials({square}),
                                                 presets::Quality::Balanced)),
            refused.error().display());
  EXPECT_EQ(text(validate_camera_grouping_inputs({}, 1, GenerationInputs::materials({square}),
                                                 presets::Quality::Balanced)),
            "ok");
}

TEST(RequestValidation, SamplingSettingsAndRemovalRates) {
  TempDir t;
  const auto clip = file(t.path() / "clip.mp4", "not a real video");
  const auto folder = image_set(t.path() / "set", 30);
  media::GenerationPolicy legacy;
  legacy.frame_sampling_ratio = 0.5;
  const std::string refused = kPlain + "Legacy frame ratio is supported only for a single video";
  // A single video is the one form that may use the ratio. The clip is not decodable, so the call
  // can still fail for another reason; the test only requires that the reason is not the ratio.
  EXPECT_NE(
      text(run(GenerationInputs::materials({material("m", InputSource::video(clip))}), 2, legacy)),
      refused);
  EXPECT_EQ(text(run(GenerationInputs::materials({material("a", InputSource::video(clip)),
                                                  material("b", InputSource::video(clip))}),
                     2, legacy)),
            refused);
  EXPECT_EQ(
      text(run(GenerationInputs::materials({material("m", InputSource::image_folder(folder))}), 2,
               legacy)),
      refused);
  // The ratio is refused for the colmap form too, and that message comes back without the test
  // creating /m or /i.
  EXPECT_EQ(text(run(GenerationInputs::colmap({"/m", "/i", {}, {}}), 2, legacy)), refused);

  // Refused before the folder of unreadable images is inspected.
  file(t.path() / "junk" / "a.png", "junk");
  file(t.path() / "junk" / "b.png", "junk");
  auto with_rate = material("m", InputSource::image_folder(t.path() / "junk"));
  with_rate.frameRemovalFps = 2;
  EXPECT_EQ(text(run(GenerationInputs::materials({with_rate}), 2)),
            kPlain + "Frame removal FPS is supported only for video inputs");

  // The stored identity is compared first.
  auto changed = material("m", InputSource::image_folder(folder));
  // A set of 30 images needs no confirmation, so the stored identity is the only thing wrong with
  // this request.
  changed.identity = "0000";
  EXPECT_EQ(text(run(GenerationInputs::materials({changed}), 2)),
            kPlain + std::string(kMaterialChangedMessage));
}

TEST(RequestValidation, SmallAndLargeSetsNeedTheirConfirmation) {
  TempDir t;
  // Limits are tested on both sides: 29 images need confirmedSmallImages, 30 to 100 need nothing,
  // and 101 need confirmedImageOrder. Folders are named after the count, so rows with equal counts
  // reuse one folder.
  struct Case {
    int count;
    bool small, order;
    const char* expected;
  } cases[] = {{29, false, false, "CONFIRMATION_REQUIRED"},
               {29, true, false, "ok"},
               {30, false, false, "ok"},
               {100, false, false, "ok"},
               {101, false, false, "CONFIRMATION_REQUIRED"},
               {101, false, true, "ok"}};
  for (const auto& c : cases) {
    auto m = material(
        "m", InputSource::image_folder(image_set(t.path() / std::to_string(c.count), c.count)));
    m.confirmedSmallImages = c.small;
    m.confirmedImageOrder = c.order;
    const std::string expected = std::string(c.expected) == "ok" ? "ok" : kPlain + c.expected;
    EXPECT_EQ(
        text(validate(GenerationInputs::materials({m}), {}, presets::Quality::Balanced, kEngines)),
        expected)
        << c.count;
  }
  // Request order: the unconfirmed small set stops the check before the broken set is read.
  file(t.path() / "broken" / "a.png", "junk");
  file(t.path() / "broken" / "b.png", "junk");
  // Uses the folder of 29 images left by the table above, so this part must stay after the loop.
  auto small = material("a", InputSource::image_folder(t.path() / "29"));
  auto broken = material("b", InputSource::image_folder(t.path() / "broken"));
  EXPECT_EQ(text(validate(GenerationInputs::materials({small, broken}), {},
                          presets::Quality::Balanced, kEngines)),
            kPlain + "CONFIRMATION_REQUIRED");
}

}  // namespace
}  // namespace tz::pipeline::inputs

namespace tz::pipeline::inputs {
namespace {

TEST(RequestValidation, AnUndecidedProjectionNeedsTheUsersChoiceOnlyWhenTheRequestIsValidated) {
  TempDir t;
  // Plain 2:1 images without panorama metadata: the detection leaves the choice to the user.
  auto m = material("m", InputSource::image_folder(image_set(t.path() / "wide", 2, 64, 32)));
  // Two images are below the small-set limit. Without this flag the request would fail with the
  // same CONFIRMATION_REQUIRED text, and the test could not tell that the projection caused it.
  m.confirmedSmallImages = true;
  // Inspection succeeds and only flags the open choice. It is validate() that turns the flag into
  // an error, and setting a projection on the material clears it.
  auto inspected = inspect_new_material(m, {}, presets::Quality::Balanced, kEngines);
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_TRUE(inspected->projectionDetection.requires_choice);
  const auto request = GenerationInputs::materials({m});
  EXPECT_EQ(text(validate(request, {}, presets::Quality::Balanced, kEngines)),
            kPlain + "CONFIRMATION_REQUIRED");
  m.projection = media::VideoProjection::Perspective;
  EXPECT_EQ(
      text(validate(GenerationInputs::materials({m}), {}, presets::Quality::Balanced, kEngines)),
      "ok");
}

}  // namespace
}  // namespace tz::pipeline::inputs
