/*
 * Builds and runs COLMAP's feature extraction and checks afterwards that the database holds usable
 * features for the listed images. A group request passes through in a fixed order: the image list
 * is read and parsed, the GPU option names are looked up, the command line is built for either a
 * new or an existing camera, COLMAP runs, and the database is then opened read-only and compared
 * with the list. The reshoot entry point may first fill in detected camera parameters and then
 * takes the same path. The quality entry point runs the extraction without the database check.
 */
#include "engines/colmap/matching/features.h"

#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors/io_kinds.h"
#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "engines/colmap/temporary_png_focal_workaround.h"
#include "presets/await_blocking.h"
#include "sfm/database/sqlite.h"

namespace tz::engines {

namespace {

// The left joins keep the image row when its camera, keypoints or descriptors are missing, with
// NULL in those columns, so a missing image can be told from an incomplete one. The column order
// is relied on by validate_extracted_feature_group(), which reads the columns by position.
constexpr std::string_view kValidationQuery =
    "SELECT images.image_id,cameras.camera_id,keypoints.rows,keypoints.cols,length(keypoints.data),"
    "descriptors.rows,descriptors.cols,length(descriptors.data) FROM images LEFT JOIN cameras ON "
    "cameras.camera_id=images.camera_id LEFT JOIN keypoints ON keypoints.image_id=images.image_id "
    "LEFT JOIN descriptors ON descriptors.image_id=images.image_id WHERE images.name=?1";

Error validation_failed(std::string_view detail) {
  return Error::message(
      fmt::format("COLMAP feature_extractor database validation failed: {}", detail));
}

// The image name as shown in a sample: control characters removed, at most 96 characters.
std::string sample_name(std::string_view name) {
  // Conversion comes first so that the loop decodes well-formed UTF-8 even from a name with broken
  // bytes. Removing control characters keeps a name from breaking the error message into several
  // lines.
  std::string text = utf8::lossy(name);
  std::string clean;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8::decode_at(text, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    utf8::append(clean, cp);
  }
  return std::string(utf8::first_chars(clean, 96));
}

// One row of the validation query. An empty optional stands for SQL NULL, which is what a left
// join without a match gives.
struct StoredImageFeatures {
  int64_t image_id = 0;
  std::optional<int64_t> camera_id, keypoint_rows, keypoint_cols, keypoint_bytes, descriptor_rows,
      descriptor_cols, descriptor_bytes;
};

// Checks that the stored shapes agree with the blob sizes. With 1000 keypoints in 4 columns of
// 4-byte values the keypoint blob must have 16000 bytes, and 1000 descriptors of 128 bytes need
// 128000. An image with zero keypoints passes when both rows exist with valid column counts.
bool features_complete(const StoredImageFeatures& s) {
  if (!s.keypoint_rows || !s.keypoint_cols || *s.keypoint_rows < 0) return false;
  const int64_t cols = *s.keypoint_cols;
  if (cols != 2 && cols != 4 && cols != 6) return false;
  int64_t keypoint_bytes = 0;
  // The row count comes from the database, so both multiplications are checked; a wrapped product
  // could otherwise match the blob length by chance.
  if (__builtin_mul_overflow(*s.keypoint_rows, cols, &keypoint_bytes) ||
      __builtin_mul_overflow(keypoint_bytes, int64_t{4}, &keypoint_bytes))
    return false;
  // A NULL length counts as zero, so an empty feature set may be stored without a blob, while a
  // positive row count without one fails.
  if (keypoint_bytes != s.keypoint_bytes.value_or(0)) return false;
  if (s.descriptor_rows != s.keypoint_rows) return false;
  // The bound of 2^56 rows keeps the multiplication below in range, since 2^56 * 128 is 2^63, one
  // more than int64_t can hold.
  if (!s.descriptor_rows || !s.descriptor_cols || *s.descriptor_rows < 0 ||
      *s.descriptor_rows >= (int64_t{1} << 56) || *s.descriptor_cols != 128)
    return false;
  return *s.descriptor_rows * 128 == s.descriptor_bytes.value_or(0);
}

// A bare file name such as "features.db" has no parent path, and the image folder then serves as
// the working directory.
stdfs::path working_folder(const stdfs::path& database, const stdfs::path& image_folder) {
  return database.has_parent_path() ? database.parent_path() : image_folder;
}

}  // namespace

// Appends the limits that are set; an unset one adds no argument and leaves COLMAP's default in
// force. The prefix of the GPU option shows which naming the installed COLMAP uses, and
// max_image_size has to follow it, while max_num_features keeps its SiftExtraction name in both
// cases.
void append_feature_extraction_limits(ColmapArgs& args, std::string_view use_gpu_option,
                                      const SiftLimits& limits) {
  if (limits.max_image_size) {
    args.emplace_back(use_gpu_option.starts_with("--FeatureExtraction")
                          ? "--FeatureExtraction.max_image_size"
                          : "--SiftExtraction.max_image_size");
    args.push_back(std::to_string(*limits.max_image_size));
  }
  if (limits.max_num_features) {
    args.emplace_back("--SiftExtraction.max_num_features");
    args.push_back(std::to_string(*limits.max_num_features));
  }
}

// Builds the command for images that get a new camera, shared by the whole run through
// single_camera. Each option and its value are separate elements, which
// extract_preflighted_group() depends on when it replaces the camera model. The mask folder, image
// list and camera parameters are added if present.
ColmapArgs feature_extraction_args(const stdfs::path& database, const stdfs::path& image_folder,
                                   const std::optional<stdfs::path>& mask_folder, FeatureGpu gpu,
                                   const GpuOptionPair& options, const SiftLimits& limits,
                                   const std::optional<stdfs::path>& image_list,
                                   const std::optional<std::string>& camera_params) {
  ColmapArgs a = {"feature_extractor",
                  "--database_path",
                  database.string(),
                  "--image_path",
                  image_folder.string(),
                  "--ImageReader.camera_model",
                  "SIMPLE_RADIAL",
                  "--ImageReader.single_camera",
                  "1",
                  options.use_gpu,
                  gpu.use_gpu ? "1" : "0"};
  append_feature_extraction_limits(a, options.use_gpu, limits);
  // The GPU index is passed along only when the GPU is used; on the CPU the use_gpu value "0" is
  // enough.
  if (gpu.use_gpu) {
    a.push_back(options.gpu_index);
    a.push_back(std::to_string(gpu.gpu_index));
  }
  if (mask_folder) {
    a.emplace_back("--ImageReader.mask_path");
    a.push_back(mask_folder->string());
  }
  if (image_list) {
    a.emplace_back("--image_list_path");
    a.push_back(image_list->string());
  }
  if (camera_params) {
    a.emplace_back("--ImageReader.camera_params");
    a.push_back(*camera_params);
  }
  return a;
}

// Builds the command for adding images to a camera already in the database. The camera identifier
// takes the place of the model, single-camera and parameter options, and the image list is
// required here, so that the run is restricted to the new images.
ColmapArgs incremental_feature_extraction_args(const stdfs::path& database,
                                               const stdfs::path& image_folder,
                                               const stdfs::path& image_list, uint32_t camera_id,
                                               const std::optional<stdfs::path>& mask_folder,
                                               FeatureGpu gpu, const GpuOptionPair& options,
                                               const SiftLimits& limits) {
  ColmapArgs a = {"feature_extractor",       "--database_path",
                  database.string(),         "--image_path",
                  image_folder.string(),     "--image_list_path",
                  image_list.string(),       "--ImageReader.existing_camera_id",
                  std::to_string(camera_id), options.use_gpu,
                  gpu.use_gpu ? "1" : "0"};
  append_feature_extraction_limits(a, options.use_gpu, limits);
  if (gpu.use_gpu) {
    a.push_back(options.gpu_index);
    a.push_back(std::to_string(gpu.gpu_index));
  }
  if (mask_folder) {
    a.emplace_back("--ImageReader.mask_path");
    a.push_back(mask_folder->string());
  }
  return a;
}

// Splits the list into names, skipping empty lines and keeping the file's order.
// "a.jpg\r\n\r\nb.jpg" gives a.jpg and b.jpg, and a list with no names is an error.
Result<std::vector<std::string>> expected_feature_images(std::string_view text) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    // A carriage return is removed only as part of a line ending; on a last line without a newline
    // it stays in the name.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // A repeated name fails the list, so that the number of names equals the number of distinct
    // images expected in the database.
    if (!seen.emplace(line).second)
      return fail_message("COLMAP feature_extractor image list contains duplicate names");
    names.emplace_back(line);
  }
  if (names.empty()) return fail_message("COLMAP feature_extractor image list is empty");
  return names;
}

