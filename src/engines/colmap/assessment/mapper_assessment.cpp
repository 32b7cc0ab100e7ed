/*
 * Judges sparse models on disk and moves a better one into the mapper's output folder.
 * assess_model reads the record counts of one folder and checks its cameras; assess_output and
 * assess_recovery_output apply it to the output folder and its direct sub-folders and keep the
 * best, differing only in how they rank models with implausible cameras. promote_if_better takes
 * such an assessment, gathers the candidate's files in a staging folder and renames that to a free
 * number. An empty optional means that there is no usable model or nothing to promote, while
 * damaged files, symbolic links and cancellation are errors.
 */
#include "engines/colmap/assessment/mapper_assessment.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/errors/io_kinds.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"

namespace tz::engines {

namespace {

// Positions within a camera's params: the focal lengths, the principal point, and the index from
// which every later value counts as distortion. first_distortion is therefore also the least
// number of parameters the camera needs.
struct CameraLayout {
  std::vector<size_t> focal;
  size_t principal_x, principal_y, first_distortion;
};

// Models 0, 2 and 3 have one focal length, so cx and cy sit at 1 and 2; models 1, 4 and 6 have
// two, which moves them to 2 and 3. A null result means that the parameters of this model are not
// checked.
const CameraLayout* layout_of(int32_t model) {
  static const CameraLayout kSimple{{0}, 1, 2, 3};
  static const CameraLayout kPinhole{{0, 1}, 2, 3, 4};
  switch (model) {
    case 0:
    case 2:
    case 3:
      return &kSimple;
    case 1:
    case 4:
    case 6:
      return &kPinhole;
    default:
      return nullptr;
  }
}

constexpr std::string_view kAttemptPrefix = "initialization-attempt-";
constexpr size_t kCopyChunk = 131072;

Error io_from(const std::error_code& ec) {
  return Error::io(IoError::from_errno(ec.value()));
}

bool starts_with_attempt(const stdfs::path& p) {
  const std::string name = p.filename().string();
  return utf8::valid(name) && name.starts_with(kAttemptPrefix);
}

// Symbolic links anywhere directly under output fail the whole assessment, plain files are passed
// over, and an error in one sub-folder ends the search instead of skipping that folder.
Result<std::optional<ModelAssessment>> assess_output_inner(const stdfs::path& output,
                                                           const CancellationToken& cancel,
                                                           bool recovery) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  std::vector<stdfs::path> folders;
  std::error_code ec;
  stdfs::directory_iterator it(output, ec);
  if (ec) return fail(io_from(ec));
  // When increment fails it turns the iterator into the end iterator, so the loop stops and the
  // error is picked up by the check after it.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    const auto status = it->symlink_status(ec);
    if (ec) return fail(io_from(ec));
    if (stdfs::is_symlink(status)) return fail(Error::unsupported_path(it->path()));
    if (stdfs::is_directory(status)) folders.push_back(it->path());
  }
  if (ec) return fail(io_from(ec));
  // Directory order is unspecified; sorting makes ties repeatable, since a later model must be
  // strictly better to win. The order is by text, so "10" comes before "2", and the output folder
  // itself goes ahead of them all.
  std::sort(folders.begin(), folders.end());
  folders.insert(folders.begin(), output);
  std::optional<ModelAssessment> best;
  for (const auto& folder : folders) {
    TZ_TRY(assessed, assess_model(folder, cancel));
    if (!assessed) continue;
    if (!best) {
      best = std::move(assessed);
      continue;
    }
    bool better = assessed->registered_images > best->registered_images;
    // In recovery, camera validity outranks the image count: a valid model with 30 images replaces
    // an invalid one with 50, which the ordinary ranking would keep.
    if (recovery && assessed->cameras_valid != best->cameras_valid)
      better = assessed->cameras_valid;
    if (better) best = std::move(assessed);
  }
  return best;
}

