#pragma once
// The three folders of a frame extraction (prepared frames, the COLMAP copy of them, one binary
// mask per frame for videos with alpha) kept trustworthy: an extraction never starts into a
// folder that already holds images, the COLMAP folder is filled by hard links (or copies), and
// after the fact every frame, copy and mask is checked: complete, matching, non-empty, one size.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace tz::engines {

namespace stdfs = std::filesystem;

struct FrameExtractionResult {
  uint64_t frame_count = 0;
  uint64_t mask_count = 0;  // 0 without alpha
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;  // RGBA PNG frames with masks
  bool operator==(const FrameExtractionResult&) const = default;
};

// "输出目录 {} 中已有图像；为避免混用残缺结果，任务已停止" for the first folder holding a pipeline
// image; a folder that does not exist is clean. Nothing is deleted.
Status ensure_clean_output(const stdfs::path& frames, const stdfs::path& colmap,
                           const stdfs::path& masks);

// Regular files (links followed) whose extension is `extension` in any ASCII case: names as an
// ordered set (byte order, invalid UTF-8 replaced), or full paths in listing order.
Result<std::set<std::string>> image_names(const stdfs::path& folder, std::string_view extension);
Result<std::vector<stdfs::path>> image_paths(const stdfs::path& folder, std::string_view extension);

// Hard-links (or copies) every pipeline image of `source` into `target`, replacing what is there
// under the same name; other files of `target` stay.
Status mirror_images(const stdfs::path& source, const stdfs::path& target);

// Checks the folders after an extraction and gives its result. The per-image checks run on the
// blocking pool.
Result<FrameExtractionResult> validate_extraction(const stdfs::path& frames,
                                                  const stdfs::path& colmap,
                                                  const stdfs::path& masks, bool alpha);

}  // namespace tz::engines
