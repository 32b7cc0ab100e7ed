#pragma once
// The agent's view of one task record: the record's snake_case form without its request
// parameters, idempotency key and retained events, its runs rebuilt smaller (the last eight
// trainer executions, the hardware plan without device identifiers, no log locations), the
// stored inputs reduced to per-source summaries without file lists, and every error message
// redacted. Pure: it reads nothing but the record.
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "tasks/records.h"

namespace tz::app::mcp {

// INVALID_DATA with the JSON writer's text when the record cannot be written.
ServiceResult<json::Value> public_task(tasks::TaskRecord record);
// Views of a list, in order; the first failure fails the whole list.
ServiceResult<json::Value> public_tasks(std::vector<tasks::TaskRecord> records);

// One stored input source (snake_case) as the agent sees it: counts instead of lists.
json::Value public_input_source(const json::Value& source);
// The source's frame plan without its frame lists; none unless "video" is set and "frames" is
// an object.
std::optional<json::Value> bounded_source_frame_plan(const json::Value& source);

}  // namespace tz::app::mcp
