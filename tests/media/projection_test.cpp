/*
 * Follows the decision whether a video is a full ERP panorama. detect_metadata() turns an FFprobe
 * report, the video size and an MP4 flag into a verdict, and resolve() combines that verdict with
 * the user's choice into yes or no. detect() does the same for a file by running FFprobe, and adds
 * an identity of the source so that a change during the probe is caught. The JSON forms of the
 * choice and the verdict are checked in between.
 */
#include <gtest/gtest.h>

#include "core/files/fs.h"
#include "core/process/process.h"
#include "core/result_checks.h"
#include "image/test_support.h"
#include "media/images/projection.h"

namespace tz::media {
namespace {

std::filesystem::path ffprobe() {
  return fs::find_program("ffprobe").value_or("/usr/bin/ffprobe");
}

// Fills only the size and rotation, which together with the report and the MP4 flag is what the
// verdict cases vary.
VideoInfo info(uint32_t w, uint32_t h, int32_t rotation = 0) {
  VideoInfo v;
  v.width = w;
  v.height = h;
  v.rotation = rotation;
  return v;
}

// EXPECT does not stop a helper, so a text that fails to parse marks the test as failed and then
// carries on with a default Value.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().display();
  return v ? *v : json::Value();
}

constexpr std::string_view kNoStreams = R"({"format":{}})";
constexpr std::string_view kPlain = R"({"streams":[{"codec_type":"video"}]})";

// The argument continues an object that is already open and follows a comma, so it must hold at
// least one key and value, without braces.
std::string spherical(std::string_view projection_and_bounds) {
  return std::string(R"({"streams":[{"side_data_list":[{"side_data_type":"Spherical Mapping",)") +
         std::string(projection_and_bounds) + "}]}]}";
}

// One row of the verdict table: the inputs first, then the expected fields of the detection.
struct Case {
  std::string name;
  std::string document;
  VideoInfo info;
  bool mp4;
  // The rows fill these four by position, so changing their order would silently change what each
  // row expects.
  bool unsupported, confirmed, choice, supported;
  std::string_view reason;
};

TEST(DetectMetadata, VerdictTable) {
  // All four bounds are written out as 0 here. The row with a text bound lists no others and is
  // still confirmed, so a missing bound counts as uncropped.
  const std::string erp0 = spherical(
      R"("projection":"equirectangular","bound_left":0,"bound_right":0,"bound_top":0,"bound_bottom":0)");
  // A 2:1 MP4 asks for a choice unless its metadata confirms ERP, even when the verdict is
  // unsupported or, at 32×16, the picture is too small. Metadata confirms only a 2:1 size, and any
  // crop, a projection other than the exact lower-case "equirectangular", or a stereo layout makes
  // it unsupported. A quarter turn spoils a 2:1 MP4, while a half turn does not. 0×0 needs its own
  // row because 0 equals twice 0 and would pass a plain 2:1 test.
  const std::vector<Case> cases = {
      {"2:1 mp4 clue", std::string(kPlain), info(3840, 1920), true, false, false, true, true,
       kClueProjectionReason},
      {"2:1 mov", std::string(kPlain), info(3840, 1920), false, false, false, false, false,
       kClueProjectionReason},
      {"too narrow", std::string(kPlain), info(32, 16), true, false, false, true, false,
       kClueProjectionReason},
      {"16:9 mp4", std::string(kPlain), info(1920, 1080), true, false, false, false, false,
       kRequirementProjectionReason},
      {"confirmed", erp0, info(4096, 2048), true, false, true, false, true,
       kConfirmedProjectionReason},
      {"metadata not 2:1", erp0, info(1920, 1080), true, false, false, false, false,
       kRequirementProjectionReason},
      {"bound top", spherical(R"("projection":"equirectangular","bound_top":120)"),
       info(4096, 2048), true, true, false, true, false, kUnsupportedProjectionReason},
      {"fractional bound", spherical(R"("projection":"equirectangular","bound_left":0.5)"),
       info(4096, 2048), true, true, false, true, false, kUnsupportedProjectionReason},
      {"bound as text is ignored", spherical(R"("projection":"equirectangular","bound_top":"9")"),
       info(4096, 2048), true, false, true, false, true, kConfirmedProjectionReason},
      {"cubemap", spherical(R"("projection":"cubemap")"), info(4096, 2048), true, true, false, true,
       false, kUnsupportedProjectionReason},
      {"capital E", spherical(R"("projection":"Equirectangular")"), info(4096, 2048), true, true,
       false, true, false, kUnsupportedProjectionReason},
      {"no projection: clue path", spherical(R"("x":1)"), info(4096, 2048), true, false, false,
       true, true, kClueProjectionReason},
      {"stereo mono",
       R"({"streams":[{"side_data_list":[{"side_data_type":"Stereo 3D","type":"mono"}]}]})",
       info(4096, 2048), true, false, false, true, true, kClueProjectionReason},
      {"stereo 2D",
       R"({"streams":[{"side_data_list":[{"side_data_type":"Stereo 3D","type":"2D"}]}]})",
       info(4096, 2048), true, false, false, true, true, kClueProjectionReason},
      {"stereo top-bottom",
       R"({"streams":[{"side_data_list":[{"side_data_type":"Stereo 3D","type":"top and bottom"}]}]})",
       info(4096, 2048), true, true, false, true, false, kUnsupportedProjectionReason},
      {"stereo without type",
       R"({"streams":[{"side_data_list":[{"side_data_type":"Stereo 3D"}]}]})", info(4096, 2048),
       true, true, false, true, false, kUnsupportedProjectionReason},
      {"tag left_right", R"({"streams":[{"tags":{"stereo_mode":"left_right"}}]})", info(4096, 2048),
       true, true, false, true, false, kUnsupportedProjectionReason},
      {"tag key VR180", R"({"streams":[{"tags":{"VR180":"1"}}]})", info(1920, 1080), false, true,
       false, false, false, kUnsupportedProjectionReason},
      {"rotation 90 on 2:1 mp4", std::string(kPlain), info(4096, 2048, 90), true, true, false, true,
       false, kUnsupportedProjectionReason},
      {"rotation 90 on 16:9 mov", std::string(kPlain), info(1920, 1080, 90), false, false, false,
       false, false, kRequirementProjectionReason},
      {"rotation -180", std::string(kPlain), info(4096, 2048, -180), true, false, false, true, true,
       kClueProjectionReason},
      {"zero size", std::string(kPlain), info(0, 0), true, false, false, false, false,
       kRequirementProjectionReason},
      {"no streams", std::string(kNoStreams), info(4096, 2048), true, false, false, true, true,
       kClueProjectionReason},
  };
  for (const auto& c : cases) {
    // All rows share the checks below, so a failure could not be matched to its row without this
    // name.
    SCOPED_TRACE(c.name);
    auto d = detect_metadata(doc(c.document), c.info, c.mp4);
    EXPECT_EQ(d.unsupported, c.unsupported);
    EXPECT_EQ(d.confirmed_erp, c.confirmed);
    EXPECT_EQ(d.requires_choice, c.choice);
    EXPECT_EQ(d.supported_erp, c.supported);
    EXPECT_EQ(d.reason, c.reason);
    // detect_metadata() never sees a file, so it has no identity to give; detect() supplies one.
    EXPECT_TRUE(d.source_identity.empty());
  }
}

TEST(Resolve, ChoicesAgainstVerdicts) {
  auto clue = detect_metadata(doc(kPlain), info(3840, 1920), true);
  // The size alone is not proof, so Auto returns an error here instead of guessing; either
  // explicit choice settles it.
  EXPECT_FALSE(resolve(VideoProjection::Auto, clue));
  EXPECT_EQ(error_of(resolve(VideoProjection::Auto, clue)).display(),
            "外部进程执行失败：无法仅凭 2:1 尺寸确认全景，请查看素材预览并选择普通视频或完整全景");
  EXPECT_EQ(resolve(VideoProjection::Equirectangular, clue).value(), true);
  EXPECT_EQ(resolve(VideoProjection::Perspective, clue).value(), false);

  auto mov = detect_metadata(doc(kPlain), info(3840, 1920), false);
  // The same size in a MOV is no candidate at all, so Auto answers "ordinary video" without
  // asking, and an explicit ERP choice is refused.
  EXPECT_EQ(resolve(VideoProjection::Auto, mov).value(), false);
  auto refused = resolve(VideoProjection::Equirectangular, mov);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().text(),
            "仅支持已拼接、单目、完整 360×180、2:1 ERP MP4；不支持双鱼眼、双目、VR180 "
            "或旋转/裁切的球面投影");
  EXPECT_TRUE(is_mp4_path("a/b.MP4"));
  EXPECT_FALSE(is_mp4_path("a/b.mov"));
}

