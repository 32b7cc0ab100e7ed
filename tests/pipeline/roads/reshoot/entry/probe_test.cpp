/*
 * Feeds probe_reshoot_input_v2_cached with stubbed services and checks the ReshootInputInfo it
 * builds from the source's facts, the input's identity and an analysis of the input. A video's
 * analysis is either passed in as a cached one or fetched through probe_video; the `probes`
 * counter shows which happened. Folders go through analyze_images, which records the panorama flag
 * it was given. The stubs ignore their paths, so the /captures names need no files behind them.
 * The last test covers the parsing of the input type from JSON.
 */
#include "pipeline/roads/reshoot/entry/probe.h"

#include <gtest/gtest.h>

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;

// The numbers agree with each other: 10 s at 30 fps is 300 frames. `alpha` switches the pixel
// format and has_alpha together.
media::VideoInfo clip(bool alpha = false) {
  media::VideoInfo v;
  v.duration = 10;
  v.width = 1920;
  v.height = 1080;
  v.fps = 30;
  v.total_frames = 300;
  v.codec = "h264";
  v.pixel_format = alpha ? "yuva420p" : "yuv420p";
  v.has_alpha = alpha;
  return v;
}

struct Probe : ::testing::Test {
  void SetUp() override {
    source.projection = media::VideoProjection::Perspective;
    source.source_image_count = 20;
    s.inspect_source = [this](const project::Uuid&) -> Result<reshoot_source::ReshootSourceInfo> {
      return source;
    };
    // A constant identity: a cached analysis counts as being of this file only when its
    // projection.source_identity is "input-id".
    s.input_identity = [](const stdfs::path&) -> Result<std::string> {
      return std::string("input-id");
    };
    s.runtime_samples = [] { return std::vector<RuntimeSample>{}; };
    s.probe_video = [this](const stdfs::path&) -> Result<ProbedVideo> {
      // Counts the fresh probes, so a test can prove that a cached analysis was used or passed
      // over.
      ++probes;
      return ProbedVideo{probed, json::Value::object()};
    };
    s.analyze_images = [this](const stdfs::path&, bool panorama) -> Result<ImageFolderFacts> {
      // Keeps the flag that the probe derived from the source, for ImageFolderCountsItsImages to
      // check.
      panorama_analysis = panorama;
      return folder;
    };
    // Differs from the source's 20 images, so a mix-up of the two counts would show.
    folder.count = 12;
    folder.width = 800;
    folder.height = 600;
  }
  // Without an argument `cached` is empty and the probe has to call probe_video.
  Result<ReshootInputInfo> video(const std::optional<CachedVideoAnalysis>& cached = {}) {
    return probe_reshoot_input_v2_cached("id", "/captures/walk.mp4", ReshootInputType::Video,
                                         presets::Quality::Balanced, cached, s);
  }

  reshoot_source::ReshootSourceInfo source;
  ProbeServices s;
  media::VideoInfo probed = clip();
  ImageFolderFacts folder;
  int probes = 0;
  bool panorama_analysis = false;
};

TEST_F(Probe, VideoIsPlannedByTheQualityRetentionRatioWithoutPolicyOrPlanner) {
  auto info = video();
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(info->estimated_frames, 150u);  // 300 frames at "balanced" (0.5)
  // The default clip has no alpha, so no masks are planned.
  EXPECT_EQ(info->mask_count, 0u);
  EXPECT_EQ(info->source_identity, "input-id");
  EXPECT_EQ(info->projection_detection->source_identity, "input-id");
  EXPECT_EQ(info->prepared_width, 1920u);
  EXPECT_TRUE(info->compatible);
  const std::string json = info->to_json().dump();
  // The nine characters are exactly {"video": and so pin `video` as the first key of the JSON.
  EXPECT_EQ(json.substr(0, 9), R"({"video":)");
  EXPECT_NE(json.find(R"("inputType":"video","imageCount":null,"duration":10.0,)"),
            std::string::npos)
      << json;
  // A video writes imageCount as null, but leaves the imageSequence key out altogether.
  EXPECT_EQ(json.find("imageSequence"), std::string::npos);
}

