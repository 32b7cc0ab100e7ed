/*
 * Keeps a way back from a bridge backfill that is rejected. prepare fills a staging folder with a
 * database copy and a record, then renames it into place; mark_rollback sets the pending flag in
 * that record. recover_pending compares the caller's state with the record, lets restore_files put
 * the database back and delete the bridge frames, and only then changes the state in memory. The
 * caller has to save that state before acknowledge_rollback clears the flag. What the calls share
 * is the snapshot folder on disk, which they read and validate afresh.
 */
#include "pipeline/roads/video/bridge/recovery.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "pipeline/artifacts/database/owned_copy.h"
#include "presets/await_blocking.h"
#include "sfm/database/database_images.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline::legacy_bridge_recovery {

namespace stdfs = std::filesystem;

namespace {

// Size limit for reading snapshot.json: 64 * 1,048,576 = 67,108,864 bytes.
constexpr uint64_t kSnapshotLimit = 64ull << 20;
// The database copy and the model files are hashed in blocks of this many bytes.
constexpr size_t kHashBlock = 64 << 10;
// Only these names are hashed, so any other file in the model folder can change without the
// comparison noticing. A model need not have all of them, but model_hashes refuses one that has
// none.
constexpr const char* kModelFileNames[] = {
    "cameras.bin",  "images.bin", "points3D.bin", "cameras.txt", "images.txt",
    "points3D.txt", "rigs.bin",   "frames.bin",   "rigs.txt",    "frames.txt"};

// A member added to Snapshot has to be listed here too, or its value is lost when mark_rollback or
// acknowledge_rollback reads the record and writes it again.
constexpr auto kSnapshot = json::record<Snapshot>(
    "Snapshot", json::skip_unknown, json::field("version", &Snapshot::version),
    json::field("database_sha256", &Snapshot::database_sha256),
    json::field("database_semantics", &Snapshot::database_semantics),
    json::field("frames", &Snapshot::frames), json::field("plan", &Snapshot::plan),
    json::field("bridge_plan", &Snapshot::bridge_plan),
    json::field("initial_model", &Snapshot::initial_model),
    json::field("model_files", &Snapshot::model_files),
    json::field("initial_registered", &Snapshot::initial_registered),
    json::field("initial_points", &Snapshot::initial_points),
    json::field("actual_transparency", &Snapshot::actual_transparency, json::nullable),
    json::field("rollback_pending", &Snapshot::rollback_pending, json::defaulted),
    json::field("duration_ms", &Snapshot::duration_ms, json::nullable));

// The entry's type, looked at without following a link; ENOENT and other failures come back
// as the errno.
struct Look {
  // Zero means that mode is valid; otherwise mode stays 0 and must not be tested.
  int err = 0;
  mode_t mode = 0;
};
// Because lstat describes a link itself, a link passes neither S_ISDIR nor S_ISREG, even when its
// target would.
Look look(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {errno, 0};
  return {0, st.st_mode};
}

// A missing path comes back as its errno, while a path of the wrong type gives stopped().
Status real_directory(const stdfs::path& p) {
  const Look l = look(p);
  if (l.err != 0) return fail_errno(l.err);
  if (!S_ISDIR(l.mode)) return fail(stopped());
  return {};
}

// The number of distinct selected frames must equal both extracted_frames and the plan's input
// count, and bridge frames must be new and unrepeated. With 3 extracted frames at 0, 10 and 20,
// the bridge list 5, 15 passes; 5, 5 fails on the repeat and 10 fails because it is already
// selected.
Status valid(const Snapshot& s) {
  if (s.version != 1 || !s.frames.extracted_frames) return fail(stopped());
  const uint64_t n = *s.frames.extracted_frames;
  if (s.bridge_plan.initial_input_images != n) return fail(stopped());
  std::set<uint64_t> selected;
  for (const auto& f : s.frames.selected_frames) selected.insert(f.source_frame_index);
  if (selected.size() != n) return fail(stopped());
  std::set<uint64_t> bridge;
  for (uint64_t i : s.bridge_plan.selected_frame_indices)
    if (!bridge.insert(i).second || selected.contains(i)) return fail(stopped());
  return {};
}

// With uri off, a path that begins with "file:" is still taken as a plain file name. Only the
// fresh copy in the staging folder is opened with create set, so elsewhere a missing database is
// an error and not a new empty file.
Result<sqlite::Database> open_database(const stdfs::path& p, bool read_only, bool create) {
  sqlite::OpenOptions o;
  o.mode = read_only ? sqlite::OpenOptions::Mode::ReadOnly : sqlite::OpenOptions::Mode::ReadWrite;
  o.create = create;
  o.uri = false;
  o.mapper = sfm::database_read_error;
  return sqlite::Database::open(p, o);
}

// The snapshot names its model relative to work/colmap; the project's checkpoint names models
// relative to the project folder.
std::string project_relative(std::string_view colmap_relative) {
  return "work/colmap/" + std::string(colmap_relative);
}

// Reads the first column of the first row and ignores further rows.
Result<std::string> single_text(sqlite::Database& db, std::string_view sql) {
  TZ_TRY(st, db.prepare(sql));
  TZ_TRY(row, st.step());
  if (!row) return fail_message("query gave no row");
  return st.get_text(0);
}

Status write_snapshot(const project::ProjectPaths& paths, const Snapshot& s) {
  return fs::atomic_write_json(snapshot_folder(paths) / "snapshot.json", s.to_json());
}

// For callers that cannot go on without a snapshot: its absence, which read_snapshot reports as an
// empty success, becomes an error here.
Result<Snapshot> required_snapshot(const project::ProjectPaths& paths) {
  TZ_TRY(s, read_snapshot(paths));
  if (!s) return fail(stopped());
  return std::move(*s);
}

// The blocking part of a rollback: the copy applied, proven, and the bridge frames removed.
Result<std::optional<Snapshot>> restore_files(const project::ProjectPaths& paths,
                                              const CancellationToken& cancel) {
  TZ_TRY(found, read_snapshot(paths));
  // An empty success tells recover_pending that there was nothing to restore.
  if (!found || !found->rollback_pending) return std::optional<Snapshot>();
  const Snapshot& s = *found;
  const stdfs::path copy = snapshot_folder(paths) / "database.db";
  // The copy and the initial model are both proven before the working database is opened, so a
  // damaged snapshot ends the rollback with the database and frames untouched.
  TZ_TRY(digest, hash_file(copy, cancel));
  if (digest != s.database_sha256) return fail(stopped());
  TZ_TRY(model, model_hashes(paths, s.initial_model, cancel));
  if (model != s.model_files) return fail(stopped());
  {
    // The copy is opened read-only because a repeated rollback must find the same bytes, matching
    // database_sha256, again.
    TZ_TRY(source, open_database(copy, true, false));
    const stdfs::path working = paths.colmap / "database.db";
    TZ_CHECK(plain(working, false));
    TZ_TRY(live, settle_database(working, cancel));
    TZ_CHECK(backup(source, live, cancel));
    // With the argument 1 SQLite stops at the first problem it finds; a sound database gives the
    // single row "ok".
    TZ_TRY(check, single_text(live, "PRAGMA integrity_check(1)"));
    if (check != "ok") return fail(stopped());
    // The restored file need not equal the copy byte for byte, so its contents are compared
    // through the semantic identity instead of a file digest.
    TZ_TRY(semantics, semantic_identity(live, cancel));
    if (semantics != s.database_semantics) return fail(stopped());
  }
  const bool alpha = s.frames.has_alpha;
  // unlink does not follow a link at the end of a path but does follow one in the folder part, so
  // the folders themselves are checked before anything is deleted.
  TZ_CHECK(plain(paths.frames, true));
  TZ_CHECK(plain(paths.colmap_frames, true));
  if (alpha) TZ_CHECK(plain(paths.masks, true));
  for (uint64_t index : s.bridge_plan.selected_frame_indices) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    const std::string name = media::frame_image_name(index, alpha);
    // The mask name is the whole image name with ".png" added: an image called x.png would have
    // the mask x.png.png. Frames without alpha have just the first two files.
    std::vector<stdfs::path> files = {paths.frames / name, paths.colmap_frames / name};
    if (alpha) files.push_back(paths.masks / (name + ".png"));
    for (const stdfs::path& f : files) {
      const Look l = look(f);
      // A rollback that was interrupted has already removed some of these files, so a missing one
      // is skipped and the whole pass can be repeated.
      if (l.err == ENOENT) continue;
      if (l.err != 0) return fail_errno(l.err);
      if (!S_ISREG(l.mode)) return fail(stopped());
      if (::unlink(f.c_str()) != 0) return fail_errno(errno);
    }
  }
  return found;
}

}  // namespace