// Places one file of the attempt model in the promoted folder: a hard link, or a synced copy.
Status place_file(const stdfs::path& source, const stdfs::path& target,
                  const CancellationToken& cancel) {
  // A linked file shares its data with the attempt's file, so neither may be edited in place
  // later. Failures other than an existing target, such as a link across file systems, fall
  // through to the copy.
  if (::link(source.c_str(), target.c_str()) == 0) return {};
  if (errno == EEXIST) return fail_errno(EEXIST);
  TZ_TRY(in, fs::open(source, O_RDONLY));
  TZ_TRY(out, fs::open(target, O_WRONLY | O_CREAT | O_EXCL, 0666));
  std::vector<char> buffer(kCopyChunk);
  while (true) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    TZ_CHECK(fs::write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
  // Synced before closing, and the result of close is returned, so a late write error is not lost.
  TZ_CHECK(fs::fsync_fd(out.get()));
  return out.close();
}

// Renames the finished folder to output/0, output/1, ...: the first free number.
Result<stdfs::path> rename_into_next_number(const stdfs::path& staging, const stdfs::path& output) {
  // With 0 and 2 present the model becomes 1. Trying the rename itself, rather than looking for a
  // free name first, means that a folder created meanwhile by another process is skipped and not
  // overwritten.
  for (uint64_t n = 0;; ++n) {
    const stdfs::path target = output / std::to_string(n);
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) {
    } else if (err == EINVAL || err == ENOSYS) {
      // No RENAME_NOREPLACE here: claim the number with an empty folder, then replace it.
      if (::mkdir(target.c_str(), 0777) != 0) {
        if (errno != EEXIST) return fail_errno(errno);
      } else if (::rename(staging.c_str(), target.c_str()) == 0) {
        return target;
      } else {
        // Saved first because rmdir may change errno; the claimed empty folder must go, or it
        // would keep the number occupied.
        const int rename_err = errno;
        ::rmdir(target.c_str());
        return fail_errno(rename_err);
      }
    } else {
      return fail_errno(err);
    }
    if (n == UINT64_MAX) return fail_message("Too many Mapper output models");
  }
}

}  // namespace

std::string plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // 400 characters hold any finite double without an exponent: the largest has 309 digits, and the
  // tiniest need about 330 characters.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, p);
}

bool valid_camera(const sfm::ColmapCamera& c) {
  return invalid_camera_parameters(c).empty();
}

// Returns at most 8 lines, and no more than one for each parameter, because the first failed test
// sets the reason. An unknown model gives no lines, so valid_camera accepts it.
std::vector<std::string> invalid_camera_parameters(const sfm::ColmapCamera& c) {
  std::vector<std::string> lines;
  const CameraLayout* layout = layout_of(c.model_id);
  if (!layout) return lines;
  const std::string prefix = fmt::format("camera_id={} model_id={}", c.id, c.model_id);
  if (c.width == 0 || c.height == 0)
    lines.push_back(fmt::format("{} field=dimensions value={}x{} required=positive", prefix,
                                c.width, c.height));
  if (c.params.size() < layout->first_distortion)
    lines.push_back(fmt::format("{} field=parameter_count value={} required_at_least={}", prefix,
                                c.params.size(), layout->first_distortion));
  // Focal lengths are judged relative to the longer image side: at 640x480 a focal length of 500
  // gives 500 / 640 = 0.78125 and passes, while 50 gives about 0.078 and is reported.
  const double scale = static_cast<double>(std::max(c.width, c.height));
  for (size_t i = 0; i < c.params.size() && lines.size() < 8; ++i) {
    const double v = c.params[i];
    std::string reason;
    const bool focal =
        std::find(layout->focal.begin(), layout->focal.end(), i) != layout->focal.end();
    // Must come first: a NaN distortion would pass the later test, because fabs(NaN) > 1 is false.
    // The focal range is written as a negated condition for the same reason, so 0 / 0 from a
    // camera without dimensions is reported too.
    if (!std::isfinite(v)) {
      reason = "required=finite";
    } else if (focal && !(v / scale >= 0.1 && v / scale <= 10)) {
      reason = fmt::format("normalized_value={} allowed_normalized_range=[0.1,10]",
                           plain_number(v / scale));
    } else if (i == layout->principal_x && !(v >= 0 && v <= static_cast<double>(c.width))) {
      reason = fmt::format("allowed_range=[0,{}]", c.width);
    } else if (i == layout->principal_y && !(v >= 0 && v <= static_cast<double>(c.height))) {
      reason = fmt::format("allowed_range=[0,{}]", c.height);
    } else if (i >= layout->first_distortion && std::fabs(v) > 1) {
      reason = "allowed_range=[-1,1]";
    }
    if (!reason.empty())
      lines.push_back(
          fmt::format("{} parameter_index={} value={} {}", prefix, i, plain_number(v), reason));
  }
  if (lines.size() > 8) lines.resize(8);
  return lines;
}

