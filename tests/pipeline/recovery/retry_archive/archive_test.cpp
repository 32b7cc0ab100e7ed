/*
 * Moves named cache entries from a project's work folder into an archive folder and checks the
 * steps, observations and state writes around each move. The fixture's callbacks record steps and
 * observations in one shared log, so the tests can compare their order. The pending list in the
 * state marks what is left to do: a name leaves it once its entry is moved or found absent, while
 * a refused, cancelled or failed run keeps the name listed. The last two tests call the rename and
 * the line formatting directly, without a project.
 */
#include "pipeline/recovery/retry_archive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/files/atomic_write.h"
#include "core/records/record_codecs.h"
#include "core/result_checks.h"
#include "core/threads/job.h"

namespace tz::pipeline::retry_archive {
namespace {

namespace stdfs = std::filesystem;

// The services act on real folders and also record what they were asked to do, so a test can check
// both the result on disk and the protocol.
class RetryArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; whatever an earlier run left under the
    // same name is removed before use.
    root = stdfs::temp_directory_path() /
           ("tz-retry-archive-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root);
    paths.root = paths.project_root = root;
    paths.work = root / "work";
    paths.state_json = root / "state.json";
    stdfs::create_directories(paths.work);
    state = project::PipelineStateFile::created_for(presets::Quality::Fast,
                                                    project::ProjectInputType::Video);
    // Runs the body between a started and a completed or failed line, so observations made inside
    // it land between the two. The body's status is returned unchanged, which lets a failure reach
    // the archive code. A step without a cache is logged with "-".
    services.step = [this](std::string_view op, std::string_view role,
                           std::optional<std::string_view> cache,
                           const std::function<Status()>& body) {
      const std::string what =
          std::string(op) + " " + std::string(role) + " " + std::string(cache.value_or("-"));
      log.push_back("started " + what);
      Status st = body();
      log.push_back((st ? "completed " : "failed ") + what);
      return st;
    };
    // Copies the pending list before the real write, which leaves one entry in written for each
    // write in the order they happened.
    services.write_state = [this](const project::PipelineStateFile& s) {
      written.push_back(s.retry_cache_pending);
      return fs::atomic_write_json(paths.state_json, s.to_json());
    };
    services.observe = [this](std::string_view cache, const ArchiveIoObservation& o) {
      log.push_back(std::string(cache) + " " + o.to_json().dump());
    };
  }
  void TearDown() override { stdfs::remove_all(root); }

