/*
 * Pins down the ffmpeg command lines and filter texts used for frame extraction, and the helpers
 * that read ffmpeg's output. Commands are checked by argument position and total count, so adding
 * or moving one argument means updating the indices here. The selection tests go from a list of
 * frame indices to an expression, which the script tests then wrap in a filter chain. The
 * remaining tests cover index ranges, progress values, image names and the probe for encoder
 * statistics, which come either from encoder options or from showinfo filters.
 */
#include "engines/ffmpeg/args.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process/ffmpeg_input.h"
#include "engines/ffmpeg/features.h"

namespace tz::engines {
namespace {

// Times assume 25 frames per second, so index 50 lies at 2.0 s. Order and duplicates are kept as
// given, which the selection tests rely on.
std::vector<media::PlannedFrame> plan(std::initializer_list<uint64_t> indices) {
  std::vector<media::PlannedFrame> p;
  for (uint64_t i : indices) p.push_back({i, static_cast<double>(i) / 25.0});
  return p;
}

TEST(FrameExtractionArgs, UniformJpegAndAlphaCommands) {
  auto jpeg =
      frame_extraction_args("/v/clip.mp4", "/out/frames", "/out/masks", 3.0, false, std::nullopt);
  ASSERT_EQ(jpeg.size(), 19u);
  EXPECT_EQ(jpeg[9], "file:/v/clip.mp4");
  EXPECT_EQ(jpeg[10], "-vf");
  // With no target size, each side is capped at 1920 and, through min with the input size, never
  // enlarged; the aspect ratio is kept.
  EXPECT_EQ(jpeg[11],
            "fps=3.00000000,scale='min(1920,iw)':'min(1920,ih)':force_original_aspect_ratio="
            "decrease");
  EXPECT_EQ(jpeg[16], "/out/frames/frame_%06d.jpg");
  EXPECT_EQ(jpeg[17], "-progress");
  EXPECT_EQ(jpeg[18], "pipe:1");

  auto alpha = frame_extraction_args("/v/clip.mov", "/out/frames", "/out/masks", 2.5, true,
                                     TargetSize{640, 360});
  ASSERT_EQ(alpha.size(), 32u);
  // The picture is split in two: one branch stays RGBA, the other turns its alpha into a hard
  // mask. Alpha 127 becomes 0 and 128 becomes 255.
  EXPECT_EQ(alpha[11],
            "[0:v]fps=2.50000000,scale=640:360:flags=lanczos,format=rgba,split=2[rgba][masksrc];"
            "[masksrc]alphaextract,lut=y='if(gte(val\\,128)\\,255\\,0)',format=gray[mask]");
  EXPECT_EQ(alpha[20], "/out/frames/frame_%06d.png");
  // The mask is named after the whole frame file plus ".png", so frame_000001.png pairs with
  // frame_000001.png.png.
  EXPECT_EQ(alpha[29], "/out/masks/frame_%06d.png.png");
}

TEST(FrameExtractionArgs, ExactCommandsOnBothStatisticsRoads) {
  auto jpeg = selected_frame_extraction_args("/v/c.mp4", "/o/frames", "/o/masks", "/o/s.ffscript",
                                             false, "/o/f.stats", std::nullopt);
  ASSERT_EQ(jpeg.size(), 25u);
  EXPECT_EQ(std::vector<std::string>(jpeg.begin() + 10, jpeg.begin() + 18),
            (std::vector<std::string>{"-filter_script:v", "/o/s.ffscript", "-fps_mode",
                                      "passthrough", "-stats_enc_pre", "/o/f.stats",
                                      "-stats_enc_pre_fmt", "{n}\t{ni}\t{ptsi}\t{tbi}"}));
  // The four fields take 3+4+6+5 = 18 characters and three real tabs make 21; tabs spelled as
  // backslash and t would give 24.
  EXPECT_EQ(std::string(kFrameStatsFormat).size(), 21u);

  auto alpha = selected_frame_extraction_args("/v/c.mov", "/o/frames", "/o/masks", "/o/s.ffscript",
                                              true, "/o/f.stats", "/o/m.stats");
  ASSERT_EQ(alpha.size(), 44u);
  EXPECT_EQ(alpha[10], "-filter_complex_script");
  EXPECT_EQ(alpha[13], "[rgba]");
  EXPECT_EQ(alpha[28], "[mask]");
  EXPECT_EQ(alpha[36], "/o/m.stats");
  EXPECT_EQ(alpha[41], "/o/masks/frame_%06d.png.png");

  // Without encoder statistics the same command lacks only the four statistics arguments per
  // output.
  auto old_jpeg =
      selected_frame_extraction_args("/v/c.mp4", "/o/frames", "/o/masks", "/o/s", false,
                                     "/o/f.stats", std::nullopt, FrameStatsSource::Showinfo);
  // One output, so 25 - 4 = 21; the alpha command below has two, so 44 - 8 = 36.
  EXPECT_EQ(old_jpeg.size(), 21u);
  auto old_alpha =
      selected_frame_extraction_args("/v/c.mov", "/o/frames", "/o/masks", "/o/s", true,
                                     "/o/f.stats", "/o/m.stats", FrameStatsSource::Showinfo);
  EXPECT_EQ(old_alpha.size(), 36u);
  for (const auto& a : old_alpha) EXPECT_EQ(a.find("stats_enc"), std::string::npos);
}

// Relative paths are made absolute, so they start with a slash and cannot be read as an option or
// a protocol; the input also gets an explicit "file:".
TEST(FrameExtractionArgs, OutsidePathsCannotBecomeOptionsProtocolsOrPatterns) {
  auto args = selected_frame_extraction_args("-rf.mp4", "concat:x/100%d", "masks", "http:s", false,
                                             "-f.stats", std::nullopt);
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(args[9], "file:" + cwd + "/-rf.mp4");
  EXPECT_EQ(args[11], cwd + "/http:s");
  EXPECT_EQ(args[15], cwd + "/-f.stats");
  // The percent sign from the directory is doubled because ffmpeg expands the output name as a
  // pattern; only the %06d of the file name may act as a counter.
  EXPECT_EQ(args[22], cwd + "/concat:x/100%%d/frame_%06d.jpg");
  for (const auto& a : args) EXPECT_FALSE(a.starts_with("concat:") || a.starts_with("http:")) << a;
  // The demuxer and protocol whitelists stand before the input.
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 4, args.begin() + 9),
      (std::vector<std::string>{"-format_whitelist", std::string(ffmpeg_input::kFormatWhitelist),
                                "-protocol_whitelist", "file", "-i"}));
}

