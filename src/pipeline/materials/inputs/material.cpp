/*
 * Turns one material's source into an ordered list of member files, a SHA-256 fingerprint of their
 * paths and file metadata, and a JSON value and back. The fingerprint depends on the member order,
 * so listing and hashing share one order per kind. A folder is opened once, and its names and file
 * identities come from that opening, while a video or an image list is resolved path by path. JSON
 * is read from the object or the positional form, and both end in the same payload reader. Text is
 * made from the finished value tree in a separate step that checks its UTF-8.
 */
#include "pipeline/materials/inputs/material.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"

namespace tz::pipeline {

namespace {

// The order must match InputSource::Kind, because an index here and the enum value are cast into
// each other: index 1, "imageFolder", is Kind::ImageFolder. These names belong to the JSON form;
// the fingerprint has its own labels and hashes "folder" for an image folder.
constexpr std::string_view kKinds[] = {"video", "imageFolder", "images"};

// The fingerprint's layout; the first (unnumbered) one held neither device nor inode, the
// second no change time.
constexpr uint64_t kIdentityVersion = 3;

// The __extension__ keyword keeps pedantic builds from warning about this non-standard type.
__extension__ typedef unsigned __int128 u128;

// The folder opened once without following a link, and its images as listed from it (links
// left out): a member's canonical path is the folder's joined with its name.
struct ListedFolder {
  // Kept beside the listing so that callers take the canonical folder path from the same opening
  // that gave the names.
  fs::OpenedFolder folder;
  std::vector<fs::FolderEntry> images;
};

// The path is canonicalised first, so a folder given through a link is resolved before the open
// that follows none. A failed open is reported as an unsupported path under the name the caller
// gave, and the reason for the failure is dropped.
Result<ListedFolder> list_folder(const stdfs::path& folder) {
  TZ_TRY(root, canonical_path(folder));
  auto opened = fs::open_input_folder(root, std::nullopt);
  if (!opened) return fail(Error::unsupported_path(folder));
  TZ_TRY(images, media::list_folder_images(*opened));
  return ListedFolder{std::move(*opened), std::move(images)};
}

// Joins the names to the folder path as stored, not to the canonical one: a stored "shots" holding
// a.jpg gives "shots/a.jpg". Hashing uses the canonical form instead.
Result<std::vector<stdfs::path>> folder_members(const stdfs::path& folder) {
  TZ_TRY(listed, list_folder(folder));
  std::vector<stdfs::path> out;
  out.reserve(listed.images.size());
  for (const auto& e : listed.images) out.push_back(folder / e.name);
  return out;
}

// Serves only as a sort key, so replacing invalid bytes does no harm to the path itself. A path
// that ends in a slash has no file name and gets the empty key.
std::string list_name(const stdfs::path& p) {
  return p.has_filename() ? utf8::lossy(p.filename().native()) : std::string();
}

// Compares whole components, so the separator never takes part: "a/b" comes before "a-b/c" because
// "a" is less than "a-b", while plain bytes would put '-' before '/'. A path that is the beginning
// of a longer one comes first.
std::strong_ordering components_cmp(const stdfs::path& a, const stdfs::path& b) {
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    const int c = i->native().compare(j->native());
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (i == a.end() && j == b.end()) return std::strong_ordering::equal;
  return i == a.end() ? std::strong_ordering::less : std::strong_ordering::greater;
}

// Sorts by file name first and uses the full path only to settle equal names, which makes the
// result independent of the order the user picked the files in. Repeated paths are kept;
// material_paths in request.cpp refuses them.
std::vector<stdfs::path> list_members(std::vector<stdfs::path> paths) {
  std::vector<std::pair<std::string, stdfs::path>> keyed;
  keyed.reserve(paths.size());
  // std::move is only a cast here: the name is computed before emplace_back runs and takes the
  // path, so the key is read from a path that is still whole.
  for (auto& p : paths) keyed.emplace_back(list_name(p), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    const auto by_name = media::natural_cmp(x.first, y.first);
    if (by_name != std::strong_ordering::equal) return by_name == std::strong_ordering::less;
    return components_cmp(x.second, y.second) == std::strong_ordering::less;
  });
  paths.clear();
  for (auto& [name, p] : keyed) paths.push_back(std::move(p));
  return paths;
}

// Writes the lowest byte first by shifting, so the hash does not depend on the byte order of the
// machine. The value 0x0102 gives 02, 01 and then fourteen zero bytes.
void update_u128_le(crypto::Sha256& h, u128 v) {
  uint8_t bytes[16];
  for (auto& b : bytes) {
    b = static_cast<uint8_t>(v);
    v >>= 8;
  }
  h.update(bytes, sizeof bytes);
}

Result<InputSource::Kind> kind_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {kKinds[0], kKinds[1], kKinds[2]}));
  return static_cast<InputSource::Kind>(i);
}

