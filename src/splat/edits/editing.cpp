/*
 * Checks the edit records of a model and converts them to and from JSON. Reading and validating
 * are separate steps: the readers refuse a wrong shape or type, while ranges, finite numbers and
 * splat counts are judged by the validate methods, so a record that was just read still has to be
 * validated. Validating the edit state validates its crop as well. A successful validation returns
 * a copy and leaves the record itself unchanged.
 */
#include "splat/edits/editing.h"

#include <cmath>

#include <fmt/format.h>

#include "core/records/record.h"

namespace tz::splat {

namespace {

bool finite(double d) {
  return std::isfinite(d);
}
// Inclusive range test that a NaN never passes.
bool within(double d, double lo, double hi) {
  return finite(d) && d >= lo && d <= hi;
}

}  // namespace

std::string_view to_json_string(CleanupStrength s) {
  switch (s) {
    case CleanupStrength::Light:
      return "light";
    case CleanupStrength::Normal:
      return "normal";
    case CleanupStrength::Strong:
      return "strong";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an unchecked
  // integer.
  return "normal";
}

Result<CleanupStrength> cleanup_strength_from_json(const json::Value& v) {
  // The decoded value is the position of the matched name in this list and is cast straight to the
  // enum, so the list must keep the enum's declaration order: "strong" is 2, as is
  // CleanupStrength::Strong.
  TZ_TRY(i, json::decode_variant(v, {"light", "normal", "strong"}));
  return static_cast<CleanupStrength>(i);
}

Result<Vec3> vec3_from_json(const json::Value& v) {
  if (!v.is_array())
    return std::unexpected(json::error_at(
        fmt::format("invalid type: {}, expected an array of length 3", json::unexpected(v)),
        v.pos));
  // Has to come before the loop, which indexes items 0 to 2 without looking at the size again.
  if (v.items().size() != 3)
    return std::unexpected(json::error_at(
        fmt::format("invalid length {}, expected an array of length 3", v.items().size()), v.pos));
  Vec3 out{};
  for (size_t i = 0; i < 3; ++i) {
    TZ_TRY(d, json::decode<double>(v.items()[i]));
    out[i] = d;
  }
  return out;
}

json::Value vec3_to_json(const Vec3& v) {
  return json::Value::array({json::Value(v[0]), json::Value(v[1]), json::Value(v[2])});
}

// ---- GaussianTransform ----------------------------------------------------------------------

Result<GaussianTransform> GaussianTransform::validate() const {
  for (double d : position)
    if (!finite(d)) return fail_message(std::string(kTransformInvalidNumbers));
  for (double d : rotation)
    if (!finite(d)) return fail_message(std::string(kTransformInvalidNumbers));
  // A NaN or infinite scale would fail the range test too; testing it here first gives it the text
  // about invalid numbers.
  if (!finite(scale)) return fail_message(std::string(kTransformInvalidNumbers));
  if (!within(scale, 0.001, 10000.0)) return fail_message(std::string(kTransformScaleRange));
  return *this;
}

namespace {
constexpr auto kVec3 = json::codec(&vec3_to_json, &vec3_from_json);
// The array form is positional, so the field order is part of the stored format. Swapping position
// and rotation would still read existing arrays without an error, since both are three numbers,
// but would exchange their meaning.
constexpr auto kGaussianTransform = json::record<GaussianTransform>(
    "GaussianTransform", json::array_form,
    json::field("position", &GaussianTransform::position, json::required, kVec3),
    json::field("rotation", &GaussianTransform::rotation, json::required, kVec3),
    json::field("scale", &GaussianTransform::scale));
}  // namespace

TZ_JSON_RECORD(GaussianTransform, kGaussianTransform)

// ---- GaussianCrop ---------------------------------------------------------------------------

GaussianCrop GaussianCrop::sphere(Vec3 center, double radius, bool inverted) {
  // The unused size keeps its default zeros. The defaulted operator== compares it all the same, so
  // setting it here would make this crop differ from an equal sphere read by from_json.
  GaussianCrop c;
  c.kind = Kind::Sphere;
  c.center = center;
  c.radius = radius;
  c.inverted = inverted;
  return c;
}

GaussianCrop GaussianCrop::box(Vec3 center, Vec3 size, bool inverted) {
  GaussianCrop c;
  c.kind = Kind::Box;
  c.center = center;
  c.size = size;
  c.inverted = inverted;
  return c;
}

// Judges only the extent that the kind uses, so a sphere with a zero size passes. The limits are
// inclusive and refuse zero and negative extents; the upper one keeps the squared radius in
// contains() at 1e24 or less, far from overflow.
Result<GaussianCrop> GaussianCrop::validate() const {
  for (double d : center)
    if (!finite(d)) return fail_message(std::string(kCropInvalid));
  if (kind == Kind::Box) {
    for (double d : size)
      if (!within(d, 1e-6, 1e12)) return fail_message(std::string(kCropInvalid));
  } else if (!within(radius, 1e-6, 1e12)) {
    return fail_message(std::string(kCropInvalid));
  }
  return *this;
}

json::Value GaussianCrop::to_json() const {
  json::Value v = json::Value::object();
  if (kind == Kind::Sphere) {
    v.set("kind", "sphere");
    v.set("center", vec3_to_json(center));
    v.set("radius", radius);
  } else {
    v.set("kind", "box");
    v.set("center", vec3_to_json(center));
    v.set("size", vec3_to_json(size));
  }
  v.set("inverted", inverted);
  return v;
}

// The crop is an internally tagged enumeration ("kind" picks which of "radius" and "size" it
// holds), which a record description cannot express; it keeps a hand-written reader.
Result<GaussianCrop> GaussianCrop::from_json(const json::Value& v) {
  if (!v.is_object())
    return std::unexpected(
        json::error_at(fmt::format("invalid type: {}, expected internally tagged enum GaussianCrop",
                                   json::unexpected(v)),
                       v.pos));
  const json::Value* kind = v.find("kind");
  if (!kind) return std::unexpected(json::error_at("missing field `kind`", v.pos));
  // Index 0 is "sphere" and 1 is "box", which the kind assignment below relies on. The tag is
  // decoded first because it decides which extent must be present; the other one is ignored if it
  // appears.
  TZ_TRY(k, json::decode_variant(*kind, {"sphere", "box"}));
  GaussianCrop c;
  c.kind = k == 0 ? Kind::Sphere : Kind::Box;
  const auto field = [&](std::string_view key) -> Result<const json::Value*> {
    if (const json::Value* f = v.find(key)) return f;
    return std::unexpected(json::error_at(fmt::format("missing field `{}`", key), v.pos));
  };
  TZ_TRY(center, field("center"));
  TZ_TRY(cv, vec3_from_json(*center));
  c.center = cv;
  if (c.kind == Kind::Sphere) {
    TZ_TRY(radius_v, field("radius"));
    // No range check happens here: a radius of 0 is read and refused only by validate().
    TZ_TRY(radius, json::decode<double>(*radius_v));
    c.radius = radius;
  } else {
    TZ_TRY(size, field("size"));
    TZ_TRY(sv, vec3_from_json(*size));
    c.size = sv;
  }
  // Optional: when absent the crop stays not inverted, but a present value of the wrong type fails
  // the whole read.
  if (const json::Value* inv = v.find("inverted")) {
    TZ_TRY(i, json::decode<bool>(*inv));
    c.inverted = i;
  }
  return c;
}

// ---- GaussianEditing ------------------------------------------------------------------------

Result<GaussianEditing> GaussianEditing::validate(uint64_t splat_count) const {
  // A saved count of 0 skips this test. A state saved for 1000 splats is refused for a model of
  // 900, whose bitmap would need 113 bytes, not 125.
  if (source_splat_count != 0 && source_splat_count != splat_count)
    return fail_message(std::string(kEditingCountMismatch));
  if (deleted_count > splat_count) return fail_message(std::string(kEditingDeletedInvalid));
  if (crop) TZ_CHECK(crop->validate());
  // Recording the count in the copy ties a state with an unknown count to this model: validating
  // the copy against another count fails.
  GaussianEditing out = *this;
  out.source_splat_count = splat_count;
  return out;
}

namespace {
json::Value write_cleanup(const CleanupStrength& c) {
  return json::Value(to_json_string(c));
}
constexpr auto kGaussianEditing = json::record<GaussianEditing>(
    "GaussianEditing", json::array_form,
    json::field("crop", &GaussianEditing::crop, json::nullable),
    json::field("revision", &GaussianEditing::revision, json::defaulted),
    json::field("sourceSplatCount", &GaussianEditing::source_splat_count, json::defaulted),
    json::field("deletedCount", &GaussianEditing::deleted_count, json::defaulted),
    json::field("cleanup", &GaussianEditing::cleanup, json::nullable,
                json::codec(&write_cleanup, &cleanup_strength_from_json)));
}  // namespace

TZ_JSON_RECORD(GaussianEditing, kGaussianEditing)

}  // namespace tz::splat