TEST(SelectionExpression, BalancedTreeOverSortedDistinctIndices) {
  EXPECT_EQ(selection_expression({}), "0");
  EXPECT_EQ(selection_expression(plan({7})), "eq(n\\,7)");
  // The root is the upper middle index, 7, with 3 to its left and nothing, written 0, to its
  // right. For n=3 the inner test reaches eq(3,3) and selects; n=5 fails there, and n=9 falls to
  // the 0.
  EXPECT_EQ(selection_expression(plan({3, 7})),
            "if(eq(n\\,7)\\,1\\,if(lt(n\\,7)\\,eq(n\\,3)\\,0))");
  // Sorting and removing duplicates come first, so {7, 3, 7, 3} gives the same text as {3, 7}.
  EXPECT_EQ(selection_expression(plan({7, 3, 7, 3})), selection_expression(plan({3, 7})));
  EXPECT_EQ(selection_expression(plan({1, 2, 3})),
            "if(eq(n\\,2)\\,1\\,if(lt(n\\,2)\\,eq(n\\,1)\\,eq(n\\,3)))");
  // Depth grows with log2 of the plan.
  std::vector<uint64_t> many;
  // Multiples of 3 are already sorted and distinct, and leave gaps so that no neighbouring indices
  // occur.
  for (uint64_t i = 0; i < 4096; ++i) many.push_back(i * 3);
  const std::string e = balanced_selection_expression(many);
  int depth = 0, deepest = 0;
  for (char c : e) {
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')') --depth;
  }
  // 4096 is 2^12, so the tree has at most 13 levels. Each level nests two if( calls, and the 2
  // extra allow for the innermost comparison. A plain chain of 4096 tests would nest far deeper.
  EXPECT_LE(deepest, 2 * 13 + 2);
}

