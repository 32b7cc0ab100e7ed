#pragma once
// The records in which the planner's effectiveness is reported: the frame plan, the first sparse
// model, the bridge backfill, the trainer settings, the published result and the stage times,
// the two enumerations they use, and CollectionTelemetry, the per-collection subset kept in a
// multi-source run's input checkpoint (the only place any of them is read back).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/colmap/acceleration.h"
#include "media/video/frame_plan.h"
#include "media/video/generation_policy.h"
#include "media/video/probe.h"
#include "presets/quality/quality.h"

namespace tz::pipeline {

enum class PlannerGpuVendor : uint8_t { Nvidia, Amd, Intel, Apple, Other, Unknown };
std::string_view to_json_string(PlannerGpuVendor v);
Result<PlannerGpuVendor> planner_gpu_vendor_from_json(const json::Value& v);

enum class PlannerBridgeStatus : uint8_t {
  NotApplicable,
  NotEvaluated,
  NotNeeded,
  NoBudget,
  Running,
  Completed,
  FailedRolledBack,
};
std::string_view to_json_string(PlannerBridgeStatus s);
Result<PlannerBridgeStatus> planner_bridge_status_from_json(const json::Value& v);

// Every record below writes all of its keys, an absent value as null.
struct PlannerFramePlanMetrics {
  uint64_t sourceWidth = 0;
  uint64_t sourceHeight = 0;
  uint64_t sourceItemCount = 0;
  std::optional<double> configuredTargetFps;
  std::optional<double> configuredCandidateFps;
  std::optional<double> effectiveTargetFps;
  std::optional<double> effectiveCandidateFps;
  uint64_t initialSelectedCount = 0;
  uint64_t candidateCount = 0;
  bool minimumFrameOverrideApplied = false;
  bool minimumFrameTargetUnreachable = false;

  // The record of a video input under the configuration in force: none when the video's
  // duration is not a finite positive number. `removal_fps` is a material's own removal rate.
  static std::optional<PlannerFramePlanMetrics> video(
      const media::VideoInfo& video, const media::FramePlan& plan, presets::Quality quality,
      const std::optional<media::GenerationPolicy>& policy, std::optional<double> removal_fps);
  // The record of an image input: its size and image count, no rates, both flags false.
  static PlannerFramePlanMetrics images(uint64_t width, uint64_t height, uint64_t count);

  json::Value to_json() const;
  static Result<PlannerFramePlanMetrics> from_json(const json::Value& v);
  bool operator==(const PlannerFramePlanMetrics&) const = default;
};

struct PlannerInitialReconstructionMetrics {
  uint64_t inputImages = 0;
  uint64_t registeredImages = 0;
  uint64_t points3d = 0;
  engines::ColmapBackend backend = engines::ColmapBackend::Cpu;
  bool allowTwoViewTracks = false;

  json::Value to_json() const;
  static Result<PlannerInitialReconstructionMetrics> from_json(const json::Value& v);
  bool operator==(const PlannerInitialReconstructionMetrics&) const = default;
};

struct PlannerBridgeMetrics {
  PlannerBridgeStatus status = PlannerBridgeStatus::NotEvaluated;
  double triggerRatio = 0;
  uint64_t availableBudget = 0;
  uint64_t requestedFrames = 0;
  uint64_t addedFrames = 0;
  uint64_t internalBridgeCount = 0;
  uint64_t edgeExtensionCount = 0;
  std::optional<uint64_t> durationMs;
  uint64_t initialInputImages = 0;
  uint64_t initialRegisteredImages = 0;
  uint64_t initialPoints3d = 0;
  uint64_t finalInputImages = 0;
  uint64_t finalRegisteredImages = 0;
  uint64_t finalPoints3d = 0;
  bool adopted = false;

  json::Value to_json() const;
  static Result<PlannerBridgeMetrics> from_json(const json::Value& v);
  bool operator==(const PlannerBridgeMetrics&) const = default;
};

struct PlannerBrushMetrics {
  std::optional<presets::BrushTrainingProfile> initialProfile;
  std::optional<presets::BrushTrainingProfile> finalProfile;
  std::optional<uint64_t> detectedTotalMemoryMb;
  std::optional<uint32_t> maxResolution;
  std::optional<uint64_t> totalSteps;
  std::optional<float> growthGradThreshold;
  std::optional<float> growthSelectFraction;
  std::optional<uint32_t> growthStopIter;
  std::optional<uint32_t> refineEvery;
  std::optional<uint32_t> maxSplats;
  bool oomRetryUsed = false;

  json::Value to_json() const;
  bool operator==(const PlannerBrushMetrics&) const = default;
};

struct PlannerFinalResultMetrics {
  uint64_t inputImages = 0;
  uint64_t registeredImages = 0;
  uint64_t points3d = 0;
  uint64_t splatCount = 0;
  uint64_t plySizeBytes = 0;

  json::Value to_json() const;
  bool operator==(const PlannerFinalResultMetrics&) const = default;
};

// Milliseconds per timed stage; planning frames has no slot.
struct PlannerStageDurationMetrics {
  std::optional<uint64_t> probingVideoMs;
  std::optional<uint64_t> extractingFramesMs;
  std::optional<uint64_t> extractingFeaturesMs;
  std::optional<uint64_t> matchingMs;
  std::optional<uint64_t> reconstructingMs;
  std::optional<uint64_t> validatingReconstructionMs;
  std::optional<uint64_t> trainingSplatsMs;
  std::optional<uint64_t> exportingMs;

  json::Value to_json() const;
  bool operator==(const PlannerStageDurationMetrics&) const = default;
};

// Saved under "telemetry" of a multi-source input checkpoint; absent keys are left out.
struct CollectionTelemetry {
  std::optional<PlannerGpuVendor> gpuVendor;
  std::optional<std::string> sourceId;
  std::optional<std::string> sourceIdentity;
  std::optional<PlannerFramePlanMetrics> framePlan;
  std::optional<PlannerInitialReconstructionMetrics> initialReconstruction;
  std::optional<PlannerBridgeMetrics> bridge;

  json::Value to_json() const;
  static Result<CollectionTelemetry> from_json(const json::Value& v);
  bool operator==(const CollectionTelemetry&) const = default;
};

}  // namespace tz::pipeline