  // Gives an empty list when no archive folder was made, since iterating a missing folder would
  // throw.
  std::vector<stdfs::path> archives() const {
    std::vector<stdfs::path> out;
    if (!stdfs::exists(paths.work / "cache-archive")) return out;
    for (const auto& e : stdfs::directory_iterator(paths.work / "cache-archive"))
      out.push_back(e.path());
    return out;
  }
  // A file that cannot be opened reads as an empty string, so a missing entry shows up as a
  // content mismatch.
  static std::string file(const stdfs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  stdfs::path root;
  project::ProjectPaths paths;
  project::PipelineStateFile state;
  ArchiveServices services;
  std::vector<std::string> log;
  std::vector<std::vector<std::string>> written;
  CancellationToken token;
};

TEST_F(RetryArchive, EmptyListDoesNothing) {
  // With nothing pending not even the archive folder is created, so no step is logged.
  ASSERT_TRUE(archive_retry_cache(paths, state, services, token));
  EXPECT_TRUE(archives().empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(RetryArchive, MovesFromTheEndOfTheListAndWritesProgressAfterEachName) {
  stdfs::create_directories(paths.work / "brush" / "attempt");
  stdfs::create_directories(paths.work / "colmap");
  std::ofstream(paths.work / "colmap" / "database.db") << "db";
  // Work goes from the back: colmap, then gps, then brush. No folder was made for gps, so it
  // stands for a name with nothing on disk.
  state.retry_cache_pending = {"brush", "gps", "colmap"};
  ASSERT_TRUE(archive_retry_cache(paths, state, services, token));

  auto a = archives();
  // All names of one run share a single archive folder.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].filename().string().starts_with("generation-policy-"));
  EXPECT_EQ(file(a[0] / "colmap" / "database.db"), "db");
  EXPECT_TRUE(stdfs::is_directory(a[0] / "brush" / "attempt"));
  EXPECT_FALSE(stdfs::exists(paths.work / "brush"));
  EXPECT_FALSE(stdfs::exists(paths.work / "colmap"));
  EXPECT_TRUE(state.retry_cache_pending.empty());
  // One write follows each name, the absent gps included: after colmap two names remain, after gps
  // one, after brush none. A run that stops midway can go on from the last list written.
  EXPECT_EQ(written, (std::vector<std::vector<std::string>>{{"brush", "gps"}, {"brush"}, {}}));
  // The state writer leaves out an empty list.
  EXPECT_EQ(file(paths.state_json).find("retryCachePending"), std::string::npos);

  // colmap: inspection, then the move (both inspections and the rename), then the progress
  // write; gps is absent: its not-found inspection and the progress write only.
  struct stat moved {};
  // A directory's length depends on the file system, so it is read rather than fixed. The rename
  // keeps the same directory, so its length after the move is the one observed before it.
  ASSERT_EQ(::lstat((a[0] / "colmap").c_str(), &moved), 0);
  const std::string dir = R"({"fileType":"directory","length":)" + std::to_string(moved.st_size) +
                          R"(,"readonly":false,"windowsAttributes":null})";
  ASSERT_GE(log.size(), 12u);
  // The archive folder comes first and belongs to no cache, hence the "-".
  EXPECT_EQ(log[0], "started create_retry_archive cache_archive_directory -");
  EXPECT_EQ(log[1], "completed create_retry_archive cache_archive_directory -");
  EXPECT_EQ(log[2], "started archive_retry_cache cache_entry colmap");
  // The elapsed time varies between runs, so the line is checked from its start up to that number
  // and from the field after it to the end.
  EXPECT_TRUE(log[3].starts_with(
      R"(colmap {"operation":"inspect_retry_cache","pathRole":"cache_entry","outcome":"completed","attempt":1,"elapsedMs":)"))
      << log[3];
  EXPECT_TRUE(log[3].ends_with(R"(,"waitMs":null,"errorKind":null,"osError":null,"source":)" + dir +
                               R"(,"destination":null})"))
      << log[3];
  EXPECT_EQ(log[4], "completed archive_retry_cache cache_entry colmap");
  // The move is a second step under the same name. Inside it the entry is inspected again, then
  // the target name in the archive, and only then comes the rename.
  EXPECT_EQ(log[5], "started archive_retry_cache cache_entry colmap");
  // The target must be absent before the rename; its not-found result carries the error kind and
  // code but no metadata.
  EXPECT_NE(log[7].find(R"("pathRole":"cache_archive_entry","outcome":"not_found")"),
            std::string::npos)
      << log[7];
  EXPECT_NE(log[7].find(R"("errorKind":"NotFound","osError":2,"source":null)"), std::string::npos)
      << log[7];
  EXPECT_NE(
      log[8].find(
          R"("operation":"rename_retry_cache","pathRole":"cache_entry","outcome":"completed")"),
      std::string::npos)
      << log[8];
  // The rename reports the source's metadata, and a null destination because nothing was there.
  EXPECT_TRUE(log[8].ends_with(R"("source":)" + dir + R"(,"destination":null})")) << log[8];
  EXPECT_EQ(log[9], "completed archive_retry_cache cache_entry colmap");
  EXPECT_EQ(log[10], "started write_retry_archive_progress project_state colmap");
  EXPECT_EQ(log[11], "completed write_retry_archive_progress project_state colmap");
  // An absent entry needs a single archive step: entry 14 closes it and entry 15 already starts
  // the progress write, with no rename between.
  EXPECT_EQ(log[12], "started archive_retry_cache cache_entry gps");
  EXPECT_NE(log[13].find(R"("outcome":"not_found")"), std::string::npos) << log[13];
  EXPECT_EQ(log[14], "completed archive_retry_cache cache_entry gps");
  EXPECT_EQ(log[15], "started write_retry_archive_progress project_state gps");
}

TEST_F(RetryArchive, LinksAndFilesAreMovedThemselves) {
  stdfs::create_directories(root / "elsewhere");
  // The link is moved as a link; the folder it points to stays where it is.
  stdfs::create_directory_symlink(root / "elsewhere", paths.work / "frames");
  // The file is made read-only. A rename needs write access to the parent folder, not to the file,
  // so it still moves and is reported with length 5 and readonly true.
  std::ofstream(paths.work / "masks") << "12345";
  ::chmod((paths.work / "masks").c_str(), 0444);
  state.retry_cache_pending = {"frames", "masks"};
  ASSERT_TRUE(archive_retry_cache(paths, state, services, token));
  const stdfs::path a = archives().at(0);
  EXPECT_TRUE(stdfs::is_symlink(a / "frames"));
  EXPECT_TRUE(stdfs::is_directory(root / "elsewhere"));
  EXPECT_EQ(file(a / "masks"), "12345");
  auto has = [&](std::string_view text) {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(R"("source":{"fileType":"file","length":5,"readonly":true,)"));
  EXPECT_TRUE(has(R"("source":{"fileType":"symlink",)"));
}

TEST_F(RetryArchive, RefusalsAndFailuresKeepTheFailingName) {
  // A wrong case, a trailing slash, a parent step and an empty name are each refused, so a pending
  // name cannot lead outside the known entries.
  for (const char* bad : {"Colmap", "colmap/", "../colmap", ""}) {
    log.clear();
    // The bad name is last and therefore handled first, so the run ends before it reaches brush
    // and both names stay listed.
    state.retry_cache_pending = {"brush", bad};
    auto st = archive_retry_cache(paths, state, services, token);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(*st.error().text(), "Invalid retry cache entry");
    EXPECT_EQ(state.retry_cache_pending, (std::vector<std::string>{"brush", bad}));
    EXPECT_EQ(log.size(), 2u) << bad;  // the archive folder's step only
  }

  // Cancelled while the inspection runs: its observation is kept, then the run stops with the
  // name still listed.
  stdfs::create_directories(paths.work / "brush");
  state.retry_cache_pending = {"brush"};
  log.clear();
  // Cancels from inside the callback, after the metadata query has finished but before the entry
  // is moved.
  services.observe = [&](std::string_view, const ArchiveIoObservation& o) {
    log.push_back(o.operation);
    token.cancel();
  };
  auto st = archive_retry_cache(paths, state, services, token);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_cancelled());
  EXPECT_EQ(state.retry_cache_pending, (std::vector<std::string>{"brush"}));
  EXPECT_TRUE(stdfs::exists(paths.work / "brush"));
  // Entries 0 and 1 are the archive folder's step and entry 2 starts the brush step, so the
  // observation is entry 3 and the failed line entry 4.
  EXPECT_EQ(log.at(3), "inspect_retry_cache");
  EXPECT_EQ(log.at(4), "failed archive_retry_cache cache_entry brush");
}

// The folder's creation, each metadata query and the rename are jobs of their own: a lost one
// stops the archive with the failure's own text, the name still listed and its entry in place.
TEST_F(RetryArchive, ALostJobKeepsTheNameAndItsEntry) {
  // Each round can reuse the brush folder because the failure before it left the entry in place.
  for (std::string_view job : {kArchiveFolderJob, kInspectJob, kRenameJob}) {
    stdfs::create_directories(paths.work / "brush");
    state.retry_cache_pending = {"brush"};
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("worker lost");
    });
    auto st = archive_retry_cache(paths, state, services, token);
    // Reset before the assertions, so that a failing one cannot leave the fault active.
    pool::set_job_fault({});
    ASSERT_FALSE(st) << job;
    ASSERT_NE(st.error().text(), nullptr) << st.error().display();
    EXPECT_EQ(*st.error().text(), "worker lost") << job;
    EXPECT_EQ(state.retry_cache_pending, (std::vector<std::string>{"brush"})) << job;
    EXPECT_TRUE(stdfs::is_directory(paths.work / "brush")) << job;
  }
}

TEST(RenameProtocol, AFailedRenameIsObservedOnceAndNotRetried) {
  std::vector<ArchiveIoObservation> seen;
  int calls = 0;
  CancellationToken token;
  // The rename is passed in as a callable that returns an errno value, so a cross-device failure
  // can be produced without a second file system.
  auto r = rename_with(
      token, EntryMetadata{"directory", 4096, false, {}}, std::nullopt,
      [&] {
        ++calls;
        return EXDEV;
      },
      [&](const ArchiveIoObservation& o) { seen.push_back(o); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Io));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].outcome, "failed");
  EXPECT_EQ(seen[0].error_kind, "CrossesDevices");
  EXPECT_EQ(seen[0].os_error, EXDEV);
  EXPECT_EQ(error_kind_name(ENOTEMPTY), "DirectoryNotEmpty");
  EXPECT_EQ(error_kind_name(EROFS), "ReadOnlyFilesystem");
  // A code without a name of its own still gets a fixed word, so the field is not left empty.
  EXPECT_EQ(error_kind_name(12345), "Uncategorized");
}

