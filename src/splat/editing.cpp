/*
 * Turns the records of a splat edit (transform, crop, editing state and cleanup strength) into
 * JSON and back, and checks their numbers. Parsing and checking are separate steps: the from_json
 * functions test shape and types, while finiteness, ranges and counts are tested only by
 * validate(), so a parsed record still has to be validated before its numbers are relied on. Each
 * validate() returns a copy of the record, and the copy of the editing state also carries the
 * splat count it was checked against. Vectors pass through one pair of helpers, which keeps them
 * arrays of exactly three numbers everywhere.
 */
#include "splat/editing.h"

#include <cmath>

#include <fmt/format.h>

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
  // Reached only by a value outside the three enumerators, which is then written like Normal.
  return "normal";
}

Result<CleanupStrength> cleanup_strength_from_json(const json::Value& v) {
  // The decoded index is cast straight to the enum, so the order of this list must stay equal to
  // the numeric order of the enumerators.
  TZ_TRY(i, json::decode_variant(v, {"light", "normal", "strong"}));
  return static_cast<CleanupStrength>(i);
}

Result<Vec3> vec3_from_json(const json::Value& v) {
  if (!v.is_array())
    return std::unexpected(json::error_at(
        fmt::format("invalid type: {}, expected an array of length 3", json::unexpected(v)),
        v.pos));
  // Checked before the loop below, which reads items 0 to 2 without a test of its own; two or four
  // numbers are refused alike.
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
  // Position and rotation only have to be finite; rotation is neither limited nor wrapped into a
  // range.
  for (double d : position)
    if (!finite(d)) return fail_message(std::string(kTransformInvalidNumbers));
  for (double d : rotation)
    if (!finite(d)) return fail_message(std::string(kTransformInvalidNumbers));
  // Tested apart from the range so that an infinite or NaN scale gets the message about invalid
  // numbers, not the one about the range. Both ends of the range are allowed, while 0 and negative
  // scales fail.
  if (!finite(scale)) return fail_message(std::string(kTransformInvalidNumbers));
  if (!within(scale, 0.001, 10000.0)) return fail_message(std::string(kTransformScaleRange));
  return *this;
}

json::Value GaussianTransform::to_json() const {
  json::Value v = json::Value::object();
  v.set("position", vec3_to_json(position));
  v.set("rotation", vec3_to_json(rotation));
  v.set("scale", scale);
  return v;
}

// All three fields are required. A scale of 0 parses here and is refused only by validate().
Result<GaussianTransform> GaussianTransform::from_json(const json::Value& v) {
  json::RecordReader r(v, "GaussianTransform", {"position", "rotation", "scale"}, true);
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  GaussianTransform t;
  const json::Value* p = r.get("position");
  if (!p) return std::unexpected(r.missing("position"));
  TZ_TRY(pos, vec3_from_json(*p));
  const json::Value* q = r.get("rotation");
  if (!q) return std::unexpected(r.missing("rotation"));
  TZ_TRY(rot, vec3_from_json(*q));
  TZ_TRY(scale, r.req<double>("scale"));
  t.position = pos;
  t.rotation = rot;
  t.scale = scale;
  return t;
}

// ---- GaussianCrop ---------------------------------------------------------------------------

