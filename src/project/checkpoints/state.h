#pragma once
// state.json: the checkpoint record of a project's pipeline (PipelineStateFile): the stage, the
// preset, the completion flags and one checkpoint per kind of work, and the re-shoot progress
// (ReshootState). Neighbouring records are read and written by their own modules; checkpoints
// whose owners keep no reader yet (the multi-source inputs and the image sequence facts) are
// carried whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "project/records/artifact_manifest.h"
#include "project/reshoot/connection_proof.h"
#include "project/records/creation_intent.h"
#include "project/checkpoints/frames.h"
#include "project/records/metadata.h"
#include "project/records/neighbour_types.h"
#include "project/reshoot/reshoot.h"
#include "project/checkpoints/training.h"

namespace tz::project {

struct ReshootState {
  std::optional<ConnectionProof> connection_proof;
  std::optional<ReshootRecipe> recipe;
  bool source_snapshot_complete = false;
  bool supplemental_frames_complete = false;
  bool supplemental_features_complete = false;
  bool incremental_matching_complete = false;
  bool incremental_reconstruction_complete = false;
  uint64_t source_image_count = 0;
  uint64_t reshoot_frame_count = 0;
  uint64_t mask_count = 0;
  bool has_alpha = false;
  std::optional<uint32_t> colmap_input_version;
  uint64_t registered_reshoot_count = 0;
  std::optional<std::string> snapshot_v3_identity;
  bool snapshot_v3_ready = false;

  json::Value to_json() const;
  static Result<ReshootState> from_json(const json::Value& v);
  bool operator==(const ReshootState&) const = default;
};

struct PipelineStateFile {
  std::optional<GpuSelection> gpu_selection;
  std::optional<ResolvedHardwarePlan> resolved_hardware;
  std::optional<uint32_t> ordinary_image_preparation_version;
  std::optional<uint32_t> camera_grouping_policy_version;
  std::optional<uint32_t> ba_policy_version;
  std::optional<ProjectCreationState> creation;
  std::optional<ProjectOutput> validated_output;
  ArtifactManifestSet artifact_manifests;
  std::optional<InputCheckpoint> inputs;
  std::optional<GenerationPolicy> generation_policy;
  std::vector<std::string> retry_cache_pending;
  std::optional<std::string> database_recovery_pending;
  std::optional<bool> actual_transparency;
  std::optional<GpsCheckpoint> gps;
  ImageMatchingStrategy image_matching_strategy = ImageMatchingStrategy::Exhaustive;
  std::optional<TemporaryPngFocalCheckpoint> temporary_png_focal;
  VideoProjection video_projection = VideoProjection::Perspective;
  std::optional<PanoramaCheckpoint> panorama;
  std::optional<PipelineOptimizationConfig> configuration;
  PipelineStage stage = PipelineStage::Created;
  Quality preset = Quality::Balanced;
  std::optional<VideoInfo> video;
  ProjectInputType input_type = ProjectInputType::Video;
  std::optional<ImageSequenceInfo> image_sequence;
  std::optional<FrameState> frames;
  bool planner_enabled = false;
  std::optional<uint32_t> resolution_policy_version;
  std::optional<PlannerResolutionPlan> resolution_plan;
  BridgeBackfillCheckpoint bridge_backfill;
  BrushTrainingCheckpoint brush_training;
  bool features_complete = false;
  bool matching_complete = false;
  bool reconstruction_complete = false;
  bool brush_complete = false;
  std::optional<ReshootState> reshoot;

  // The record of a project that has just been created.
  static PipelineStateFile created_for(Quality quality, ProjectInputType input_type);

  // True when the saved state belongs to an automatic retry.
  bool automatically_retried() const;

  json::Value to_json() const;
  std::string pretty() const { return to_json().pretty(); }
  std::string compact() const { return to_json().dump(); }
  static Result<PipelineStateFile> from_json(const json::Value& v);
  // Parses the whole text of state.json.
  static Result<PipelineStateFile> parse(std::string_view text);
  bool operator==(const PipelineStateFile&) const = default;
};

// Compact [re-shoot state or null, brushComplete, brushTraining, gps or null, stage], compared
// byte for byte before and after a re-shoot normalisation.
std::string reshoot_comparison_form(const PipelineStateFile& state);

}  // namespace tz::project
