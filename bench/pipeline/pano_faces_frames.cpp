// The per-frame cost of cutting a video's ERP frames into faces, as a whole process, to set
// beside FFmpeg's v360 filter on the same input (scripts/bench-pano-faces runs both, interleaved):
//
//   pano_faces_frames <raw RGBA file> <width> <height> <face size> <frames> <threads>
//
// reads one raw RGBA frame, builds the face table of its geometry once and cuts the frame into
// six faces `frames` times into the same buffers (threads 0: every core). Subtracting the times of
// two frame counts leaves the steady per-frame cost.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "core/files/fs.h"
#include "core/threads/cancel.h"
#include "image/codecs/image.h"
#include "media/panorama/frames/faces.h"

namespace {

bool number(std::string_view s, uint32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t w = 0, h = 0, s = 0, frames = 0, threads = 0;
  if (argc != 7 || !number(argv[2], w) || !number(argv[3], h) || !number(argv[4], s) ||
      !number(argv[5], frames) || !number(argv[6], threads)) {
    std::fprintf(stderr, "usage: %s <raw RGBA> <width> <height> <face size> <frames> <threads>\n",
                 argv[0]);
    return 2;
  }
  auto bytes = tz::fs::read_file(argv[1]);
  tz::image::Image erp = tz::image::Image::blank(w, h, tz::image::PixelLayout::Rgba8);
  if (!bytes || bytes->size() < erp.data.size()) {
    std::fprintf(stderr, "cannot read %zu bytes of RGBA from %s\n", erp.data.size(), argv[1]);
    return 1;
  }
  std::copy_n(bytes->begin(), erp.data.size(), erp.data.begin());
  tz::CancellationToken token;
  auto remap = tz::media::FaceRemap::build({w, h, s}, token, threads);
  if (!remap) {
    std::fprintf(stderr, "face table: %s\n", remap.error().display().c_str());
    return 1;
  }
  uint64_t checksum = 0;
  std::array<tz::image::Image, 6> faces;
  for (uint32_t i = 0; i < frames; ++i) {
    auto done = tz::media::render_faces_into(erp, *remap, faces, token, threads);
    if (!done) {
      std::fprintf(stderr, "faces: %s\n", done.error().display().c_str());
      return 1;
    }
    checksum += faces[i % 6].data[i % faces[i % 6].data.size()];
  }
  std::printf("%llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}
