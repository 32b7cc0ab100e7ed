#pragma once
// The automatic-optimisation configuration document: every tunable number behind the pipeline's
// automatic optimisation and the fixed per-quality settings. Its records read strictly (unknown
// keys refused, positional array form accepted), write in declared order, and a document is
// accepted for use only through parse_and_validate.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "presets/panorama_recipe.h"
#include "presets/quality/quality.h"

namespace tz::presets {

// A comment for people, in two languages; it has no effect on the system.
struct BilingualComment {
  std::string zh_cn;
  std::string en;

  bool operator==(const BilingualComment&) const = default;
  json::Value to_json() const;
  static Result<BilingualComment> from_json(const json::Value& v);
};
using Comment = std::optional<BilingualComment>;

// A pixel count, or the long edge of the source material.
struct ResolutionValue {
  bool source = false;
  uint32_t pixels = 0;  // meaningful when !source

  static ResolutionValue of_pixels(uint32_t p) { return {false, p}; }
  static ResolutionValue source_edge() { return {true, 0}; }
  // The pixel count, or `source_long_edge` for "source".
  uint32_t resolve(uint32_t source_long_edge) const { return source ? source_long_edge : pixels; }

  bool operator==(const ResolutionValue&) const = default;
  json::Value to_json() const;  // the integer or "source"
  static Result<ResolutionValue> from_json(const json::Value& v);
};

struct SharedConfig {
  Comment comment;
  uint64_t minimum_selected_frames = 0;
  double bridge_trigger_ratio = 0;
  double good_registration_ratio = 0;
  uint32_t brush_refine_every = 0;

  bool operator==(const SharedConfig&) const = default;
  json::Value to_json() const;
  static Result<SharedConfig> from_json(const json::Value& v);
};

struct CasparConfig {
  Comment comment;
  uint64_t minimum_keypoints = 0;
  uint64_t minimum_verified_matches = 0;

  bool operator==(const CasparConfig&) const = default;
  json::Value to_json() const;
  static Result<CasparConfig> from_json(const json::Value& v);
};

struct HighVramConfig {
  Comment comment;
  uint64_t standard_minimum_mib = 0;
  uint64_t large_minimum_mib = 0;

  bool operator==(const HighVramConfig&) const = default;
  json::Value to_json() const;
  static Result<HighVramConfig> from_json(const json::Value& v);
};

// Fixed trainer settings of a level (no comment member).
struct LegacyBrushConfig {
  uint64_t total_steps = 0;
  uint32_t max_resolution = 0;
  std::optional<BrushDensificationPreset> densification;

  bool operator==(const LegacyBrushConfig&) const = default;
  json::Value to_json() const;
  static Result<LegacyBrushConfig> from_json(const json::Value& v);
};

// Settings of a level with automatic optimisation off.
struct LegacyQualityConfig {
  Comment comment;
  double frame_retention_ratio = 0;
  uint32_t sfm_max_image_size = 0;  // also read as incrementalSfmMaxImageSize
  uint32_t sfm_max_features = 0;    // also read as incrementalSfmMaxFeatures
  LegacyBrushConfig brush;

  bool operator==(const LegacyQualityConfig&) const = default;
  json::Value to_json() const;
  static Result<LegacyQualityConfig> from_json(const json::Value& v);
};

// Planned settings of a level with automatic optimisation on.
struct AutomaticQualityConfig {
  Comment comment;
  double initial_fps = 0;
  double rescue_max_fps = 0;
  uint32_t sfm_max_features = 0;
  bool allow_two_view_tracks = false;
  bool loop_detection = true;  // absent means true
  BrushTrainingProfile initial_brush_profile = BrushTrainingProfile::Balanced;

  bool operator==(const AutomaticQualityConfig&) const = default;
  json::Value to_json() const;
  static Result<AutomaticQualityConfig> from_json(const json::Value& v);
};

struct QualityConfig {
  Comment comment;
  LegacyQualityConfig automatic_optimization_off;
  AutomaticQualityConfig automatic_optimization_on;

  bool operator==(const QualityConfig&) const = default;
  json::Value to_json() const;
  static Result<QualityConfig> from_json(const json::Value& v);
};

struct QualityConfigs {
  Comment comment;
  QualityConfig fast;
  QualityConfig balanced;
  QualityConfig high;

  bool operator==(const QualityConfigs&) const = default;
  const QualityConfig& get(Quality q) const;
  json::Value to_json() const;
  static Result<QualityConfigs> from_json(const json::Value& v);
};

// One trainer and resolution profile.
struct BrushProfileConfig {
  Comment comment;
  ResolutionValue working_max_long_edge;
  uint32_t sfm_max_image_size = 0;
  uint64_t total_steps = 0;
  ResolutionValue max_resolution;
  std::optional<uint32_t> max_splats;
  std::optional<BrushDensificationPreset> densification;
  std::optional<BrushTrainingProfile> oom_fallback;

  bool operator==(const BrushProfileConfig&) const = default;
  json::Value to_json() const;
  static Result<BrushProfileConfig> from_json(const json::Value& v);
};

struct BrushProfileConfigs {
  Comment comment;
  BrushProfileConfig fast;
  BrushProfileConfig balanced;
  BrushProfileConfig high_low;
  BrushProfileConfig high_standard;
  BrushProfileConfig high_large;
  BrushProfileConfig high_emergency;

  bool operator==(const BrushProfileConfigs&) const = default;
  // The entry of a profile; legacy has none (its settings are the levels' fixed blocks), so
  // asking for it gives nullptr.
  const BrushProfileConfig* get(BrushTrainingProfile p) const;
  json::Value to_json() const;
  static Result<BrushProfileConfigs> from_json(const json::Value& v);
};

// The whole document.
struct PipelineOptimizationConfig {
  Comment comment;
  uint32_t schema_version = 1;
  SharedConfig shared;
  CasparConfig caspar;
  HighVramConfig high_vram;
  QualityConfigs qualities;
  BrushProfileConfigs brush_profiles;
  PanoramaTrainingConfig panorama_training = PanoramaTrainingConfig::built_in();

  bool operator==(const PipelineOptimizationConfig&) const = default;

  // Declared key order, absent optional members as null. pretty() / dump() of it give the pretty
  // and compact forms.
  json::Value to_json() const;
  std::string to_pretty() const { return to_json().pretty(); }
  std::string to_compact() const { return to_json().dump(); }
  // The generic value-tree form: 32-bit floats widened to doubles; write it with dump_sorted()
  // or pretty_sorted() for the sorted-key texts.
  json::Value to_value_tree() const;

  // Reading without validation, from a parsed value, a text or the bytes of a file.
  static Result<PipelineOptimizationConfig> from_json(const json::Value& v);
  static Result<PipelineOptimizationConfig> from_text(std::string_view text);
  static Result<PipelineOptimizationConfig> from_bytes(std::string_view bytes);
};

// Reads the optional "configuration" member of a record: absent or null means no snapshot.
Result<std::optional<PipelineOptimizationConfig>> read_optional_snapshot(const json::Value* member);

// Reads and validates one document text. The failure is the reader's error text (with its line
// and column) or the first failed check.
std::expected<PipelineOptimizationConfig, std::string> parse_and_validate(std::string_view text);

// The checks alone, on an already read document.
std::optional<std::string> validate(const PipelineOptimizationConfig& c);

}  // namespace tz::presets