TZ_JSON_RECORD(Snapshot, kSnapshot)

stdfs::path snapshot_folder(const project::ProjectPaths& paths) {
  return paths.colmap / "legacy-bridge-snapshot";
}

// Every refused check in this code shares this one text, so it does not tell which check failed.
// Failed system calls keep their errno instead.
Error stopped() {
  return Error::message(
      "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。");
}

// Only a missing folder means "no snapshot". A folder without snapshot.json is an error, since
// prepare puts the folder in place with the record already inside.
Result<std::optional<Snapshot>> read_snapshot(const project::ProjectPaths& paths) {
  const stdfs::path folder = snapshot_folder(paths);
  const Look l = look(folder);
  if (l.err == ENOENT) return std::optional<Snapshot>();
  if (l.err != 0) return fail_errno(l.err);
  TZ_CHECK(real_directory(folder));
  TZ_CHECK(real_directory(paths.work));
  TZ_CHECK(real_directory(paths.colmap));
  const stdfs::path record = folder / "snapshot.json";
  const Look r = look(record);
  if (r.err != 0) return fail_errno(r.err);
  if (!S_ISREG(r.mode)) return fail(stopped());
  TZ_TRY(text, fs::read_file_nofollow(record, kSnapshotLimit));
  TZ_TRY(s, json::from_text<Snapshot>(text));
  // After this check callers can rely on extracted_frames being set and on bridge indices being
  // separate from the selected frames.
  TZ_CHECK(valid(s));
  return std::optional<Snapshot>(std::move(s));
}

