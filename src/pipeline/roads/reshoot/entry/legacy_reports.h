#pragma once
// The older forms of the two questions asked before a re-shoot (the desktop commands use them
// when no recipe version 2 is asked for): whether a finished project can take a same-camera
// re-shoot, and whether a new capture has the source camera's size. Neither writes anything.
// The catalogue, the model readers and the video probe are reached through
// `LegacyReportServices`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "media/video/probe.h"
#include "pipeline/planning/estimate.h"
#include "pipeline/reshoot/source/inspection.h"
#include "pipeline/roads/reshoot/entry/reports.h"
#include "presets/quality/quality.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/records/provenance.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::reshoot_runner {

// The cameras and registered images of a model, as the report needs them.
struct ModelFacts {
  std::vector<sfm::ColmapCamera> cameras;
  uint64_t registered_images = 0;
};

// A capture's prepared size and frame count, from the image scan or the video probe.
struct CaptureFacts {
  std::optional<media::VideoInfo> video;
  std::optional<uint64_t> image_count;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frames = 0;
  bool has_alpha = false;
};

struct LegacyReportServices {
  std::function<Result<std::pair<std::filesystem::path, project::ProjectMetadata>>(
      const project::Uuid&)>
      load_registered_project;
  std::function<Result<bool>(const std::filesystem::path&, const project::ProjectMetadata&)>
      durably_completed;
  std::function<Result<project::PipelineStateFile>(const std::filesystem::path& state_json)>
      read_state;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& project,
                                              const project::PipelineStateFile&)>
      reusable_reconstruction;
  std::function<Status(const std::filesystem::path& project, const std::filesystem::path& model,
                       const project::ProjectMetadata&, const project::PipelineStateFile&)>
      resolve_colmap_input;
  std::function<Result<ModelFacts>(const std::filesystem::path& model)> read_model;
  std::function<Result<ModelFacts>(const project::ImportedColmapProvenance&)> read_imported;
  std::function<Result<CaptureFacts>(const std::filesystem::path&, ReshootInputType,
                                     presets::Quality)>
      scan_capture;
  std::function<std::vector<RuntimeSample>()> runtime_samples;
};

Result<reshoot_source::ReshootSourceInfo> inspect_reshoot_source(
    const project::Uuid& id, const LegacyReportServices& services);

// "补拍画面必须与原项目保持相同分辨率：需要 W×H，当前为 w×h"
std::string same_size_reason(uint64_t source_width, uint64_t source_height, uint32_t prepared_width,
                             uint32_t prepared_height);

Result<ReshootInputInfo> probe_reshoot_input(const project::Uuid& id,
                                             const std::filesystem::path& input,
                                             ReshootInputType type, presets::Quality quality,
                                             const LegacyReportServices& services);

}  // namespace tz::pipeline::reshoot_runner