GaussianCrop GaussianCrop::sphere(Vec3 center, double radius, bool inverted) {
  // Leaves `size` at its default, as box() does with `radius`; validate() and to_json() look only
  // at the field that belongs to the kind.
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

Result<GaussianCrop> GaussianCrop::validate() const {
  for (double d : center)
    if (!finite(d)) return fail_message(std::string(kCropInvalid));
  // Only the extent of the current kind is tested, so a stale radius in a box does no harm. Each
  // side of a box must lie between 1e-6 and 1e12, which rules out flat and negative boxes.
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

Result<GaussianCrop> GaussianCrop::from_json(const json::Value& v) {
  // The object test has to come first because `kind` is looked up directly in the value, before a
  // record reader exists.
  if (!v.is_object())
    return std::unexpected(
        json::error_at(fmt::format("invalid type: {}, expected internally tagged enum GaussianCrop",
                                   json::unexpected(v)),
                       v.pos));
  const json::Value* kind = v.find("kind");
  if (!kind) return std::unexpected(json::error_at("missing field `kind`", v.pos));
  // The tag is decoded ahead of the other fields because it decides whether `radius` or `size` is
  // required. Index 0 is "sphere", the first name in the list.
  TZ_TRY(k, json::decode_variant(*kind, {"sphere", "box"}));
  GaussianCrop c;
  c.kind = k == 0 ? Kind::Sphere : Kind::Box;
  // Names the fields of both kinds, though the code below decodes only the one that fits the tag.
  json::RecordReader r(v, "GaussianCrop", {"kind", "center", "size", "radius", "inverted"});
  const json::Value* center = r.get("center");
  if (!center) return std::unexpected(r.missing("center"));
  TZ_TRY(cv, vec3_from_json(*center));
  c.center = cv;
  if (c.kind == Kind::Sphere) {
    TZ_TRY(radius, r.req<double>("radius"));
    c.radius = radius;
  } else {
    const json::Value* size = r.get("size");
    if (!size) return std::unexpected(r.missing("size"));
    TZ_TRY(sv, vec3_from_json(*size));
    c.size = sv;
  }
  TZ_TRY(inv, r.or_default<bool>("inverted", false, false));
  c.inverted = inv;
  return c;
}

// ---- GaussianEditing ------------------------------------------------------------------------

Result<GaussianEditing> GaussianEditing::validate(uint64_t splat_count) const {
  // A stored count of 0 means the record is not yet tied to a model and fits any. With a model of
  // 500 splats, a stored 0 comes back as 500, a stored 500 passes and a stored 400 fails.
  if (source_splat_count != 0 && source_splat_count != splat_count)
    return fail_message(std::string(kEditingCountMismatch));
  // Equality is allowed: an edit may delete every splat.
  if (deleted_count > splat_count) return fail_message(std::string(kEditingDeletedInvalid));
  // Only success matters here; the copy that the crop's validate() returns equals the crop already
  // held.
  if (crop) TZ_CHECK(crop->validate());
  GaussianEditing out = *this;
  out.source_splat_count = splat_count;
  return out;
}

json::Value GaussianEditing::to_json() const {
  json::Value v = json::Value::object();
  // An absent crop or cleanup still gets its key, with a default-constructed value, so the written
  // record has the same five keys in every state.
  v.set("crop", crop ? crop->to_json() : json::Value());
  v.set("revision", revision);
  v.set("sourceSplatCount", source_splat_count);
  v.set("deletedCount", deleted_count);
  v.set("cleanup", cleanup ? json::Value(to_json_string(*cleanup)) : json::Value());
  return v;
}

Result<GaussianEditing> GaussianEditing::from_json(const json::Value& v) {
  json::RecordReader r(v, "GaussianEditing",
                       {"crop", "revision", "sourceSplatCount", "deletedCount", "cleanup"}, true);
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  GaussianEditing e;
  TZ_TRY(crop, r.opt<GaussianCrop>("crop"));
  e.crop = std::move(crop);
  TZ_TRY(rev, r.or_default<uint64_t>("revision", 0, false));
  TZ_TRY(src, r.or_default<uint64_t>("sourceSplatCount", 0, false));
  TZ_TRY(del, r.or_default<uint64_t>("deletedCount", 0, false));
  e.revision = rev;
  e.source_splat_count = src;
  e.deleted_count = del;
  // A missing key and an explicit null both leave `cleanup` unset; anything else must be one of
  // the three strength names.
  if (const json::Value* c = r.get("cleanup"); c && !c->is_null()) {
    TZ_TRY(s, cleanup_strength_from_json(*c));
    e.cleanup = s;
  }
  return e;
}

}  // namespace tz::splat
