#pragma once
// The frame plan of an image folder or sequence: every image is kept.
#include <cstdint>

#include "media/video/frame_plan.h"

namespace tz::media {

FramePlan every_image_plan(uint64_t image_count);

}  // namespace tz::media
