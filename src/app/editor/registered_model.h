#pragma once
// What the preview and the exports both read of a request: the project ID, the registered
// project with its final model, and the small ASCII headers of a chunk transfer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "project/records/metadata.h"
#include "splat/edits/editing.h"

namespace tz::app::editor {

using Headers = std::map<std::string, std::string>;  // names in lower case

struct Registered {
  std::filesystem::path folder;
  std::filesystem::path model;
  project::ProjectMetadata metadata;
};

// The canonical form of a project ID; "项目 ID 无效" when it is not one.
Result<std::string> project_uuid(const std::string& text);
// The registered project `id` with its final model.
Result<Registered> registered(const std::string& id);
// The deletions of the edit state's revision, one bit per Gaussian: what the preview shows and
// every export leaves out. A revision that deletes nothing (a cleared cleanup) keeps no bitmap
// file: its bitmap is all zero.
Result<std::string> revision_deletions(const std::filesystem::path& folder,
                                       const splat::GaussianEditing& editing);
// A UUID header; none when absent, not visible ASCII or not a UUID.
std::optional<std::string> header_uuid(const Headers& headers, const std::string& name);
// An unsigned decimal header ("+" allowed in front); none when absent or not such a number.
std::optional<uint64_t> header_number(const Headers& headers, const std::string& name);

}  // namespace tz::app::editor
