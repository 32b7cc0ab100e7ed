#pragma once
// The re-shoot commands of the desktop: whether a finished project can take a re-shoot, whether
// new material fits it, and the start of the re-shoot task (answered at once, or when the run
// has ended).
#include <optional>
#include <string>

#include "app/bus/ipc.h"
#include "app/commands/table.h"
#include "core/errors/service_error.h"
#include "engines/gpu/selection.h"
#include "media/video/generation_policy.h"
#include "pipeline/roads/reshoot/entry/reports.h"
#include "presets/quality/quality.h"
#include "project/reshoot/reshoot.h"
#include "tasks/records.h"

namespace tz::app::commands {

struct IncrementalReshootRequest {
  std::optional<media::GenerationPolicy> generationPolicy;
  std::optional<project::ReshootOptions> reshootOptions;
  std::string sourceProjectId;
  std::string reshootPath;
  pipeline::reshoot_runner::ReshootInputType inputType =
      pipeline::reshoot_runner::ReshootInputType::Video;
  std::string projectsRoot;
  std::optional<std::string> workspaceTaskId;
  std::optional<presets::Quality> quality;
  std::optional<bool> plannerEnabled;
  std::optional<engines::GpuSelection> gpuSelection;

  // Unknown keys ignored; also the array form of the ten values.
  static Result<IncrementalReshootRequest> from_json(const json::Value& v);
};

// Checks the request against the source project and the new material as they are now, creates
// the re-shoot task and starts it.
ServiceResult<tasks::StartReceipt> start_gui_reshoot(const Context& context,
                                                     const IncrementalReshootRequest& request);

void add_reshoot_commands(bus::CommandTable& table, const Context& context);

}  // namespace tz::app::commands
