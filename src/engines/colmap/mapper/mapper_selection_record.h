#pragma once
// The initialisation selection record "tremozin-initialization-selection.json" in a mapper output
// folder: which numbered model the initialisation recovery adopted, with the size and SHA-256 of
// its three files. Reading it gives that model only while its files are unchanged and it still
// assesses as valid; otherwise the read fails and no other model is substituted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "engines/colmap/assessment/mapper_assessment.h"

namespace tz::engines::initialization_selection {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kRecordFile = "tremozin-initialization-selection.json";

struct ModelFile {
  std::string name;
  uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const ModelFile&) const = default;
  json::Value to_json() const;
  static Result<ModelFile> from_json(const json::Value& v);
};

struct Selection {
  uint32_t version = 1;
  std::string model;
  std::vector<ModelFile> files;  // cameras.bin, images.bin, points3D.bin
  bool operator==(const Selection&) const = default;
  json::Value to_json() const;
  static Result<Selection> from_json(const json::Value& v);
};

Status save(const stdfs::path& output, const ModelAssessment& selected,
            const CancellationToken& cancel);
Result<Selection> prepare(const stdfs::path& output, const ModelAssessment& selected,
                          const CancellationToken& cancel);
// The recorded model folder; none when there is no record.
Result<std::optional<stdfs::path>> read(const stdfs::path& output);
Result<stdfs::path> model_path(const stdfs::path& output, std::string_view name);
Result<ModelFile> fingerprint(const stdfs::path& dir, std::string_view name,
                              const CancellationToken& cancel);
Status check_cancel(const CancellationToken& cancel);

}  // namespace tz::engines::initialization_selection
