#pragma once
// Stand-ins for the types of neighbouring modules that the project records embed, kept to what
// the records need: the quality preset, the pipeline stage, the video projection and the frame
// plan as plain values, and every checkpoint whose owner keeps its own reader as an opaque JSON
// value (so reading and writing a state file never loses what it holds). The owning modules
// replace these with their own types.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tz::project {

// Quality preset: "fast", "balanced", "high".
enum class Quality { Fast, Balanced, High };
std::string_view to_json_string(Quality q);
Result<Quality> quality_from_json(const json::Value& v);

// Pipeline stage texts, in declaration order.
enum class PipelineStage {
  Created,
  ProbingVideo,
  PlanningFrames,
  ExtractingFrames,
  ExtractingFeatures,
  Matching,
  Reconstructing,
  ValidatingReconstruction,
  TrainingSplats,
  Exporting,
  Completed,
  Failed,
  Cancelled,
};
std::string_view to_json_string(PipelineStage s);
Result<PipelineStage> pipeline_stage_from_json(const json::Value& v);

// Projection of a video input: "auto", "perspective", "equirectangular".
enum class VideoProjection { Auto, Perspective, Equirectangular };
std::string_view to_json_string(VideoProjection p);
Result<VideoProjection> video_projection_from_json(const json::Value& v);

// One planned frame of a video.
struct PlannedFrame {
  uint64_t source_frame_index = 0;
  double timestamp_seconds = 0;

  json::Value to_json() const;
  static Result<PlannedFrame> from_json(const json::Value& v);
  bool operator==(const PlannedFrame&) const = default;
};

// The facts of a frame plan that the frame record keeps.
struct FramePlan {
  std::optional<uint64_t> bridge_source_frames;
  std::vector<PlannedFrame> selected_frames;
  std::vector<PlannedFrame> candidate_frames;
  double retention_ratio = 0;
  double sampling_fps = 0;
  uint64_t estimated_frames = 0;
  uint64_t rescue_max_frames = 0;
  bool minimum_frame_override_applied = false;
};

// Checkpoints and records owned elsewhere, carried whole.
using GpuSelection = json::Value;
using ResolvedHardwarePlan = json::Value;
using ArtifactManifestSet = json::Value;  // {"version", "entries"}
using InputCheckpoint = json::Value;
using GenerationPolicy = json::Value;
using GpsCheckpoint = json::Value;
using TemporaryPngFocalCheckpoint = json::Value;
using PanoramaCheckpoint = json::Value;
using PipelineOptimizationConfig = json::Value;
using VideoInfo = json::Value;
using ImageSequenceInfo = json::Value;
using PlannerResolutionPlan = json::Value;
using BridgeBackfillCheckpoint = json::Value;  // {"status", ...}
using FineSplatBudget = json::Value;
using ResolvedBrushTrainingPreset = json::Value;
using ConnectionProof = json::Value;
using ReshootRecipe = json::Value;

// Defaults of the always-written checkpoints.
json::Value default_artifact_manifests();  // {"version":0,"entries":{}}
json::Value default_bridge_backfill();     // {"status":"notEvaluated"}

// Reads an opaque checkpoint that must at least be a JSON object.
Result<json::Value> decode_object(const json::Value& v, std::string_view what);

}  // namespace tz::project
