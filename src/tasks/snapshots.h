#pragma once
// The documents a task keeps besides its status: the snapshot of the configuration a run really
// used (from a project's state.json document or from the runner's in-memory state), the
// normalised request parameters, the re-synchronisation of saved parameters with a project, and
// the error record of a project artifact that cannot be reached.
#include <optional>
#include <string>

#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "media/video/generation_policy.h"
#include "project/checkpoints/state.h"
#include "project/store/catalog.h"
#include "tasks/records.h"

namespace tz::tasks {

// The actual-configuration snapshot of a state document (camelCase keys); keys sorted.
json::Value actual_snapshot(const json::Value& state);
// The same from the in-memory state at a runner checkpoint (no generation policy and no retry
// flag; those come from the document road).
json::Value checkpoint_snapshot(const project::PipelineStateFile& state);
// Takes a snapshot as the record's actual configuration: the record's generation policy becomes
// the snapshot's "generation_policy" (none when it is missing, null or does not read).
void apply_actual_configuration(TaskRecord& record, json::Value snapshot);
// Adds "inputs", "input_projection", "image_matching_strategy", "gps" and "backfill" from the
// state document.
void extend_actual_summary(json::Value& snapshot, const json::Value& state);

// The request parameters with their generation policy checked and written out, or
// "INVALID_ARGUMENT" "Invalid generation parameters" (not an object), the reader's
// "INVALID_DATA" (an unreadable policy) or "TASK_ERROR" for a policy that breaks its rules.
ServiceResult<json::Value> generation_parameters(const std::optional<json::Value>& parameters);

// Brings saved parameters in line with a project: the saved policy (none removes it), the
// camera-grouping policy version and the ordinary-image-preparation version. Parameters that
// are not an object give "INVALID_DATA" "Invalid saved generation parameters".
ServiceResult<void> sync_saved_generation_policy(
    std::optional<json::Value>& parameters, const std::optional<media::GenerationPolicy>& saved);
ServiceResult<void> sync_saved_camera_grouping_policy(std::optional<json::Value>& parameters,
                                                      std::optional<uint32_t> version);
ServiceResult<void> sync_saved_ordinary_image_preparation(std::optional<json::Value>& parameters,
                                                          std::optional<uint32_t> version);

// The request without its two policy-version keys, for comparing repeated requests.
std::optional<json::Value> camera_grouping_request_intent(
    const std::optional<json::Value>& parameters);

inline constexpr const char* kArtifactUnavailableMessage = project::kModelUnavailableMessage;
// "ARTIFACT_UNAVAILABLE" with the given message or the default, naming the latest run's logs.
TaskError artifact_unavailable(const TaskRecord& record,
                               std::optional<std::string> message = std::nullopt);

}  // namespace tz::tasks
