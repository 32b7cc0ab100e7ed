/*
 * Follows a material from inspect_material() to the decisions taken on its analysis. The first
 * tests inspect real images and clips made in temporary folders; the later ones hand-build
 * VideoInfo or MaterialAnalysis values to reach the sampling range, the projection choice and the
 * runtime estimate directly. Inspections share a cache keyed by the source's identity, so tests
 * about fresh analysis must control what that identity sees. The job fault set by one test is
 * shared state too and has to be cleared before the next inspection. Refusals are compared as
 * text, with kPlain in front of the plain messages.
 */
#include "pipeline/materials/inputs/analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "media/panorama/identity.h"
#include "media/panorama/pano_support.h"
#include "pipeline/materials/inputs/support.h"

namespace tz::pipeline::inputs {
namespace {

using namespace pipeline::testing;

const engines::EnginePaths kEngines = system_engines();

// Leaves everything but the version at its default, so differences between two results come from
// the version alone.
media::GenerationPolicy policy(uint32_t version) {
  media::GenerationPolicy p;
  p.version = version;
  return p;
}

// Writes a 64 by 32 JPEG, the 2:1 shape of a full equirectangular panorama, whose embedded
// metadata also declares a full panorama of that size.
void erp_jpeg(const stdfs::path& p) {
  stdfs::create_directories(p.parent_path());
  tz::testing::write_jpeg(
      p, 64, 32,
      {tz::testing::xmp_app1(tz::testing::gpano_attributes(tz::testing::full_erp_props(64, 32)))});
}

TEST(InspectMaterial, ImageSetsFactsAndRefusals) {
  TempDir t;
  const auto dir = t.path() / "photos";
  // Three files but two distinct sizes, with the wider size first by name, so the checks below can
  // tell merging and sorting of dimensions from plain collection.
  png(dir / "a.png", 8, 6);
  png(dir / "b.png", 6, 8);
  png(dir / "c.png", 8, 6);
  auto a = inspect_material(material("first", InputSource::image_folder(dir)), policy(7),
                            presets::Quality::Balanced, kEngines);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->id, "first");
  EXPECT_EQ(a->identity, *InputSource::image_folder(dir).identity());
  EXPECT_EQ(a->projectionDetection.source_identity, a->identity);
  // The older identity is computed by a separate function from the folder path; it is not the
  // digest that source.identity() returns.
  EXPECT_EQ(a->legacyIdentity, value_of(media::image_projection::source_identity(dir)));
  // The repeated 8 by 6 is listed once and the pairs are sorted by width, while image_count still
  // counts all three files.
  EXPECT_EQ(a->dimensions, (std::vector<std::pair<uint32_t, uint32_t>>{{6, 8}, {8, 6}}));
  ASSERT_TRUE(a->imageSequence);
  EXPECT_EQ(a->imageSequence->image_count, 3u);
  EXPECT_FALSE(a->plan);
  const std::string json = a->to_json().dump();
  // A part that does not apply to the material keeps its key and is written as null, so readers
  // can rely on the key being there.
  EXPECT_NE(json.find(R"("video":null,"imageSequence":{)"), std::string::npos);
  EXPECT_NE(json.find(R"("dimensions":[[6,8],[8,6]])"), std::string::npos);
  EXPECT_NE(json.find(R"("plan":null})"), std::string::npos);  // no frameSamplingRange key

  // The same folder again: equal but for the id; an explicit list has no legacy identity.
  auto again = inspect_material(material("second", InputSource::image_folder(dir)), policy(7),
                                presets::Quality::Balanced, kEngines);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "second");
  again->id = "first";
  EXPECT_EQ(*again, *a);
  auto list = inspect_material(material("m", InputSource::images({dir / "a.png", dir / "c.png"})),
                               policy(7), presets::Quality::Balanced, kEngines);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_FALSE(list->legacyIdentity);

  // One image is below the minimum of two for an image set.
  png(t.path() / "one" / "a.png");
  file(t.path() / "x.txt");
  file(t.path() / "broken.png", "not a png");  // never read: the text file refuses the set first
  // Both images in this folder are 64 by 32, so size cannot tell them apart; the panorama metadata
  // in one of them makes the set mixed.
  erp_jpeg(t.path() / "mixed" / "pano.jpg");
  png(t.path() / "mixed" / "plain.png", 64, 32);
  const auto quality = presets::Quality::Balanced;
  struct Case {
    InputSource source;
    std::string expected;
  } cases[] = {
      {InputSource::image_folder(t.path() / "one"), kPlain + std::string(kTwoImagesMessage)},
      {InputSource::images({t.path() / "broken.png", t.path() / "x.txt"}),
       kPlain + std::string(kTwoImagesMessage)},
      {InputSource::image_folder(t.path() / "mixed"), kPlain + std::string(kMixedTypesMessage)},
  };
  // The same policy, quality and engines serve each case, which leaves the source as the only
  // cause of a refusal.
  for (const auto& c : cases)
    EXPECT_EQ(text(inspect_material(material("m", c.source), policy(7), quality, kEngines)),
              c.expected);
}