TEST_F(Probe, CachedAnalysisOfTheSameFileIsReusedWithoutFfprobe) {
  // The cached clip has alpha while `probed` has none, so has_alpha below can only be true if the
  // cached analysis was used.
  CachedVideoAnalysis cached{clip(true), {}};
  cached.projection.source_identity = "input-id";
  auto info = video(cached);
  ASSERT_TRUE(info);
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(info->has_alpha);
  // With alpha there is one mask for each estimated frame, not for each of the 300 source frames.
  EXPECT_EQ(info->mask_count, info->estimated_frames);
  // Any other identity makes the cached analysis stale: the call still succeeds, but probes the
  // file, taking `probes` from 0 to 1.
  cached.projection.source_identity = "an earlier version of the file";
  ASSERT_TRUE(video(cached));
  EXPECT_EQ(probes, 1);
}

TEST_F(Probe, ProjectionMustFitTheSource) {
  struct Case {
    const char* what;
    media::VideoProjection source;
    bool confirmed_erp, supported_erp, compatible;
  };
  // All four pairings of source and input: compatible only when both are panoramas or both are
  // ordinary. The two ERP flags are set alike in each case.
  for (const Case& c : {
           Case{"panorama for a perspective source", media::VideoProjection::Perspective, true,
                true, false},
           Case{"ordinary for a perspective source", media::VideoProjection::Perspective, false,
                false, true},
           Case{"ordinary for a panorama source", media::VideoProjection::Equirectangular, false,
                false, false},
           Case{"panorama for a panorama source", media::VideoProjection::Equirectangular, true,
                true, true},
       }) {
    source.projection = c.source;
    CachedVideoAnalysis cached{clip(), {}};
    // Must match input_identity, or the probe would drop this analysis and the flags set below
    // with it.
    cached.projection.source_identity = "input-id";
    cached.projection.confirmed_erp = c.confirmed_erp;
    cached.projection.supported_erp = c.supported_erp;
    auto info = video(cached);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->compatible, c.compatible) << c.what;
    // Both kinds of mismatch give the same reason; a compatible input must have none.
    EXPECT_EQ(info->incompatibility_reason,
              c.compatible ? std::nullopt : std::optional<std::string>(kPanoramaOnlyReason))
        << c.what;
  }
}

TEST_F(Probe, ImageFolderCountsItsImages) {
  // A panorama source makes the probe ask analyze_images for a panorama analysis, and
  // supported_erp in the folder's facts then makes the input fit.
  source.projection = media::VideoProjection::Equirectangular;
  folder.projection.supported_erp = true;
  auto info = probe_reshoot_input_v2_cached("id", "/captures/photos", ReshootInputType::Images,
                                            presets::Quality::Balanced, std::nullopt, s);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_TRUE(panorama_analysis);
  EXPECT_EQ(info->image_count, 12u);
  // Every image counts: the "balanced" ratio of 0.5 that halves a video's frames would give 6
  // here.
  EXPECT_EQ(info->estimated_frames, 12u);
  EXPECT_EQ(info->mask_count, 0u);
  EXPECT_FALSE(info->video);
  EXPECT_FALSE(info->duration);
  EXPECT_TRUE(info->compatible);
  EXPECT_EQ(probes, 0);
}

TEST(ReshootInputTypeJson, OnlyTheTwoExactNames) {
  EXPECT_EQ(reshoot_input_type_from_json(json::Value("images")), ReshootInputType::Images);
  EXPECT_EQ(reshoot_input_type_from_json(json::Value("video")), ReshootInputType::Video);
  // The names are case-sensitive, so a capital V is already an unknown variant.
  auto refused = reshoot_input_type_from_json(json::Value("Video"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("unknown variant"), std::string::npos)
      << refused.error().display();
}

}  // namespace
}  // namespace tz::pipeline::reshoot_runner