// The kind must be set before the call, since it decides which field is filled. The other field
// stays empty, which keeps the default equality meaningful.
Status read_payload(InputSource& s, const json::Value& v) {
  if (s.kind == InputSource::Kind::Images) {
    TZ_TRY(paths, paths_from_json(v));
    s.paths = std::move(paths);
  } else {
    TZ_TRY(path, json::read_path(v));
    s.path = std::move(path);
  }
  return {};
}

std::string_view payload_key(InputSource::Kind k) {
  return k == InputSource::Kind::Images ? "paths" : "path";
}

// Gathers pointers into the object first, because "kind" may follow its payload and decides which
// payload counts. A video with an extra "paths" is accepted and the extra ignored, but "paths"
// given twice is refused even there.
Result<InputSource> source_from_object(const json::Value& v) {
  const json::Value* kind = nullptr;
  const json::Value* path = nullptr;
  const json::Value* paths = nullptr;
  for (const auto& m : v.members()) {
    const json::Value** slot = m.key == "kind"    ? &kind
                               : m.key == "path"  ? &path
                               : m.key == "paths" ? &paths
                                                  : nullptr;
    if (!slot) continue;
    if (*slot) return fail(json::detail::duplicate_field(m.key, m.key_pos));
    *slot = &m.value;
  }
  if (!kind) return fail(json::detail::missing_field("kind", v.pos));
  InputSource s;
  TZ_TRY(k, kind_from_json(*kind));
  s.kind = k;
  const json::Value* payload = k == InputSource::Kind::Images ? paths : path;
  if (!payload) return fail(json::detail::missing_field(payload_key(k), v.pos));
  TZ_CHECK(read_payload(s, *payload));
  return s;
}

Result<InputSource> source_from_array(const json::Value& v) {
  const auto& items = v.items();
  if (items.size() < 2)
    return fail(json::error_at(
        fmt::format("invalid length {}, expected tuple variant InputSource with 2 elements",
                    items.size()),
        v.pos));
  if (items.size() > 2) return fail(json::detail::trailing_characters(items[2].pos));
  InputSource s;
  TZ_TRY(k, kind_from_json(items[0]));
  s.kind = k;
  TZ_CHECK(read_payload(s, items[1]));
  return s;
}

json::Value source_value(const InputSource& s) {
  json::Value out = json::Value::object();
  out.set("kind", kKinds[static_cast<size_t>(s.kind)]);
  if (s.kind == InputSource::Kind::Images) {
    out.set("paths", paths_to_json(s.paths));
  } else {
    out.set("path", json::write_path(s.path));
  }
  return out;
}

// frameRemovalFps: shortest round-trip double, a non-finite value as null.
json::Value write_fps(const double& fps) {
  // JSON has no number for NaN or infinity.
  return std::isfinite(fps) ? json::Value(fps) : json::Value();
}
Result<double> read_fps(const json::Value& v) {
  return json::decode<double>(v);
}

constexpr json::Rule<json::Presence::Optional, true, true> kTrailingNullable{};
constexpr auto kProjectionCodec = json::text_codec<media::VideoProjection>(
    &media::to_json_string, &media::video_projection_from_json);
constexpr auto kStrategyCodec = json::text_codec<project::ImageMatchingStrategy>(
    &project::to_json_string, &project::image_matching_strategy_from_json);