// The digest is stored in the snapshot and compared later, so a change to the order, tags or
// widths fed to the hash makes existing snapshots fail their comparison.
Result<std::string> semantic_identity(sqlite::Database& db, const CancellationToken& cancel) {
  std::vector<std::pair<std::string, std::string>> tables;
  {
    // Sorting by name makes the result independent of the order in which tables were created.
    // SQLite's own tables, such as sqlite_sequence, are left out, and so are indexes and views.
    TZ_TRY(st, db.prepare("SELECT name,sql FROM sqlite_schema WHERE type='table' AND name NOT "
                          "LIKE 'sqlite_%' ORDER BY name"));
    for (;;) {
      TZ_TRY(row, st.step());
      if (!row) break;
      TZ_TRY(name, st.get_text(0));
      TZ_TRY(sql, st.get_text(1));
      tables.emplace_back(std::move(name), std::move(sql));
    }
  }
  crypto::Sha256 h;
  for (const auto& [name, sql] : tables) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    h.update_field(name);
    h.update_field(sql);
    // The row query below sorts by rowid, which a WITHOUT ROWID table lacks, and a virtual table's
    // rows come from its module and not from ordinary storage. Both are recognised by the text of
    // their CREATE statement in any letter case.
    const std::string lower = utf8::ascii_lower(sql);
    if (lower.find("without rowid") != std::string::npos ||
        lower.find("virtual table") != std::string::npos)
      return fail(stopped());
    // A table name cannot be bound as a parameter, so it is quoted as an identifier with inner
    // quotes doubled: a"b becomes "a""b".
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    quoted += '"';
    TZ_TRY(rows, db.prepare("SELECT * FROM " + quoted + " ORDER BY rowid"));
    sqlite3_stmt* raw = rows.handle();
    for (;;) {
      if (cancel.cancelled()) return fail(Error::cancelled());
      TZ_TRY(row, rows.step());
      if (!row) break;
      // The mark differs from the column tags 0 to 4, so row boundaries count. Two rows holding 1
      // and 2 hash differently from one row holding both, which has a single mark.
      const uint8_t mark = 0xFF;
      h.update(&mark, 1);
      const int n = sqlite3_column_count(raw);
      for (int c = 0; c < n; ++c) {
        // The tag goes in before the value, so NULL, the integer 1, the real 1.0 and the text "1"
        // all give different input.
        uint8_t tag = 0;
        switch (sqlite3_column_type(raw, c)) {
          case SQLITE_NULL:
            h.update(&tag, 1);
            break;
          case SQLITE_INTEGER: {
            tag = 1;
            h.update(&tag, 1);
            const int64_t v = sqlite3_column_int64(raw, c);
            // The eight bytes go in as they lie in memory, so the identity is comparable only
            // between machines of the same byte order.
            h.update(&v, 8);
            break;
          }
          case SQLITE_FLOAT: {
            tag = 2;
            h.update(&tag, 1);
            const double d = sqlite3_column_double(raw, c);
            uint64_t bits = 0;
            std::memcpy(&bits, &d, 8);
            h.update(&bits, 8);
            break;
          }
          case SQLITE_TEXT: {
            tag = 3;
            h.update(&tag, 1);
            const auto* p = sqlite3_column_text(raw, c);
            // The length is asked for after the text pointer because fetching the text may convert
            // the value and change its byte count.
            const int len = sqlite3_column_bytes(raw, c);
            h.update_field(std::string_view(reinterpret_cast<const char*>(p), len));
            break;
          }
          default: {
            tag = 4;
            h.update(&tag, 1);
            // SQLite returns a null pointer for an empty blob; with length 0 that still makes a
            // valid empty view.
            const void* p = sqlite3_column_blob(raw, c);
            const int len = sqlite3_column_bytes(raw, c);
            h.update_field(std::string_view(static_cast<const char*>(p), len));
            break;
          }
        }
      }
    }
  }
  return h.finish_hex();
}

