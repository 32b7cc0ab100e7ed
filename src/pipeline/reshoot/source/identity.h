#pragma once
// The source of a re-shoot: the verified reusable assets of a finished project (`SourceAssets`)
// and the one digest over everything of it that a re-shoot reads (`source_identity`). The
// identity is computed when the source is inspected and again before a run reads it; a
// difference is reported with `changed`.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"

namespace tz::pipeline::reshoot_source {

struct SourceAssets {
  project::ProjectMetadata metadata;
  std::optional<project::PipelineStateFile> state;  // absent for an imported COLMAP project
  std::filesystem::path project_dir;
  std::vector<std::string> names;  // relative to the image folders
  std::filesystem::path frames_dir;
  std::filesystem::path colmap_frames_dir;
  std::filesystem::path masks_dir;  // need not exist
  std::filesystem::path database;
  std::filesystem::path model_dir;
  bool legacy_shared_frames = false;
  std::optional<std::array<uint8_t, 32>> legacy_content_identity;
};

// "素材文件已发生变化，请重新分析后再生成"
Error changed();
// A plain-message refusal with the given text.
Error invalid(std::string_view message);

// 64 lower-case hex digits over the project records' bytes, the model, database and published
// model stamps (path, length, modification time), the image and mask stamps and the folder
// identities of the image folders. Reads only; writes nothing.
Result<std::string> source_identity(const SourceAssets& assets);

}  // namespace tz::pipeline::reshoot_source
