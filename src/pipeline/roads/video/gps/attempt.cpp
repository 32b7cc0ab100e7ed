/*
 * Runs one GPS attempt as a chain of COLMAP commands inside work/colmap/gps-v1. gps_attempt drives
 * it: probe the commands, empty the folder, copy the database, match and map on the copy, put a
 * frozen source's poses back if there is one, then either hand over the mapped model as it is or
 * align it to the fixes and turn its axes. Steps pass their results on as files in that folder, so
 * their order is fixed. A refusal ends the chain with none, while process faults, file errors and
 * cancellation travel up as errors.
 */
#include "pipeline/roads/video/gps/attempt.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "core/errors/failure.h"
#include "core/files/fs.h"
#include "core/process/process.h"
#include "engines/colmap/runner.h"
#include "pipeline/reshoot/connection/coordinates.h"
#include "pipeline/roads/video/checkpoints.h"
#include "pipeline/roads/video/gps/gps.h"
#include "sfm/database/sqlite.h"
#include "sfm/model/poses.h"
#include "sfm/model/validator.h"

namespace tz::pipeline::video_road {

namespace {

using sfm::gps::Record;
using sfm::gps::Similarity;
using sfm::gps::Vec3;

using None = std::optional<GpsAttemptResult>;

// The four commands must answer "-h" within the limit; a command that answers with a failure
// means this COLMAP cannot run the attempt (false).
Result<bool> probe_capabilities(const RoadRun& run, bool pose_prior) {
  // The mapper name is picked by the same flag as in gps_mapper_args, so the command probed is the
  // one that is run later.
  for (const char* command : {pose_prior ? "pose_prior_mapper" : "mapper", "spatial_matcher",
                              "model_aligner", "model_transformer"}) {
    process::ProcessSpec spec;
    spec.program = run.engines.colmap;
    spec.args = {command, "-h"};
    spec.cancel = run.cancel.child();
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGpsProbeLimit);
    auto out = run.processes->run(std::move(spec));
    if (!out) {
      // A timeout or an abnormal end is an error that stops the run; a normal exit with a failure
      // code gives false, which the caller turns into none.
      if (process::is_deadline_exceeded(out.error()))
        return fail_message("GPS capability probe timed out");
      return fail(std::move(out.error()));
    }
    if (out->termination.abnormal())
      return fail(Error::engine_failed(EngineProcessFailure::from_output(
          kEngineColmap, fmt::format("colmap {}", command), *out)));
    if (!out->success) return false;
  }
  return true;
}

// Whether a name can stand as the first field of a reference line: no white space or control
// character that would split it or start another line.
bool one_field(std::string_view name) {
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 name would be negative
  // there and count as control characters. With it, "é.jpg" passes and "a b.jpg" is refused for
  // its space.
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// The records' fixes as "name east north up" lines relative to the origin.
std::string reference_text(const std::vector<Record>& records, const sfm::gps::GpsFix& origin) {
  // Names are written unquoted, so the caller must first drop those that fail one_field.
  // Coordinates are offsets from the origin, which is why the aligner is told that the reference
  // is not GPS.
  std::vector<std::string> lines;
  for (const auto& r : records) {
    const auto p = r.fix.enu(origin);
    lines.push_back(fmt::format("{} {} {} {}", r.name, p[0], p[1], p[2]));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The attempt's folder was emptied at its start: every file is new.
Status write_file(const stdfs::path& path, const std::string& text) {
  TZ_TRY(fd, fs::create_exclusive(path));
  return fs::write_all(fd.get(), text);
}

Status make_folder(const stdfs::path& path) {
  return fs::make_dirs(path);
}

// Rotates first, then scales, then translates; another order would give a different point whenever
// the translation is not zero.
Vec3 moved_by(const Similarity& s, const Vec3& x) {
  const Vec3 r = sfm::gps::mul(s.rotation, x);
  return {s.scale * r[0] + s.translation[0], s.scale * r[1] + s.translation[1],
          s.scale * r[2] + s.translation[2]};
}

// Every posed image of `before` is in `after` under its name, its centre moved by `change`.
Result<bool> same_centres_after(const stdfs::path& before, const stdfs::path& after,
                                const Similarity& change) {
  TZ_TRY(a, sfm::read_poses(before));
  TZ_TRY(b, sfm::read_poses(after));
  std::map<std::string, Vec3> centres;
  // Images are paired by name because nothing here relies on both models listing them in the same
  // order.
  for (const auto& im : b) centres[im.name] = sfm::gps::center(im);
  // The check runs one way: an image that exists in `after` alone does not make it fail.
  for (const auto& im : a) {
    const auto found = centres.find(im.name);
    if (found == centres.end()) return false;
    const Vec3 expected = moved_by(change, sfm::gps::center(im));
    // The tolerance is 1e-5 up to a coordinate of 1 and grows with the coordinate beyond that: an
    // expected 0.3 may be off by 0.00001, an expected 200 by 0.002.
    for (size_t k = 0; k < 3; ++k)
      if (std::abs(found->second[k] - expected[k]) > 1e-5 * std::max(1.0, std::abs(expected[k])))
        return false;
  }
  return true;
}

// A folder of the attempt as its COLMAP commands name it: relative to work/colmap, their
// working folder.
std::string in_colmap(const project::ProjectPaths& paths, const stdfs::path& folder) {
  // Works on the path text alone, without touching the disk: work/colmap/gps-v1/native becomes
  // gps-v1/native. Both sides are normalised first so that a "." or ".." in one of them does not
  // spoil the result.
  return folder.lexically_normal()
      .lexically_relative(paths.colmap.lexically_normal())
      .generic_string();
}

// The frozen source's poses put back onto the mapper's output; none when it cannot be.
Result<std::optional<stdfs::path>> restore_frozen(const RoadRun& run,
                                                  const project::ProjectPaths& paths,
                                                  const stdfs::path& gps,
                                                  const FrozenGpsSource& frozen,
                                                  const stdfs::path& current) {
  // When the mapper left the frozen coordinates in place there is nothing to restore, and its own
  // output folder is returned.
  TZ_TRY(same, reshoot_runner::coordinates_match(frozen.model, current));
  if (same) return std::optional(current);
  TZ_TRY(poses, sfm::read_poses(frozen.model));
  // The aligner below asks for at least 5 common images, so a source with 4 or fewer poses is
  // refused before a command is started.
  if (poses.size() <= 4) return std::optional<stdfs::path>{};
  std::vector<std::string> lines;
  for (const auto& im : poses) {
    // One unusable name refuses the whole restoration; the image is not left out quietly.
    if (!one_field(im.name)) return std::optional<stdfs::path>{};
    const Vec3 c = sfm::gps::center(im);
    lines.push_back(fmt::format("{} {} {} {}", im.name, c[0], c[1], c[2]));
  }
  // The reference positions are the frozen model's own camera centres, so aligning to them brings
  // the new model back into the frozen coordinate system.
  TZ_CHECK(write_file(gps / "fixed-reference.txt", fmt::format("{}", fmt::join(lines, "\n"))));
  const stdfs::path restored = gps / "restored";
  TZ_CHECK(make_folder(restored));
  Status aligned = gps_command(
      run, paths,
      {"model_aligner", "--input_path", in_colmap(paths, current), "--output_path",
       in_colmap(paths, restored), "--ref_images_path",
       in_colmap(paths, gps / "fixed-reference.txt"), "--ref_is_gps", "0", "--alignment_type",
       "custom", "--min_common_images", "5", "--alignment_max_error", "0.00001"});
  // An alignment COLMAP turned down is a refusal, so the caller falls back; any other failure of
  // the command is passed on as an error.
  if (!aligned) {
    if (native_alignment_rejected(aligned.error())) return std::optional<stdfs::path>{};
    return fail(std::move(aligned.error()));
  }
  // An alignment that COLMAP accepts is not enough: the restored model must also pass the
  // comparison with the frozen one that was made at the start.
  TZ_TRY(matches, reshoot_runner::coordinates_match(frozen.model, restored));
  if (!matches) return std::optional<stdfs::path>{};
  return std::optional(restored);
}

// The observer of a GPS COLMAP command at reconstructing; a command without a progress grammar
// is still observed, so its start, its log and its failure belong to the run.
process::UpdateCallback gps_observer(const RoadRun& run, const std::vector<std::string>& args) {
  return run.observer(project::PipelineStage::Reconstructing, PipelineEngine::Colmap,
                      gps_command_observer(args).value_or(ObserverCode::None));
}

}  // namespace

Status gps_command(const RoadRun& run, const project::ProjectPaths& paths,
                   std::vector<std::string> args) {
  // The observer is chosen from the arguments, so it has to be built before they are moved into
  // the run.
  process::UpdateCallback observer = gps_observer(run, args);
  return engines::run_colmap(*run.processes, run.engines.colmap, std::move(args), paths.colmap,
                             paths.logs / "gps.log", std::move(observer));
}

Status backup_gps_database(const stdfs::path& from, const stdfs::path& to,
                           const CancellationToken& cancel, std::chrono::milliseconds lock_limit) {
  using Clock = std::chrono::steady_clock;
  const auto io = [](std::string text) { return Error::io(IoError::custom(std::move(text))); };
  sqlite::OpenOptions source_options;
  source_options.mode = sqlite::OpenOptions::Mode::ReadOnly;
  source_options.uri = false;
  source_options.mapper = [&](const sqlite::Failure& f) { return io(f.message); };
  TZ_TRY(source, sqlite::Database::open(from, source_options));
  sqlite::OpenOptions target_options;
  target_options.mode = sqlite::OpenOptions::Mode::ReadWrite;
  target_options.create = true;
  target_options.uri = false;
  target_options.mapper = source_options.mapper;
  TZ_TRY(target, sqlite::Database::open(to, target_options));
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (!backup) return fail(io(sqlite3_errmsg(target.handle())));
  // Declared after both databases and therefore destroyed before them: the backup is finished on
  // every way out of the loop while its two connections are still open.
  struct Finish {
    sqlite3_backup* b;
    ~Finish() { sqlite3_backup_finish(b); }
  } finish{backup};
  bool locked = false;
  Clock::time_point locked_since{};
  // The lock time counts from the first busy answer, and a successful step clears it. With a 30
  // second limit, two waits of 20 seconds with one good step between them pass, while a single
  // unbroken wait of 30 seconds fails.
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    const int rc = sqlite3_backup_step(backup, 128);
    if (rc == SQLITE_DONE) return {};
    if (rc == SQLITE_OK) {
      locked = false;
      continue;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (!locked) locked_since = Clock::now();
      locked = true;
      if (Clock::now() - locked_since >= lock_limit)
        return fail(io("GPS database backup remained locked"));
      // The pause keeps a locked database from being polled without rest, and a cancellation
      // during it ends the backup.
      if (cancel.wait_for(std::chrono::milliseconds(10))) return fail(Error::cancelled());
      continue;
    }
    return fail(io(sqlite3_errstr(rc)));
  }
}

std::string alignment_error_limit(const std::vector<Record>& records) {
  double largest = 1;
  for (const auto& r : records)
    largest = std::max({largest, r.fix.horizontal_std, r.fix.vertical_std});
  return fmt::format("{}", 3 * largest);
}

// An east-north-up point (e, n, u) becomes (-e, -u, -n), so (1, 2, 3) turns into (-1, -3, -2). The
// determinant is +1, so this is a pure rotation that does not mirror the model.
Similarity axis_change() {
  Similarity s;
  s.rotation = {{{-1, 0, 0}, {0, 0, -1}, {0, -1, 0}}};
  return s;
}

// The fields are scale, quaternion w x y z, and translation. With w = 0 and the axis (0, h, -h), h
// being the square root of 0.5, the quaternion gives exactly the rows of axis_change. Change the
// two together: gps_attempt compares the transformer's output with axis_change and answers none
// when they differ.
std::string axis_change_text() {
  const double half = std::sqrt(0.5);
  return fmt::format("1 0 0 {} {} 0 0 0\n", half, -half);
}

Result<std::optional<GpsAttemptResult>> gps_attempt(const RoadRun& run,
                                                    const project::ProjectPaths& paths,
                                                    const GpsAttemptInput& input,
                                                    const NativeGpsSettings& settings) {
  const CancellationToken cancel = run.cancel.child();
  if (cancel.cancelled()) return fail(Error::cancelled());
  const std::vector<Record>& records = *input.records;
  const auto& origin = input.origin;

  // Probing comes before the folder is emptied, so a COLMAP that lacks a command leaves the files
  // of an earlier attempt untouched.
  TZ_TRY(capable, probe_capabilities(run, input.pose_prior));
  if (!capable) return None{};

  const stdfs::path gps = paths.colmap / kGpsFolder;
  TZ_CHECK(reset_directory(gps));
  const stdfs::path database = gps / "database.db";
  // The attempt's one blocking job; a lost job answers with its own failure's text.
  TZ_CHECK(run_blocking(
      "{}", [&] { return backup_gps_database(paths.colmap / "database.db", database, cancel); }));

  // The priors are installed twice, with the last argument true before matching and false after
  // it, so the mapper works on what the second call leaves in the database. An engine interface
  // reported as unsupported here is a refusal, not a fault.
  auto installed = sfm::gps::install_priors(database, records, origin, true);
  if (!installed) {
    if (installed.error().innermost().is(Error::Kind::EngineInterfaceUnsupported)) return None{};
    return fail(std::move(installed.error()));
  }
  // Height is ignored when neighbours are looked up, and the distance limit is so large that in
  // practice the 50 neighbours per image are what bounds the candidates.
  TZ_CHECK(gps_command(
      run, paths,
      {"spatial_matcher", "--database_path", "gps-v1/database.db", "--SpatialMatching.ignore_z",
       "1", "--SpatialMatching.max_num_neighbors", "50", "--SpatialMatching.max_distance",
       "1000000000", "--FeatureMatching.use_gpu", "0"}));
  TZ_CHECK(sfm::gps::install_priors(database, records, origin, false));

  const stdfs::path native = gps / "native";
  TZ_CHECK(make_folder(native));
  GpsMapperInput mapper_input;
  // With a frozen source the mapper continues from that source's model instead of the ordinary
  // one, and gps_mapper_args adds the option that fixes its existing frames.
  if (input.frozen) {
    mapper_input.fixed_model = input.frozen->model.string();
    mapper_input.constant_camera_list = input.frozen->constant_cameras.string();
  }
  mapper_input.model = input.model.string();
  mapper_input.paths = &paths;
  mapper_input.pose_prior = input.pose_prior;
  mapper_input.two_view_tracks = settings.two_view_tracks;
  engines::MapperCommandRun mapper;
  mapper.command = gps_mapper_args(mapper_input);
  mapper.log_path = paths.logs / "gps.log";
  mapper.colmap = run.engines.colmap;
  mapper.database = database;
  mapper.output_path = native;
  mapper.working_directory = paths.colmap;
  mapper.on_update = gps_observer(run, mapper.command);
  engines::BaPolicyInputs ba = settings.ba;
  // Overrides whatever the settings hold, so the bundle-adjustment choice agrees with the mapper
  // command that is really run.
  ba.gps_priors = input.pose_prior;
  Status mapped = engines::run_mapper_with_ba(std::move(mapper), ba, *run.processes);
  if (!mapped) {
    if (native_alignment_rejected(mapped.error())) return None{};
    return fail(std::move(mapped.error()));
  }
  std::error_code ec;
  // A mapper that ends well but leaves no images.bin has produced no model to go on with, which
  // counts as a refusal.
  if (!stdfs::is_regular_file(native / "images.bin", ec)) return None{};

  stdfs::path current = native;
  if (input.frozen) {
    TZ_TRY(restored, restore_frozen(run, paths, gps, *input.frozen, current));
    if (!restored) return None{};
    current = *restored;
  }
  TZ_TRY(posed, sfm::read_poses(current));
  TZ_TRY(ordinary, sfm::read_poses(input.model));
  // GPS must not cost images: if the ordinary model poses 120, a result with 119 is refused. The
  // numbers are compared, not the names.
  if (posed.size() < ordinary.size()) return None{};

  const stdfs::path model = gps / "model";
  // Without position priors the fixes have only guided the matching, so there is no alignment and
  // no transform. The model is validated before the rename gives it its final name; the folder it
  // was in is then gone.
  if (!input.pose_prior) {
    TZ_CHECK(sfm::ReconstructionValidator::validate(paths.colmap_frames, current));
    stdfs::rename(current, model, ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    return std::optional(GpsAttemptResult{model, std::nullopt});
  }

  // Fixes of images the mapper did not pose cannot take part in the alignment, and names that
  // would break the reference file are dropped. What is left is tested again, since the loss may
  // leave too little for an alignment.
  std::set<std::string> names;
  for (const auto& im : posed) names.insert(im.name);
  std::vector<Record> kept;
  for (const auto& r : records)
    if (names.contains(r.name) && one_field(r.name)) kept.push_back(r);
  if (!sfm::gps::usable(kept, origin)) return None{};
  TZ_CHECK(write_file(gps / "reference.txt", reference_text(kept, origin)));
  const stdfs::path enu = gps / "enu";
  TZ_CHECK(make_folder(enu));
  // The error limit comes from the kept records, so a poor deviation on an unposed image does not
  // loosen it.
  Status aligned = gps_command(
      run, paths,
      {"model_aligner", "--input_path", in_colmap(paths, current), "--output_path", "gps-v1/enu",
       "--ref_images_path", "gps-v1/reference.txt", "--ref_is_gps", "0", "--alignment_type",
       "custom", "--min_common_images", "5", "--alignment_max_error", alignment_error_limit(kept),
       "--transform_path", "gps-v1/alignment.txt"});
  if (!aligned) {
    if (native_alignment_rejected(aligned.error())) return None{};
    return fail(std::move(aligned.error()));
  }
  // A successful command is not taken as proof: the aligned model is checked against the fixes,
  // this time with all the records and not just the kept ones.
  TZ_TRY(verified, sfm::gps::verify_alignment(enu, records, origin));
  if (!verified) return None{};
  const auto alignment = Similarity::read(gps / "alignment.txt");
  if (!alignment) return None{};
  // Alignment first, axis change second, the order in which the two commands move the model, so
  // this one transform leads from `current` straight to the final model.
  const Similarity georeference = alignment->then(axis_change());
  if (input.frozen && !georeference.engine_transform().validate()) return None{};

  TZ_CHECK(write_file(gps / "axes.txt", axis_change_text()));
  TZ_CHECK(make_folder(model));
  TZ_CHECK(gps_command(run, paths,
                       {"model_transformer", "--input_path", "gps-v1/enu", "--output_path",
                        "gps-v1/model", "--transform_path", "gps-v1/axes.txt"}));
  TZ_CHECK(sfm::ReconstructionValidator::validate(paths.colmap_frames, model));
  // The returned georeference is computed here and not read from the transformer. It describes the
  // final model only if the command moved the centres exactly as axis_change does, and that is
  // tested here.
  TZ_TRY(same, same_centres_after(enu, model, axis_change()));
  if (!same) return None{};
  return std::optional(GpsAttemptResult{model, georeference});
}

GpsAttempt native_gps_attempt(const project::ProjectPaths& paths, NativeGpsSettings settings) {
  return [paths, settings](const RoadRun& run, const GpsAttemptInput& input) {
    return gps_attempt(run, paths, input, settings);
  };
}

}  // namespace tz::pipeline::video_road
