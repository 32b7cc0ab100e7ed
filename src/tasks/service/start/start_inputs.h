#pragma once
// The input checks of a start that reads its inputs afresh (a new task, or a continued task that
// never got a project): every path authorised by the invocation's access rule, a materials
// request fitting the camera policy, an agent's re-shoot source still the project it inspected
// (through a short-lived run of the service's factory), and a recorded video identity still
// matching the file.
#include <optional>

#include "core/errors/service_error.h"
#include "engines/paths.h"
#include "pipeline/materials/access/invocation_access.h"
#include "pipeline/materials/inputs/request.h"
#include "tasks/records.h"
#include "tasks/service/run/pipeline_run.h"

namespace tz::tasks {

// What the access rule checks of a request: its materials' own paths (or its COLMAP folders) and
// every file it reads.
Result<pipeline::InputsAccessRequest> access_request_of(const pipeline::GenerationInputs& request);

ServiceResult<void> check_start_inputs(const TaskRecord& record,
                                       const std::optional<pipeline::InvocationAccess>& access,
                                       const engines::EnginePaths& paths,
                                       const PipelineFactory& factory);

}  // namespace tz::tasks
