#pragma once
// The records of neighbouring modules that the project records embed, under the names the
// project records use: the quality preset, the optimisation configuration and the trainer
// presets and resolution plan from presets, the GPU selection and resolved hardware plan from
// engines, the video projection, video facts, frame plan and checkpoints from video, and the
// generation policy from pipeline, and the fine splat budget (project/checkpoints/splat_budget.h).
// The pipeline stage is kept here as a plain enumeration, and checkpoints whose owners keep no
// reader of their own yet are carried whole as JSON values, so reading and writing a state file
// never loses what they hold.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/colmap/temporary_png_focal_workaround.h"
#include "engines/gpu/hardware_plan.h"
#include "engines/gpu/selection.h"
#include "media/images/projection.h"
#include "media/panorama/checkpoint.h"
#include "media/video/bridge_backfill.h"
#include "media/video/frame_plan.h"
#include "media/video/generation_policy.h"
#include "media/video/probe.h"
#include "presets/config.h"
#include "presets/quality/quality.h"
#include "presets/trainer_profile.h"
#include "project/checkpoints/splat_budget.h"
#include "sfm/gps/gps.h"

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
using media::to_json_string;
using media::video_projection_from_json;
using media::VideoProjection;

// The frame plan of a video and its planned frames, the probed video facts, the panorama cache
// checkpoint and the checkpoint of the temporary PNG focal workaround.
using media::FramePlan;
using media::PanoramaCheckpoint;
using media::PlannedFrame;
using media::VideoInfo;
using TemporaryPngFocalCheckpoint = engines::temporary_png_focal_workaround::Checkpoint;

// The saved GPU choice and the hardware plan resolved from it.
using engines::GpuSelection;
using engines::ResolvedHardwarePlan;

// The optimisation configuration snapshot, the trainer presets and the resolution plan.
using presets::PipelineOptimizationConfig;
using presets::PlannerResolutionPlan;
using presets::ResolvedBrushTrainingPreset;

using media::BridgeBackfillCheckpoint;
using media::GenerationPolicy;

// Checkpoints and records whose owners keep no reader of their own yet, carried whole.
using InputCheckpoint = json::Value;
// The georeferencing checkpoint ("gps") is the GPS records' own.
using GpsCheckpoint = sfm::gps::Checkpoint;
using ImageSequenceInfo = json::Value;

// Reads an opaque checkpoint that must at least be a JSON object.
Result<json::Value> decode_object(const json::Value& v, std::string_view what);

}  // namespace tz::project
