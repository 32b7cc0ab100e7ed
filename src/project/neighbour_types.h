#pragma once
// The types of neighbouring modules that the project records embed: the quality preset, the
// frame plan and the generation policy from their modules; stand-ins for the pipeline stage and
// the video projection as plain values, and every checkpoint whose owner keeps its own reader as an
// opaque JSON value (so reading and writing a state file never loses what it holds). The owning
// modules replace these with their own types.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pipeline/generation_policy.h"
#include "presets/quality.h"
#include "video/frame_plan.h"

namespace tz::project {

// Quality preset: "fast", "balanced", "high".
using presets::Quality;
using presets::quality_from_json;
using presets::to_json_string;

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

// The frame plan of a video and its planned frames.
using video::FramePlan;
using video::PlannedFrame;

// Checkpoints and records owned elsewhere, carried whole.
using GpuSelection = json::Value;
using ResolvedHardwarePlan = json::Value;
using ArtifactManifestSet = json::Value;  // {"version", "entries"}
using InputCheckpoint = json::Value;
using pipeline::GenerationPolicy;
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
