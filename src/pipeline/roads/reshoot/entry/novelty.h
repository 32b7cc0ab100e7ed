#pragma once
// The novelty check of a re-shoot's new capture: a capture inside the source project, or one
// that repeats byte for byte the material the source was made from or its prepared frames, is
// refused. Content is compared by size and FNV-1a fingerprint first and byte for byte only when
// those agree, so a differing file is read once.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tz::pipeline::reshoot_runner {

inline constexpr std::string_view kRepeatedMaterial =
    "补拍时不能再次使用原素材，请选择新拍摄的视频或图片序列。";

struct FileFingerprint {
  uint64_t size = 0;  // as the file system reports it
  uint64_t fnv1a = 0;
  bool operator==(const FileFingerprint&) const = default;
};

// The 64-bit FNV-1a step over `bytes`, starting from `state`.
uint64_t fnv1a(uint64_t state, std::string_view bytes);
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;

Result<FileFingerprint> file_fingerprint(const std::filesystem::path& path);
// True when both are regular files (links followed) with identical bytes.
Result<bool> files_have_same_content(const std::filesystem::path& a,
                                     const std::filesystem::path& b);
// True when the two folders share at least one byte-identical image file.
Result<bool> image_sequences_share_content(const std::filesystem::path& a,
                                           const std::filesystem::path& b);

// Refuses with `kRepeatedMaterial` a capture inside `source_project`, a video equal to the
// source material, or an image folder sharing an image with the source material folder or with
// the source's prepared frames ("work/frames"). A missing source material skips its comparison.
Status ensure_reshoot_input_is_new(const std::filesystem::path& source_project,
                                   const std::filesystem::path& source_material,
                                   const std::filesystem::path& input, bool input_is_folder);

// The same for a list of image files: none inside `source_project`, none with the bytes of the
// source material (a file, or an image of its folder) or of a prepared frame.
Status ensure_reshoot_images_are_new(const std::filesystem::path& source_project,
                                     const std::filesystem::path& source_material,
                                     const std::vector<std::filesystem::path>& images);

}  // namespace tz::pipeline::reshoot_runner
