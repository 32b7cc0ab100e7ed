#pragma once
// Turns the paths a user drops on the window or picks in a dialog into a generation selection:
// the paths are canonicalised and admitted, a selection that shows traces of COLMAP data is
// refused, and the rest become materials (one per video, one per image folder, one list for all
// loose images), each with a fresh id. Synchronous; runs on the caller's thread.
#include <filesystem>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "pipeline/materials/inputs/material.h"

namespace tz::pipeline::input_discovery {

// "COLMAP 数据不完整或与图片不匹配，无法直接训练。"
inline constexpr std::string_view kColmapTracesMessage =
    "COLMAP 数据不完整或与图片不匹配，无法直接训练。";

// The answer of classification: {"kind":"materials","items":[...]}, written compactly.
struct GenerationPathSelection {
  std::vector<MaterialInput> items;

  json::Value to_json() const;
  // Fails with the JSON case on a path that is not valid UTF-8.
  Result<std::string> to_compact() const { return compact_text(to_json()); }
};

// One of the six core model file names ("cameras.bin", "cameras.txt", "images.bin",
// "images.txt", "points3D.bin", "points3D.txt") ignoring ASCII case; the name alone decides.
bool is_colmap_core_file(const stdfs::path& path);
// Sub-folders among the first 256 readable entries (entry type, links not followed); a failed
// query gives none.
std::vector<stdfs::path> direct_child_directories(const stdfs::path& folder);
// A core file (a regular entry) in the folder, in "sparse", in a child of "sparse", or, for a
// folder named "sparse", in one of its children; a failed query counts as none.
bool directory_has_colmap_core(const stdfs::path& folder);

Result<GenerationPathSelection> classify(const std::vector<stdfs::path>& paths);
// Admitted paths to materials: folders and videos in path order, then one list of the loose
// images in member order; any other path is an unsupported path.
Result<std::vector<MaterialInput>> classify_media_paths(const std::vector<stdfs::path>& paths);

}  // namespace tz::pipeline::input_discovery
