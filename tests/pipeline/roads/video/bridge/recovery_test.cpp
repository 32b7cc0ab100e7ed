/*
 * Checks how a project is brought back to its state before a bridge attempt. prepare saves a copy
 * of the database and a JSON record of the request, mark_rollback flags that record,
 * recover_pending restores files and state from it, and acknowledge_rollback clears the flag. The
 * steps run in this order, and all share the one snapshot folder of the project, which
 * read_snapshot validates on reading. The tests play the sequence through on real files and SQLite
 * databases, then damage single parts of it and expect a refusal. The last two tests cover the
 * building blocks: an identity of a database's contents and a file digest.
 */
#include "pipeline/roads/video/bridge/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/files/atomic_write.h"
#include "core/records/crypto.h"
#include "core/result_checks.h"

namespace tz::pipeline::legacy_bridge_recovery {
namespace {

namespace stdfs = std::filesystem;

// With uri off, a path is taken as a plain file name, and create lets the tests open databases
// that do not exist yet.
sqlite::OpenOptions rw() {
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadWrite;
  o.create = true;
  o.uri = false;
  return o;
}

void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next call sees the whole file. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const stdfs::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opens its own connection and closes it on return. It returns a value, so it can't use ASSERT; a
// failed identity is reported through EXPECT and gives an empty string.
std::string identity_of(const stdfs::path& db) {
  auto d = sqlite::Database::open(db, rw());
  EXPECT_TRUE(d);
  CancellationToken token;
  auto id = semantic_identity(*d, token);
  EXPECT_TRUE(id) << id.error().display();
  return id ? *id : "";
}

// A project after its first reconstruction: frames 0, 10, 20 and 30 extracted and in the
// working database, an initial model, and a backfill plan that adds 5 and 15.
class BridgeRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time apart; the
    // removal below clears what an aborted run may have left under the same name.
    root = stdfs::temp_directory_path() /
           ("tz-bridge-recovery-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root);
    paths = project::ProjectPaths::existing(project::Uuid{}, root);
    for (const auto& d : {paths.frames, paths.colmap_frames, paths.masks, paths.colmap})
      stdfs::create_directories(d);
    for (uint64_t i : {0, 10, 20, 30}) {
      request.plan.selected_frames.push_back({i, static_cast<double>(i) / 10});
      write(paths.frames / media::frame_image_name(i, false), "frame");
      write(paths.colmap_frames / media::frame_image_name(i, false), "frame");
    }
    // Six is the 4 selected frames plus the budget of 2.
    request.plan.rescue_max_frames = 6;
    request.plan.bridge_source_frames = 40;
    request.frames = project::FrameState::from_plan(request.plan);
    // The count is set by hand because the record must carry it: SnapshotValidityRules shows that
    // a snapshot without it is refused.
    request.frames.extracted_frames = 4;
    request.bridge_plan.initial_input_images = 4;
    request.bridge_plan.initial_registered_images = 2;
    // 2 registered of 4 inputs; the ratio has to stay in step with the two counts above.
    request.bridge_plan.initial_registration_ratio = 0.5;
    request.bridge_plan.available_budget = 2;
    // Neither index is among the selected frames, as a bridge frame that is already selected makes
    // the snapshot invalid.
    request.bridge_plan.selected_frame_indices = {5, 15};
    // This path is relative to the colmap folder, while the state names the same model relative to
    // the project as "work/colmap/sparse/0".
    request.initial_model = "sparse/0";
    request.initial_registered = 2;
    request.initial_points = 100;
    request.actual_transparency = false;
    {
      // The inner scope closes the connection before a test copies the database or computes its
      // identity.
      auto db = sqlite::Database::open(paths.colmap / "database.db", rw());
      ASSERT_TRUE(db);
      // The image names match the four extracted frames exactly. The keypoint rows add a blob, a
      // NULL and a very small real, so the identity has to cope with these kinds of value as well
      // as integers and text.
      ASSERT_TRUE(db->exec(
          "CREATE TABLE images(image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);"
          "INSERT INTO images VALUES(1,'frame_0000000000.jpg',1),(2,'frame_0000000010.jpg',1),"
          "(3,'frame_0000000020.jpg',1),(4,'frame_0000000030.jpg',1);"
          "CREATE TABLE keypoints(image_id INTEGER PRIMARY KEY, data BLOB, score REAL);"
          "INSERT INTO keypoints VALUES(1,x'0102',0.5),(2,NULL,1e-9)"));
    }
    // Short texts stand for the three model files; the snapshot depends on their presence and
    // bytes, not on a readable model.
    write(paths.colmap / "sparse" / "0" / "cameras.bin", "cameras");
    write(paths.colmap / "sparse" / "0" / "images.bin", "images");
    write(paths.colmap / "sparse" / "0" / "points3D.bin", "points");
    // Recovery compares the plan in the state with the one in the snapshot, so both start out
    // equal.
    state.bridge_backfill.plan = request.bridge_plan;
    state.bridge_backfill.initial_model = "work/colmap/sparse/0";
  }
  void TearDown() override { stdfs::remove_all(root); }

