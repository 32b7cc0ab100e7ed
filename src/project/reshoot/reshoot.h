#pragma once
// The re-shoot records of a project: the user's confirmed options (`ReshootOptions`, with the
// model condition and camera relation they answer), and the recipe that state.json keeps under
// "reshoot"."recipe": the plan chosen at the start and the plan in force, the old and new image
// names, the reused camera, warm-start trainer parameters, the identities that bind the run to
// its inputs and seed model, and the panorama provenance of the prepared images. The records
// hold no decisions; the re-shoot steps fill and read them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/images/projection.h"
#include "media/panorama/cache.h"
#include "project/checkpoints/frames.h"

namespace tz::project {

enum class ModelCondition : uint8_t { Good, Appearance, Geometry, Unsure };
std::string_view to_json_string(ModelCondition c);
Result<ModelCondition> model_condition_from_json(const json::Value& v);

// Whether the new captures share the source project's capture settings.
enum class CameraRelation : uint8_t { Same, Different, Unsure };
std::string_view to_json_string(CameraRelation r);
Result<CameraRelation> camera_relation_from_json(const json::Value& v);

// Unknown keys are refused; "cameraRelation" is left out when not answered; a missing
// "imageMatchingStrategy" is "exhaustive". Also read from the positional (array) form.
struct ReshootOptions {
  ModelCondition condition = ModelCondition::Good;
  std::optional<CameraRelation> camera_relation;
  bool allow_fallback = false;
  std::string source_identity;
  std::string input_identity;
  media::VideoProjection projection = media::VideoProjection::Auto;
  ImageMatchingStrategy image_matching_strategy = ImageMatchingStrategy::Exhaustive;

  json::Value to_json() const;
  static Result<ReshootOptions> from_json(const json::Value& v);
  bool operator==(const ReshootOptions&) const = default;
};

enum class ReconstructionMode : uint8_t { Incremental, Full };
std::string_view to_json_string(ReconstructionMode m);
Result<ReconstructionMode> reconstruction_mode_from_json(const json::Value& v);

enum class TrainingMode : uint8_t { Warm, Cold };
std::string_view to_json_string(TrainingMode m);
Result<TrainingMode> training_mode_from_json(const json::Value& v);

struct ReshootPlan {
  ReconstructionMode reconstruction = ReconstructionMode::Incremental;
  TrainingMode training = TrainingMode::Warm;

  json::Value to_json() const;
  static Result<ReshootPlan> from_json(const json::Value& v);
  bool operator==(const ReshootPlan&) const = default;
};

struct CameraAssignment {
  uint32_t version = 1;
  std::optional<uint32_t> reused_camera_id;  // none: the new images get a camera of their own

  json::Value to_json() const;
  static Result<CameraAssignment> from_json(const json::Value& v);
  bool operator==(const CameraAssignment&) const = default;
};

// Trainer options of a warm start, in the order the trainer driver passes them.
struct WarmStartParameters {
  uint32_t growth_start = 0;    // --growth-start-iter
  uint32_t sh_degree = 0;       // --sh-degree
  double lr_mean = 0;           // --lr-mean
  double lr_mean_end = 0;       // --lr-mean-end
  double lr_coeffs_dc = 0;      // --lr-coeffs-dc
  double lr_opac = 0;           // --lr-opac
  double lr_scale = 0;          // --lr-scale
  double lr_rotation = 0;       // --lr-rotation
  float mean_noise_weight = 0;  // --mean-noise-weight

  json::Value to_json() const;
  static Result<WarmStartParameters> from_json(const json::Value& v);
  bool operator==(const WarmStartParameters&) const = default;
};

using media::PanoramaFrameRecord;

inline constexpr uint32_t kReshootRecipeVersion = 2;

// Every key is written; absent values as null, empty lists as [].
struct ReshootRecipe {
  uint32_t version = kReshootRecipeVersion;
  std::optional<uint32_t> normal_parameters_version;
  std::optional<CameraAssignment> camera_assignment;
  ReshootOptions options;
  ReshootPlan initial;
  ReshootPlan actual;
  std::string batch_id;  // UUID as 32 lower-case hex digits
  uint8_t reconstruction_fallbacks = 0;
  uint8_t training_fallbacks = 0;
  bool expanded_matching = false;
  std::vector<std::string> source_names;
  std::vector<std::string> new_names;
  std::optional<WarmStartParameters> warm_parameters;
  std::optional<std::string> init_sha256;
  std::optional<std::string> init_georeference;
  std::optional<std::string> stored_input_identity;
  std::vector<PanoramaFrameRecord> panorama_frames;

  json::Value to_json() const;
  static Result<ReshootRecipe> from_json(const json::Value& v);
  bool operator==(const ReshootRecipe&) const = default;
};

// The records whose prepared name is one of `names`, in their order, each copied whole.
std::vector<PanoramaFrameRecord> records_for_names(const std::vector<PanoramaFrameRecord>& records,
                                                   const std::vector<std::string>& names);

}  // namespace tz::project