// Walks down from the COLMAP folder one part at a time and requires each step to be a real
// directory. For "sparse/0" it checks sparse and then sparse/0, so a link halfway down is refused
// as well.
Result<std::map<std::string, std::string>> model_hashes(const project::ProjectPaths& paths,
                                                        std::string_view model,
                                                        const CancellationToken& cancel) {
  const stdfs::path relative{std::string(model)};
  if (model.empty() || relative.is_absolute()) return fail(stopped());
  stdfs::path folder = paths.colmap;
  for (const stdfs::path& part : relative) {
    const std::string& c = part.native();
    // A trailing slash yields an empty last part: "sparse/0/" splits into "sparse", "0" and "".
    if (c.empty()) continue;
    if (c == "." || c == ".." || c == "/") return fail(stopped());
    folder /= part;
    TZ_CHECK(real_directory(folder));
  }
  std::map<std::string, std::string> out;
  for (const char* name : kModelFileNames) {
    const stdfs::path f = folder / name;
    const Look l = look(f);
    // Absent files get no entry, so a model file that appears or vanishes later makes the maps
    // unequal, just as changed content does.
    if (l.err == ENOENT) continue;
    if (l.err != 0) return fail_errno(l.err);
    TZ_TRY(digest, hash_file(f, cancel));
    out.emplace(name, std::move(digest));
  }
  if (out.empty()) return fail(stopped());
  return out;
}