  // What a bridge attempt leaves: its frames and its rows.
  void run_attempt() {
    for (uint64_t i : {5, 15}) {
      write(paths.frames / media::frame_image_name(i, false), "bridge");
      write(paths.colmap_frames / media::frame_image_name(i, false), "bridge");
    }
    auto db = sqlite::Database::open(paths.colmap / "database.db", rw());
    // Only frame 5 gets a row while 5 and 15 both have files, like an attempt that stopped
    // halfway. The rollback must not expect a row for each bridge frame.
    ASSERT_TRUE(db->exec("INSERT INTO images VALUES(5,'frame_0000000005.jpg',1)"));
  }
  // Errors without a text of their own are compared by their displayed form.
  std::string message(const Error& e) { return e.text() ? *e.text() : e.display(); }

  stdfs::path root;
  project::ProjectPaths paths;
  PrepareRequest request;
  project::PipelineStateFile state;
  CancellationToken token;
};

TEST_F(BridgeRecovery, RollbackRestoresTheDatabaseRemovesBridgeFramesAndRecordsTheOutcome) {
  // Taken before anything else runs; the snapshot and the restored database are both measured
  // against it.
  const std::string before = identity_of(paths.colmap / "database.db");
  ASSERT_TRUE(prepare(paths, request, token));
  auto s = read_snapshot(paths);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->database_semantics, before);
  EXPECT_EQ((*s)->model_files.size(), 3u);
  EXPECT_TRUE((*s)->plan.selected_frames.empty());  // the plan keeps its scalar keys only
  // The same request again is accepted without a new copy; another one is refused.
  ASSERT_TRUE(prepare(paths, request, token));
  PrepareRequest other = request;
  // The next double above 0.5 is the smallest possible difference. Refusing it requires an exact
  // comparison, and accepting the unchanged request requires that the ratio survives the JSON
  // record without loss.
  other.bridge_plan.initial_registration_ratio = std::nextafter(0.5, 1.0);
  EXPECT_EQ(message(error_of(prepare(paths, other, token))), message(stopped()));