TEST(ProjectionJson, ChoiceAndDetectionRecords) {
  EXPECT_EQ(video_projection_from_json(json::Value("equirectangular")).value(),
            VideoProjection::Equirectangular);
  // A choice may also be written as an object with the name as its key and null as its value.
  EXPECT_EQ(video_projection_from_json(value_of(json::parse(R"({"auto":null})"))).value(),
            VideoProjection::Auto);
  // Names are case-sensitive.
  EXPECT_FALSE(video_projection_from_json(json::Value("Auto")));
  EXPECT_FALSE(video_projection_from_json(json::Value(uint64_t{1})));
  // Only the buffered reader takes a choice by index: 1 is Perspective, and 3 is past the last
  // one. The plain reader refused the same 1 just above.
  EXPECT_EQ(video_projection_from_buffered_json(json::Value(uint64_t{1})).value(),
            VideoProjection::Perspective);
  EXPECT_FALSE(video_projection_from_buffered_json(json::Value(uint64_t{3})));

  auto d = detect_metadata(doc(kPlain), info(3840, 1920), true);
  d.source_identity = "abc";
  // Pins the key names and their order, and shows that an empty preview is written as [] and not
  // left out.
  EXPECT_EQ(d.to_json().dump(),
            R"({"sourceIdentity":"abc","unsupported":false,"confirmedErp":false,)"
            R"("requiresChoice":true,"supportedErp":true,"reason":"2:1 is only a clue. Inspect )"
            R"(the preview and choose ordinary video or stitched monoscopic full 360×180 ERP.",)"
            R"("previewJpeg":[]})");
  EXPECT_EQ(ProjectionDetection::from_json(d.to_json()).value(), d);
  // sourceIdentity and unsupported may be absent, and the unknown key "x" is ignored. The preview
  // travels as an array of byte values, so 255 has to survive.
  auto partial = ProjectionDetection::from_json(value_of(json::parse(
      R"({"confirmedErp":true,"requiresChoice":false,"supportedErp":true,"reason":"r","previewJpeg":[1,255],"x":1})")));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->preview_jpeg, (std::vector<uint8_t>{1, 255}));
  EXPECT_FALSE(partial->unsupported);
  auto missing = ProjectionDetection::from_json(value_of(json::parse(R"({"confirmedErp":true})")));
  ASSERT_FALSE(missing);
  // The message must name the key that is missing.
  EXPECT_NE(missing.error().display().find("requiresChoice"), std::string::npos);
}

