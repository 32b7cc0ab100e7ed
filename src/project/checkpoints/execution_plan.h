#pragma once
// The saved decisions of a multi-source run: the reconstruction road, what the trainer starts
// from, the matching road, the joint-bridge settings, the success rule for new captures and the
// automatic fallbacks allowed and used. Saved as "executionPlan" of the input checkpoint, so it
// lives with the project records; its compact JSON enters the trainer-candidate recipe and
// re-shoot connection identities, so its key order is part of the stored format.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::project {

struct ReshootRecipe;

// A sparse COLMAP model under the project's work folder; "relativePath" is relative to `work`.
struct SnapshotModel {
  std::string relativePath;
  std::string sha256;
  std::string coordinateFrameId;
  bool hasErp = false;
  std::vector<uint32_t> fixedImages;
  std::vector<uint32_t> fixedCameras;

  json::Value to_json() const;
  static Result<SnapshotModel> from_json(const json::Value& v);
  bool operator==(const SnapshotModel&) const = default;
};

// Tagged by "kind": "full", "incremental" (with "seed_model") or "imported" (with "model").
struct ReconstructionPlan {
  enum class Kind : uint8_t { Full, Incremental, Imported };
  Kind kind = Kind::Full;
  std::optional<SnapshotModel> seed_model;  // incremental only
  std::optional<SnapshotModel> model;       // imported only

  static ReconstructionPlan full() { return {}; }
  static ReconstructionPlan incremental(SnapshotModel m) { return {Kind::Incremental, m, {}}; }
  static ReconstructionPlan imported(SnapshotModel m) { return {Kind::Imported, {}, m}; }

  json::Value to_json() const;
  static Result<ReconstructionPlan> from_json(const json::Value& v);
  bool operator==(const ReconstructionPlan&) const = default;
};

// Tagged by "kind": "sparsePoints" (cold start) or "gaussianSnapshot" (warm start from a saved
// Gaussian model, "relative_path" relative to `work`).
struct TrainingSeed {
  enum class Kind : uint8_t { SparsePoints, GaussianSnapshot };
  Kind kind = Kind::SparsePoints;
  std::optional<std::string> relative_path;
  std::optional<std::string> sha256;
  std::optional<std::string> coordinate_frame_id;

  json::Value to_json() const;
  static Result<TrainingSeed> from_json(const json::Value& v);
  bool operator==(const TrainingSeed&) const = default;
};

enum class MatchPlan : uint8_t { Normal, ReshootCrossSource, Imported };

struct BridgePolicy {
  bool enabled = false;
  bool newVideoSourcesOnly = false;
  uint8_t maxJointRounds = 0;

  json::Value to_json() const;
  static Result<BridgePolicy> from_json(const json::Value& v);
  bool operator==(const BridgePolicy&) const = default;
};

struct SuccessPolicy {
  bool requireAnyNewSource = false;
  bool allowPartialNewSources = true;

  json::Value to_json() const;
  static Result<SuccessPolicy> from_json(const json::Value& v);
  bool operator==(const SuccessPolicy&) const = default;
};

struct FallbackPolicy {
  bool allowAlgorithmFallback = false;
  uint8_t reconstructionFallbacksUsed = 0;
  uint8_t trainingFallbacksUsed = 0;

  json::Value to_json() const;
  static Result<FallbackPolicy> from_json(const json::Value& v);
  bool operator==(const FallbackPolicy&) const = default;
};

struct ExecutionPlan {
  uint32_t version = 1;
  bool sourceHasErp = false;
  std::optional<SnapshotModel> sourceModel;
  ReconstructionPlan reconstruction;
  TrainingSeed trainingSeed;
  MatchPlan matching = MatchPlan::Normal;
  BridgePolicy bridge;
  SuccessPolicy success;
  FallbackPolicy fallback;

  // The plan of an ordinary multi-source run, and of a run on an imported COLMAP model.
  static ExecutionPlan ordinary();
  static ExecutionPlan imported(SnapshotModel model);
  // The plan of a re-shoot, from the recipe's plan in force, its options and its counters.
  static ExecutionPlan reshoot(const ReshootRecipe& recipe, SnapshotModel source_model);

  json::Value to_json() const;
  static Result<ExecutionPlan> from_json(const json::Value& v);
  bool operator==(const ExecutionPlan&) const = default;
};

enum class FallbackKind : uint8_t { Reconstruction, Training };

// Grants one automatic fallback of a re-shoot, all or nothing: a reconstruction fallback makes
// the recipe's plan a full reconstruction with a cold start, a training fallback a cold start;
// each is granted at most once, only when both the plan and the recipe's options allow it and
// the plan holds its source model. The plan is then rebuilt from the changed recipe. False, with
// nothing changed, when no fallback is possible.
bool apply_execution_plan_fallback(std::optional<ExecutionPlan>& plan,
                                   std::optional<ReshootRecipe>& recipe, FallbackKind kind);

}  // namespace tz::project
