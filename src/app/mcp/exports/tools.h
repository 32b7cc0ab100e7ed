#pragma once
// The agents' model export tools (start_model_export, get_model_export_status,
// confirm_model_export, cancel_model_export) over the desktop's export jobs, and the public view
// of one job that every answer describing a job is.
#include <string_view>

#include "app/exports/agent/jobs.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"

namespace tz::app::mcp {

// The nine keys agents read, with the SPZ question while the job waits for its answer.
json::Value public_job(const exports::Job& job);
// The same question's block: six keys.
json::Value confirmation_block(const exports::Job& job);

// One export tool call; without the desktop's job controller (a server without the window)
// every tool refuses.
ServiceResult<json::Value> export_tool(exports::JobController* jobs, std::string_view name,
                                       const json::Value& arguments);

// The "model_export" part of get_app_status; the job file's error when the stored jobs cannot
// be read.
ServiceResult<json::Value> export_availability(exports::JobController* jobs);

}  // namespace tz::app::mcp
