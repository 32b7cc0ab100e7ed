#pragma once
// Mapper initialisation recovery: when the first, unconstrained mapper run ends without a sparse
// model, or with implausible intrinsics while too few images registered, up to three further runs
// start from alternative first images (chosen from the feature database's verified pairs), each in
// its own "initialization-attempt-<uuid>" folder beside the output folder; a better valid model is
// adopted into the output folder and recorded. Also the rules of which mapper commands may be
// re-run, how one command is rewritten for an attempt, and the seed image selection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/errors/failure.h"
#include "core/threads/cancel.h"
#include "engines/colmap/assessment/ba_backend.h"
#include "engines/colmap/assessment/mapper_assessment.h"
#include "engines/colmap/runner.h"
#include "sfm/database/sqlite.h"

namespace tz::engines {

struct InitializationRequest {
  stdfs::path database_path;
  std::optional<std::unordered_set<std::string>> image_names;
};

struct SeedSelection {
  std::vector<uint32_t> image_ids;  // at most 3, in trial order
  uint64_t input_images = 0;
};

bool option_present(const ColmapArgs& arguments, std::string_view name);
Result<std::optional<stdfs::path>> option_path(const ColmapArgs& arguments, std::string_view name,
                                               const stdfs::path& working_directory);
std::vector<std::optional<std::string>> option_explicitly_disabled(const ColmapArgs& arguments,
                                                                   std::string_view name);
Result<sqlite::Database> open_database(const stdfs::path& path);
// The request when the command may be re-run from other first images; none when it may not.
Result<std::optional<InitializationRequest>> eligible_request(const ColmapArgs& arguments,
                                                              const stdfs::path& working_directory);
Result<ColmapArgs> recovery_args(const ColmapArgs& arguments, const stdfs::path& attempt_folder,
                                 uint32_t image_id);
Result<stdfs::path> create_attempt_output(const stdfs::path& output);

// Up to three first images from the database's verified pairs. Blocking.
Result<SeedSelection> select_seed_images(const InitializationRequest& request,
                                         const CancellationToken& cancel);

bool should_recover(const ModelAssessment& model, uint64_t input_images);

// The inputs of one mapper run, shared by the single run, the fallback and the recovery.
struct MapperRun {
  ColmapArgs arguments;       // with the decision's backend options
  ColmapArgs base_arguments;  // without any backend option
  BaSelection ba_decision;
  stdfs::path log_path;
  stdfs::path colmap;
  stdfs::path output_path;
  stdfs::path working_directory;
  process::UpdateCallback on_update;
};

Status recover_mapper_initialization(std::optional<EngineProcessFailure> first_failure,
                                     MapperRun run, const process::ProcessManager& manager);

}  // namespace tz::engines
