#pragma once
// Edit records of a trained Gaussian model that leave the model file untouched: its placement
// (GaussianTransform), a box or sphere crop region (GaussianCrop) and the saved edit state
// (GaussianEditing). Each record validates itself before it is applied or saved, and reads and
// writes its JSON form (object, or the positional array form where one is allowed).
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::splat {

using Vec3 = std::array<double, 3>;

// Strength of the floater cleanup applied with an edit state.
enum class CleanupStrength { Light, Normal, Strong };
std::string_view to_json_string(CleanupStrength s);
Result<CleanupStrength> cleanup_strength_from_json(const json::Value& v);

// Placement of the whole model in the viewer's frame: translation, Euler angles in degrees
// (applied about x, then y, then z: R = Rz*Ry*Rx) and one uniform scale.
struct GaussianTransform {
  Vec3 position{0, 0, 0};
  Vec3 rotation{0, 0, 0};
  double scale = 1.0;

  // All seven numbers finite and the scale within 0.001..10000; returns a copy when valid.
  Result<GaussianTransform> validate() const;

  json::Value to_json() const;
  // Object {"position","rotation","scale"} or the array [position, rotation, scale].
  static Result<GaussianTransform> from_json(const json::Value& v);
  bool operator==(const GaussianTransform&) const = default;
};

// A crop region; "inverted" makes the outside of the region the part that counts as contained.
struct GaussianCrop {
  enum class Kind { Sphere, Box };
  Kind kind = Kind::Box;
  Vec3 center{0, 0, 0};
  Vec3 size{0, 0, 0};  // Box: full edge lengths along x, y, z
  double radius = 0;   // Sphere
  bool inverted = false;

  static GaussianCrop sphere(Vec3 center, double radius, bool inverted = false);
  static GaussianCrop box(Vec3 center, Vec3 size, bool inverted = false);

  Result<GaussianCrop> validate() const;
  // Pure, allocation-free containment test run once per Gaussian; boundary points are inside,
  // NaN coordinates are outside (so contained when inverted).
  bool contains(double x, double y, double z) const {
    bool inside;
    if (kind == Kind::Box) {
      inside = std::abs(x - center[0]) <= 0.5 * size[0] &&
               std::abs(y - center[1]) <= 0.5 * size[1] && std::abs(z - center[2]) <= 0.5 * size[2];
    } else {
      const double dx = x - center[0], dy = y - center[1], dz = z - center[2];
      inside = (dx * dx + dy * dy) + dz * dz <= radius * radius;
    }
    return inside != inverted;
  }

  json::Value to_json() const;
  static Result<GaussianCrop> from_json(const json::Value& v);
  bool operator==(const GaussianCrop&) const = default;
};

// The saved edit state of a model; the default stands for a model without edits.
struct GaussianEditing {
  std::optional<GaussianCrop> crop;
  uint64_t revision = 0;
  uint64_t source_splat_count = 0;  // 0: not yet known
  uint64_t deleted_count = 0;
  std::optional<CleanupStrength> cleanup;

  // Checks the state against the model it is about to be applied to and returns a copy whose
  // source splat count is `splat_count`.
  Result<GaussianEditing> validate(uint64_t splat_count) const;

  json::Value to_json() const;
  static Result<GaussianEditing> from_json(const json::Value& v);
  bool operator==(const GaussianEditing&) const = default;
};

// Texts of the validation failures.
inline constexpr std::string_view kTransformInvalidNumbers = "Transform 包含无效数值";
inline constexpr std::string_view kTransformScaleRange = "Uniform Scale 必须位于 0.001–10000 之间";
inline constexpr std::string_view kCropInvalid = "Gaussian 裁切区域包含无效的位置或尺寸";
inline constexpr std::string_view kEditingCountMismatch =
    "编辑状态与当前 Gaussian 文件的 Splat 数量不一致";
inline constexpr std::string_view kEditingDeletedInvalid = "编辑状态中的删除数量无效";

// Reads an array of exactly three numbers.
Result<Vec3> vec3_from_json(const json::Value& v);
json::Value vec3_to_json(const Vec3& v);

}  // namespace tz::splat