// Looks up each expected name and gathers all the problems before failing, so one error describes
// the whole group. SQLite failures pass through the mapper and carry the same validation prefix.
Status validate_extracted_feature_group(const stdfs::path& database,
                                        const std::vector<std::string>& names,
                                        const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::ReadOnly;
  options.mapper = [](const sqlite::Failure& f) { return validation_failed(f.display()); };
  TZ_TRY(db, sqlite::Database::open(database, options));
  // This comes after opening, so even an empty list requires a database that can be opened.
  if (names.empty()) return {};
  TZ_TRY(query, db.prepare(kValidationQuery));
  uint64_t problems = 0;
  std::vector<std::string> samples;
  for (const auto& name : names) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    // The statement is reused for each name, and SQLite refuses new bindings on a statement that
    // has been stepped until it is reset.
    TZ_CHECK(query.reset());
    TZ_CHECK(query.bind_text(1, name));
    TZ_TRY(row, query.step());
    std::optional<std::string_view> problem;
    if (!row) {
      problem = "image missing";
    } else {
      StoredImageFeatures s;
      TZ_TRY(image_id, query.get_i64(0));
      s.image_id = image_id;
      // The targets stand in the order of query columns 1 to 7; a column added to the query must
      // be added here at the same position.
      std::optional<int64_t>* cols[] = {&s.camera_id,       &s.keypoint_rows,   &s.keypoint_cols,
                                        &s.keypoint_bytes,  &s.descriptor_rows, &s.descriptor_cols,
                                        &s.descriptor_bytes};
      for (int c = 0; c < 7; ++c) {
        TZ_TRY(v, query.get_opt_i64(c + 1));
        *cols[c] = v;
      }
      if (!(s.camera_id && *s.camera_id > 0 && s.image_id > 0))
        problem = "camera missing";
      else if (!features_complete(s))
        problem = "features missing or invalid";
    }
    if (!problem) continue;
    ++problems;
    // Counting goes on after the samples are full: 12 incomplete images are reported as 12, with
    // the first five named.
    if (samples.size() < 5) samples.push_back(fmt::format("{}: {}", sample_name(name), *problem));
  }
  if (problems > 0)
    return fail(validation_failed(fmt::format(
        "expected images={}, incomplete images={}; samples=[{}]. Inspect the feature extraction "
        "log for skipped-image errors.",
        names.size(), problems, fmt::join(samples, "; "))));
  return {};
}

