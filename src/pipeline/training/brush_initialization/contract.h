#pragma once
// Which initial point clouds in a training dataset the system put there itself. The trainer
// picks up "init.ply" (and warm-start files "init.warm-UUID.ply") from its dataset folder, so
// before it starts, every such file must be accounted for: the dataset lies strictly inside its
// project through real directories, the tree holds no links, special files or unknown PLY files,
// each initialisation has a complete identity the system owns, and exactly the expected "init.ply"
// is visible. These checks are blocking and never change the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"

namespace tz::pipeline {

// The identity of one Gaussian PLY: digest of the file's bytes, vertex count and SH degree.
struct GaussianIdentity {
  std::string sha256;
  uint64_t splatCount = 0;
  uint32_t shDegree = 0;

  // Splats present, SH degree at most 3, 64 hexadecimal digits.
  bool complete() const;
  json::Value to_json() const;
  // The object form (unknown keys skipped) or the array of the three values.
  static Result<GaussianIdentity> from_json(const json::Value& v);
  bool operator==(const GaussianIdentity&) const = default;
};

// What the visible "init.ply" of a dataset must be; `route` is the caller's saved route.
struct InitializationContract {
  GaussianIdentity identity;
  std::string route;

  bool complete() const;
  bool operator==(const InitializationContract&) const = default;
};

struct DatasetInitialization {
  std::filesystem::path path;
  GaussianIdentity identity;
  bool operator==(const DatasetInitialization&) const = default;
};

// "Brush initialization contract: {message}" as a plain message.
Error initialization_refusal(std::string_view message);
// The I/O failure of a step with "training_preparation_operation=prepare_initialization",
// "path_role=training_initialization" and "io_substep={substep}"; other errors unchanged.
Error initialization_io_context(Error e, std::string_view substep);
// Metadata without following a final link: the I/O error, or a refusal for anything but a
// directory.
Status checked_directory(const std::filesystem::path& path);

// "init.ply", or "init.warm-" + a canonical lower-case hyphenated UUID + ".ply".
bool known_initialization_name(std::string_view name);

// The dataset lies strictly inside the project, every folder on the way a real directory.
Status check_dataset_boundary(const std::filesystem::path& project,
                              const std::filesystem::path& dataset);
// Every initialisation file of the dataset with its identity, sorted by path.
Result<std::vector<DatasetInitialization>> dataset_initializations(
    const std::filesystem::path& project, const std::filesystem::path& dataset,
    const CancellationToken& token);
// The owned initialisation files to archive before training (the trusted visible one stays).
Result<std::vector<DatasetInitialization>> preparation_plan(
    const std::filesystem::path& project, const std::filesystem::path& dataset,
    const std::optional<InitializationContract>& contract,
    const std::vector<GaussianIdentity>& trusted, const CancellationToken& token);
// Just before the trainer starts: no initialisation without a contract, exactly the contract's
// "init.ply" with one.
Status verify_before_start(const std::filesystem::path& project,
                           const std::filesystem::path& dataset,
                           const std::optional<InitializationContract>& contract,
                           const CancellationToken& token);

}  // namespace tz::pipeline