  run_attempt();
  // Proves that the attempt changed the database; otherwise the equality after the restore would
  // say nothing.
  ASSERT_NE(identity_of(paths.colmap / "database.db"), before);
  ASSERT_TRUE(mark_rollback(paths, 1234, token));
  // A crash between the restore and the acknowledgement repeats the restore: both give the
  // same state.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass starts from the state before recovery, as after a crash that came before the new
    // state was saved. The second pass finds the bridge frames already gone and must still
    // succeed.
    project::PipelineStateFile copy = state;
    auto r = recover_pending(copy, paths, token);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(*r);
    EXPECT_EQ(copy.bridge_backfill.status, media::BridgeBackfillStatus::FailedRolledBack);
    EXPECT_EQ(copy.bridge_backfill.selected_model, "work/colmap/sparse/0");
    // The 2 images and 100 points come from the request by way of the snapshot, since the state
    // held neither. The duration is the value given to mark_rollback.
    EXPECT_EQ(copy.bridge_backfill.final_registered_images, 2u);
    EXPECT_EQ(copy.bridge_backfill.final_points3d, 100u);
    EXPECT_EQ(copy.bridge_backfill.duration_ms, 1234u);
    EXPECT_EQ(copy.frames, request.frames);
    EXPECT_EQ(copy.actual_transparency, false);
  }
  EXPECT_EQ(identity_of(paths.colmap / "database.db"), before);
  for (uint64_t i : {5, 15}) {
    EXPECT_FALSE(stdfs::exists(paths.frames / media::frame_image_name(i, false)));
    EXPECT_FALSE(stdfs::exists(paths.colmap_frames / media::frame_image_name(i, false)));
  }
  // Frames of the first extraction must survive; only the indices of the bridge plan are removed.
  EXPECT_TRUE(stdfs::exists(paths.frames / media::frame_image_name(10, false)));
  // The plan in the record has an empty frame list, as checked above, so the four frames and their
  // times have to be put back from other saved data.
  auto prepared = restore_prepared(paths);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->plan.selected_frames, request.plan.selected_frames);
  EXPECT_EQ(prepared->frame_count, 4u);
  // Acknowledging clears the pending flag but keeps the snapshot and its duration, so a later
  // recovery answers false instead of restoring again.
  ASSERT_TRUE(acknowledge_rollback(paths));
  auto after = read_snapshot(paths);
  EXPECT_FALSE((*after)->rollback_pending);
  EXPECT_EQ((*after)->duration_ms, 1234u);
  // Nothing pending any more.
  EXPECT_FALSE(value_of(recover_pending(state, paths, token)));
}

TEST_F(BridgeRecovery, InconsistentHistoryStopsAndRestoresNothing) {
  // Builds a valid pending rollback first, so that each case below fails for its own change alone.
  ASSERT_TRUE(prepare(paths, request, token));
  run_attempt();
  ASSERT_TRUE(mark_rollback(paths, 10, token));
  const stdfs::path copy = snapshot_folder(paths) / "database.db";
  const std::string copy_bytes = read(copy);
  struct Case {
    const char* what;
    // A change may touch the state, which is a copy for each case, or files on disk. Only the
    // files need an undo.
    std::function<void(project::PipelineStateFile&)> change;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"no saved plan", [](project::PipelineStateFile& s) { s.bridge_backfill.plan.reset(); },
       [] {}},
      {"another budget",
       [](project::PipelineStateFile& s) { s.bridge_backfill.plan->available_budget = 3; }, [] {}},
      {"copy changed by one byte",
       [&](project::PipelineStateFile&) {
         std::string b = copy_bytes;
         // Flips one bit and keeps the length, so a check of the file size would not notice; the
         // content has to be compared.
         b[100] ^= 1;
         write(copy, b);
       },
       [&] { write(copy, copy_bytes); }},
      {"model file gone",
       [&](project::PipelineStateFile&) { stdfs::remove(paths.colmap / "sparse/0/points3D.bin"); },
       [&] { write(paths.colmap / "sparse/0/points3D.bin", "points"); }},
      {"bridge frame is a link",
       [&](project::PipelineStateFile&) {
         // The link leads to frame 0, an existing regular file, so a check that follows links
         // would accept it. The old file goes first because a symlink cannot be created over an
         // existing name.
         const stdfs::path f = paths.frames / media::frame_image_name(5, false);
         stdfs::remove(f);
         stdfs::create_symlink(paths.frames / media::frame_image_name(0, false), f);
       },
       [&] {
         const stdfs::path f = paths.frames / media::frame_image_name(5, false);
         // The link must be removed before writing; otherwise the write would follow it and
         // overwrite frame 0.
         stdfs::remove(f);
         write(f, "bridge");
       }},
  };
  for (const Case& c : cases) {
    project::PipelineStateFile s = state;
    c.change(s);
    auto r = recover_pending(s, paths, token);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(message(r.error()), message(stopped())) << c.what;
    // A refusal must leave the caller's state as it was, not half filled with the rollback's
    // outcome.
    EXPECT_EQ(s.bridge_backfill.status, state.bridge_backfill.status) << c.what;
    c.undo();
  }
  // Every refusal leaves the rollback pending, so the next resume tries again.
  EXPECT_TRUE((value_of(read_snapshot(paths)))->rollback_pending);
  // With all changes undone the same rollback succeeds, so none of the refused attempts used up or
  // damaged the snapshot.
  project::PipelineStateFile s = state;
  EXPECT_TRUE(value_of(recover_pending(s, paths, token)));
}