TEST(RenameProtocol, ObservationLine) {
  // Fields not set here keep their defaults in the line: attempt is 1, and the wait, the error
  // fields and the destination are null.
  ArchiveIoObservation o;
  o.operation = "inspect_retry_cache";
  o.path_role = "cache_entry";
  o.outcome = "completed";
  o.elapsed_ms = 3;
  o.source = EntryMetadata{"file", 5, true, {}};
  // Half a second written as .5Z comes out as .500+00:00, with three digits and a numeric offset.
  const auto at = value_of(json::read_datetime(json::Value("2026-12-31T10:00:00.5Z")));
  const std::string body =
      R"({"operation":"inspect_retry_cache","pathRole":"cache_entry","outcome":"completed","attempt":1,"elapsedMs":3,"waitMs":null,"errorKind":null,"osError":null,"source":{"fileType":"file","length":5,"readonly":true,"windowsAttributes":null},"destination":null})";
  EXPECT_EQ(observation_line(at, "0f8fad5b-d9cb-469f-a165-70867728950e", "colmap", o),
            "2026-12-31T10:00:00.500+00:00 preparation_id=0f8fad5b-d9cb-469f-a165-70867728950e "
            "cache=colmap archiveIo=" +
                body + "\n");
  // A cache name with a dot or with 65 characters is replaced by unknown, which keeps arbitrary
  // text out of the line.
  EXPECT_NE(observation_line(at, "p", "a.b", o).find(" cache=unknown "), std::string::npos);
  EXPECT_NE(observation_line(at, "p", std::string(65, 'a'), o).find(" cache=unknown "),
            std::string::npos);
}

}  // namespace
}  // namespace tz::pipeline::retry_archive
