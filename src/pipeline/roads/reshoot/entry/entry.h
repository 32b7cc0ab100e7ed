#pragma once
// The entry of a re-shoot run: a finished source project and a new capture become a new project
// whose project.json carries the re-shoot provenance and whose state.json carries the re-shoot
// section with its version-2 recipe, ready for the dispatcher's re-shoot road. A run that carries
// a generation request goes to the multi-source runner instead, and one without confirmed
// options to the legacy road. Everything the user confirmed (the source identity, the input
// identity, the probe's verdict, the novelty of the capture) is checked again, before and after
// the project is created. The source project is only read.
//
// The run object's services (catalogue, project store, engines, hardware plan, the dispatcher)
// and the other roads are reached through `EntryServices`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/files/input_access.h"
#include "media/video/generation_policy.h"
#include "pipeline/publication/result.h"
#include "pipeline/reshoot/source/identity.h"
#include "pipeline/reshoot/source/inspection.h"
#include "pipeline/roads/reshoot/entry/reports.h"
#include "presets/quality/quality.h"
#include "project/checkpoints/state.h"
#include "project/records/identity.h"
#include "project/reshoot/reshoot.h"
#include "project/store/paths.h"

namespace tz::pipeline::reshoot_runner {

struct ReshootRequest {
  project::Uuid source_id;
  std::filesystem::path input;
  bool input_is_folder = false;
  std::filesystem::path projects_root;
  presets::Quality quality = presets::Quality::Balanced;
};

struct EntryServices {
  // What the run object was built with.
  bool has_generation_request = false;
  std::optional<project::ReshootOptions> options;
  std::optional<media::GenerationPolicy> policy;
  bool planner_enabled = false;
  bool gps = false;

  // The other roads.
  std::function<Result<PipelineResult>(const ReshootRequest&)> generate_inputs;
  std::function<Result<PipelineResult>(const ReshootRequest&)> legacy;

  // The source and the capture.
  std::function<Result<reshoot_source::SourceAssets>(const project::Uuid&)> source_assets;
  std::function<Result<reshoot_source::ReshootSourceInfo>(const project::Uuid&)> inspect_source;
  std::function<Result<ReshootInputInfo>(const ReshootRequest&)> probe_input;
  std::function<Result<std::string>(const std::filesystem::path&)> input_identity;
  // How the run opens a file of the capture: once, never through a link (none: anywhere).
  fs::InputOpen open_input;
  std::function<Result<std::string>(const reshoot_source::SourceAssets&)> source_identity;
  // The source's published model from the catalogue, if it names one.
  std::function<std::optional<std::filesystem::path>(const reshoot_source::SourceAssets&)>
      source_model_path;

  // The run: the frame plan of the capture, the engines, the new project (bound to the run's
  // creation intent, with a child of its token), its hardware plan, its optimisation
  // configuration, and the dispatcher.
  std::function<Status(const ReshootRequest&)> record_input_plan;
  std::function<Status()> verify_engines;
  std::function<Result<project::ProjectPaths>(const ReshootRequest&)> create_project;
  std::function<void(project::PipelineStateFile&)> save_hardware_plan;
  std::function<std::optional<presets::PipelineOptimizationConfig>()> configuration;
  std::function<Result<PipelineResult>(const project::ProjectPaths&)> execute_project;
  // A new batch identifier (32 lower-case hex digits).
  std::function<std::string()> batch_id;
};

// The source name followed by "_补拍".
std::string reshoot_project_name(std::string_view source_name);

Result<PipelineResult> generate_incremental_reshoot(const ReshootRequest& request,
                                                    const EntryServices& services);

}  // namespace tz::pipeline::reshoot_runner