Result<std::string> hash_file(const stdfs::path& path, const CancellationToken& cancel) {
  // The type is checked before opening because opening a FIFO for reading could block. O_NOFOLLOW
  // then refuses a link that took the file's place in between.
  TZ_CHECK(plain(path, false));
  TZ_TRY(fd, fs::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  TZ_TRY(digest, crypto::sha256_fd(fd.get(), &cancel, kHashBlock));
  return crypto::hex(digest);
}

Status plain(const stdfs::path& path, bool directory) {
  const Look l = look(path);
  if (l.err != 0) return fail_errno(l.err);
  if (directory ? !S_ISDIR(l.mode) : !S_ISREG(l.mode)) return fail(stopped());
  return {};
}

Status backup(sqlite::Database& source, sqlite::Database& destination,
              const CancellationToken& cancel) {
  return backup_database(source, destination, cancel, "Legacy Bridge database backup is in use");
}

// With a snapshot already present this only verifies it and writes no new one; otherwise it checks
// that the project is still in its starting state and builds one.
Status prepare(const project::ProjectPaths& paths, const PrepareRequest& request,
               const CancellationToken& cancel) {
  TZ_TRY(existing, read_snapshot(paths));
  const stdfs::path working = paths.colmap / "database.db";
  if (existing) {
    // A pending rollback is refused even for the same request: it has to be restored and
    // acknowledged first.
    if (!(existing->bridge_plan == request.bridge_plan) ||
        existing->initial_model != request.initial_model || existing->rollback_pending)
      return fail(stopped());
    TZ_TRY(digest, hash_file(snapshot_folder(paths) / "database.db", cancel));
    if (digest != existing->database_sha256) return fail(stopped());
    TZ_TRY(model, model_hashes(paths, request.initial_model, cancel));
    if (model != existing->model_files) return fail(stopped());
    // A running backfill may already have added to the working database.
    if (request.status_running) return {};
    // The attempt has not started, so the working database must still hold exactly what the
    // snapshot recorded.
    TZ_TRY(live, settle_database(working, cancel));
    TZ_TRY(semantics, semantic_identity(live, cancel));
    if (semantics != existing->database_semantics) return fail(stopped());
    return {};
  }
  // A running backfill may already have changed the database, so its present content cannot be
  // recorded as the starting point.
  if (request.status_running) return fail(stopped());
  TZ_CHECK(real_directory(paths.work));
  TZ_CHECK(real_directory(paths.colmap));

  const bool alpha = request.frames.has_alpha;
  std::set<std::string> planned;
  for (const auto& f : request.plan.selected_frames)
    planned.insert(media::frame_image_name(f.source_frame_index, alpha));
  // Names are collected in a set, so two frames with the same image name count once and the total
  // falls short of the plan.
  if (planned.size() != request.bridge_plan.initial_input_images) return fail(stopped());
  for (uint64_t index : request.bridge_plan.selected_frame_indices) {
    const std::string name = media::frame_image_name(index, alpha);
    if (planned.contains(name)) return fail(stopped());
    // A rollback deletes these paths by name, so none may exist yet; otherwise it would remove a
    // file that the backfill did not create. The mask path is checked even without alpha.
    for (const stdfs::path& f :
         {paths.frames / name, paths.colmap_frames / name, paths.masks / (name + ".png")}) {
      const Look l = look(f);
      if (l.err == 0) return fail(stopped());
      if (l.err != ENOENT) return fail_errno(l.err);
    }
  }

  TZ_CHECK(plain(working, false));
  TZ_TRY(live, settle_database(working, cancel));
  TZ_TRY(listed, sfm::read_database_image_names(live, sfm::ImageOrder::Name));
  const std::set<std::string> names(std::make_move_iterator(listed.begin()),
                                    std::make_move_iterator(listed.end()));
  // The database must list exactly the planned images: one missing or one extra is enough to
  // refuse.
  if (names != planned) return fail(stopped());
  TZ_TRY(semantics, semantic_identity(live, cancel));

  // Staging inside the COLMAP folder keeps the final rename within one directory, and the random
  // part keeps a retry from meeting an earlier staging folder.
  const stdfs::path staging =
      paths.colmap / (".legacy-bridge-snapshot-" + crypto::uuid_v4() + ".tmp");
  TZ_CHECK(fs::make_dir_exclusive(staging, 0777));
  const stdfs::path copy = staging / "database.db";
  {
    // The inner scope closes the destination before the copy is synced and hashed.
    TZ_TRY(destination, open_database(copy, false, true));
    TZ_CHECK(backup(live, destination, cancel));
  }
  live.close();
  {
    TZ_TRY(fd, fs::open(copy, O_WRONLY | O_CLOEXEC));
    TZ_CHECK(fs::fsync_fd(fd.get()));
  }
  // The digest is taken from the finished copy, not from the live database, because restore_files
  // later checks the copy's bytes.
  TZ_TRY(copy_digest, hash_file(copy, cancel));
  TZ_TRY(model, model_hashes(paths, request.initial_model, cancel));

  Snapshot s;
  s.database_sha256 = std::move(copy_digest);
  s.database_semantics = std::move(semantics);
  s.frames = request.frames;
  s.plan = request.plan;
  s.bridge_plan = request.bridge_plan;
  s.initial_model = request.initial_model;
  s.model_files = std::move(model);
  s.initial_registered = request.initial_registered;
  s.initial_points = request.initial_points;
  s.actual_transparency = request.actual_transparency;
  {
    TZ_TRY(fd, fs::create_exclusive(staging / "snapshot.json", 0666));
    TZ_CHECK(fs::write_all(fd.get(), s.to_json().dump()));
    // Both files are flushed before the rename, so a power loss cannot leave the final folder name
    // in place with contents that never reached the disk.
    TZ_CHECK(fs::fsync_fd(fd.get()));
  }
  // This is the last point at which cancelling leaves no snapshot. The rename also fails if a
  // snapshot folder has appeared since the start.
  if (cancel.cancelled()) return fail(Error::cancelled());
  // The rename is the commit point: a snapshot folder only ever exists complete.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, snapshot_folder(paths).c_str(),
                  RENAME_NOREPLACE) != 0)
    return fail_errno(errno);
  // Syncing the parent directory makes the rename itself durable.
  TZ_CHECK(fs::fsync_dir(paths.colmap));
  return {};
}