TEST(SelectedFilterScript, JpegAlphaAndShowinfoForms) {
  EXPECT_EQ(selected_filter_script("eq(n\\,7)", false, std::nullopt), "select='eq(n\\,7)'");
  EXPECT_EQ(selected_filter_script("E", false, TargetSize{320, 180}),
            "select='E',scale=320:180:flags=lanczos");
  EXPECT_EQ(selected_filter_script("E", true, std::nullopt),
            "[0:v]select='E',format=rgba,split=2[rgba][masksrc];[masksrc]alphaextract,lut=y='if("
            "gte(val\\,128)\\,255\\,0)',format=gray[mask]");
  // One showinfo stands before select and sees every source frame, the other after it and sees
  // only the chosen ones; the names after @ tell their log lines apart.
  EXPECT_EQ(selected_filter_script("E", false, std::nullopt, FrameStatsSource::Showinfo),
            "showinfo@tzsource=checksum=0,select='E',showinfo@tzframes=checksum=0");
  const std::string alpha =
      selected_filter_script("E", true, TargetSize{8, 6}, FrameStatsSource::Showinfo);
  // With alpha, the picture branch passes through an extra label so that its showinfo still ends
  // in [rgba], the label the command maps.
  EXPECT_NE(alpha.find("[tzrgba]showinfo@tzframes=checksum=0[rgba]"), std::string::npos) << alpha;
  EXPECT_NE(alpha.find("format=gray,showinfo@tzmasks=checksum=0[mask]"), std::string::npos);
  EXPECT_EQ(alpha.find('\n'), std::string::npos);
}

TEST(CompactIndexRanges, RunsAndTheCapOf64) {
  EXPECT_EQ(compact_index_ranges({}), "none");
  EXPECT_EQ(compact_index_ranges({1, 2, 3, 5, 7, 8}), "1-3,5,7-8");
  // The run ends at the largest 64-bit value, where adding 1 to look for the next index would wrap
  // to 0.
  EXPECT_EQ(compact_index_ranges({UINT64_MAX - 1, UINT64_MAX}),
            fmt::format("{}-{}", UINT64_MAX - 1, UINT64_MAX));
  std::vector<uint64_t> even;
  // Gives 66 indices, none adjacent, so 66 ranges. The first 64 end at 63 * 2 = 126, and 128 and
  // 130 are only counted.
  for (uint64_t i = 0; i <= 130; i += 2) even.push_back(i);
  const std::string s = compact_index_ranges(even);
  EXPECT_TRUE(s.ends_with(",126,...(+2 ranges)")) << s;
  EXPECT_TRUE(s.starts_with("0,2,4,"));
}

TEST(LastProgressValue, LastParsableValueOfTheKey) {
  const std::string out =
      "frame=10\ndrop_frames=1\nprogress=continue\nframe=12\r\ndrop_frames=2\nprogress=end\n";
  EXPECT_EQ(last_progress_value(out, "drop_frames"), 2u);
  EXPECT_EQ(last_progress_value(out, "frame"), 12u);
  // A later value that does not parse leaves the earlier 3 standing.
  EXPECT_EQ(last_progress_value("drop_frames=3\ndrop_frames=N/A\n", "drop_frames"), 3u);
  EXPECT_EQ(last_progress_value("drop_frames=+4", "drop_frames"), 4u);
  // The key must reach right up to the equals sign, so a space before it makes the line a
  // different key.
  EXPECT_EQ(last_progress_value("drop_frames =5\n", "drop_frames"), std::nullopt);
  EXPECT_EQ(last_progress_value("frame=1\n", "drop_frames"), std::nullopt);
  EXPECT_EQ(last_progress_value("", "frame"), std::nullopt);
}

// Only the last extension counts, so a.jpg.txt is refused. A name such as ".png" is a hidden file
// without an extension, and "jpg" has no dot at all.
TEST(IsPipelineImage, ExtensionsInAnyCase) {
  for (const char* yes : {"IMG.JPG", "a.jpeg", "frame_000001.png.png", "/x/y.Png"})
    EXPECT_TRUE(is_pipeline_image(yes)) << yes;
  for (const char* no : {"a.webp", "README", ".png", "jpg", "a.jpg.txt"})
    EXPECT_FALSE(is_pipeline_image(no)) << no;
}

// An option counts only where it begins a listing line, so a mention inside a sentence does not.
// The _fmt option alone is not enough either, although its name starts with the one looked for.
TEST(FfmpegFeatures, ReadsEncoderStatisticsFromTheOptionListing) {
  EXPECT_FALSE(parse_ffmpeg_features("-vstats_file file  dump\n-fps_mode  set\n").encoder_stats);
  EXPECT_FALSE(parse_ffmpeg_features("-stats_enc_pre_fmt  format only\n").encoder_stats);
  EXPECT_FALSE(parse_ffmpeg_features("see -stats_enc_pre and -stats_enc_pre_fmt in the docs\n")
                   .encoder_stats);
  EXPECT_TRUE(
      parse_ffmpeg_features("-stats_enc_pre      write\n-stats_enc_pre_fmt  fmt\n").encoder_stats);
}

}  // namespace
}  // namespace tz::engines
