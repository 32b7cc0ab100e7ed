#pragma once
// The usable-validation rule: a failed re-check of a cached output either means the output is
// gone, damaged or of the wrong kind (the stage is simply done again) or that something is
// really wrong (a cancel, a refused permission, a lock), which ends the run with that error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/io_kinds.h"
#include "core/threads/cancel.h"
#include "image/metadata/inspect.h"
#include "project/store/paths.h"

namespace tz::pipeline {

// True when the innermost error only means "not usable": an unsupported path, a plain message,
// unreadable engine output, or an I/O error of kind NotFound, InvalidData or UnexpectedEof.
bool invalid_artifact_error(const Error& e);

// A cancel wins over any result; a value is usable; an error that only means "not usable" gives
// none; any other error is returned unchanged.
template <class T>
Result<std::optional<T>> usable_validation(Result<T> checked, const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (checked) return std::optional<T>(std::move(*checked));
  if (invalid_artifact_error(checked.error())) return std::optional<T>();
  return fail(std::move(checked).error());
}

// The path of a file a saved manifest names, below `root`. A relative path that is empty,
// absolute, or holds an empty, "." or ".." component, or a backslash, is refused with the
// unsupported-path error, so a hostile manifest cannot point outside the project.
Result<std::filesystem::path> manifest_file_path(const std::filesystem::path& root,
                                                 std::string_view relative_path);

// An image reading failure: a real I/O failure stays one; any other fault (an undecodable or
// unsupported picture) becomes a plain message with the reader's description, so an unreadable
// cached image is merely not usable.
Error image_validation_error(const Error& e);

// Resolves a prepared image name inside `folder` (a safe name of a regular file inside it) and
// inspects it; inspection faults pass through image_validation_error.
Result<image::InspectedImage> inspect_named_image(const std::filesystem::path& folder,
                                                  std::string_view name);

// The folder, or one of its immediate subfolders (not followed through links), holds a COLMAP
// sparse model that reads strictly.
Result<bool> valid_model_root(const std::filesystem::path& folder);
// "final.ply.tmp" or else "final.ply.tmp.ply" in the folder is a usable Gaussian PLY.
Result<bool> valid_brush_candidate(const std::filesystem::path& folder);
// Every name is a usable image in both prepared image folders; false for no names.
Result<bool> prepared_names_exist(const project::ProjectPaths& paths,
                                  const std::vector<std::string>& names);

}  // namespace tz::pipeline