TEST_F(BridgeRecovery, PreparationRefusals) {
  // The request is valid apart from the running flag, and the project on disk is untouched.
  PrepareRequest running = request;
  running.status_running = true;
  EXPECT_EQ(message(error_of(prepare(paths, running, token))), message(stopped()));

  // A bridge frame's mask already there, even without alpha.
  write(paths.masks / (media::frame_image_name(15, false) + ".png"), "mask");
  EXPECT_EQ(message(error_of(prepare(paths, request, token))), message(stopped()));
  // Removed again so that the next refusal can only come from the database.
  stdfs::remove(paths.masks / (media::frame_image_name(15, false) + ".png"));

  // The database holding one image more than the plan: no staging folder is made.
  {
    auto db = sqlite::Database::open(paths.colmap / "database.db", rw());
    // Frame 99 belongs to no plan: the database now has 5 images against 4 selected frames.
    ASSERT_TRUE(db->exec("INSERT INTO images VALUES(9,'frame_0000000099.jpg',1)"));
  }
  EXPECT_EQ(message(error_of(prepare(paths, request, token))), message(stopped()));
  for (const auto& e : stdfs::directory_iterator(paths.colmap))
    EXPECT_FALSE(e.path().filename().string().starts_with(".legacy-bridge-snapshot-"));
  // Having no snapshot is a successful read with an empty value, not an error.
  EXPECT_FALSE(value_of(read_snapshot(paths)));

  // A snapshot folder that is a link, and one without its record.
  stdfs::create_directories(root / "elsewhere");
  stdfs::create_directory_symlink(root / "elsewhere", snapshot_folder(paths));
  EXPECT_EQ(message(error_of(read_snapshot(paths))), message(stopped()));
  // Removes the link itself and not the folder it leads to. The real but empty folder made next
  // must give an Io error, so it is not mistaken for a project without a snapshot.
  stdfs::remove(snapshot_folder(paths));
  stdfs::create_directories(snapshot_folder(paths));
  EXPECT_TRUE(error_of(read_snapshot(paths)).is(Error::Kind::Io));
}

TEST_F(BridgeRecovery, SnapshotValidityRules) {
  ASSERT_TRUE(prepare(paths, request, token));
  const stdfs::path record = snapshot_folder(paths) / "snapshot.json";
  const std::string good = read(record);
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
  };
  // Each edit starts from the unchanged record, so the cases do not add up. The count of 5
  // contradicts the 4 selected frames, and index 10 is already one of those frames.
  for (const Case& c : std::vector<Case>{
           {"version 2", [](json::Value& v) { v.set("version", 2); }},
           {"no extracted count",
            [](json::Value& v) { v.find("frames")->set("extractedFrames", json::Value()); }},
           {"input count differs",
            [](json::Value& v) { v.find("bridge_plan")->set("initialInputImages", 5); }},
           {"a bridge frame that is a selected frame",
            [](json::Value& v) {
              v.find("bridge_plan")
                  ->set("selectedFrameIndices", json::Value::array({json::Value(10)}));
            }},
       }) {
    auto v = json::parse(good);
    c.edit(*v);
    write(record, v->dump());
    auto r = read_snapshot(paths);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(message(r.error()), message(stopped())) << c.what;
  }
  // The optional keys may be missing.
  auto v = json::parse(good);
  // A record without the flag counts as having no rollback pending, so reading it alone cannot set
  // off a restore.
  v->erase("rollback_pending");
  v->erase("actual_transparency");
  v->erase("duration_ms");
  write(record, v->dump());
  auto r = read_snapshot(paths);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE((*r)->rollback_pending);
  EXPECT_FALSE((*r)->actual_transparency);
}

