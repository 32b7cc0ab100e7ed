/*
 * Checks how a log file is tied to a run and later opened again. register_log resolves the folder
 * and file and records their paths, the file's identity and the run's start offset;
 * insert_registered puts that entry into a run's map without losing or mixing up others.
 * secure_open then takes the recorded root and path and refuses what no longer matches, and anchor
 * hashes the bytes before a position in the opened file. Most tests work on real files in a
 * temporary LogProject, since links, folders and FIFOs are part of what is checked.
 */
#include "tasks/logs/registered_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "tasks/logs/log_fixture.h"

namespace tz::tasks::logs {
namespace {

using testing::LogProject;
using testing::outcome;
using testing::write_file;
namespace stdfs = std::filesystem;

TEST(RegisteredLog, JsonFormWritesEndAlwaysAndFlagsOnlyWhenSet) {
  RegisteredLog log{"colmap", "/p/logs/colmap.log", "/p/logs", "2049:17",
                    5,        std::nullopt,         false,     false};
  // end is written as null when unset, while the two activity flags are left out when false.
  EXPECT_EQ(log.to_json().dump(),
            R"({"source":"colmap","path":"/p/logs/colmap.log","root":"/p/logs",)"
            R"("file_id":"2049:17","start":5,"end":null})");
  log.end = 90;
  log.activity = true;
  log.activity_complete = true;
  auto back = RegisteredLog::from_json(log.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, log);

  // The array form needs its sixth value, end, even if it is null: the five-value array at the end
  // of this test is refused. The object form may leave end out, as the next case does.
  auto array = RegisteredLog::from_json(
      value_of(json::parse(R"(["a","/p/logs/a.log","/p/logs","1:2",0,null])")));
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->end);
  EXPECT_FALSE(array->activity);
  auto unknown_skipped = RegisteredLog::from_json(value_of(
      json::parse(R"({"source":"a","path":"/x","root":"/","file_id":"1:2","start":0,"extra":1})")));
  EXPECT_TRUE(unknown_skipped);
  auto missing = RegisteredLog::from_json(
      value_of(json::parse(R"({"source":"a","path":"/x","root":"/","start":0})")));
  ASSERT_FALSE(missing);
  // The error names the missing field, so a damaged entry can be traced.
  EXPECT_NE(missing.error().display().find("file_id"), std::string::npos);
  EXPECT_FALSE(RegisteredLog::from_json(value_of(json::parse(R"(["a","/x","/","1:2",0])"))));
}

TEST(RegisteredLog, RegisterPinsCanonicalFolderFileAndIdentity) {
  LogProject p;
  write_file(p.logs() / "colmap.log", "line\n");
  // The folder is given with a "." step on purpose. The entry must hold the resolved path, because
  // secure_open refuses a root that is spelled in any other way.
  auto log = register_log(p.project() / "." / "logs", p.logs() / "colmap.log", 3);
  ASSERT_TRUE(log) << outcome(log);
  EXPECT_EQ(log->source, "colmap");
  EXPECT_EQ(log->path, p.logs() / "colmap.log");
  EXPECT_EQ(log->root, p.logs());
  struct stat st {};
  ASSERT_EQ(::stat((p.logs() / "colmap.log").c_str(), &st), 0);
  // The identity is the device and inode number joined by a colon, so a file renamed over this
  // path gets a different one.
  EXPECT_EQ(log->file_id, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  EXPECT_EQ(log->start, 3u);
  EXPECT_FALSE(log->end);
}

TEST(RegisteredLog, LogsFolderLinkOutsideTheProjectIsRefusedInsideIsFollowed) {
  LogProject p;
  stdfs::create_directories(p.base() / "elsewhere");
  write_file(p.base() / "elsewhere" / "a.log", "x\n");
  stdfs::remove_all(p.logs());
  stdfs::create_directory_symlink(p.base() / "elsewhere", p.logs());
  EXPECT_EQ(outcome(register_log(p.logs(), p.logs() / "a.log", 0)),
            "LOG_ACCESS_DENIED 日志目录不属于项目");

  // Removes the link itself, not the folder it points to, so a new link can take its name.
  stdfs::remove(p.logs());
  stdfs::create_directories(p.project() / "real-logs");
  write_file(p.project() / "real-logs" / "a.log", "x\n");
  stdfs::create_directory_symlink(p.project() / "real-logs", p.logs());
  auto inside = register_log(p.logs(), p.logs() / "a.log", 0);
  ASSERT_TRUE(inside) << outcome(inside);
  // The root becomes the folder behind the link, not the link's own path.
  EXPECT_EQ(inside->root, p.project() / "real-logs");

  EXPECT_EQ(outcome(register_log("logs", "logs/a.log", 0)), "LOG_ACCESS_DENIED 日志目录无效");
}

TEST(RegisteredLog, SourceComesFromTheStemWithinSixtyFourBytes) {
  LogProject p;
  struct Case {
    std::string stem;
    std::string expected;  // the source, or the refusal
  };
  std::string cjk;
  // 22 characters of three bytes each make 66 bytes: the limit counts bytes, so this name is
  // refused although it is far shorter than 64 characters.
  for (int i = 0; i < 22; ++i) cjk += "图";
  const Case cases[] = {
      {std::string(64, 's'), std::string(64, 's')},
      {std::string(65, 's'), "INVALID_LOG_SOURCE 日志来源名称过长"},
      {cjk, "INVALID_LOG_SOURCE 日志来源名称过长"},  // 66 bytes
      {"bad\xff", "system"},
      {"trainer.run", "trainer.run"},  // only the last extension goes
  };
  for (const auto& c : cases) {
    const auto file = p.logs() / (c.stem + ".log");
    write_file(file, "x\n");
    auto log = register_log(p.logs(), file, 0);
    // One column holds either outcome: the source on success, otherwise the error text. A stem
    // that is not valid UTF-8 is not refused but registered as "system".
    EXPECT_EQ(log ? log->source : outcome(log), c.expected) << c.stem;
  }
}

RegisteredLog make(std::string source, std::string path, std::string id, uint64_t start,
                   std::optional<uint64_t> end = std::nullopt) {
  return RegisteredLog{
      std::move(source), std::move(path), "/p/logs", std::move(id), start, end, false, false};
}

TEST(RegisteredLog, InsertKeepsOnePathPerEntryAndGivesCollidingStemsTheirOwnKey) {
  LogMap logs;
  insert_registered(logs, make("run", "/p/logs/run.log", "1:1", 100, 400));
  // The same file again under another derived source: the key stays, the range widens.
  insert_registered(logs, make("other", "/p/logs/run.log", "1:1", 50));
  // The path identifies the entry, not the derived source. Equal file ids merge the ranges: the
  // lower start of 100 and 50 wins, and the known end of 400 survives a registration without one.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.at("run").source, "run");
  EXPECT_EQ(logs.at("run").start, 50u);
  EXPECT_EQ(logs.at("run").end, 400u);
  // The file was replaced: the new registration's range wins.
  insert_registered(logs, make("run", "/p/logs/run.log", "1:9", 200));
  // With a new file id the old offsets mean nothing, so start moves up to 200 and the end is
  // cleared instead of being merged.
  EXPECT_EQ(logs.at("run").start, 200u);
  EXPECT_FALSE(logs.at("run").end);

  insert_registered(logs, make("run", "/p/logs/sub/run.log", "1:2", 0));
  // Another path wants the taken name "run", so its key gets 12 hex digits of a hash of the path
  // relative to the root. The stored source has to match the key.
  const std::string hashed = "run-" + crypto::sha256_hex("sub/run.log").substr(0, 12);
  ASSERT_TRUE(logs.contains(hashed));
  EXPECT_EQ(logs.at(hashed).source, hashed);
  // A file outside the root hashes its full path.
  insert_registered(logs, make("run", "/elsewhere/run.log", "1:5", 0));
  EXPECT_TRUE(logs.contains("run-" + crypto::sha256_hex("/elsewhere/run.log").substr(0, 12)));
  EXPECT_EQ(logs.size(), 3u);
}

TEST(RegisteredLog, InsertCountsOnWhenTheHashedNameIsTaken) {
  LogMap logs;
  insert_registered(logs, make("run", "/p/logs/run.log", "1:1", 0));
  const std::string hashed = "run-" + crypto::sha256_hex("a/run.log").substr(0, 12);
  // Takes the hashed name and its first numbered variant with unrelated paths, so the insertion
  // must count on to -2 without overwriting either.
  logs[hashed] = make(hashed, "/p/logs/x.log", "1:7", 0);
  logs[hashed + "-1"] = make(hashed + "-1", "/p/logs/y.log", "1:8", 0);
  insert_registered(logs, make("run", "/p/logs/a/run.log", "1:2", 0));
  ASSERT_TRUE(logs.contains(hashed + "-2"));
  EXPECT_EQ(logs.at(hashed + "-2").path, "/p/logs/a/run.log");
}

TEST(RegisteredLog, InsertIntoARunsJsonMapKeepsUnreadableEntries) {
  std::map<std::string, json::Value> run_logs;
  run_logs["run"] = json::Value("not a log");
  insert_registered(run_logs, make("run", "/p/logs/run.log", "1:1", 0));
  // The first insertion finds "run" occupied by a value it cannot read, leaves it there and uses
  // the hashed key. This second one must find that entry by its path and fill in the end;
  // otherwise a third entry would appear.
  insert_registered(run_logs, make("run", "/p/logs/run.log", "1:1", 0, 70));
  ASSERT_EQ(run_logs.size(), 2u);
  EXPECT_EQ(run_logs.at("run"), json::Value("not a log"));
  const std::string hashed = "run-" + crypto::sha256_hex("run.log").substr(0, 12);
  auto stored = RegisteredLog::from_json(run_logs.at(hashed));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->end, 70u);
}

TEST(SecureOpen, RefusesAFolderOrFileThatIsNoLongerTheRegisteredOne) {
  LogProject p;
  write_file(p.logs() / "a.log", "x\n");
  write_file(p.base() / "secret.txt", "secret\n");
  EXPECT_EQ(outcome(secure_open(p.logs(), p.logs() / "a.log")), "ok");
  EXPECT_EQ(outcome(secure_open(p.project() / "." / "logs", p.logs() / "a.log")),
            "LOG_ACCESS_DENIED 登记的日志目录身份发生变化");
  // Appending an empty part adds a trailing slash. It names the same folder, but the root has to
  // match its resolved form exactly.
  EXPECT_EQ(outcome(secure_open(p.logs() / "", p.logs() / "a.log")),
            "LOG_ACCESS_DENIED 登记的日志目录身份发生变化");
  EXPECT_EQ(outcome(secure_open(p.logs(), p.base() / "secret.txt")),
            "LOG_ACCESS_DENIED 日志文件不属于该任务");
  // A sibling folder whose name merely starts with the root's.
  stdfs::create_directories(p.project() / "logs2");
  // A plain text prefix test would accept "logs2" as being inside "logs"; the comparison must
  // respect whole path parts.
  write_file(p.project() / "logs2" / "b.log", "x\n");
  EXPECT_EQ(outcome(secure_open(p.logs(), p.project() / "logs2" / "b.log")),
            "LOG_ACCESS_DENIED 日志文件不属于该任务");

  stdfs::remove(p.logs() / "a.log");
  stdfs::create_symlink(p.base() / "secret.txt", p.logs() / "a.log");
  EXPECT_EQ(outcome(secure_open(p.logs(), p.logs() / "a.log")),
            "LOG_ACCESS_DENIED 日志文件不属于该任务");
  // Even a link to a file inside the root is not followed.
  write_file(p.logs() / "real.log", "x\n");
  stdfs::remove(p.logs() / "a.log");
  stdfs::create_symlink(p.logs() / "real.log", p.logs() / "a.log");
  EXPECT_EQ(outcome(secure_open(p.logs(), p.logs() / "a.log")),
            "LOG_ACCESS_DENIED 日志文件不属于该任务");

  stdfs::remove(p.logs() / "a.log");
  stdfs::create_directory(p.logs() / "a.log");
  EXPECT_EQ(outcome(secure_open(p.logs(), p.logs() / "a.log")),
            "LOG_ACCESS_DENIED 日志文件不属于该任务");
  // A file that is simply gone gives an I/O error rather than a denial, so callers can tell the
  // two apart.
  EXPECT_EQ(outcome(secure_open(p.logs(), p.logs() / "gone.log")).substr(0, 8), "IO_ERROR");
}

TEST(SecureOpen, AFifoInPlaceOfTheLogIsRefusedWithoutWaitingForAWriter) {
  LogProject p;
  const auto fifo = p.logs() / "a.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits until a writer appears. The call runs on its own
  // thread so the test can time out after five seconds instead of hanging.
  auto opened =
      std::async(std::launch::async, [&] { return outcome(secure_open(p.logs(), fifo)); });
  if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Release the blocked open before failing.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // The writer end opened above has to stay open until the thread is done. Without it, the
    // future's destructor would wait forever for the blocked call.
    ADD_FAILURE() << "secure_open blocked on a FIFO";
    opened.wait();
    ::close(w);
    return;
  }
  EXPECT_EQ(opened.get(), "LOG_ACCESS_DENIED 日志文件不属于该任务");
}

TEST(SecureOpen, AnchorHashesTheUpToThirtyTwoBytesBeforeThePosition) {
  LogProject p;
  std::string bytes;
  // The pattern repeats every 26 bytes, so a window that starts a few bytes off has a different
  // hash.
  for (int i = 0; i < 1200; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  write_file(p.logs() / "a.log", bytes);
  auto fd = secure_open(p.logs(), p.logs() / "a.log");
  ASSERT_TRUE(fd);
  EXPECT_EQ(value_of(anchor(fd->get(), 0)), crypto::sha256_hex(""));
  EXPECT_EQ(value_of(anchor(fd->get(), 10)), crypto::sha256_hex(bytes.substr(0, 10)));
  // At 1000 the window is bytes 968 to 999; at 10 there are just ten bytes to hash, and at 0 none.
  EXPECT_EQ(value_of(anchor(fd->get(), 1000)), crypto::sha256_hex(bytes.substr(968, 32)));
  EXPECT_FALSE(anchor(fd->get(), 1300));  // past the end: a short read
}

}  // namespace
}  // namespace tz::tasks::logs
