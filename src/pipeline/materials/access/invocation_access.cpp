/*
 * Checks input paths against a list of allowed roots and turns each refusal into a message error.
 * The model, image folder and whole-request checks all come down to authorize on one path at a
 * time and stop at the first refusal. Opening for reading goes through a separate call that checks
 * and opens together.
 */
#include "pipeline/materials/access/invocation_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "media/images/image_sequence.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// Metadata readable, following links.
bool stat_ok(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::unexpected<Error> refusal(const ServiceError& e) {
  return fail_message(fmt::format("{}: {}", e.code, e.message));
}

}  // namespace

InvocationAccess InvocationAccess::with_owned_project(const stdfs::path& project) const {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(project, ec);
  if (ec) return *this;
  // An exact match is not added twice, so repeated calls give an equal access. A project below an
  // existing root is still appended.
  if (std::find(roots_.begin(), roots_.end(), canonical) != roots_.end()) return *this;
  InvocationAccess widened = *this;
  widened.roots_.push_back(std::move(canonical));
  return widened;
}

Status InvocationAccess::authorize(const stdfs::path& path) const {
  auto admitted = fs::authorize_input(path, roots_);
  if (admitted) return {};
  return refusal(admitted.error());
}

Result<fs::OpenedInput> InvocationAccess::open(const stdfs::path& path) const {
  // A span, even an empty one, asks for the check against roots; open_outside_input passes nullopt
  // to read without one.
  auto opened = fs::open_input(path, std::span<const stdfs::path>(roots_));
  if (!opened) return refusal(opened.error());
  return std::move(*opened);
}

Result<fs::OpenedInput> open_outside_input(const std::optional<InvocationAccess>& access,
                                           const stdfs::path& path) {
  if (access) return access->open(path);
  auto opened = fs::open_input(path, std::nullopt);
  if (opened) return std::move(*opened);
  // A path holding a NUL byte keeps its own refusal text; other INVALID_PATH results become the
  // unsupported-path error.
  if (opened.error().code == "INVALID_PATH" && !fs::has_nul(path.native()))
    return fail(Error::unsupported_path(path));
  return refusal(opened.error());
}

Status InvocationAccess::authorize_model(const stdfs::path& model) const {
  TZ_CHECK(authorize(model));
  for (const char* name :
       {"cameras.bin", "images.bin", "points3D.bin", "cameras.txt", "images.txt", "points3D.txt"}) {
    stdfs::path file = model / name;
    // A model may hold only the binary or only the text set, so names that stat cannot reach are
    // passed over.
    if (stat_ok(file)) TZ_CHECK(authorize(file));
  }
  return {};
}

Status InvocationAccess::authorize_image_directory(const stdfs::path& folder) const {
  // The folder is checked before it is listed, so a refused folder is not read.
  TZ_CHECK(authorize(folder));
  TZ_TRY(images, media::list_images(folder));
  for (const auto& image : images) TZ_CHECK(authorize(image));
  return {};
}

Status InvocationAccess::authorize_inputs(const InputsAccessRequest& request) const {
  for (const auto& material : request.materials) {
    for (const auto& p : material.paths) TZ_CHECK(authorize(p));
  }
  if (request.colmap) {
    TZ_CHECK(authorize_model(request.colmap->model));
    TZ_CHECK(authorize(request.colmap->images));
    if (const auto& db = request.colmap->database) {
      // With no database file to check, its folder is checked instead: for "/p/new.db" that is
      // "/p".
      if (!stat_ok(*db)) {
        if (db->has_parent_path()) TZ_CHECK(authorize(db->parent_path()));
      } else {
        TZ_CHECK(authorize(*db));
      }
    }
  }
  for (const auto& p : request.read_paths) TZ_CHECK(authorize(p));
  return {};
}

}  // namespace tz::pipeline