// Databases a and b hold the same rows inserted in opposite order and must agree. c differs from a
// by one extra space in CREATE TABLE, which is enough to change the identity, because the schema
// text counts as written.
TEST(SemanticIdentity, RowsAndSchemaNotPages) {
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("tz-semantic-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  auto make = [&](const char* name, const char* sql) {
    auto db = sqlite::Database::open(dir / name, rw());
    EXPECT_TRUE(db->exec(sql)) << sql;
    // The first connection is still open here; its statements have been committed, so the second
    // connection sees the rows.
    return identity_of(dir / name);
  };
  const std::string a =
      make("a.db",
           "CREATE TABLE t(x INTEGER, y TEXT); INSERT INTO t(rowid,x,y) VALUES(1,1,'a'),(2,2,'b')");
  const std::string b = make("b.db",
                             "CREATE TABLE t(x INTEGER, y TEXT); INSERT INTO t(rowid,x,y) "
                             "VALUES(2,2,'b'); INSERT INTO t(rowid,x,y) VALUES(1,1,'a')");
  const std::string c = make(
      "c.db",
      "CREATE TABLE t(x INTEGER,  y TEXT); INSERT INTO t(rowid,x,y) VALUES(1,1,'a'),(2,2,'b')");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  auto db = sqlite::Database::open(dir / "d.db", rw());
  // A table without rowid is refused with the stopped error instead of getting an identity. The
  // mixed case of the keywords makes sure that recognition does not depend on spelling in
  // capitals.
  ASSERT_TRUE(db->exec("CREATE TABLE w(k INTEGER PRIMARY KEY, v) without ROWID"));
  CancellationToken token;
  auto r = semantic_identity(*db, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), *stopped().text());
  stdfs::remove_all(dir);
}

TEST(HashFile, DigestOfARegularFileOnly) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("tz-hash-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  // Three whole blocks of 64 KiB and a part of one.
  std::string data;
  // The length is 3 * 65536 + 17 = 196625 bytes, so a reader with 64 KiB blocks ends on 17 bytes
  // and must not hash the rest of its buffer. The data starts with a zero byte, so it cannot be
  // treated as a C string.
  for (size_t i = 0; i < 3 * 65536 + 17; ++i) data += static_cast<char>(i * 131 ^ (i >> 7));
  write(dir / "f", data);
  CancellationToken token;
  EXPECT_EQ(value_of(hash_file(dir / "f", token)), crypto::sha256_hex(data));

  stdfs::create_symlink(dir / "f", dir / "link");
  // The link leads to a file that was just hashed successfully, so it is refused for being a link.
  // A directory gets the same error.
  EXPECT_EQ(*error_of(hash_file(dir / "link", token)).text(), *stopped().text());
  EXPECT_EQ(*error_of(hash_file(dir, token)).text(), *stopped().text());
  // A missing file keeps its I/O error, so a caller can tell it from a file of the wrong kind.
  auto missing = hash_file(dir / "nope", token);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_TRUE(missing.error().io_error()->not_found());

  CancellationToken cancelled;
  // Cancelled before the call, on a file that hashes without trouble above: the answer must be the
  // cancellation and not a digest.
  cancelled.cancel();
  auto c = hash_file(dir / "f", cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace tz::pipeline::legacy_bridge_recovery
