/*
 * Checks that a JSON write through a temporary file leaves the target either as it was or
 * complete. The tests share a temporary folder from the fixture's base: they put a target there,
 * write over it, then read back the target and look for temporaries. Success, a taken temporary
 * name, unencodable text, a blocked rename and a killed writer are each tried.
 */
#include "core/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "project/test_env.h"

namespace tz::fs {
namespace {

using project::testing::TempHome;

class AtomicWrite : public TempHome {
 protected:
  // Looks at the top level of the folder only, which is enough because temporaries are made beside
  // their target.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(AtomicWrite, WritesPrettyJsonAndLeavesNoTemporary) {
  json::Value v = json::Value::object();
  // The float must print in its short form: widened to double digits it would read 0.0024999999
  // and so on, and the exact text below would not match.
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
  ASSERT_EQ(name.size(), std::string(".project.json.").size() + 36 + 4);
  EXPECT_EQ(name.rfind(".project.json.", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  // A path with no file name, or one whose name is not UTF-8, falls back to data.json as the base
  // of the temporary's name.
  EXPECT_EQ(atomic_temporary_path(dir / "").filename().string().rfind(".data.json.", 0), 0u);
  EXPECT_EQ(atomic_temporary_path(dir / "\xff.json").filename().string().rfind(".data.json.", 0),
            0u);
}

TEST_F(AtomicWrite, LeftoverTemporaryFailsAtCreateAndKeepsTarget) {
  write(dir / "state.json", "old");
  const auto tmp = dir / ".state.json.leftover.tmp";
  write(tmp, "leftover");
  // The temporary's path is passed in so that it can collide with the file already there. The
  // failure must leave that file alone, since this call did not create it.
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
  auto r = atomic_write_json(dir / "project.json", v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Json));
  EXPECT_EQ(read(dir / "project.json"), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, FailedRenameNamesItsStageAndRemovesTheTemporary) {
  // A folder in the target's place cannot be replaced by a file.
  std::filesystem::create_directories(dir / "state.json" / "inner");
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
  auto make = [](char fill) {
    json::Value v = json::Value::object();
    v.set("fill", std::string(1, fill));
    // Both texts have the same length, so only comparing contents tells old from new; the large
    // payload gives the kill more chance to land mid-write.
    v.set("payload", std::string(256 * 1024, fill));
    return v;
  };
  const json::Value a = make('a'), b = make('b');
  ASSERT_TRUE(atomic_write_json(target, a));
  const std::string text_a = a.pretty(), text_b = b.pretty();
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child starts with b, as the target holds a, and alternates until killed. A failed
      // write exits with 3, which the WIFSIGNALED check reports.
      for (int i = 0;; ++i)
        if (!atomic_write_json(target, i % 2 ? a : b)) ::_exit(3);
    }
    // The delay steps from 500 to 3250 microseconds over twelve rounds, then repeats, so kills
    // land at different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 250 * (round % 12)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Reaping the child first ensures that no writer is still running when the target is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;
    const std::string now = read(target);
    ASSERT_TRUE(now == text_a || now == text_b)
        << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace tz::fs
