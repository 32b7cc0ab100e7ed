#pragma once
// The identities of what a stage was computed from: the saved policy check and the two policy
// bindings that fold the preparation and camera-grouping versions into an identity, the source
// identity of a multi-source run (the upstream of "prepared") and the trainer-candidate recipe
// identity (part of the candidate's cache key and its semantic identity). Each is the SHA-256,
// in lower-case hex, of a compact JSON array.
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "pipeline/artifacts/input_checkpoint.h"
#include "project/checkpoints/state.h"

namespace tz::pipeline {

// Refuses saved preparation and camera-grouping policy versions of the state, the checkpoint and
// its sources that disagree or are unsupported (plain messages).
Status validate_collection_camera_policy(const project::PipelineStateFile& state,
                                         const InputCheckpointView& inputs);

// Absent versions give the identity unchanged; a supported version gives the digest of
// [tag, identity, version].
Result<std::string> bind_camera_policy_identity(std::string_view identity,
                                                std::optional<uint32_t> version);
Result<std::string> bind_ordinary_preparation_identity(std::string_view identity,
                                                       std::optional<uint32_t> version);

Result<std::string> source_identity(const project::PipelineStateFile& state,
                                    const InputCheckpointView& inputs);

Result<std::string> candidate_recipe_identity(const project::PipelineStateFile& state);

// The "trainingFallbacks" count of the state's re-shoot recipe, 0 without one: the n of the
// candidate folder "collection-training-{n}".
uint8_t training_fallbacks(const project::PipelineStateFile& state);

}  // namespace tz::pipeline
