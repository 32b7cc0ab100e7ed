#pragma once
// The proof that a dataset's initialisation files are the system's own: the receipt
// ".tremozin-initialization.json" in the dataset folder lists the identities of the owned files,
// bound to the state that produced them (re-shoot source digest and frame, GPS transform,
// dataset identity). Also the path rule for files the project may trust, the staging area of new
// initialisations, and the checks run before a saved training continues and before every
// trainer start.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "pipeline/training/brush_initialization/contract.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline {

inline constexpr std::string_view kInitializationReceiptName = ".tremozin-initialization.json";
// A receipt's size beyond the dataset identity its binding carries (see `known_owned`).
inline constexpr uint64_t kReceiptMaxBytes = 65536;
inline constexpr size_t kMaxOwnedIdentities = 16;

// "Training initialization provenance is missing or incompatible".
Error invalid_initialization();

// The state an initialisation belongs to; every field may be null.
struct InitializationBinding {
  std::optional<std::string> source_sha256;
  std::optional<std::string> coordinate_frame_id;
  std::optional<json::Value> transform;
  std::optional<std::string> dataset_identity;

  static Result<InitializationBinding> from_state(const project::PipelineStateFile& state);
  json::Value to_json() const;
  static Result<InitializationBinding> from_json(const json::Value& v);
  bool operator==(const InitializationBinding&) const = default;
};

struct InitializationReceipt {
  uint32_t version = 1;
  InitializationBinding binding;
  std::vector<GaussianIdentity> owned;

  json::Value to_json() const;
  static Result<InitializationReceipt> from_json(const json::Value& v);
  bool operator==(const InitializationReceipt&) const = default;
};

// Accepts a path below an absolute project root whose components are plain names and none of
// them a symbolic link (components that do not exist yet are fine).
Status owned_path(const std::filesystem::path& root, const std::filesystem::path& path);

// A new empty "init.ply" in work/initialization-staging/UUID.
Result<std::filesystem::path> staging_path(const project::ProjectPaths& paths);

// Removes its staged file and then the folder holding it, ignoring failures.
class StagedInitialization {
 public:
  explicit StagedInitialization(std::filesystem::path file) : file_(std::move(file)) {}
  StagedInitialization(StagedInitialization&& o) noexcept : file_(std::move(o.file_)) {
    o.file_.clear();
  }
  StagedInitialization(const StagedInitialization&) = delete;
  StagedInitialization& operator=(const StagedInitialization&) = delete;
  ~StagedInitialization();
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The identities the system owns in a dataset: the given ones, the receipt's (when it is bound
// to this state) and the initialisation files whose digest is the legacy or re-shoot source
// digest. Sorted by digest, without repeats, at most 16. A receipt larger than 65,536 bytes plus
// the written length of the state's dataset identity is refused unread.
Result<std::vector<GaussianIdentity>> known_owned(const std::filesystem::path& dataset,
                                                  std::vector<GaussianIdentity> known,
                                                  const project::ProjectPaths& paths,
                                                  const project::PipelineStateFile& state,
                                                  const CancellationToken& token);
Status persist_receipt(const std::vector<GaussianIdentity>& owned,
                       const project::ProjectPaths& paths, const project::PipelineStateFile& state,
                       const std::filesystem::path& dataset);
// Before a saved training continues: the owned identities, their receipt, and the dataset made
// safe by archiving every other owned initialisation.
Status prepare_saved(const project::ProjectPaths& paths, const project::PipelineStateFile& state,
                     const std::filesystem::path& dataset,
                     const std::optional<InitializationContract>& contract,
                     const CancellationToken& token);
// The start check, on the blocking pool.
Status verify_start(const project::ProjectPaths& paths, const std::filesystem::path& dataset,
                    const std::optional<InitializationContract>& contract,
                    const CancellationToken& token);

}  // namespace tz::pipeline
