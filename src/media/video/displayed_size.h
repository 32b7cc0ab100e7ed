#pragma once
// The size at which a video's frames are shown and prepared.
#include <cstdint>
#include <utility>

#include "media/video/probe.h"

namespace tz::media {

// A video's size as it is shown: width and height swapped for a quarter turn (a rotation whose
// remainder modulo 180, taken in 0 to 179, is 90).
std::pair<uint32_t, uint32_t> displayed_size(const VideoInfo& video);

}  // namespace tz::media
