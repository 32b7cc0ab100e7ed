/*
 * Feeds hand-written FFprobe reports to parse_ffprobe_json() and checks the resulting VideoInfo,
 * the order of the refusals and the fallbacks for rate, frame count and rotation. Further tests
 * cover rate parsing, alpha formats, the scaling rule and the JSON record of VideoInfo. The last
 * test runs the real FFprobe on generated clips, so the assumed report format is checked against
 * the tool itself.
 */
#include "media/video/probe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>

#include "core/process/process.h"
#include "core/result_checks.h"
#include "engines/ffmpeg/probe.h"
#include "image/test_support.h"

namespace tz::media {
namespace {

using namespace tz::testing;

// Both arguments go in verbatim, so a test can pass broken or wrongly typed JSON. The doubled
// braces are fmt's escape for literal ones: doc("{}") gives
// {"streams":[{}],"format":{"duration":"10.0"}}.
std::string doc(std::string_view stream, std::string_view format = R"({"duration":"10.0"})") {
  return fmt::format(R"({{"streams":[{}],"format":{}}})", stream, format);
}
// The stated 300 frames agree with the default duration: 10 s × 30000/1001 is 299.7, which rounds
// to 300.
constexpr std::string_view kStream =
    R"({"width":1920,"height":1080,"codec_name":"h264","pix_fmt":"yuv420p","avg_frame_rate":"30000/1001","nb_frames":"300"})";

// Folds the outcome into one string, so a single EXPECT_EQ tells acceptance, a refusal of the
// video with its message, and an error of another kind apart.
std::string refusal(std::string_view text) {
  auto r = parse_ffprobe_json(text);
  if (r) return "accepted";
  return r.error().is(Error::Kind::InvalidVideo) ? *r.error().text()
                                                 : "other:" + r.error().display();
}

TEST(ParseFfprobe, ReadsAGoodReport) {
  auto info = parse_ffprobe_json(doc(kStream));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->width, 1920u);
  EXPECT_EQ(info->height, 1080u);
  EXPECT_DOUBLE_EQ(info->fps, 29.97002997002997);
  EXPECT_EQ(info->total_frames, 300u);
  EXPECT_EQ(info->codec, "h264");
  EXPECT_EQ(info->pixel_format, "yuv420p");
  EXPECT_FALSE(info->has_alpha);
  EXPECT_EQ(info->rotation, 0);
}

TEST(ParseFfprobe, RefusalsInCheckOrder) {
  EXPECT_EQ(refusal(R"({"streams":[]})"), "文件中没有视频轨道");
  EXPECT_EQ(refusal(R"({})"), "文件中没有视频轨道");
  // Height and frame rate are missing here too; the duration is reported because it is checked
  // before them.
  EXPECT_EQ(refusal(R"({"streams":[{"width":1}]})"), "无法读取视频时长");
  // FFprobe gives the duration as text. Words that C's strtod would read as numbers, such as "nan"
  // and "inf", are refused, and so is a leading space.
  for (auto d : {"0", "-1", "nan", "inf", "N/A", " 12.5", ""})
    EXPECT_EQ(refusal(doc(kStream, fmt::format(R"({{"duration":"{}"}})", d))), "无法读取视频时长")
        << d;
  EXPECT_EQ(refusal(doc(kStream, R"({"duration":"0.2499"})")), "视频太短，至少需要 0.25 秒");
  // The limit is inclusive: exactly 0.25 s passes.
  EXPECT_EQ(refusal(doc(kStream, R"({"duration":"0.25"})")), "accepted");
  EXPECT_EQ(refusal(doc(R"({"height":10,"avg_frame_rate":"25/1"})")), "视频宽度无效");
  EXPECT_EQ(refusal(doc(R"({"width":0,"height":10,"avg_frame_rate":"25/1"})")), "视频宽度无效");
  EXPECT_EQ(refusal(doc(R"({"width":10,"avg_frame_rate":"25/1"})")), "视频高度无效");
  // "0/1" is a readable rate of zero, so it is refused outright and r_frame_rate is not tried. The
  // fallback needs a rate that cannot be parsed, such as "0/0".
  EXPECT_EQ(
      refusal(doc(R"({"width":10,"height":10,"avg_frame_rate":"0/1","r_frame_rate":"25/1"})")),
      "视频 FPS 无效");
  EXPECT_EQ(refusal(doc(R"({"width":10,"height":10,"avg_frame_rate":"1001/1"})")), "视频 FPS 无效");
  // 1000 fps is the highest rate accepted; 1001 was refused just above.
  EXPECT_EQ(refusal(doc(R"({"width":10,"height":10,"avg_frame_rate":"1000/1"})")), "accepted");
  EXPECT_EQ(refusal(doc(R"({"width":10,"height":10})")), "视频 FPS 无效");
  // 1 fps over 0.25 s gives 0.25 frames, which rounds to 0, and a video without frames is refused.
  EXPECT_EQ(
      refusal(doc(R"({"width":10,"height":10,"avg_frame_rate":"1/1"})", R"({"duration":"0.25"})")),
      "无法估算视频画面数量");
}

TEST(ParseFfprobe, UnreadableDocumentsAreJsonErrors) {
  // Each text breaks the expected shape: a number where FFprobe writes text or the reverse, null,
  // a negative width, a repeated key, or text after the document. These end as Json errors even
  // where required values such as the width are missing as well.
  for (std::string t :
       {doc(kStream, R"({"duration":10.0})"), std::string(R"({"streams":null})"),
        doc(R"({"width":"1920"})"), doc(R"({"width":-1})"), doc(R"({"width":1,"width":2})"),
        std::string("{} x"), doc(R"({"side_data_list":[{"rotation":"90"}]})"),
        doc(R"({"nb_frames":300})")}) {
    auto r = parse_ffprobe_json(t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(r.error().is(Error::Kind::Json)) << t << " " << r.error().display();
  }
  auto r = parse_ffprobe_json(doc(R"({"tags":5})"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("struct ProbeTags"), std::string::npos) << r.error().display();
}

TEST(ParseFfprobe, FrameRateCountAndRotationFallbacks) {
  // With no nb_frames the count is estimated: 10 s × 25 fps = 250.
  auto info = parse_ffprobe_json(
      doc(R"({"width":4,"height":4,"avg_frame_rate":"0/0","r_frame_rate":"25/1"})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fps, 25.0);
  EXPECT_EQ(info->total_frames, 250u);
  EXPECT_EQ(info->codec, "unknown");
  EXPECT_EQ(info->pixel_format, "");
  // Counts that are not a positive whole number fall back to the estimate, 299.7 rounded to 300. "
  // 3" must not be read as 3.
  for (auto nb : {"0", "abc", "-5", " 3"}) {
    auto i = parse_ffprobe_json(doc(fmt::format(
        R"({{"width":4,"height":4,"avg_frame_rate":"30000/1001","nb_frames":"{}"}})", nb)));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->total_frames, 300u) << nb;
  }
  // 0.5 s at 1 fps gives 0.5 frames, which rounds up to 1 and is just enough.
  auto half = parse_ffprobe_json(
      doc(R"({"width":4,"height":4,"avg_frame_rate":"1/1"})", R"({"duration":"0.5"})"));
  ASSERT_TRUE(half);
  EXPECT_EQ(half->total_frames, 1u);
  struct Case {
    const char* extra;
    int32_t rotation;
  };
  // A rotation in the side data wins over the tag, and a side data entry without one leaves the
  // tag in force. The tag must be a whole number: "90.0" and "abc" give 0, while "+270" stays 270
  // and is not turned into -90.
  for (
      Case c :
      {Case{
           R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}],"tags":{"rotate":"90"})",
           -90},
       Case{R"("side_data_list":[{"side_data_type":"x"}],"tags":{"rotate":"90"})", 90},
       Case{R"("tags":{"rotate":"90.0"})", 0}, Case{R"("tags":{"rotate":"abc"})", 0},
       Case{R"("tags":{"rotate":"+270"})", 270}}) {
    auto i = parse_ffprobe_json(
        doc(fmt::format(R"({{"width":4,"height":4,"avg_frame_rate":"25/1",{}}})", c.extra)));
    ASSERT_TRUE(i) << c.extra;
    EXPECT_EQ(i->rotation, c.rotation) << c.extra;
  }
}

TEST(ParseRate, Examples) {
  EXPECT_DOUBLE_EQ(value_of(parse_rate("30000/1001")), 29.97002997002997);
  EXPECT_EQ(value_of(parse_rate("25/1")), 25.0);
  EXPECT_EQ(value_of(parse_rate("0/1")), 0.0);
  for (auto t : {"0/0", "1/0", "1/-0", "30", "1/2/3", "a/b", "", "/"})
    EXPECT_FALSE(parse_rate(t)) << t;
  // NaN comes back as a value, not as a failure, so a caller has to check the rate itself before
  // using it.
  EXPECT_TRUE(std::isnan(value_of(parse_rate("1/nan"))));
}

TEST(PixelFormat, AlphaNames) {
  for (auto n : {"yuva420p", "YUVA444P10LE", "gbrap", "gbrap16le", "rgba", "rgba64le", "rgbaf32le",
                 "bgra", "yaf32le", "ya8", "pal8", "argb", "vuya", "ya16be", "ayuv64le"})
    EXPECT_TRUE(pixel_format_has_alpha(n)) << n;
  // For the 16-bit names the byte order suffix matters: "ya16be" has alpha above, the bare "ya16"
  // does not.
  for (auto n : {"yuv420p", "gbrp", "rgb24", "nv12", "ya16", "ayuv64", ""})
    EXPECT_FALSE(pixel_format_has_alpha(n)) << n;
}

TEST(VideoCanScaleTo, RotationAndAspect) {
  VideoInfo v;
  v.width = 1920;
  v.height = 1080;
  EXPECT_TRUE(video_can_scale_to(v, 1280, 720));
  EXPECT_TRUE(video_can_scale_to(v, 1920, 1080));
  // One pixel wider than the source is already refused.
  EXPECT_FALSE(video_can_scale_to(v, 1921, 1080));
  EXPECT_FALSE(video_can_scale_to(v, 0, 720));
  EXPECT_FALSE(video_can_scale_to(v, 1280, 1000));
  // A quarter turn swaps the sides: 1920×1080 is shown as 1080×1920, so 720×1280 keeps the aspect
  // and 1280×720 does not.
  for (int r : {90, -90, 270}) {
    v.rotation = r;
    EXPECT_TRUE(video_can_scale_to(v, 720, 1280)) << r;
    EXPECT_FALSE(video_can_scale_to(v, 1280, 720)) << r;
  }
  for (int r : {180, -180}) {
    v.rotation = r;
    EXPECT_TRUE(video_can_scale_to(v, 1280, 720)) << r;
  }
}

TEST(VideoInfoJson, RoundTripAndDefaults) {
  // Filled by position, so the values must follow the order in which VideoInfo declares its
  // fields.
  VideoInfo v{12.5, 640, 480, 30.0, 375, "h264", -90, "yuva420p", true};
  auto text = v.to_json().dump();
  EXPECT_EQ(
      text,
      R"({"duration":12.5,"width":640,"height":480,"fps":30.0,"totalFrames":375,"codec":"h264","rotation":-90,"pixelFormat":"yuva420p","hasAlpha":true})");
  auto back = json::from_text<VideoInfo>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // pixelFormat and hasAlpha may be absent from a record; the last check shows that rotation may
  // not.
  auto defaults = json::from_text<VideoInfo>(
      R"({"duration":1,"width":1,"height":1,"fps":1,"totalFrames":1,"codec":"x","rotation":0})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->pixel_format, "");
  EXPECT_FALSE(defaults->has_alpha);
  EXPECT_FALSE(json::from_text<VideoInfo>(
      R"({"duration":1,"width":1,"height":1,"fps":1,"totalFrames":1,"codec":"x"})"));
}

TEST(ProbeVideo, RealFfprobeOnLavfiClips) {
  testing::TempDir dir;
  auto clip = dir.path() / "clip.mp4";
  ASSERT_TRUE(make_lavfi_video(clip, "testsrc=size=320x240:rate=25", 2.0, "libx264", "yuv420p"));
  process::ProcessManager pm;
  auto info = engines::probe_video(pm, "/usr/bin/ffprobe", clip);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->width, 320u);
  EXPECT_EQ(info->height, 240u);
  EXPECT_EQ(info->fps, 25.0);
  // 2 s at 25 fps.
  EXPECT_EQ(info->total_frames, 50u);
  EXPECT_EQ(info->codec, "h264");
  EXPECT_FALSE(info->has_alpha);

  auto alpha = dir.path() / "alpha.mov";
  ASSERT_TRUE(
      make_lavfi_video(alpha, "testsrc=size=64x48:rate=10,format=rgba", 1.0, "qtrle", "argb"));
  auto ai = engines::probe_video(pm, "/usr/bin/ffprobe", alpha);
  ASSERT_TRUE(ai) << ai.error().display();
  EXPECT_TRUE(ai->has_alpha) << ai->pixel_format;

  auto bad = dir.path() / "not-a-video.mp4";
  // The file exists but holds no media, so FFprobe itself starts and fails; the error must carry
  // its exit code.
  write_bytes(bad, "this is text");
  auto r = engines::probe_video(pm, "/usr/bin/ffprobe", bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("FFprobe 视频分析失败，退出码 1"), std::string::npos)
      << r.error().display();
}

}  // namespace
}  // namespace tz::media