constexpr auto kRelationCodec =
    json::text_codec<CameraRelation>(&project::to_json_string, &camera_relation_from_json);

using M = MaterialInput;
// The field order is both the order of the written keys and the positions of the array form, so a
// field inserted in the middle would shift the values of stored arrays. Since unknown keys are
// refused, a reader without a newly added field rejects records that carry it.
constexpr auto kMaterial = json::record<M>(
    "MaterialInput", json::refuse_unknown | json::array_form, json::field("id", &M::id),
    json::field("source", &M::source), json::field("identity", &M::identity, kTrailingNullable),
    json::field("projection", &M::projection, json::defaulted, kProjectionCodec),
    json::field("imageMatchingStrategy", &M::imageMatchingStrategy, json::defaulted,
                kStrategyCodec),
    json::field("cameraRelation", &M::cameraRelation, kTrailingNullable, kRelationCodec),
    json::field("confirmedSmallImages", &M::confirmedSmallImages, json::defaulted),
    json::field("confirmedImageOrder", &M::confirmedImageOrder, json::defaulted),
    json::field("frameRemovalFps", &M::frameRemovalFps, kTrailingNullable,
                json::codec(&write_fps, &read_fps)));

}  // namespace

Result<std::vector<stdfs::path>> InputSource::members() const {
  switch (kind) {
    case Kind::Video:
      return std::vector<stdfs::path>{path};
    case Kind::ImageFolder:
      return folder_members(path);
    case Kind::Images:
      return list_members(paths);
  }
  // Reached only if kind holds a value outside the enum. The switch has no default, so compilers
  // can warn when a new kind is not handled.
  return std::vector<stdfs::path>{};
}

