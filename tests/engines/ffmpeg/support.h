#pragma once
// Shared helpers of the extraction and probe tests: temporary folders, small files, real FFmpeg
// fixtures and the FFmpeg 6.1 stand-in.
#include <filesystem>
#include <string>
#include <vector>

#include "image/test_support.h"
#include "media/video/frame_plan.h"

namespace tz::engines::testing {

using tz::testing::make_lavfi_video;
using tz::testing::read_bytes;
using tz::testing::run_quiet;
using tz::testing::TempDir;
using tz::testing::write_bytes;

inline std::vector<media::PlannedFrame> plan_of(std::initializer_list<uint64_t> indices,
                                                double fps = 25.0) {
  std::vector<media::PlannedFrame> p;
  for (uint64_t i : indices) p.push_back({i, static_cast<double>(i) / fps});
  return p;
}

inline std::filesystem::path ffmpeg61_standin() {
  return std::filesystem::path(TZ_SOURCE_DIR) / "tools/engines/ffmpeg-6.1-standin";
}

// A 2-second 25 fps H.264 clip (50 frames) whose frames differ from each other.
inline std::filesystem::path make_clip(const std::filesystem::path& dir,
                                       const std::string& name = "clip.mp4") {
  auto p = dir / name;
  if (!make_lavfi_video(p, "testsrc=size=96x64:rate=25", 2.0, "libx264", "yuv420p")) return {};
  return p;
}

// A 1-second 10 fps clip with a real alpha channel (left half transparent).
inline std::filesystem::path make_alpha_clip(const std::filesystem::path& dir) {
  auto p = dir / "alpha.mov";
  if (!make_lavfi_video(
          p,
          "testsrc=size=64x48:rate=10,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)'"
          ":a='if(lt(X,32),0,255)'",
          1.0, "qtrle", "argb"))
    return {};
  return p;
}

}  // namespace tz::engines::testing