// Changes only the record; the database and frames stay as they are until recover_pending runs.
Status mark_rollback(const project::ProjectPaths& paths, uint64_t duration_ms,
                     const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(s, required_snapshot(paths));
  s.rollback_pending = true;
  s.duration_ms = duration_ms;
  return write_snapshot(paths, s);
}

Result<bool> recover_pending(project::PipelineStateFile& state, const project::ProjectPaths& paths,
                             const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(found, read_snapshot(paths));
  if (found && found->rollback_pending) {
    // The state must describe the same attempt before any file is touched. Its model path is
    // relative to the project, so the snapshot's "sparse/0" is compared as "work/colmap/sparse/0".
    const auto& saved = state.bridge_backfill;
    if (!saved.plan || !(*saved.plan == found->bridge_plan) || !saved.initial_model ||
        *saved.initial_model != project_relative(found->initial_model))
      return fail(stopped());
  }
  // The file work is one blocking job; a job that ends without an answer is its own failure.
  TZ_TRY(restored, presets::await_blocking(
                       kRestoreJob, [paths, cancel] { return restore_files(paths, cancel); },
                       presets::failure_message()));
  if (!restored) return false;
  // Reached only after the file work has succeeded, so an earlier failure leaves the caller's
  // state unchanged and the flag still set.
  state.frames = restored->frames;
  state.actual_transparency = restored->actual_transparency;
  auto& b = state.bridge_backfill;
  b.status = media::BridgeBackfillStatus::FailedRolledBack;
  b.selected_model = project_relative(restored->initial_model);
  b.final_registered_images = restored->initial_registered;
  b.final_points3d = restored->initial_points;
  b.duration_ms = restored->duration_ms;
  return true;
}

Result<RestoredFrames> restore_prepared(const project::ProjectPaths& paths) {
  TZ_TRY(s, required_snapshot(paths));
  if (!s.frames.extracted_frames) return fail(stopped());
  RestoredFrames r;
  r.plan = s.plan;
  // The stored plan comes back without its frame lists, so they are filled in from the frame
  // record saved beside it.
  r.plan.selected_frames = s.frames.selected_frames;
  r.plan.candidate_frames = s.frames.candidate_frames;
  r.frame_count = *s.frames.extracted_frames;
  r.mask_count = s.frames.mask_count.value_or(0);
  return r;
}

// The snapshot itself stays, so prepare can accept it again for the same request.
Status acknowledge_rollback(const project::ProjectPaths& paths) {
  TZ_TRY(s, required_snapshot(paths));
  s.rollback_pending = false;
  return write_snapshot(paths, s);
}

}  // namespace tz::pipeline::legacy_bridge_recovery
