#pragma once
// The mapping stage of a collection and the choice of its authoritative model.
//
// `collection_mapper` runs one mapper pass into the attempt folder "colmap/sparse-attempt-N"
// (N the reconstruction fallbacks used), moving an earlier folder of that number aside. The
// first pass (`run_collection_mapping`) picks the attempt's best model, checks that an
// incremental re-shoot kept the frozen source's coordinate frame, and either writes the model
// to "colmap/authoritative", falls back to a full reconstruction once, or fails. After the joint
// bridge, `reconcile_collection_reconstruction` checks that the new sources registered, widens
// the matching once when none did, maps again and applies the same rules.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/roads/collection/stages/run.h"
#include "presets/quality/quality.h"

namespace tz::pipeline::collection {

inline constexpr std::string_view kNoUsableModel = "稀疏重建没有可用的注册图像或三维点";
inline constexpr std::string_view kReshootNotRegistered = "补拍画面未能注册到同一场景";
inline constexpr std::string_view kFrozenFrameChanged =
    "Reshoot reconstruction changed the frozen source coordinate frame";
inline constexpr std::string_view kNewSourcesNotJoined =
    "补拍画面没有成功加入原项目。请确保新旧素材有足够重叠。";
inline constexpr std::string_view kFallbackNotice = "当前方案未能完成，正在自动改用更耗时的方案。";
inline constexpr std::string_view kRecipeIncompatible =
    "Saved training recipe is incompatible with the regenerated training dataset";

// Why a fallback is asked for: new sources not registered, frozen frame changed, training.
enum class CollectionFallback : uint8_t { Unregistered = 0, CoordinateFrame = 1, Training = 2 };

// The mapper attempt number: the plan's reconstruction fallbacks used, else the recipe's.
uint32_t mapper_attempt(const project::PipelineStateFile& state);
// The trainer attempt number: the recipe's training fallbacks.
uint32_t trainer_attempt(const project::PipelineStateFile& state);
stdfs::path sparse_attempt(const project::ProjectPaths& paths,
                           const project::PipelineStateFile& state);
// The reusable trainer output of "brush/collection-training-N", if any.
std::optional<stdfs::path> collection_candidate(const project::ProjectPaths& paths,
                                                const project::PipelineStateFile& state);

// One mapper pass; the transparency flag.
// The blocking job that looks for real transparency in the mapper's images; a job that fails is
// the plain message of its failure.
inline constexpr std::string_view kMapperTransparencyJob = "collection_mapper_transparency";

Result<bool> collection_mapper(const StageRun& run, const std::optional<stdfs::path>& base_model,
                               const InputCheckpoint& checkpoint,
                               const project::PipelineStateFile& state);

// Every base camera equal in some candidate camera, every base image present with the same id,
// camera and name and the same pose (rotation within 1e-10, translation within 1e-8 relative).
Result<bool> collection_coordinates_match(const stdfs::path& base, const stdfs::path& candidate);

// Applies the re-shoot fallback of `kind` to the state's plan and recipe; false changes nothing.
bool apply_collection_fallback(project::PipelineStateFile& state, CollectionFallback kind);

// Resets the state and the checkpoint for a new reconstruction.
void prepare_collection_reconstruction_retry(project::PipelineStateFile& state,
                                             InputCheckpoint& checkpoint);

// The first mapping after matching, up to an accepted "colmap/authoritative".
Status run_collection_mapping(const StageRun& run, project::PipelineStateFile& state,
                              InputCheckpoint& checkpoint);
// The same as the run's stage loop calls it: nothing when "reconstructionComplete" is set.
Status run_collection_mapping_stage(const StageRun& run, project::PipelineStateFile& state,
                                    InputCheckpoint& checkpoint);

// The reconciliation after the joint bridge (nothing for an imported reconstruction).
Status reconcile_collection_reconstruction(const StageRun& run, project::PipelineStateFile& state,
                                           InputCheckpoint& checkpoint, presets::Quality quality);

// Ties the saved trainer preset to the identity of a regenerated training dataset.
Status bind_collection_training_recipe(project::PipelineStateFile& state,
                                       const std::string& identity, bool force);

}  // namespace tz::pipeline::collection