// A video or folder that is not there is an I/O error, a video that is a folder an unsupported
// path, as the material's identity answers them.
TEST(InspectMaterial, MissingSourcesAndAFolderAsVideo) {
  TempDir t;
  // Holds only the start of the message, because what follows an I/O prefix is the system's
  // wording. The last case can name the whole path, since t.path() exists and is a folder.
  struct Case {
    InputSource source;
    std::string starts;
  } cases[] = {
      {InputSource::video(t.path() / "gone.mp4"), "文件读写失败："},
      {InputSource::image_folder(t.path() / "gone"), "文件读写失败："},
      {InputSource::video(t.path()), "不支持的文件路径：" + t.path().string()},
  };
  for (const auto& c : cases) {
    const std::string got = text(
        inspect_material(material("m", c.source), policy(7), presets::Quality::Balanced, kEngines));
    EXPECT_TRUE(got.starts_with(c.starts)) << got;
    // Asks the source for its identity directly and expects the same opening, which ties the
    // inspection's error to the identity's own.
    EXPECT_EQ(text(c.source.identity()).substr(0, c.starts.size()), c.starts);
  }
}

// The image analysis is a blocking job: one that ends without an answer fails the inspection in
// a plain message holding its failure, and nothing is cached.
TEST(InspectMaterial, ALostImageAnalysisJobFailsTheInspection) {
  TempDir t;
  const auto dir = t.path() / "lost";
  png(dir / "a.png", 8, 6);
  png(dir / "b.png", 8, 6);
  // The hook is given the name of a job and throws for the image analysis only, so other jobs run
  // as usual.
  pool::set_job_fault([](std::string_view name) {
    if (name == kImageAnalysisJob) throw std::runtime_error("lost");
  });
  auto lost = inspect_material(material("m", InputSource::image_folder(dir)), policy(7),
                               presets::Quality::Balanced, kEngines);
  // Cleared before any check, and no ASSERT stands between setting and clearing, so a failed check
  // cannot leave the fault in place for later tests.
  pool::set_job_fault({});
  EXPECT_EQ(text(lost), kPlain + "image analysis job failed: lost");
  // The folder is unchanged and has the same identity. Had the failure been cached, this call
  // would return it again.
  auto found = inspect_material(material("m", InputSource::image_folder(dir)), policy(7),
                                presets::Quality::Balanced, kEngines);
  EXPECT_TRUE(found) << found.error().display();
}

TEST(InspectMaterial, VideoGetsItsPlanAndRangeFromThePolicy) {
  TempDir t;
  const auto clip = t.path() / "clip.mp4";
  // Ten seconds at 30 frames per second, the same figures as the first row of the
  // FrameSamplingRange table below.
  ASSERT_TRUE(tz::testing::make_lavfi_video(clip, "testsrc=size=64x48:rate=30", 10.0, "libx264",
                                            "yuv420p"));
  auto v6 = inspect_material(material("m", InputSource::video(clip)), policy(6),
                             presets::Quality::Balanced, kEngines);
  ASSERT_TRUE(v6) << v6.error().display();
  ASSERT_TRUE(v6->video);
  EXPECT_TRUE(v6->dimensions.empty());
  EXPECT_FALSE(v6->imageSequence);
  EXPECT_TRUE(v6->plan);
  ASSERT_TRUE(v6->frameSamplingRange);
  // Over ten seconds, 3 frames per second come to 30 frames; the upper end is the clip's own rate.
  EXPECT_DOUBLE_EQ(v6->frameSamplingRange->minimumTargetFps, 3.0);
  EXPECT_DOUBLE_EQ(v6->frameSamplingRange->maximumTargetFps, 30.0);
  // A video takes its older identity from the panorama code, where an image folder takes it from
  // the image projection code.
  EXPECT_EQ(v6->legacyIdentity, value_of(media::panorama::source_identity(clip)));
  const std::string json = v6->to_json().dump();
  EXPECT_NE(json.find(R"("dimensions":[])"), std::string::npos);
  EXPECT_NE(json.find(R"("imageSequence":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("frameSamplingRange":{"minimumTargetFps":3.0)"), std::string::npos);

  // The plan is made afresh from the cached facts under every policy.
  auto v4 = inspect_material(material("m", InputSource::video(clip)), policy(4),
                             presets::Quality::Balanced, kEngines);
  ASSERT_TRUE(v4);
  // Version 4 has no sampling range, and the key is then left out of the JSON altogether, unlike
  // video or plan, which are written as null.
  EXPECT_FALSE(v4->frameSamplingRange);
  EXPECT_EQ(v4->to_json().dump().find("frameSamplingRange"), std::string::npos);

  // The clip was accepted above with the same policy and quality, so the refusal comes from the
  // requested rate alone, even though the clip's facts are already cached.
  auto bad_rate = material("m", InputSource::video(clip));
  bad_rate.frameRemovalFps = 500;
  EXPECT_EQ(text(inspect_material(bad_rate, policy(6), presets::Quality::Balanced, kEngines)),
            kPlain + "Invalid frame removal FPS");
}