TEST(Detect, RealErpMp4FromFfmpeg) {
  testing::TempDir dir;
  auto mp4 = dir.path() / "pano.mp4";
  // 256×128 is 2:1 and the clip has no spherical metadata, so detection can offer ERP but not
  // confirm it.
  ASSERT_TRUE(testing::make_lavfi_video(mp4, "testsrc2=s=256x128:r=10", 0.5, "libx264", "yuv420p"));
  process::ProcessManager pm;
  auto d = detect(ffprobe(), mp4, info(256, 128), pm);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_TRUE(d->supported_erp);
  EXPECT_TRUE(d->requires_choice);
  EXPECT_FALSE(d->confirmed_erp);
  EXPECT_EQ(d->source_identity.size(), 64u);

  // A video that changes while FFprobe reads it: an FFprobe that appends to the file first.
  const auto changing = dir.path() / "changing-ffprobe";
  // (FFprobe is given the video as a "file:" URL, the last argument.)
  testing::write_bytes(changing,
                       "#!/bin/sh\nfor last; do :; done\nprintf x >> \"${last#file:}\"\nexec " +
                           ffprobe().string() + " \"$@\"\n");
  // The script needs the execute permission before it can be started in place of FFprobe.
  std::filesystem::permissions(changing, std::filesystem::perms::owner_all);
  // The script's loop leaves the last argument in "last"; it strips "file:", appends one byte to
  // the video and then runs the real FFprobe with the same arguments. The clip stays longer
  // afterwards, which is why the checks below use other files.
  auto changed = detect(changing, mp4, info(256, 128), pm);
  ASSERT_FALSE(changed);
  ASSERT_NE(changed.error().text(), nullptr) << changed.error().display();
  EXPECT_EQ(*changed.error().text(), "素材文件已发生变化，请重新分析后再生成");

  // A missing file is an Io error, while a file that exists but that FFprobe cannot read gives a
  // Message error.
  auto bad = detect(ffprobe(), dir.path() / "missing.mp4", info(256, 128), pm);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Error::Kind::Io));
  testing::write_bytes(dir.path() / "junk.mp4", "not a video");
  auto junk = detect(ffprobe(), dir.path() / "junk.mp4", info(256, 128), pm);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().is(Error::Kind::Message));
}

// The detection's FFprobe run takes its input like every other: a name that looks like an option
// stays a file, and a playlist is refused by the demuxer whitelist instead of being followed.
TEST(Detect, OptionLikeNamesAndPlaylists) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::make_lavfi_video(dir.path() / "-x.mp4", "testsrc2=s=256x128:r=10", 0.5,
                                        "libx264", "yuv420p"));
  process::ProcessManager pm;
  const auto cwd = std::filesystem::current_path();
  // The name must reach detect() without a folder in front, or it would no longer begin with a
  // dash.
  std::filesystem::current_path(dir.path());
  auto d = detect(ffprobe(), "-x.mp4", info(256, 128), pm);
  // Restored before the ASSERT, so a failure does not leave later tests in a temporary folder that
  // is about to go.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_TRUE(d->supported_erp);

  auto listed = detect(ffprobe(), testing::make_fifo_playlist(dir.path()), info(256, 128), pm);
  ASSERT_FALSE(listed);
  // Looks for FFmpeg's own wording, so that a failure for some other reason does not pass as the
  // whitelist's refusal.
  EXPECT_NE(listed.error().display().find("not on whitelist"), std::string::npos)
      << listed.error().display();
}

}  // namespace
}  // namespace tz::media
