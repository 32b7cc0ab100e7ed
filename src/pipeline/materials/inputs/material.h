#pragma once
// One material of a generation request: a video file, an image folder or a list of image files
// (`InputSource`), with the user's choices about it (`MaterialInput`). A source lists its member
// files in one fixed order and fingerprints them by canonical path, device, inode, size and
// modification time, never by content; the fingerprint is stored with a request and compared
// again with the files the run opened before they are used, so two builds must compute it byte
// for byte alike.
//
// JSON: writers never leave a key out (absent values are null); readers take the object form or
// the positional array form. The text writers fail on a path that is not valid UTF-8.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/files/input_access.h"
#include "core/records/json.h"
#include "media/images/projection.h"
#include "project/checkpoints/frames.h"
#include "project/reshoot/reshoot.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

// The id of the frozen source project of a re-shoot; no material may use it.
inline constexpr std::string_view kReshootSourceId = "__source";

// Whether a re-shoot material was shot with the same camera settings as the source project
// (the re-shoot records' own vocabulary).
using project::camera_relation_from_json;
using project::CameraRelation;

struct InputSource {
  enum class Kind { Video, ImageFolder, Images };

  Kind kind = Kind::Video;
  stdfs::path path;                // Video, ImageFolder
  std::vector<stdfs::path> paths;  // Images

  static InputSource video(stdfs::path p) { return {Kind::Video, std::move(p), {}}; }
  static InputSource image_folder(stdfs::path p) { return {Kind::ImageFolder, std::move(p), {}}; }
  static InputSource images(std::vector<stdfs::path> ps) {
    return {Kind::Images, {}, std::move(ps)};
  }

  bool operator==(const InputSource&) const = default;

  // Video: the path as stored. ImageFolder: the folder's jpg/jpeg/png regular files, listed from
  // the folder opened without following a link (stored folder path joined with each name,
  // natural order of the lower-cased names); a link in the folder is no member. Images: the stored
  // paths sorted by natural order of the file names as they are, then component-wise bytes.
  Result<std::vector<stdfs::path>> members() const;
  // The members' canonical paths, in member order. ImageFolder: the folder opened once, each
  // member its canonical path joined with a name listed from it, so that what the folder held
  // when it was opened is what is named (never a name resolved again); the others: each member
  // canonicalised.
  Result<std::vector<stdfs::path>> canonical_members() const;
  // SHA-256 over the kind label ("video", "folder", "images"), the identity version (u64 LE 3)
  // and, per member, the canonical path (u64 LE length, bytes), the device and the inode (u64 LE
  // each), the size (u64 LE), the modification time (u128 LE ns) and the change time as
  // fs::FileIdentity holds it (u64 LE ns). An identity stored by an older build (no version,
  // device, inode or change time) matches no file any more: its material is taken as changed and
  // analysed again.
  Result<std::string> identity() const;
  // The same fingerprint of files already open: per member, in member order, the canonical path
  // it was opened at and the identity of the open file.
  struct OpenedMember {
    stdfs::path canonical;
    fs::FileIdentity file;
  };
  Result<std::string> identity_of(const std::vector<OpenedMember>& opened) const;

  // {"kind", "path"} or {"kind", "paths"}.
  json::Value to_json() const;
  // "kind" anywhere, other keys ignored, a key given twice refused; or [kind, path(s)].
  static Result<InputSource> from_json(const json::Value& v);
};

struct MaterialInput {
  std::string id;
  InputSource source;
  std::optional<std::string> identity;
  media::VideoProjection projection = media::VideoProjection::Auto;
  project::ImageMatchingStrategy imageMatchingStrategy = project::ImageMatchingStrategy::Exhaustive;
  std::optional<CameraRelation> cameraRelation;
  bool confirmedSmallImages = false;
  bool confirmedImageOrder = false;
  std::optional<double> frameRemovalFps;

  bool operator==(const MaterialInput&) const = default;

  // The nine keys in order; a non-finite frameRemovalFps is written as null.
  json::Value to_json() const;
  // Unknown keys refused; the array form holds two to nine values.
  static Result<MaterialInput> from_json(const json::Value& v);
};

// The operating system's resolution of a path (absolute, links, "." and ".." resolved); a path
// that does not exist or cannot be examined is the I/O case naming it.
Result<stdfs::path> canonical_path(const stdfs::path& p);

// A video material's file: an extension of exactly "mp4" or "mov", ASCII letters in any case.
bool is_video_file(const stdfs::path& p);

// A material that classification makes: a fresh UUID v4 id and every choice at its default.
MaterialInput new_material(InputSource source);

// A value written as text, failing with the JSON case when it holds text that is not valid UTF-8
// (a path that cannot be written as JSON).
Result<std::string> compact_text(const json::Value& v);
Result<std::string> pretty_text(const json::Value& v);
// The value tree form: every object's keys sorted.
json::Value sorted_value(json::Value v);

// A list of paths as an array of path texts, and back.
json::Value paths_to_json(const std::vector<stdfs::path>& paths);
Result<std::vector<stdfs::path>> paths_from_json(const json::Value& v);

json::Value materials_to_json(const std::vector<MaterialInput>& items);
Result<std::vector<MaterialInput>> materials_from_json(const json::Value& v);

}  // namespace tz::pipeline