Status extract_features_quality_v2(const stdfs::path& log_path, const stdfs::path& colmap,
                                   const stdfs::path& database, const stdfs::path& image_folder,
                                   const std::optional<stdfs::path>& mask_folder,
                                   const std::optional<stdfs::path>& image_list,
                                   const std::optional<std::string>& camera_params, FeatureGpu gpu,
                                   uint32_t max_image_size, uint32_t max_num_features,
                                   const process::ProcessManager& manager,
                                   process::UpdateCallback on_update) {
  TZ_TRY(options, feature_gpu_options(manager, colmap));
  ColmapArgs args = feature_extraction_args(database, image_folder, mask_folder, gpu, options,
                                            SiftLimits{max_image_size, max_num_features},
                                            image_list, camera_params);
  return run_colmap(manager, colmap, std::move(args), working_folder(database, image_folder),
                    log_path, std::move(on_update));
}

// Runs one image group from list to checked database. The list is parsed before COLMAP starts, so
// an unreadable, empty or duplicate list costs no extraction, and the same names are used for the
// check afterwards.
Status extract_preflighted_group(const FeatureGroupRequest& r,
                                 const process::ProcessManager& manager) {
  CancellationToken cancel = manager.child_token();
  if (cancel.cancelled()) return fail(Error::cancelled());
  // The incremental command line has no camera model to make equirectangular.
  if (r.panorama_size && r.existing_camera_id)
    return fail_message(
        "COLMAP feature group cannot add equirectangular images to an existing camera");
  // The list is read on the blocking pool; any failure, a lost job's included, is an I/O error.
  TZ_TRY(text, presets::await_blocking(
                   "feature-image-list", [list = r.image_list] { return fs::read_file(list); },
                   [](const std::string& why) -> Result<std::string> {
                     return fail(Error::io(IoError::custom(why)));
                   }));
  // The bytes are checked before parsing, since the names are later bound as text and must match
  // those in the database.
  if (!utf8::valid(text))
    return fail(Error::io(invalid_data_error("stream did not contain valid UTF-8")));
  TZ_TRY(names, expected_feature_images(text));
  TZ_TRY(options, feature_gpu_options(manager, r.colmap));
  std::optional<std::string> camera_params = r.camera_params;
  // The panorama size replaces any camera parameters in the request: 8192 by 4096 becomes
  // "8192,4096", the two values that go with the equirectangular model set below.
  if (r.panorama_size)
    camera_params = fmt::format("{},{}", r.panorama_size->first, r.panorama_size->second);
  const FeatureGpu gpu{r.use_gpu, r.gpu_index};
  const SiftLimits limits{r.max_image_size, r.max_num_features};
  ColmapArgs args = r.existing_camera_id
                        ? incremental_feature_extraction_args(r.database, r.image_folder,
                                                              r.image_list, *r.existing_camera_id,
                                                              r.mask_folder, gpu, options, limits)
                        : feature_extraction_args(r.database, r.image_folder, r.mask_folder, gpu,
                                                  options, limits, r.image_list, camera_params);
  if (r.panorama_size) {
    // The value after the option is overwritten in place, so the model is given once. The loop
    // stops one short of the end because it writes to the following element.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--ImageReader.camera_model") {
        args[i + 1] = "EQUIRECTANGULAR";
        break;
      }
  }
  // A zero exit is not taken as proof of success: the check below finds images that COLMAP skipped
  // with a mere log message.
  TZ_CHECK(run_colmap(manager, r.colmap, std::move(args),
                      working_folder(r.database, r.image_folder), r.log_path, r.on_update));
  using Checked = Result<Status>;
  TZ_TRY(checked,
         presets::await_blocking(
             "feature-database-validation",
             [database = r.database, names = std::move(names), cancel] {
               // The validation status is wrapped as the value of a successful result. That keeps
               // two failures apart: a lost job returns at once through the outer result, while a
               // failed validation arrives in checked and is also written to the log.
               return Checked(std::in_place,
                              validate_extracted_feature_group(database, names, cancel));
             },
             presets::failure_message("COLMAP feature database validation task failed: ")));
  if (!checked) {
    // The log line is a convenience for the reader of the extraction log; its own failure is
    // ignored, so the validation error is what the caller gets.
    const std::string* text = checked.error().text();
    (void)append_log(r.log_path,
                     fmt::format("[Quintavor] {}\n", text ? *text : checked.error().display()));
    return checked;
  }
  return {};
}

// Tries to obtain camera parameters from the images before extracting. Detection is limited to
// requests that allow it and have neither parameters, a panorama size nor an existing camera,
// because each of those already settles the camera.
Status extract_reshoot_group(const FeatureGroupRequest& request,
                             const process::ProcessManager& manager) {
  FeatureGroupRequest r = request;
  if (r.allow_png_focal_detection && !r.camera_params && !r.panorama_size &&
      !r.existing_camera_id) {
    namespace focal = engines::temporary_png_focal_workaround;
    focal::ExtractionSettings settings;
    settings.image_folder = r.image_folder;
    settings.image_list = r.image_list;
    settings.camera_model = "SIMPLE_RADIAL";
    // A detection without a result is no error: the parameters stay unset and extraction goes on
    // without them.
    if (auto found =
            focal::detect_selected(std::nullopt, std::nullopt, settings, r.colmap, manager))
      r.camera_params = found->camera_params();
  }
  return extract_preflighted_group(r, manager);
}

}  // namespace tz::engines
