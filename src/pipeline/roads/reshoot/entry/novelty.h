#pragma once
// The novelty check of a re-shoot's new capture: a capture inside the source project, or one
// that repeats byte for byte a material the source was made from or its prepared frames, is
// refused. Content is compared by size and FNV-1a fingerprint first and byte for byte only when
// those agree, so a differing file is read once.
//
// The capture is the user's: each of its files is opened once, without following a link, by the
// caller's opener (its roots and rules), and only those open files are read. What the source was
// made from is every material of its generation request as well as the path its project.json
// records, so a source made from several materials (which records only its own "source" folder)
// is compared with each of them.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/files/input_access.h"
#include "project/records/metadata.h"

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

// What a source project was made from: each path is a file or a folder of images, as it was
// given then; `images` are images given one by one.
struct SourceMaterials {
  std::vector<std::filesystem::path> paths;
  std::vector<std::filesystem::path> images;
};
// The path `metadata` records (its "sourcePath") followed by every material of the generation
// request kept in the source's state.json, in request order. A state without a request adds
// nothing; one that cannot be read is its error.
Result<SourceMaterials> source_materials(const std::filesystem::path& source_project,
                                         const project::ProjectMetadata& metadata);

// Opens the files of the new capture. None: anywhere, never through a link
// (open_outside_input without an invocation access).
using CaptureOpen = fs::InputOpen;

// Refuses with `kRepeatedMaterial` a capture inside `source_project`, a video equal to a file of
// the source materials, or an image folder sharing an image with a folder or an image of the
// source materials or with the source's prepared frames ("work/frames"). A material that has gone
// skips its comparison. A capture file that cannot be opened (a link, a name outside the
// opener's roots) is the opener's refusal.
Status ensure_reshoot_input_is_new(const std::filesystem::path& source_project,
                                   const SourceMaterials& materials,
                                   const std::filesystem::path& input, bool input_is_folder,
                                   const CaptureOpen& open = {});

// The same for a list of image files: none inside `source_project`, none with the bytes of a
// source material (a file, an image of its folder, a listed image) or of a prepared frame.
Status ensure_reshoot_images_are_new(const std::filesystem::path& source_project,
                                     const SourceMaterials& materials,
                                     const std::vector<std::filesystem::path>& images,
                                     const CaptureOpen& open = {});

}  // namespace tz::pipeline::reshoot_runner