TEST(InspectMaterial, AVideoThatIsAPlaylistIsRefusedAndOpensNothingElse) {
  TempDir t;
  // The playlist names a FIFO: an FFprobe that followed it would block for ever.
  const auto playlist = tz::testing::make_fifo_playlist(t.path());
  auto r = inspect_material(material("m", InputSource::video(playlist)), policy(7),
                            presets::Quality::Balanced, kEngines);
  ASSERT_FALSE(r.has_value());
  // The phrase comes from FFmpeg's message about a protocol that is not allowed, which shows that
  // the nested name was turned down and not opened.
  EXPECT_NE(r.error().display().find("not on whitelist"), std::string::npos) << r.error().display();
}

TEST(InspectMaterial, CachesSixtyFourAnalysesByIdentity) {
  TempDir t;
  // Makes 65 folders, numbered 0 to 64: one more than the cache holds.
  for (int i = 0; i <= 64; ++i) {
    png(t.path() / std::to_string(i) / "a.png");
    png(t.path() / std::to_string(i) / "b.png");
  }
  auto inspect = [&](int i) {
    return inspect_material(material("m", InputSource::image_folder(t.path() / std::to_string(i))),
                            policy(7), presets::Quality::Balanced, kEngines);
  };
  // Has to run while the images are still good, so that a sound analysis is in the cache before
  // the damage.
  ASSERT_TRUE(inspect(0));
  // Damaged in place with its size and time kept, the file keeps its identity: the cached
  // analysis still answers, and only a fresh analysis reads the damage.
  const auto a = t.path() / "0" / "a.png";
  // Size and time are read before the overwrite, because writing the file changes its modification
  // time.
  struct stat st {};
  ::stat(a.c_str(), &st);
  file(a, std::string(static_cast<size_t>(st.st_size), 'x'));
  set_mtime(a, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  EXPECT_TRUE(inspect(0)) << "the cached analysis was not used";
  // Folder 0 is the first entry. Folders 1 to 63 fill the 64 places and folder 64 pushes it out,
  // so the inspection after this loop has to read the damaged file and fails.
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(inspect(i)) << i;
  EXPECT_FALSE(inspect(0)) << "the oldest analysis was not dropped";
}

// Stands in for a probed clip, so the range and estimate tests need no media file.
media::VideoInfo video(double fps, double duration) {
  media::VideoInfo v;
  v.fps = fps;
  v.duration = duration;
  v.width = 64;
  v.height = 48;
  v.total_frames = static_cast<uint64_t>(fps * duration);
  return v;
}

TEST(FrameSamplingRange, FollowsThePolicyVersion) {
  // An empty targets means the call succeeds without a range. Version 6 asks for at least 3 frames
  // per second over 10 seconds but 1 over 100 seconds. Version 5 spans 0.1 to 29.9 for a 30 fps
  // clip, and for a clip of 0.05 fps both ends meet at the clip's own rate. Version 4, a rate of
  // zero and an endless duration give no range and no error.
  struct Case {
    uint32_t version;
    double fps, duration;
    std::optional<std::pair<double, double>> targets;
  } cases[] = {
      {6, 30, 10, std::pair{3.0, 30.0}},
      {6, 30, 100, std::pair{1.0, 30.0}},
      {5, 30, 10, std::pair{0.1, 29.9}},
      {5, 0.05, 400, std::pair{0.05, 0.05}},
      {4, 30, 10, std::nullopt},
      {6, 0, 10, std::nullopt},
      {6, 30, std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = frame_sampling_range(policy(c.version), video(c.fps, c.duration),
                                  presets::Quality::Balanced);
    ASSERT_TRUE(r) << r.error().display();
    // ASSERT, because the lines below dereference the range whenever targets are expected.
    ASSERT_EQ(r->has_value(), c.targets.has_value()) << c.version << " " << c.fps;
    if (!c.targets) continue;
    EXPECT_NEAR((*r)->minimumTargetFps, c.targets->first, 1e-9);
    EXPECT_NEAR((*r)->maximumTargetFps, c.targets->second, 1e-9);
    // Each end also carries its own frame plan. Equality has to be allowed, since the two ends can
    // coincide, as in the 0.05 fps row.
    EXPECT_LE((*r)->minimum.estimated_frames, (*r)->maximum.estimated_frames);
  }
  // Version 7 with an explicit sampling ratio yields no range: the ratio switches it off.
  auto legacy = policy(7);
  legacy.frame_sampling_ratio = 0.5;
  EXPECT_FALSE(
      frame_sampling_range(legacy, video(30, 10), presets::Quality::Balanced)->has_value());
}

TEST(MaterialProjection, DecidesTheChoiceAgainstTheDetection) {
  using media::VideoProjection;
  // The arguments are, in order, confirmed, requires_choice and supported. Rows below read more
  // easily with that in mind, as the three bare booleans are not labelled there.
  auto with = [](bool confirmed, bool requires_choice, bool supported) {
    MaterialAnalysis a;
    a.projectionDetection.confirmed_erp = confirmed;
    a.projectionDetection.requires_choice = requires_choice;
    a.projectionDetection.supported_erp = supported;
    return a;
  };
  // Gives the projection's JSON name on success and the error text otherwise, so accepted and
  // refused choices fit the same comparison.
  auto decide = [](VideoProjection choice, const MaterialAnalysis& a) -> std::string {
    MaterialInput m;
    m.id = "clip";
    m.projection = choice;
    auto r = projection(m, a);
    return r ? std::string(media::to_json_string(*r)) : r.error().display();
  };
  // A video found a full panorama after it was chosen as ordinary changed since it was looked at.
  EXPECT_EQ(decide(VideoProjection::Perspective, with(true, false, true)),
            kPlain + "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成（素材 clip）");
  // An explicit choice settles an open question: requires_choice does not block a material that
  // the user has declared ordinary.
  EXPECT_EQ(decide(VideoProjection::Perspective, with(false, true, false)), "perspective");
  // Choosing a panorama depends on supported alone. The next row is accepted without confirmation
  // and with the question still open, because the choice itself answers it.
  EXPECT_EQ(decide(VideoProjection::Equirectangular, with(false, false, false)),
            kPlain + std::string(kUnsupportedPanoramaMessage));
  EXPECT_EQ(decide(VideoProjection::Equirectangular, with(false, true, true)), "equirectangular");
  // With Auto, requires_choice outranks confirmed, so the user is asked even about a confirmed
  // panorama. When no choice is needed, confirmed decides between the two projections.
  EXPECT_EQ(decide(VideoProjection::Auto, with(true, true, true)),
            kPlain + "CONFIRMATION_REQUIRED");
  EXPECT_EQ(decide(VideoProjection::Auto, with(true, false, true)), "equirectangular");
  EXPECT_EQ(decide(VideoProjection::Auto, with(false, false, false)), "perspective");
}

TEST(MaterialEstimate, SumsFramesAndTakesTheLongestEdge) {
  MaterialAnalysis v;
  v.video = video(30, 10);
  // The video's longer edge is 1280 and the image's is 1920, so the estimate must use 1920
  // although the video comes first in the list.
  v.video->width = 1280;
  v.video->height = 720;
  v.plan = media::FramePlan{};
  v.plan->estimated_frames = 300;
  MaterialAnalysis s;
  s.imageSequence = media::ImageSequenceInfo{};
  s.imageSequence->image_count = 40;
  s.dimensions = {{1920, 1080}};
  auto e = estimate({v, s}, presets::Quality::Balanced, {});
  ASSERT_TRUE(e);
  // The expected call gets 300 planned video frames plus 40 images, 340 in all, both as the image
  // count and in the plan.
  media::FramePlan plan;
  plan.estimated_frames = 340;
  EXPECT_EQ(*e, estimate_runtime_for_images_with_brush_and_resolution(
                    340, plan, presets::Quality::Balanced, {}, std::nullopt, std::nullopt, 1920));
  // An analysis without video or images contributes no frames, and neither it nor an empty list
  // gives an estimate.
  EXPECT_FALSE(estimate({MaterialAnalysis{}}, presets::Quality::Balanced, {}));
  EXPECT_FALSE(estimate({}, presets::Quality::Balanced, {}));
}

}  // namespace
}  // namespace tz::pipeline::inputs