Result<std::vector<stdfs::path>> InputSource::canonical_members() const {
  std::vector<stdfs::path> out;
  if (kind == Kind::ImageFolder) {
    TZ_TRY(listed, list_folder(path));
    out.reserve(listed.images.size());
    for (const auto& e : listed.images) out.push_back(listed.folder.canonical() / e.name);
    return out;
  }
  // The order comes from the paths as stored and resolving happens afterwards: a link z.jpg to
  // a.jpg keeps the place of z.jpg, though the result names a.jpg. One member that cannot be
  // resolved fails the whole list.
  TZ_TRY(listed, members());
  for (const auto& member : listed) {
    TZ_TRY(c, canonical_path(member));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> InputSource::identity() const {
  if (kind == Kind::ImageFolder) {
    // Read from the open folder: the names are stat'ed through it, never followed.
    TZ_TRY(listed, list_folder(path));
    std::vector<OpenedMember> files;
    files.reserve(listed.images.size());
    for (const auto& e : listed.images)
      files.push_back({listed.folder.canonical() / e.name, e.identity});
    return identity_of(files);
  }
  TZ_TRY(listed, members());
  std::vector<OpenedMember> files;
  files.reserve(listed.size());
  for (const auto& member : listed) {
    TZ_TRY(c, canonical_path(member));
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0) return fs::fail_at(c, errno);
    // canonical_path also succeeds on a directory or a device, so a video or listed image that is
    // no regular file is refused here, under its stored name.
    if (!S_ISREG(st.st_mode)) return fail(Error::unsupported_path(member));
    files.push_back({std::move(c), fs::FileIdentity::of(st)});
  }
  return identity_of(files);
}

// Stored fingerprints are compared with this result, so a change to the fields, their widths or
// their order needs a new kIdentityVersion. An empty member list is no error and hashes just the
// label and the version.
Result<std::string> InputSource::identity_of(const std::vector<OpenedMember>& opened) const {
  crypto::Sha256 h;
  h.update(kind == Kind::Video ? "video" : kind == Kind::ImageFolder ? "folder" : "images");
  h.update_u64_le(kIdentityVersion);
  for (const auto& [canonical, file] : opened) {
    // The time is hashed as an unsigned number, where -1 would turn into sixteen 0xff bytes. A
    // file dated before 1970 therefore gets an error instead of a fingerprint.
    if (file.modified_ns < 0)
      return fail_message(
          fmt::format("{}: modification time lies before the Unix epoch", canonical.string()));
    // The length in front of the path separates it from the fixed-width numbers behind it, so two
    // different member lists of one kind cannot produce the same byte stream.
    h.update_field(canonical.native());
    h.update_u64_le(file.device);
    h.update_u64_le(file.inode);
    h.update_u64_le(file.size);
    update_u128_le(h, static_cast<u128>(file.modified_ns));
    // Setting a file's modification time back after an edit still moves its change time, so such
    // an edit shows in the fingerprint.
    h.update_u64_le(static_cast<uint64_t>(file.changed_ns));
  }
  return h.finish_hex();
}

json::Value InputSource::to_json() const {
  return source_value(*this);
}

Result<InputSource> InputSource::from_json(const json::Value& v) {
  if (v.is_object()) return source_from_object(v);
  if (v.is_array()) return source_from_array(v);
  return fail(
      json::error_at(fmt::format("invalid type: {}, expected internally tagged enum InputSource",
                                 json::unexpected(v)),
                     v.pos));
}

TZ_JSON_RECORD(MaterialInput, kMaterial)

Result<stdfs::path> canonical_path(const stdfs::path& p) {
  // The system calls stop at the first NUL, so a path "a", NUL, "b" would be resolved as "a".
  if (fs::has_nul(p.native())) return fail_message(std::string(fs::kPathHasNulMessage));
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return fs::fail_at(p, ec.value());
  return c;
}

// Judges by name alone and never opens the file. The extension includes its dot, hence four
// characters; a file called just ".mp4" has no extension by the rules of std::filesystem and is
// refused.
bool is_video_file(const stdfs::path& p) {
  const std::string ext = p.extension().string();
  return ext.size() == 4 && (utf8::ascii_equal_ignoring_case(ext, ".mp4") ||
                             utf8::ascii_equal_ignoring_case(ext, ".mov"));
}

// The identity stays absent, and GenerationInputs::check_identities skips a material until one is
// stored.
MaterialInput new_material(InputSource source) {
  MaterialInput m;
  m.id = crypto::uuid_v4();
  m.source = std::move(source);
  return m;
}

Result<std::string> compact_text(const json::Value& v) {
  std::string text = v.dump();
  // The finished text is checked, so invalid bytes in any string fail here, not only those of a
  // path.
  if (!utf8::valid(text)) return fail(Error::json("path contains invalid UTF-8 characters"));
  return text;
}

Result<std::string> pretty_text(const json::Value& v) {
  std::string text = v.pretty();
  if (!utf8::valid(text)) return fail(Error::json("path contains invalid UTF-8 characters"));
  return text;
}

// Sorts by key bytes at every depth and leaves the order of array elements alone:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. It recurses once per level of
// nesting.
json::Value sorted_value(json::Value v) {
  if (v.is_object()) {
    std::stable_sort(v.members().begin(), v.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    for (json::Member& m : v.members()) m.value = sorted_value(std::move(m.value));
  } else if (v.is_array()) {
    for (json::Value& item : v.items()) item = sorted_value(std::move(item));
  }
  return v;
}

Result<std::vector<stdfs::path>> paths_from_json(const json::Value& v) {
  if (!v.is_array())
    return fail(json::error_at(
        fmt::format("invalid type: {}, expected a sequence", json::unexpected(v)), v.pos));
  std::vector<stdfs::path> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    TZ_TRY(p, json::read_path(item));
    out.push_back(std::move(p));
  }
  return out;
}

json::Value paths_to_json(const std::vector<stdfs::path>& paths) {
  json::Value out = json::Value::array();
  for (const auto& p : paths) out.push_back(json::write_path(p));
  return out;
}

json::Value materials_to_json(const std::vector<MaterialInput>& items) {
  return json::encode(items);
}

Result<std::vector<MaterialInput>> materials_from_json(const json::Value& v) {
  return json::decode<std::vector<MaterialInput>>(v);
}

}  // namespace tz::pipeline
