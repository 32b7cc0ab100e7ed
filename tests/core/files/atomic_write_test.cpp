/*
 * Runs the atomic JSON writer on real files and checks that a target holds either its old or its
 * new document, whatever goes wrong on the way. A write turns the value into text, puts it in a
 * temporary file beside the target, syncs it, renames it over the target and then syncs the
 * folder. The tests make these steps fail one by one, with a blocked name, invalid text, a killed
 * process, folder permissions or a lost job. After a reported failure they look at the target and,
 * through leftovers(), for stray temporaries.
 */
#include "core/files/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/records/crypto.h"
#include "core/threads/job.h"
#include "core/threads/pool.h"
#include "core/unprivileged.h"
#include "project/test_env.h"

namespace tz::fs {
namespace {

using project::testing::TempHome;

class AtomicWrite : public TempHome {
 protected:
  // Looks only at direct entries of dir, so a temporary in a subfolder would not be seen.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(AtomicWrite, WritesPrettyJsonAndLeavesNoTemporary) {
  json::Value v = json::Value::object();
  // The value is a float: it has to print as 0.0025, whereas widening it to double first would
  // show the rounding error in extra digits.
  v.set("a", 1).set("b", json::Value::array({json::Value(0.0025f)}));
  ASSERT_TRUE(atomic_write_json(dir / "project.json", v));
  EXPECT_EQ(read(dir / "project.json"), "{\n  \"a\": 1,\n  \"b\": [\n    0.0025\n  ]\n}");
  EXPECT_TRUE(leftovers().empty());
  // Rewriting replaces the file.
  ASSERT_TRUE(atomic_write_json(dir / "project.json", json::Value::object()));
  EXPECT_EQ(read(dir / "project.json"), "{}");
}

TEST_F(AtomicWrite, TemporaryNames) {
  auto t = atomic_temporary_path(dir / "project.json");
  EXPECT_EQ(t.parent_path(), dir);
  const std::string name = t.filename().string();
  // The parts are 14 characters of prefix, 36 in the middle and 4 of suffix, 54 in all.
  ASSERT_EQ(name.size(), std::string(".project.json.").size() + 36 + 4);
  EXPECT_EQ(name.rfind(".project.json.", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  // A path that ends in a slash has no file name, and the next one is not valid UTF-8; both fall
  // back to data.json for the visible part of the name.
  EXPECT_EQ(atomic_temporary_path(dir / "").filename().string().rfind(".data.json.", 0), 0u);
  EXPECT_EQ(atomic_temporary_path(dir / "\xff.json").filename().string().rfind(".data.json.", 0),
            0u);
}

TEST_F(AtomicWrite, LeftoverTemporaryFailsAtCreateAndKeepsTarget) {
  write(dir / "state.json", "old");
  const auto tmp = dir / ".state.json.leftover.tmp";
  write(tmp, "leftover");
  // Passing the temporary's path directly makes the name clash repeatable. Creation must refuse an
  // existing file rather than truncate it, and the failed call must not delete a file it did not
  // create.
  auto r = atomic_write_json_to_temporary(tmp, "{}", dir / "state.json",
                                          AtomicWriteContext::with_diagnostics());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Context));
  EXPECT_NE(r.error().display().find("io_substep=create_state_temp"), std::string::npos)
      << r.error().display();
  EXPECT_EQ(read(tmp), "leftover");
  EXPECT_EQ(read(dir / "state.json"), "old");
}

TEST_F(AtomicWrite, InvalidUtf8IsRefusedBeforeAnythingIsTouched) {
  write(dir / "project.json", "old");
  json::Value v = json::Value::object();
  v.set("sourcePath", std::string("/media/\xff\xfe"));
  // The bytes 0xff 0xfe cannot occur in UTF-8, so turning the value into text fails with a Json
  // error before a temporary exists.
  auto r = atomic_write_json(dir / "project.json", v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Json));
  EXPECT_EQ(read(dir / "project.json"), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, FailedRenameNamesItsStageAndRemovesTheTemporary) {
  // A folder in the target's place cannot be replaced by a file.
  std::filesystem::create_directories(dir / "state.json" / "inner");
  // The same failure is provoked twice: without diagnostics it stays a plain I/O error, with them
  // it also names the step that failed.
  auto plain = atomic_write_json(dir / "state.json", json::Value::object());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(Error::Kind::Io));
  auto diag = atomic_write_json_with_context(dir / "state.json", json::Value::object(),
                                             AtomicWriteContext::with_diagnostics());
  ASSERT_FALSE(diag);
  EXPECT_NE(diag.error().display().find("io_substep=replace_state"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

// A writer killed at any moment leaves either the old or the new complete file.
TEST_F(AtomicWrite, SigkilledWriterNeverLeavesAPartialFile) {
  const auto target = dir / "state.json";
  // Both documents have the same length but differ through the whole 256 KiB payload, so a short
  // or mixed file equals neither.
  auto make = [](char fill) {
    json::Value v = json::Value::object();
    v.set("fill", std::string(1, fill));
    v.set("payload", std::string(256 * 1024, fill));
    return v;
  };
  const json::Value a = make('a'), b = make('b');
  // The target must exist before the first fork: a child killed before its first rename then
  // leaves text a to be found.
  ASSERT_TRUE(atomic_write_json(target, a));
  const std::string text_a = a.pretty(), text_b = b.pretty();
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child writes b and a in turn until it is killed. It leaves through _exit, so it never
    // runs the test framework's exit handlers in the copied process, and status 3 marks a failed
    // write.
    if (pid == 0) {
      for (int i = 0;; ++i)
        if (!atomic_write_json(target, i % 2 ? a : b)) ::_exit(3);
    }
    // The delay steps from 500 to 3250 microseconds and starts again every twelve rounds, so kills
    // land at different points of a write; round 13, for example, waits 500 + 250 * 1 = 750.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 250 * (round % 12)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Waiting for the child to be gone before reading means no further rename can happen while the
    // file is compared.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;
    const std::string now = read(target);
    ASSERT_TRUE(now == text_a || now == text_b)
        << "round " << round << ": " << now.size() << " bytes";
  }
  // A killed writer's temporary never stands in the way of the next write.
  ASSERT_TRUE(atomic_write_json(target, a));
  EXPECT_EQ(read(target), text_a);
}

// A record is this user's alone: whatever the replaced file allowed (another user's write bit
// included) and whatever the umask, the written file is 0600.
TEST_F(AtomicWrite, EveryWrittenFileIsThisUsersAlone) {
  // With the umask at 0 nothing is masked out for the writer, so 0600 has to come from the mode it
  // sets itself.
  const mode_t mask = ::umask(0);
  for (mode_t mode : {0666, 0644, 0600, 0755}) {
    const auto target = dir / "settings.json";
    write(target, "{}");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(atomic_write_json(target, json::Value::object()));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, which must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mode;
  }
  // This covers a target with no earlier file, still under the zero umask.
  ASSERT_TRUE(atomic_write_json(dir / "new.json", json::Value::object()));
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A folder that can be written but not opened (0300) lets the rename through but not the folder
// sync: the document is in place, so the write succeeds and the log has a warning.
TEST_F(AtomicWrite, FailedFolderSyncAfterTheRenameIsAWarning) {
  const auto folder = dir / "blind";
  std::filesystem::create_directories(folder);
  write(folder / "state.json", "old");
  ASSERT_TRUE(unprivileged::give(dir));
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  // Root is not held back by permission bits and could open the folder, so no warning would
  // appear; the write therefore runs without those rights. The lambda reports by returned text, so
  // a failed write or a missing warning is shown in the comparison.
  EXPECT_EQ(unprivileged::run([&]() -> std::string {
              std::ostringstream log;
              auto logger = std::make_shared<spdlog::logger>(
                  "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
              // The capturing logger becomes the default one so that the writer's warning ends up
              // in the local stream; it is flushed before the text is searched.
              spdlog::set_default_logger(logger);
              auto r = atomic_write_json_with_context(folder / "state.json",
                                                      json::Value::array({json::Value(1)}),
                                                      AtomicWriteContext::with_diagnostics());
              logger->flush();
              if (!r) return "the write failed: " + r.error().display();
              if (log.str().find("Could not sync the folder") == std::string::npos)
                return "no warning in the log: " + log.str();
              return "";
            }),
            "");
  // Mode 0300 has no read bit, and without it the folder cannot be listed, as a recursive delete
  // must do.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(read(folder / "state.json"), "[\n  1\n]");
}

// The sync, the rename and a failed write's clean-up are blocking jobs: a lost one fails the
// write at its stage with the failure's text and leaves the old file and no temporary. A write
// made inside a job already on the pool does those steps in that job and queues none behind it.
TEST_F(AtomicWrite, ItsBlockingStepsAreJobsExceptInsideAJob) {
  // A failed ASSERT returns from the test early; the destructor still removes the fault hook, so
  // later tests do not run into it.
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  std::mutex mu;
  std::vector<std::string> seen;
  auto lose = [&](std::string_view lost) {
    // The name to lose is captured by value because the parameter is gone by the time a job calls
    // the hook. Jobs with other names pass untouched, and matching ones are recorded before the
    // throw, so a lost job is listed too.
    pool::set_job_fault([&, lost](std::string_view name) {
      if (!name.starts_with("atomic-write")) return;
      {
        std::lock_guard lock(mu);
        seen.emplace_back(name);
      }
      if (name == lost || lost == "all") throw std::runtime_error("worker lost");
    });
  };
  write(dir / "state.json", "old");
  // Each job is paired with the step name that its loss must show in the error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {atomic_job::kSync, atomic_stage::kSync},
      {atomic_job::kReplace, atomic_stage::kReplace},
  };
  for (const auto& [job, stage] : cases) {
    // Emptied for each case, so that the last entry checked below belongs to this write.
    seen.clear();
    lose(job);
    auto r = atomic_write_json_with_context(dir / "state.json", json::Value::object(),
                                            AtomicWriteContext::with_diagnostics());
    pool::set_job_fault({});
    ASSERT_FALSE(r) << job;
    const std::string shown = r.error().display();
    EXPECT_NE(shown.find("io_substep=" + std::string(stage)), std::string::npos) << shown;
    EXPECT_NE(shown.find("worker lost"), std::string::npos) << shown;
    EXPECT_EQ(read(dir / "state.json"), "old") << job;
    EXPECT_TRUE(leftovers().empty()) << job;
    // Clean-up has to be the last job even though the write has already failed; it is what removes
    // the temporary.
    EXPECT_EQ(seen.back(), atomic_job::kCleanup) << job;
  }

  seen.clear();
  // From here each job whose name starts with atomic-write would throw. The write inside the pool
  // job still succeeds and nothing is recorded, which shows that it queued no such job; waiting
  // for one from within a pool worker could block if all workers did the same.
  lose("all");
  auto inside =
      pool::spawn([&] {
        return atomic_write_json(dir / "state.json", json::Value::array({json::Value(1)}));
      }).get();
  pool::set_job_fault({});
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_EQ(read(dir / "state.json"), "[\n  1\n]");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tz::fs
