/*
 * Reads, writes, canonicalises and checks a generation request, which holds either a list of
 * materials or one COLMAP input; the mode decides which of the two fields counts. Checking and
 * authorising both begin by gathering the request's paths, a step that itself refuses bad ids,
 * repeated files and unreadable models. authorize_request then holds each path against the allowed
 * roots, while check_identities compares stored fingerprints with the files as they are now.
 */
#include "pipeline/materials/inputs/request.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <set>

#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "core/records/record.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

namespace {

// The order must match GenerationInputs::Mode, since index and enum value are cast into each
// other.
constexpr std::string_view kModes[] = {"materials", "colmap"};

// stat follows links, so a link whose target is gone counts as unreadable, as does a file below a
// folder that may not be searched.
bool metadata_readable(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Returns a reference into the source, or to a static empty path when an image list has no
// entries, so the result never refers to a temporary.
const stdfs::path& first_path(const InputSource& s) {
  static const stdfs::path kEmpty;
  if (s.kind != InputSource::Kind::Images) return s.path;
  return s.paths.empty() ? kEmpty : s.paths.front();
}

// The limit counts bytes, not characters: one Chinese character in UTF-8 usually takes three. The
// reserved id belongs to the frozen source of a re-shoot, and a material using it could not be
// told apart from that source.
bool valid_id(const std::string& id) {
  return !id.empty() && id.size() <= kMaxMaterialIdBytes && id != kReshootSourceId;
}

// Both sets span all materials, so an id or a file shared by two materials is refused just like a
// repeat within one. A stored folder "shots" holding a.jpg contributes "shots" and then the
// canonical path of a.jpg.
Result<std::vector<stdfs::path>> material_paths(const std::vector<MaterialInput>& items) {
  if (items.empty()) return fail_message(std::string(kNoMaterialMessage));
  std::set<std::string> ids;
  std::set<stdfs::path> members_seen;
  std::vector<stdfs::path> out;
  for (const auto& m : items) {
    // An empty, over-long or reserved id is refused with the text of a repeated one.
    if (!valid_id(m.id) || !ids.insert(m.id).second)
      return fail_message(std::string(kDuplicateInputMessage));
    if (m.source.kind == InputSource::Kind::Video && !is_video_file(m.source.path))
      return fail(Error::unsupported_path(m.source.path));
    // The path as stored is listed beside the canonical members, so authorisation sees both forms.
    // For an image list it is the first stored entry, before sorting.
    out.push_back(first_path(m.source));
    // A folder's members are named from the folder as it was opened, never resolved again.
    const bool folder = m.source.kind == InputSource::Kind::ImageFolder;
    TZ_TRY(members, folder ? m.source.canonical_members() : m.source.members());
    for (auto& member : members) {
      stdfs::path c = std::move(member);
      if (!folder) {
        TZ_TRY(resolved, canonical_path(c));
        c = std::move(resolved);
      }
      // Compared after links are resolved, so a link and its target, or "a.jpg" and "./a.jpg",
      // count as one file. Two hard links have different canonical paths and both pass.
      if (!members_seen.insert(c).second) return fail_message(std::string(kDuplicateInputMessage));
      out.push_back(std::move(c));
    }
  }
  return out;
}

Result<std::vector<stdfs::path>> colmap_paths(const ColmapInput& in) {
  std::vector<stdfs::path> out{in.model, in.images};
  if (in.database) {
    // A database that cannot be examined is represented by its folder: "/work/new.db" gives
    // "/work", while a bare "new.db" has no parent path and is listed as it stands.
    if (metadata_readable(*in.database))
      out.push_back(*in.database);
    else
      out.push_back(in.database->has_parent_path() ? in.database->parent_path() : *in.database);
  }
  // The image files are taken from the model's own records, so a model that does not read, or one
  // name that image_path refuses, fails the whole list.
  TZ_TRY(registered, sfm::read_registered_images(in.model));
  for (const auto& image : registered) {
    TZ_TRY(file, sfm::image_path(in.images, image.name));
    out.push_back(std::move(file));
  }
  return out;
}

Result<ColmapInput> canonical_colmap(const ColmapInput& given) {
  ColmapInput in = given;
  TZ_TRY(model, canonical_path(in.model));
  in.model = std::move(model);
  TZ_TRY(images, canonical_path(in.images));
  in.images = std::move(images);
  if (in.database) {
    // canonical_path fails on a missing file, while colmap_paths allows for a database that cannot
    // be examined, so the database goes through a resolver of its own.
    TZ_TRY(db, sfm::resolve_database(*in.database));
    in.database = std::move(db);
  }
  return in;
}

Result<GenerationInputs::Mode> mode_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {kModes[0], kModes[1]}));
  return static_cast<GenerationInputs::Mode>(i);
}

// The mode must be set before the call, since it selects both the reader and the field that is
// filled.
Status read_form(GenerationInputs& out, const json::Value& v) {
  if (out.mode == GenerationInputs::Mode::Materials) {
    TZ_TRY(items, materials_from_json(v));
    out.items = std::move(items);
  } else {
    TZ_TRY(input, ColmapInput::from_json(v));
    out.input = std::move(input);
  }
  return {};
}

std::string_view form_key(GenerationInputs::Mode m) {
  return m == GenerationInputs::Mode::Materials ? "items" : "input";
}

