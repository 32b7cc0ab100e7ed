/*
 * Picks the reconstruction that later steps use from a mapper output folder, and keeps the history
 * of failed mapper attempts inside errors. select_reconstruction_model prefers a recorded
 * selection and otherwise runs inspect_candidate on the output folder and its sub-folders, taking
 * the one with the most registered images. The error functions carry earlier engine failures
 * along, flattened into one list with the oldest first.
 */
#include "engines/colmap/assessment/mapper_outcome.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text/utf8.h"
#include "engines/colmap/assessment/mapper_assessment.h"
#include "engines/colmap/mapper/mapper_selection_record.h"
#include "presets/config_scope.h"
#include "sfm/model/colmap_model.h"

namespace tz::engines {

namespace {

struct Header {
  uint64_t count = 0;
  uint64_t size = 0;
};

// The record count and size of one model file; none when it is absent.
Result<std::optional<Header>> header_of(const stdfs::path& file) {
  // lstat does not follow links, so a symbolic link is refused as an unsupported path rather than
  // read.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Header>{};
    return fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode)) return fail(Error::unsupported_path(file));
  TZ_TRY(count, read_count(file));
  return std::optional<Header>{Header{count, static_cast<uint64_t>(st.st_size)}};
}

}  // namespace

// None of the three files is a normal outcome and returns the initial status; one or two of them
// is an error, because a model needs all three.
Result<CandidateInspection> inspect_candidate(const stdfs::path& folder, uint64_t input_images) {
  CandidateInspection c;
  c.input_images = input_images;
  std::optional<Header> h[3];
  const char* names[] = {"cameras.bin", "images.bin", "points3D.bin"};
  int present = 0;
  for (int i = 0; i < 3; ++i) {
    TZ_TRY(header, header_of(folder / names[i]));
    h[i] = header;
    present += header ? 1 : 0;
  }
  if (present == 0) return c;
  if (present < 3) return fail_message("COLMAP sparse model output is incomplete");
  if (h[0]->count == 0) return fail_message("Invalid COLMAP camera count");
  // Two bare 8-byte headers with zero counts are a well-formed model without content. The cameras
  // are still parsed, so a damaged cameras.bin is reported.
  if (h[1]->count == 0 && h[1]->size == 8 && h[2]->count == 0 && h[2]->size == 8) {
    TZ_CHECK(sfm::read_cameras(folder));
    return c;
  }
  TZ_TRY(model, sfm::read_model(folder));
  c.registered_images = model.images.size();
  c.points = model.points.size();
  if (c.registered_images > input_images)
    return fail_message("COLMAP model contains more registered images than its input");
  // Needs a non-zero input_images, which select_reconstruction_model ensures. 45 of 60 images give
  // 0.75, and a ratio equal to the configured one is Good.
  c.registration_ratio =
      static_cast<double>(c.registered_images) / static_cast<double>(input_images);
  const double good = presets::pipeline_optimization_config()->shared.good_registration_ratio;
  c.status = c.registration_ratio >= good ? CandidateStatus::Good : CandidateStatus::BelowRatio;
  // Comes after the ratio test so that it overrides BelowRatio for a model with neither images nor
  // points.
  if (c.registered_images == 0 && c.points == 0) c.status = CandidateStatus::Empty;
  return c;
}

Result<std::optional<SelectedModel>> select_reconstruction_model(const stdfs::path& output,
                                                                 uint64_t input_images) {
  if (input_images == 0) return fail_message("Invalid Mapper input image count");
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(Error::unsupported_path(output));
  TZ_TRY(recorded, initialization_selection::read(output));
  // A recorded selection ends the search: larger models in other folders are not considered, and
  // an empty one is an error, not a reason to scan.
  if (recorded) {
    TZ_TRY(inspection, inspect_candidate(*recorded, input_images));
    if (inspection.status == CandidateStatus::Empty)
      return fail_message("Selected Mapper initialization model is empty");
    return std::optional<SelectedModel>{SelectedModel{*recorded, inspection}};
  }
  std::vector<stdfs::path> folders;
  std::error_code ec;
  stdfs::directory_iterator it(output, ec);
  if (ec) return fail_errno(ec.value());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return fail_errno(ec.value());
    if (stdfs::is_symlink(status)) return fail(Error::unsupported_path(it->path()));
    if (stdfs::is_directory(status)) folders.push_back(it->path());
  }
  if (ec) return fail_errno(ec.value());
  std::sort(folders.begin(), folders.end());
  folders.insert(folders.begin(), output);
  std::optional<SelectedModel> best;
  for (const auto& folder : folders) {
    TZ_TRY(inspection, inspect_candidate(folder, input_images));
    if (inspection.status == CandidateStatus::Empty) continue;
    // Only the image count ranks models, so a BelowRatio model can be chosen; on a tie the earlier
    // folder stays, with output itself first.
    if (!best || inspection.registered_images > best->inspection.registered_images)
      best = SelectedModel{folder, inspection};
  }
  return best;
}

bool is_recoverable_mapper_geometry_failure(const Error& error) {
  const EngineProcessFailure* f = error.innermost().engine_failure();
  return f && f->geometric_no_model;
}

// Walks depth first, so a failure C with earlier attempts A and B is listed as A, B, C. Each
// stored entry has its own list cleared, and beyond kMaxMapperAttempts the oldest goes first.
void flatten_attempt(EngineProcessFailure failure, std::vector<EngineProcessFailure>& list) {
  std::vector<EngineProcessFailure> earlier = std::move(failure.earlier_attempts);
  failure.earlier_attempts.clear();
  for (auto& e : earlier) flatten_attempt(std::move(e), list);
  list.push_back(std::move(failure));
  if (list.size() > kMaxMapperAttempts) list.erase(list.begin());
}

// Cancellation passes through untouched. An error with an engine failure gets the list as its
// earlier attempts: those passed in, then the ones it already had. The error's own failure is not
// added, as it is the current attempt.
Error with_previous_geometry_attempts(Error error, std::vector<EngineProcessFailure> earlier) {
  if (earlier.empty() || error.is(Error::Kind::Cancelled)) return error;
  std::vector<EngineProcessFailure> list;
  for (auto& f : earlier) flatten_attempt(std::move(f), list);
  if (EngineProcessFailure* own = error.engine_failure()) {
    std::vector<EngineProcessFailure> previous = std::move(own->earlier_attempts);
    for (auto& f : previous) flatten_attempt(std::move(f), list);
    own->earlier_attempts = std::move(list);
    return error;
  }
  // Without an engine failure to hold the list, the attempts are written as context text, each
  // detail cut to 1024 characters so the message stays bounded.
  std::vector<std::string> blocks;
  for (size_t i = 0; i < list.size(); ++i)
    blocks.push_back(fmt::format("Previous Mapper geometry attempt {}: {}\n{}", i + 1,
                                 list[i].termination.display(),
                                 utf8::first_chars(utf8::lossy(list[i].detail), 1024)));
  return Error::context(fmt::format("{}", fmt::join(blocks, "\n")), std::move(error));
}

Error with_previous_mapper_attempt(Error error, Error previous) {
  EngineProcessFailure* f = previous.engine_failure();
  // A previous error without an engine failure is dropped, since there is no attempt to record.
  if (!f) return error;
  return with_previous_geometry_attempts(std::move(error), {std::move(*f)});
}

}  // namespace tz::engines
