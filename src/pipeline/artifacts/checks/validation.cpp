/*
 * Decides whether cached outputs can still be used by reading them again from disk. The model,
 * splat and image checks pass each reader's result through usable_validation, which uses
 * invalid_artifact_error to sort failures by their innermost cause. A missing, damaged or
 * unsupported output becomes a plain false, while another failure, such as a refused permission,
 * goes back to the caller as an error.
 */
#include "pipeline/artifacts/checks/validation.h"

#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {

bool invalid_artifact_error(const Error& e) {
  const Error& inner = e.innermost();
  switch (inner.kind()) {
    case Error::Kind::UnsupportedPath:
    case Error::Kind::Message:
    case Error::Kind::Json:
      return true;
    case Error::Kind::Io: {
      const IoError& io = *inner.io_error();
      return io.not_found() || is_invalid_data(io) || is_unexpected_eof(io);
    }
    default:
      return false;
  }
}

Result<std::filesystem::path> manifest_file_path(const std::filesystem::path& root,
                                                 std::string_view relative_path) {
  auto refuse = [&] { return fail(Error::unsupported_path(std::string(relative_path))); };
  // These checks look at the text alone and resolve no links. A NUL is refused because system
  // calls would end the path there.
  if (relative_path.empty() || relative_path.front() == '/' ||
      relative_path.find('\\') != std::string_view::npos ||
      relative_path.find('\0') != std::string_view::npos) {
    return refuse();
  }
  std::filesystem::path out = root;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative_path.find('/', start);
    const std::string_view part = relative_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part also catches doubled and trailing slashes: "a/" splits into "a" and "", so it
    // is refused, while "a/b" passes.
    if (part.empty() || part == "." || part == "..") return refuse();
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Error image_validation_error(const Error& e) {
  // An I/O error keeps its kind, because invalid_artifact_error later decides by that kind whether
  // the run ends.
  if (e.innermost().is(Error::Kind::Io)) return e;
  return Error::message(e.innermost().display());
}

Result<image::InspectedImage> inspect_named_image(const std::filesystem::path& folder,
                                                  std::string_view name) {
  TZ_TRY(path, sfm::image_path(folder, name));
  auto facts = image::inspect(path);
  if (!facts) return fail(image_validation_error(facts.error()));
  return facts;
}

namespace {

// A strictly read model in `folder`: true, false when not usable, or the error.
Result<bool> usable_model(const std::filesystem::path& folder) {
  TZ_TRY(model, usable_validation(
                    sfm::read_model_with_observation_policy(folder, sfm::ObservationPolicy::Strict),
                    CancellationToken()));
  return model.has_value();
}

}  // namespace

Result<bool> valid_model_root(const std::filesystem::path& folder) {
  TZ_TRY(own, usable_model(folder));
  if (own) return true;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return fail_errno(ec.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_errno(ec.value());
    const auto type = it->symlink_status(ec).type();
    if (ec) return fail_errno(ec.value());
    if (type != std::filesystem::file_type::directory) continue;
    TZ_TRY(found, usable_model(it->path()));
    if (found) return true;
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop. Without this
  // check a partly read folder would pass for one without a model.
  if (ec) return fail_errno(ec.value());
  return false;
}

Result<bool> valid_brush_candidate(const std::filesystem::path& folder) {
  // A missing or damaged first file does not hide a usable second one.
  for (const char* name : {"final.ply.tmp", "final.ply.tmp.ply"}) {
    TZ_TRY(ply, usable_validation(splat::inspect_gaussian_ply(folder / name), CancellationToken()));
    if (ply) return true;
  }
  return false;
}

Result<bool> prepared_names_exist(const project::ProjectPaths& paths,
                                  const std::vector<std::string>& names) {
  // Without this line an empty list would pass the loops and count as complete.
  if (names.empty()) return false;
  for (const std::string& name : names)
    for (const std::filesystem::path* folder : {&paths.frames, &paths.colmap_frames}) {
      TZ_TRY(image, usable_validation(inspect_named_image(*folder, name), CancellationToken()));
      if (!image) return false;
    }
  return true;
}

}  // namespace tz::pipeline
