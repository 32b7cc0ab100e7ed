#pragma once
// The generation request: what one generation reads, either the user's materials in the user's
// order or an existing COLMAP reconstruction. Every front end hands the task service one request
// in the one JSON form below; the task service keeps its canonical copy, and the input checkpoint
// keeps it under "request".
//
// Before use a request is canonicalised (every path resolved), its paths are listed for read
// authorisation (which also checks it: ids, video extensions, no file reached twice) and the
// identities recorded at inspection are compared with the files once more.
//
// JSON: {"mode":"materials","items":[...]} or {"mode":"colmap","input":{...}}, or the array form
// [mode, value]. "mode" may stand anywhere; any other key is refused. The value tree form holds
// its keys sorted.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "pipeline/materials/inputs/material.h"
#include "sfm/inputs/colmap_input.h"

namespace tz::pipeline {

using sfm::ColmapInput;

// "请输入视频文件或图片文件夹"
inline constexpr std::string_view kNoMaterialMessage = "请输入视频文件或图片文件夹";
// "素材存在重复输入，请移除重复项。"
inline constexpr std::string_view kDuplicateInputMessage = "素材存在重复输入，请移除重复项。";
// "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成"
inline constexpr std::string_view kMaterialChangedMessage =
    "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成";
inline constexpr size_t kMaxMaterialIdBytes = 128;

// The refusal of a material whose files changed, by its id, never its path:
// "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成（素材 {id}）".
Error material_changed(std::string_view id);

struct GenerationInputs {
  enum class Mode { Materials, Colmap };

  Mode mode = Mode::Materials;
  std::vector<MaterialInput> items;  // Materials
  ColmapInput input;                 // Colmap

  static GenerationInputs materials(std::vector<MaterialInput> items) {
    return {Mode::Materials, std::move(items), {}};
  }
  static GenerationInputs colmap(ColmapInput input) { return {Mode::Colmap, {}, std::move(input)}; }

  bool operator==(const GenerationInputs&) const = default;

  // Colmap: the model folder. Materials: the first material's video, folder or first listed
  // image; empty when there is none. Touches no file.
  const stdfs::path& primary_path() const;
  // A copy with every path resolved (absolute, links, "." and ".." resolved); a database that
  // does not exist yet is made absolute without resolving links.
  Result<GenerationInputs> canonicalized() const;
  // Every path the request reads, in order: per material its source path as written, then its
  // canonical members; for a COLMAP input the model and image folders, the database (or its
  // parent when it does not exist yet) and each registered image's canonical file.
  Result<std::vector<stdfs::path>> authorized_paths() const;
  // authorized_paths, then each stored identity against the files as they are now.
  Status check_identities() const;

  // Keys in order: "mode" then "items" or "input".
  json::Value to_json() const;
  static Result<GenerationInputs> from_json(const json::Value& v);
  // JSON text; only white space after the document.
  static Result<GenerationInputs> from_text(std::string_view text);
  // The three writers: compact and pretty text (which fail on a path that is not valid UTF-8)
  // and the value tree with sorted keys.
  Result<std::string> to_compact() const { return compact_text(to_json()); }
  Result<std::string> to_pretty() const { return pretty_text(to_json()); }
  json::Value to_value() const { return sorted_value(to_json()); }
};

// Lists the request's paths with authorized_paths and admits each one that lies inside one of
// `roots` (fs::authorize_input); the first path outside them refuses the whole request with
// "PATH_NOT_AUTHORIZED" (or "INVALID_PATH"); a request that does not list refuses with the
// service form of its error.
ServiceResult<void> authorize_request(const GenerationInputs& request,
                                      std::span<const stdfs::path> roots);

}  // namespace tz::pipeline