Result<uint64_t> read_count(const stdfs::path& file) {
  TZ_TRY(fd, fs::open(file, O_RDONLY));
  unsigned char bytes[8];
  size_t got = 0;
  // A read may return fewer bytes than asked, so it goes on until 8 are there; a shorter file is
  // an end-of-file error, not a count of zero.
  while (got < 8) {
    ssize_t n = ::read(fd.get(), bytes + got, 8 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail(Error::io(unexpected_eof_error()));
    got += static_cast<size_t>(n);
  }
  uint64_t v = 0;
  // Starts with the highest byte, so the result does not depend on the machine's byte order: the
  // bytes 2C 01 followed by six zeros give 0x012C = 300.
  for (int i = 7; i >= 0; --i) v = v << 8 | bytes[i];
  return v;
}

Result<std::optional<ModelAssessment>> assess_model(const stdfs::path& dir,
                                                    const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  const stdfs::path cameras_file = dir / "cameras.bin";
  std::error_code ec;
  const auto status = stdfs::symlink_status(cameras_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(io_from(ec));
  // An absent cameras.bin means no model here, which is how folders without one are passed over; a
  // link or folder of that name is an error.
  if (ec || status.type() == stdfs::file_type::not_found) return std::optional<ModelAssessment>{};
  if (!stdfs::is_regular_file(status)) return fail(Error::unsupported_path(cameras_file));
  TZ_TRY(cameras, sfm::read_cameras(dir));
  if (cancel.cancelled()) return fail(Error::cancelled());
  const stdfs::path images_file = dir / "images.bin";
  TZ_TRY(registered, read_count(images_file));
  const uint64_t size = stdfs::file_size(images_file, ec);
  if (ec) return fail(io_from(ec));
  // Bounds the claimed count by the file size before it is used: 154 bytes allow (154 - 8) / 73 =
  // 2 images, so a count of 3 fails. The test for size < 8 keeps the unsigned subtraction from
  // wrapping.
  if (registered > (size < 8 ? 0 : size - 8) / 73)
    return fail_message("Invalid COLMAP registered-image count");
  TZ_TRY(points, read_count(dir / "points3D.bin"));
  if (registered == 0 || points == 0) return std::optional<ModelAssessment>{};
  ModelAssessment a{dir, {}, registered, points, true};
  // With all cameras plausible the images need not be parsed, and the count from the file header
  // stands.
  if (std::all_of(cameras.begin(), cameras.end(), [](const auto& c) { return valid_camera(c); }))
    return std::optional<ModelAssessment>{std::move(a)};
  // Only cameras that some image uses can spoil the model, so the images are read to find them; an
  // implausible but unused camera is ignored.
  TZ_TRY(images, sfm::read_registered_images(dir));
  std::set<uint32_t> used;
  for (const auto& image : images) used.insert(image.camera_id);
  for (uint32_t id : used)
    if (std::none_of(cameras.begin(), cameras.end(), [&](const auto& c) { return c.id == id; }))
      return fail_message("COLMAP image references a missing camera");
  for (const auto& c : cameras) {
    if (!used.contains(c.id)) continue;
    auto problems = invalid_camera_parameters(c);
    if (!problems.empty()) a.cameras_valid = false;
    // The list stops at 8 lines over all cameras, but cameras_valid is still updated for those
    // after it.
    for (auto& line : problems)
      if (a.camera_problems.size() < 8) a.camera_problems.push_back(std::move(line));
  }
  a.registered_images = images.size();
  return std::optional<ModelAssessment>{std::move(a)};
}

Result<std::optional<ModelAssessment>> assess_output(const stdfs::path& output,
                                                     const CancellationToken& cancel) {
  return assess_output_inner(output, cancel, false);
}

Result<std::optional<ModelAssessment>> assess_recovery_output(const stdfs::path& output,
                                                              const CancellationToken& cancel) {
  return assess_output_inner(output, cancel, true);
}

Result<std::optional<ModelAssessment>> promote_if_better(const stdfs::path& output,
                                                         const std::optional<ModelAssessment>& best,
                                                         const ModelAssessment& candidate,
                                                         const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (!candidate.cameras_valid) return std::optional<ModelAssessment>{};
  // A tie keeps the current best. A best with invalid cameras does not block: a valid candidate
  // with 40 images is promoted over an invalid best with 60.
  if (best && best->cameras_valid && best->registered_images >= candidate.registered_images)
    return std::optional<ModelAssessment>{};
  if (!output.has_parent_path() || output.parent_path() == output)
    return fail(Error::unsupported_path(output));
  // The candidate is either the attempt folder itself or a direct child, such as
  // initialization-attempt-2/0. The attempt must share output's parent, compared as path text, so
  // both need to be spelled the same way.
  stdfs::path attempt = candidate.path;
  if (!starts_with_attempt(attempt)) {
    attempt = candidate.path.parent_path();
    if (attempt.empty()) return fail(Error::unsupported_path(candidate.path));
  }
  if (!attempt.has_parent_path() || attempt.parent_path() != output.parent_path() ||
      !starts_with_attempt(attempt))
    return fail(Error::unsupported_path(candidate.path));
  std::error_code ec;
  for (const auto& p : {attempt, candidate.path}) {
    const auto st = stdfs::symlink_status(p, ec);
    if (ec) return fail(io_from(ec));
    if (stdfs::is_symlink(st)) return fail(Error::unsupported_path(candidate.path));
  }
  // The output folder must exist: the promoted model becomes one of its sub-folders.
  const auto output_status = stdfs::status(output, ec);
  if (ec) return fail(io_from(ec));
  if (!stdfs::is_directory(output_status)) return fail_errno(ENOTDIR);

  std::vector<stdfs::path> entries;
  stdfs::directory_iterator it(candidate.path, ec);
  if (ec) return fail(io_from(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return fail(io_from(ec));
  // Puts cameras.bin last. assess_model takes a folder without that file as holding no model, so a
  // half-filled staging folder does not look like one.
  std::sort(entries.begin(), entries.end(), [](const stdfs::path& a, const stdfs::path& b) {
    const bool ca = a.filename() == "cameras.bin", cb = b.filename() == "cameras.bin";
    return ca != cb ? cb : a < b;
  });

  // Beside output and not inside it, so a scan of output does not meet the unfinished folder.
  const stdfs::path staging =
      output.parent_path() /
      fmt::format(".{}.promotion-{}", output.filename().string(), crypto::uuid_v4());
  TZ_CHECK(fs::make_dir_exclusive(staging));
  // One lambda holds all the steps that can fail, so any error reaches the single clean-up of the
  // staging folder below.
  auto placed = [&]() -> Result<stdfs::path> {
    for (const auto& entry : entries) {
      if (cancel.cancelled()) return fail(Error::cancelled());
      const auto st = stdfs::symlink_status(entry, ec);
      if (ec) return fail(io_from(ec));
      if (!stdfs::is_regular_file(st)) return fail(Error::unsupported_path(entry));
      TZ_CHECK(place_file(entry, staging / entry.filename(), cancel));
    }
    // The staging folder's entries are synced before the rename makes them visible under a number,
    // and output is synced after it so that the new name is stored too.
    TZ_CHECK(fs::fsync_dir(staging));
    TZ_TRY(target, rename_into_next_number(staging, output));
    TZ_CHECK(fs::fsync_dir(output));
    return target;
  }();
  if (!placed) {
    std::error_code ignored;
    stdfs::remove_all(staging, ignored);
    return fail(std::move(placed).error());
  }
  // The files are unchanged, so the candidate's counts still hold and only the path is replaced.
  ModelAssessment promoted = candidate;
  promoted.path = std::move(*placed);
  return std::optional<ModelAssessment>{std::move(promoted)};
}

}  // namespace tz::engines