// Needs two passes because "mode" may come after the payload and decides which payload key is
// allowed. With mode "materials" the key "input" is refused as unknown, unlike the stray keys an
// InputSource ignores.
Result<GenerationInputs> from_object(const json::Value& v) {
  const json::Member* mode = nullptr;
  for (const auto& m : v.members()) {
    if (m.key != "mode") continue;
    if (mode) return fail(json::detail::duplicate_field("mode", m.key_pos));
    mode = &m;
  }
  if (!mode) return fail(json::detail::missing_field("mode", v.pos));
  GenerationInputs out;
  TZ_TRY(parsed, mode_from_json(mode->value));
  out.mode = parsed;
  const std::string_view key = form_key(parsed);
  const json::Member* form = nullptr;
  for (const auto& m : v.members()) {
    // The first pass has already refused a second "mode", so skipping the key hides no duplicate.
    if (m.key == "mode") continue;
    if (m.key != key) return fail(json::detail::unknown_field(m.key, {"mode", key}, m.key_pos));
    if (form) return fail(json::detail::duplicate_field(key, m.key_pos));
    form = &m;
  }
  if (!form) return fail(json::detail::missing_field(key, v.pos));
  TZ_CHECK(read_form(out, form->value));
  return out;
}

Result<GenerationInputs> from_array(const json::Value& v) {
  const auto& items = v.items();
  if (items.size() < 2)
    return fail(json::error_at(
        fmt::format("invalid length {}, expected adjacently tagged enum GenerationInputs",
                    items.size()),
        v.pos));
  if (items.size() > 2) return fail(json::detail::trailing_characters(items[2].pos));
  GenerationInputs out;
  TZ_TRY(parsed, mode_from_json(items[0]));
  out.mode = parsed;
  TZ_CHECK(read_form(out, items[1]));
  return out;
}

}  // namespace

Error material_changed(std::string_view id) {
  return Error::message(fmt::format("{}（素材 {}）", kMaterialChangedMessage, id));
}

const stdfs::path& GenerationInputs::primary_path() const {
  static const stdfs::path kEmpty;
  if (mode == Mode::Colmap) return input.model;
  return items.empty() ? kEmpty : first_path(items.front().source);
}

// Works on a copy and changes only paths: ids, choices and stored identities stay as they are. A
// path that does not resolve fails the call and leaves this request untouched.
Result<GenerationInputs> GenerationInputs::canonicalized() const {
  GenerationInputs out = *this;
  if (mode == Mode::Colmap) {
    TZ_TRY(in, canonical_colmap(input));
    out.input = std::move(in);
    return out;
  }
  for (auto& m : out.items) {
    if (m.source.kind == InputSource::Kind::Images) {
      for (auto& p : m.source.paths) {
        TZ_TRY(c, canonical_path(p));
        p = std::move(c);
      }
    } else {
      TZ_TRY(c, canonical_path(m.source.path));
      m.source.path = std::move(c);
    }
  }
  return out;
}

Result<std::vector<stdfs::path>> GenerationInputs::authorized_paths() const {
  return mode == Mode::Colmap ? colmap_paths(input) : material_paths(items);
}

Status GenerationInputs::check_identities() const {
  // Called for its refusals, such as a repeated id or file; the list itself is dropped.
  TZ_CHECK(authorized_paths());
  if (mode == Mode::Colmap) {
    TZ_CHECK(sfm::inspect(input));
    return {};
  }
  for (const auto& m : items) {
    // Without a stored identity there is nothing to compare, so the material passes on the checks
    // above alone.
    if (!m.identity) continue;
    auto now = m.source.identity();
    // The failed result is tested first, so no missing value is read. A file that has vanished
    // since the listing is reported with the same text as one whose fingerprint differs.
    if (!now || *now != *m.identity) return fail_message(std::string(kMaterialChangedMessage));
  }
  return {};
}

json::Value GenerationInputs::to_json() const {
  json::Value out = json::Value::object();
  out.set("mode", kModes[static_cast<size_t>(mode)]);
  if (mode == Mode::Materials)
    out.set("items", materials_to_json(items));
  else
    out.set("input", input.to_json());
  return out;
}

Result<GenerationInputs> GenerationInputs::from_json(const json::Value& v) {
  if (v.is_object()) return from_object(v);
  if (v.is_array()) return from_array(v);
  return fail(json::error_at(
      fmt::format("invalid type: {}, expected adjacently tagged enum GenerationInputs",
                  json::unexpected(v)),
      v.pos));
}

Result<GenerationInputs> GenerationInputs::from_text(std::string_view text) {
  return json::from_text<GenerationInputs>(text);
}

// Stops at the first refused path, so the request is admitted as a whole or not at all. A failure
// to gather the paths is turned into a service error before any root is looked at.
ServiceResult<void> authorize_request(const GenerationInputs& request,
                                      std::span<const stdfs::path> roots) {
  auto paths = request.authorized_paths();
  if (!paths) return std::unexpected(ServiceError::from_error(std::move(paths).error()));
  for (const auto& p : *paths) {
    auto admitted = fs::authorize_input(p, roots);
    if (!admitted) return std::unexpected(std::move(admitted).error());
  }
  return {};
}

}  // namespace tz::pipeline
