/*
 * Decides whether a mapper run may use Caspar for its global bundle adjustment and writes that
 * decision as command options. Selection goes from the cheap conditions to the dear ones: the
 * optimization switch, a GPU index, the row totals in the database, and last the backend selection
 * for that GPU. A separate compatibility test reads the command, the database and an optional
 * input model, and returns the first reason against Caspar, or nothing when it finds none. Errors
 * count as reasons too, so an unreadable database or a malformed option leads to a refusal and not
 * to a failed run.
 */
#include "engines/colmap/mapper/mapper_backend.h"

#include <cctype>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "presets/await_blocking.h"
#include "sfm/database/sqlite.h"
#include "sfm/model/colmap_model.h"

namespace tz::engines {

namespace {

// Takes the text from the innermost error, so that a reason shows the root cause without the
// context wrapped around it. An I/O error is preferred, then a plain message, then the general
// display form.
std::string text_of(const Error& e) {
  const Error& inner = e.innermost();
  if (const IoError* io = inner.io_error()) return io->display();
  if (const std::string* t = inner.text()) return *t;
  return inner.display();
}

// A read-only connection whose failures carry SQLite's own text.
std::expected<sqlite::Database, std::string> open_read_only(const stdfs::path& database) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::ReadOnly;
  options.mapper = [](const sqlite::Failure& f) { return Error::message(f.display()); };
  auto db = sqlite::Database::open(database, options);
  if (!db) return std::unexpected(text_of(db.error()));
  return std::move(*db);
}

// Declares `var` from a successful result, or returns the error text from the enclosing function,
// which must therefore return a std::expected with a string error. It expands to several
// statements, so it cannot be the unbraced body of an if or a loop.
#define TZ_TEXT_TRY(var, expr)                                      \
  auto var##_r_ = (expr);                                           \
  if (!var##_r_) return std::unexpected(text_of(var##_r_.error())); \
  auto var = std::move(*var##_r_)

// COALESCE turns the NULL that SUM gives for an empty table into 0. A success therefore holds a
// value in each branch, which lets the caller dereference twice. The table name is pasted into the
// SQL, so pass fixed names only.
std::expected<std::optional<int64_t>, std::string> sum_rows(sqlite::Database& db,
                                                            std::string_view table) {
  TZ_TEXT_TRY(st, db.prepare(fmt::format("SELECT COALESCE(SUM(rows), 0) FROM {}", table)));
  TZ_TEXT_TRY(row, st.step());
  if (!row) return std::optional<int64_t>{0};
  TZ_TEXT_TRY(v, st.get_i64(0));
  return std::optional<int64_t>{v};
}

// An absent model, as the LEFT JOIN yields for an image without a camera row, counts as
// unsupported.
bool caspar_model(std::optional<int64_t> model) {
  return model && (*model == 1 || *model == 2);
}

// The compatibility steps; a text is the first failing step's reason.
std::optional<std::string> compatibility(const stdfs::path& database, const ColmapArgs& args,
                                         const stdfs::path& base) {
  auto db_r = open_read_only(database);
  if (!db_r) return db_r.error();
  sqlite::Database& db = *db_r;
  auto list_path = argument_path(args, "--Mapper.image_list_path", base);
  if (!list_path) return list_path.error();
  // Stays empty when the command has no image list, which means that the images of the whole
  // database are used; a list that is present but has no names is refused.
  std::optional<std::unordered_set<std::string>> list;
  if (*list_path) {
    auto names = file_names(**list_path);
    if (!names) return names.error();
    if (names->empty()) return std::string("empty mapper image list");
    list = std::move(*names);
  }
  std::unordered_set<std::string> selected;
  std::unordered_set<uint32_t> cameras;
  {
    // The LEFT JOIN keeps images whose camera row is missing, so they reach the model check and
    // are refused there instead of dropping out unnoticed.
    auto st = db.prepare(
        "SELECT images.name, images.camera_id, cameras.model FROM images LEFT JOIN cameras "
        "USING(camera_id)");
    if (!st) return text_of(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return text_of(row.error());
      if (!*row) break;
      auto name = st->get_text(0);
      if (!name) return text_of(name.error());
      // Skipped before the camera is read, so an unsupported camera on an image outside the list
      // does not rule out Caspar.
      if (list && !list->contains(*name)) continue;
      auto camera = st->get_u32(1);
      if (!camera) return text_of(camera.error());
      auto model = st->get_opt_i64(2);
      if (!model) return text_of(model.error());
      if (!selected.insert(*name).second) return std::string("duplicate mapper image names");
      if (!caspar_model(*model))
        return fmt::format(
            "Caspar does not support camera model {}; using all observations with "
            "Ceres",
            *model ? fmt::format("Some({})", **model) : std::string("None"));
      cameras.insert(*camera);
    }
  }
  // Set equality catches listed names that the database lacks: a list {a, b} with only a in the
  // database leaves selected = {a} and is refused.
  if (selected.empty() || (list && *list != selected))
    return std::string("mapper image/camera membership cannot be verified");
  auto input = argument_path(args, "--input_path", base);
  if (!input) return input.error();
  if (*input) {
    auto model_cameras = sfm::read_cameras(**input);
    if (!model_cameras) return model_cameras.error().display();
    // Cameras of the input model join the set, so the refinement and rig checks below cover them
    // even when no selected image uses them.
    for (const auto& c : *model_cameras) {
      if (c.model_id != 1 && c.model_id != 2)
        return fmt::format("Caspar does not support input-model camera {}", c.model);
      cameras.insert(c.id);
    }
    if (auto e = check_model_rigs(**input)) return e;
  }
  auto constant_path = argument_path(args, "--Mapper.constant_camera_list_path", base);
  if (!constant_path) return constant_path.error();
  std::unordered_set<std::string> constant;
  if (*constant_path) {
    auto names = file_names(**constant_path);
    if (!names) return names.error();
    constant = std::move(*names);
  }
  auto focal = boolean_argument(args, "--Mapper.ba_refine_focal_length", true);
  if (!focal) return focal.error();
  auto extra = boolean_argument(args, "--Mapper.ba_refine_extra_params", true);
  if (!extra) return extra.error();
  // Differing switches are tolerated only if each camera is held constant. With focal 0, extra 1,
  // cameras {3, 4} and a constant list naming just 3, camera 4 causes the refusal.
  if (*focal != *extra) {
    for (uint32_t c : cameras)
      if (!constant.contains(std::to_string(c)))
        return std::string(
            "Caspar requires variable focal length and extra parameters to be refined together");
  }
  auto rig_rotation = boolean_argument(args, "--Mapper.ba_constant_rig_from_world_rotation", false);
  if (!rig_rotation) return rig_rotation.error();
  if (*rig_rotation)
    return std::string("Caspar does not support constant rig rotation with variable rig poses");

  auto count_tables = [&]() -> std::expected<int64_t, std::string> {
    TZ_TEXT_TRY(st, db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                               "('rigs','rig_sensors','frames','frame_data')"));
    if (auto step = st.step_row(); !step) return std::unexpected(text_of(step.error()));
    TZ_TEXT_TRY(n, st.get_i64(0));
    return n;
  }();
  if (!count_tables) return count_tables.error();
  // All four rig tables are needed by the queries below, so a database with only some of them is
  // refused here with a clear reason.
  if (*count_tables != 4)
    return std::string("camera rig metadata is unavailable for Caspar verification");

  auto column_set =
      [&](std::string_view sql) -> std::expected<std::unordered_set<int64_t>, std::string> {
    std::unordered_set<int64_t> out;
    TZ_TEXT_TRY(st, db.prepare(sql));
    while (true) {
      TZ_TEXT_TRY(row, st.step());
      if (!row) break;
      TZ_TEXT_TRY(v, st.get_i64(0));
      out.insert(v);
    }
    return out;
  };
  // A camera found here is mounted as a further sensor on some rig, and such a camera is refused
  // even if it is also a reference sensor elsewhere.
  auto sensors = column_set("SELECT sensor_id FROM rig_sensors WHERE sensor_type=0");
  if (!sensors) return sensors.error();
  for (uint32_t c : cameras)
    if (sensors->contains(c))
      return std::string("non-reference rig sensor capability is not verified for Caspar");
  // The opposite condition: each camera must be the reference sensor of at least one rig.
  auto references = column_set("SELECT ref_sensor_id FROM rigs WHERE ref_sensor_type=0");
  if (!references) return references.error();
  for (uint32_t c : cameras)
    if (!references->contains(c))
      return std::string("camera reference-sensor mapping cannot be verified for Caspar");

  // Follows each image through its frame to the rig. The LEFT JOINs leave NULL wherever a link is
  // missing, so a broken chain shows up as a row that the test below refuses.
  auto st = db.prepare(
      "SELECT images.name,images.camera_id,frame_data.sensor_id,rigs.ref_sensor_id,"
      "rigs.ref_sensor_type FROM images LEFT JOIN frame_data ON frame_data.data_id=images.image_id "
      "AND frame_data.sensor_type=0 LEFT JOIN frames USING(frame_id) LEFT JOIN rigs USING(rig_id)");
  if (!st) return text_of(st.error());
  std::unordered_set<std::string> seen;
  const std::string unverified = "image reference-frame mapping cannot be verified for Caspar";
  while (true) {
    auto row = st->step();
    if (!row) return text_of(row.error());
    if (!*row) break;
    auto name = st->get_text(0);
    if (!name) return text_of(name.error());
    if (!selected.contains(*name)) continue;
    auto camera = st->get_opt_i64(1);
    auto sensor = st->get_opt_i64(2);
    auto ref = st->get_opt_i64(3);
    auto type = st->get_opt_i64(4);
    if (!camera) return text_of(camera.error());
    if (!sensor) return text_of(sensor.error());
    if (!ref) return text_of(ref.error());
    if (!type) return text_of(type.error());
    // The image's camera, the frame's sensor and the rig's reference sensor must be the same id. A
    // failed insert means the image joined to more than one row, which makes its mapping
    // ambiguous.
    if (!*sensor || !*ref || !*type || !*camera || **sensor != **camera || **ref != **camera ||
        **type != 0 || !seen.insert(*name).second)
      return unverified;
  }
  if (seen != selected) return std::string("incomplete image reference-frame mapping for Caspar");
  return std::nullopt;
}

// Assembles the value byte by byte, so neither the alignment of `p` nor the byte order of the host
// matters. The caller guarantees four readable bytes.
uint32_t read_u32_le(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Separates three outcomes: an error for a repeated option or a missing value, an empty optional
// for an absent option, and otherwise the value.
std::expected<std::optional<std::string>, std::string> argument(const ColmapArgs& arguments,
                                                                std::string_view name) {
  std::optional<std::string> value;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (value) return std::unexpected(fmt::format("duplicate mapper option {}", name));
    if (i + 1 == arguments.size())
      return std::unexpected(fmt::format("missing mapper option value {}", name));
    value = arguments[i + 1];
    // Steps over the value, so a value that happens to spell the option name is not counted as a
    // repeat.
    ++i;
  }
  return value;
}

// Joins a relative path to `base` without normalising it or testing whether it exists.
std::expected<std::optional<stdfs::path>, std::string> argument_path(const ColmapArgs& arguments,
                                                                     std::string_view name,
                                                                     const stdfs::path& base) {
  auto v = argument(arguments, name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<stdfs::path>{};
  stdfs::path p(**v);
  return std::optional<stdfs::path>{p.is_absolute() ? p : base / p};
}

// The fallback applies to an absent option only. A spelling other than true, 1, false or 0, such
// as True, is an error and not a default.
std::expected<bool, std::string> boolean_argument(const ColmapArgs& arguments,
                                                  std::string_view name, bool fallback) {
  auto v = argument(arguments, name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return fallback;
  if (!utf8::valid(**v)) return std::unexpected(fmt::format("non-text mapper boolean {}", name));
  if (**v == "true" || **v == "1") return true;
  if (**v == "false" || **v == "0") return false;
  return std::unexpected(fmt::format("unknown mapper boolean {}", name));
}

// Reads one name per line, dropping empty lines and folding repeats into one entry. Spaces are
// kept as part of the name. "a.jpg\r\n\r\nb.jpg" gives {a.jpg, b.jpg}.
std::expected<std::unordered_set<std::string>, std::string> file_names(const stdfs::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(text_of(text.error()));
  if (!utf8::valid(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  std::unordered_set<std::string> out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    std::string_view line(text->data() + start,
                          (end == std::string::npos ? text->size() : end) - start);
    start = end == std::string::npos ? text->size() : end + 1;
    // The carriage return is removed only as part of a line ending; on a last line without a
    // newline it stays in the name.
    if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace(line);
  }
  return out;
}

std::expected<DatabaseStats, std::string> read_database_stats(const stdfs::path& database) {
  auto db = open_read_only(database);
  if (!db) return std::unexpected(db.error());
  DatabaseStats stats;
  for (std::string_view table : {"keypoints", "two_view_geometries"}) {
    auto sum = sum_rows(*db, table);
    if (!sum) return std::unexpected(sum.error());
    // Must come before the cast: -1 as an unsigned 64-bit number would be 18446744073709551615 and
    // would pass any threshold.
    if (**sum < 0) return std::unexpected(fmt::format("negative row total in {}", table));
    (table == "keypoints" ? stats.keypoints : stats.verified_matches) =
        static_cast<uint64_t>(**sum);
  }
  return stats;
}

// Both totals must reach their minimum, and a total equal to the minimum is enough.
bool meets_caspar_threshold(uint64_t keypoints, uint64_t verified_matches) {
  const auto config = presets::pipeline_optimization_config();
  return keypoints >= config->caspar.minimum_keypoints &&
         verified_matches >= config->caspar.minimum_verified_matches;
}

// Failures on the way to a decision become a Ceres selection with a reason, so the caller has no
// error to handle.
BaSelection select_for_mapper(const stdfs::path& colmap, std::optional<uint32_t> gpu_index,
                              const stdfs::path& database, bool optimization_enabled) {
  if (!optimization_enabled) return ceres_selection("automatic optimization is disabled");
  if (!gpu_index) return select(colmap, std::nullopt);
  using Stats = std::expected<DatabaseStats, std::string>;
  // There are two layers of failure: the outer result fails when the job itself is lost, the inner
  // one when the database cannot be read. The path is captured by copy, so the job owns its own.
  auto read = presets::await_blocking(
      "database-statistics",
      [database] { return Result<Stats>(std::in_place, read_database_stats(database)); },
      presets::failure_message("database statistics task failed: "));
  if (!read) return ceres_selection(*read.error().text());
  const Stats& stats = *read;
  if (!stats)
    return ceres_selection(fmt::format("database statistics unavailable: {}", stats.error()));
  if (!meets_caspar_threshold(stats->keypoints, stats->verified_matches)) {
    const auto config = presets::pipeline_optimization_config();
    return ceres_selection(
        fmt::format("dataset below Caspar threshold (keypoints={}, verified_matches={}, required "
                    "keypoints>={}, verified_matches>={})",
                    stats->keypoints, stats->verified_matches, config->caspar.minimum_keypoints,
                    config->caspar.minimum_verified_matches));
  }
  BaSelection s = select(colmap, gpu_index);
  // The selection may still have settled on Ceres, and then its own reason is kept; the dataset
  // totals are added only for Caspar.
  if (s.backend == BaBackend::Caspar)
    s.reason = fmt::format(
        "BA: local Ceres, global Caspar GPU {}; execution probe passed; keypoints={}, "
        "verified_matches={}",
        s.gpu_index, stats->keypoints, stats->verified_matches);
  return s;
}

std::optional<std::string> mapper_compatibility(const stdfs::path& database,
                                                const ColmapArgs& arguments,
                                                const stdfs::path& base) {
  return compatibility(database, arguments, base);
}

// Accepts only rigs that consist of a single reference camera. The binary file takes precedence,
// and the text file is read only when there is no binary one.
std::optional<std::string> check_model_rigs(const stdfs::path& model) {
  std::error_code ec;
  if (stdfs::is_regular_file(model / "rigs.bin", ec)) {
    auto bytes = fs::read_file(model / "rigs.bin");
    if (!bytes) return text_of(bytes.error());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
    const size_t size = bytes->size();
    const std::string short_read = "failed to fill whole buffer";
    if (size < 8) return short_read;
    uint64_t count = 0;
    // The count is little-endian, so the loop starts from the highest byte.
    for (int i = 7; i >= 0; --i) count = count << 8 | p[i];
    // Bounds the loop below before a damaged count can drive it.
    if (count > 100000) return std::string("invalid input-model rig count");
    size_t at = 8;
    for (uint64_t r = 0; r < count; ++r) {
      // `at` never exceeds `size`, so the subtraction cannot wrap. Two rigs need 8 + 2 * 16 = 40
      // bytes.
      if (size - at < 16) return short_read;
      const uint32_t sensors = read_u32_le(p + at + 4);
      const uint32_t ref_type = read_u32_le(p + at + 8);
      // A record has a fixed length of 16 bytes only while the rig has one sensor, so this test
      // must come before the step to the next record.
      if (sensors != 1 || ref_type != 0)
        return std::string("input-model non-reference rig sensors are not verified for Caspar");
      at += 16;
    }
    // Left-over bytes mean the layout was not the one assumed, so the checks above prove nothing.
    if (at != size) return std::string("invalid input-model rig data");
    return std::nullopt;
  }
  if (stdfs::is_regular_file(model / "rigs.txt", ec)) {
    auto text = fs::read_file(model / "rigs.txt");
    if (!text) return text_of(text.error());
    size_t start = 0;
    // The comparison includes the end, where substr still yields an empty line; `start` then
    // becomes size + 1 and ends the loop.
    while (start <= text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string_view line = utf8::trim(std::string_view(*text).substr(start, end - start));
      start = end + 1;
      if (line.empty() || line.starts_with('#')) continue;
      std::vector<std::string_view> fields;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
      }
      // "1 1 CAMERA 1" passes; a second sensor changes the count and adds fields, and either is
      // enough to refuse.
      if (fields.size() != 4 || fields[1] != "1" || fields[2] != "CAMERA")
        return std::string("input-model rig capability is not verified for Caspar");
    }
    return std::nullopt;
  }
  if (stdfs::is_regular_file(model / "frames.bin", ec) ||
      stdfs::is_regular_file(model / "frames.txt", ec))
    return std::string("input-model frames have no verifiable rig definition");
  // A model with neither rig nor frame files raises no objection, since it describes no rig that
  // could conflict.
  return std::nullopt;
}

// Does nothing for a Ceres selection. Options are appended without looking for earlier ones, so
// pass arguments that carry no backend options yet.
void append_mapper_options(ColmapArgs& arguments, const BaSelection& selection) {
  if (selection.backend != BaBackend::Caspar) return;
  arguments.insert(
      arguments.end(),
      {"--Mapper.ba_local_backend", "CERES", "--Mapper.ba_global_backend", "CASPAR",
       "--Mapper.ba_gpu_index", std::to_string(selection.gpu_index), "--log_level", "2"});
}

// Names Ceres for both adjustments instead of relying on COLMAP's defaults. It appends blindly
// too, so start from arguments without backend options.
void append_explicit_ceres_options(ColmapArgs& arguments) {
  arguments.insert(arguments.end(),
                   {"--Mapper.ba_local_backend", "CERES", "--Mapper.ba_global_backend", "CERES"});
}

}  // namespace tz::engines
