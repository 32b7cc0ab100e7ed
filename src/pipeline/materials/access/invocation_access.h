#pragma once
// InvocationAccess: the folders (or single files) that one invocation may read. An invocation from
// an outside agent may only use inputs inside the folders the user authorised; every outside path
// it reads is checked here, each time it is read. Invocations that carry no access are not
// restricted. Roots must be canonical as stored; a root that is not (a link, "..", gone) admits
// nothing. Every check reads the file system and never changes it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/files/input_access.h"

namespace tz::pipeline {

// What a generation request will read, as the access check needs it: the paths named by the
// request itself and the full list of files it reads (the material road's `authorized_paths`).
struct InputsAccessRequest {
  struct Material {
    enum class Kind { Video, ImageFolder, Images };
    Kind kind = Kind::Video;
    std::vector<std::filesystem::path> paths;  // one path, or the listed images
  };
  struct Colmap {
    std::filesystem::path model;
    std::filesystem::path images;
    std::optional<std::filesystem::path> database;
  };
  std::vector<Material> materials;  // a materials request
  std::optional<Colmap> colmap;     // a COLMAP request
  std::vector<std::filesystem::path> read_paths;
};

class InvocationAccess {
 public:
  InvocationAccess() = default;
  explicit InvocationAccess(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

  // The access with the project folder added in canonical form (unchanged when the folder
  // cannot be canonicalised or is already a root).
  InvocationAccess with_owned_project(const std::filesystem::path& project) const;

  // The single-path check. A refusal is the message error "CODE: message".
  Status authorize(const std::filesystem::path& path) const;
  // A COLMAP sparse model folder and those of its model files that exist.
  Status authorize_model(const std::filesystem::path& model) const;
  // An image folder and every image listed in it.
  Status authorize_image_directory(const std::filesystem::path& folder) const;
  // Every path a generation request will read.
  Status authorize_inputs(const InputsAccessRequest& request) const;
  // The single-path check of a file that is then read: opened once, without following a link
  // (fs::open_input); a refusal is the message error "CODE: message".
  Result<fs::OpenedInput> open(const std::filesystem::path& path) const;

  bool operator==(const InvocationAccess&) const = default;

 private:
  std::vector<std::filesystem::path> roots_;
};

// Opens an outside input file for reading under `access`, or, without one, anywhere (a path that
// is missing or no regular file is then the unsupported-path error naming it, as an unrestricted
// run reports it).
Result<fs::OpenedInput> open_outside_input(const std::optional<InvocationAccess>& access,
                                           const std::filesystem::path& path);

}  // namespace tz::pipeline
