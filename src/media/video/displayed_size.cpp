/*
 * Derives the shown size from the rotation: 270 % 180 and -90 + 180 both give 90.
 */
#include "media/video/displayed_size.h"

namespace tz::media {

std::pair<uint32_t, uint32_t> displayed_size(const VideoInfo& video) {
  int32_t turn = video.rotation % 180;
  if (turn < 0) turn += 180;
  if (turn == 90) return {video.height, video.width};
  return {video.width, video.height};
}

}  // namespace tz::media
