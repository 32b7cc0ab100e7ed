/*
 * Checks the writer that stores a run's events as lines in a file of the project's logs folder.
 * Events pushed before bind wait in a bounded queue; bind names the project and the run and starts
 * the writer, which puts a header first, then the events, and on close a footer saying whether
 * anything was lost. The tests follow that order, then read the file back and compare it with
 * complete(), snapshot() and the logs handed to the registration callback.
 */
#include "tasks/activity/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "tasks/logs/log_fixture.h"

namespace tz::tasks {
namespace {

using testing::LogProject;
namespace stdfs = std::filesystem;

constexpr const char* kTask = "00000001-0000-4000-8000-000000000000";
constexpr const char* kRun = "00001001-0000-4000-8000-000000000000";

pipeline::PipelineEvent event(uint64_t sequence,
                              pipeline::EventKind kind = pipeline::EventKind::Log,
                              std::string message = "step") {
  pipeline::PipelineEvent e;
  e.taskId = kTask;
  e.runId = kRun;
  e.sequence = sequence;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

RunHeader header(std::optional<std::string> project_id = std::nullopt) {
  return RunHeader{1, kTask, kRun, std::move(project_id), timefmt::SystemTime{}};
}

// Splits at newlines and adds no empty entry after a final one: "a\nb\n" gives two lines. When the
// last line has no newline, nl - pos is a huge count, which substr clamps to the end of the text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Collects what the journal registers. The callback runs on the writer's thread and keeps a
// pointer to this object, so the object must live until the last registration has arrived.
struct Registrations {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<logs::RegisteredLog> logs;
  Journal::RegistrationCallback callback() {
    return [this](logs::RegisteredLog log) {
      std::lock_guard lk(mu);
      logs.push_back(std::move(log));
      cv.notify_all();
    };
  }
  // Waits up to five seconds for `n` registrations.
  size_t wait_for(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return logs.size() >= n; });
    return logs.size();
  }
};

TEST(Journal, EventsQueuedBeforeBindingFollowTheHeaderAndTheFooterClosesIt) {
  LogProject p;
  stdfs::remove_all(p.logs());  // the writer creates it
  Journal journal;
  journal.push(event(1));
  // Events 2 and 3 are of kinds the journal does not store. Event 4 is stored, but without the
  // runtime snapshot attached to it.
  journal.push(event(2, pipeline::EventKind::Heartbeat));
  journal.push(event(3, pipeline::EventKind::Runtime));
  auto with_runtime = event(4, pipeline::EventKind::Progress);
  with_runtime.runtime = pipeline::RuntimeSnapshot{};
  journal.push(with_runtime);
  EXPECT_FALSE(journal.snapshot());

  Registrations seen;
  journal.bind(p.project(), header(), seen.callback());
  journal.push(event(5));
  // close waits for the writer, so the file can be read right after it.
  journal.close();
  journal.push(event(6));  // after close: ignored

  const auto file = p.logs() / journal_file_name(kRun);
  const auto lines = lines_of(testing::read_file(file));
  // The header, events 1, 4 and 5, and the footer. Skipped kinds do not count as losses, so the
  // footer still says complete.
  ASSERT_EQ(lines.size(), 5u);
  auto head = RunHeader::from_line(lines[0]);
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(*head, header());
  EXPECT_NE(lines[0].find(R"("projectId":null)"), std::string::npos);
  std::vector<uint64_t> sequences;
  for (size_t i = 1; i < 4; ++i) {
    auto e = pipeline::event_from_line(lines[i]);
    ASSERT_TRUE(e) << lines[i];
    EXPECT_FALSE(e->runtime);
    sequences.push_back(e->sequence);
  }
  EXPECT_EQ(sequences, (std::vector<uint64_t>{1, 4, 5}));
  EXPECT_EQ(lines[4],
            R"({"activityClosed":true,"runId":")" + std::string(kRun) + R"(","complete":true})");

  // The log is registered twice: when the file is opened, with no end yet, and after the footer,
  // with the final size as its end.
  ASSERT_EQ(seen.logs.size(), 2u);
  EXPECT_FALSE(seen.logs[0].end);
  EXPECT_TRUE(seen.logs[0].activity);
  EXPECT_EQ(seen.logs[1].end, stdfs::file_size(file));
  EXPECT_TRUE(seen.logs[1].activity_complete);
  EXPECT_EQ(journal.snapshot(), seen.logs[1]);
  EXPECT_EQ(seen.logs[1].source, "activity-" + std::string(kRun));
}

TEST(Journal, TheTwoHundredFiftySeventhUnboundEventIsLost) {
  LogProject p;
  Journal journal;
  // The queue holds 256 events before binding. Number 257 is dropped, and complete() turns false
  // at once and stays so. The file then has 256 event lines plus header and footer, 258 in all.
  for (uint64_t i = 1; i <= 257; ++i) journal.push(event(i));
  EXPECT_FALSE(journal.complete());
  journal.bind(p.project(), header("00000009-0000-4000-8000-000000000000"), nullptr);
  journal.close();
  const auto lines = lines_of(testing::read_file(p.logs() / journal_file_name(kRun)));
  ASSERT_EQ(lines.size(), 258u);
  EXPECT_NE(lines.back().find(R"("complete":false)"), std::string::npos);
  EXPECT_FALSE(journal.snapshot()->activity_complete);
}

TEST(Journal, ALineOfAtMostSixtyFiveThousandFiveHundredThirtyFiveBytesIsKept) {
  LogProject p;
  // The length of the line with an empty message. Each 'a' adds one byte, so a message of 65,535 -
  // base letters gives a line of exactly 65,535 bytes, its newline not counted.
  const size_t base = pipeline::to_compact(event(1, pipeline::EventKind::Log, "")).size();
  Journal fits;
  fits.push(event(1, pipeline::EventKind::Log, std::string(65'535 - base, 'a')));
  EXPECT_TRUE(fits.complete());
  fits.bind(p.project(), header(), nullptr);
  fits.close();
  EXPECT_TRUE(fits.complete());
  const auto lines = lines_of(testing::read_file(p.logs() / journal_file_name(kRun)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), 65'535u);

  Journal too_long;
  // One byte more is refused already by push, before any file exists.
  too_long.push(event(1, pipeline::EventKind::Log, std::string(65'536 - base, 'a')));
  EXPECT_FALSE(too_long.complete());
}

TEST(Journal, ClosedUnboundWritesNothingAndBindingTwiceStartsOneWriter) {
  LogProject p;
  Journal unbound;
  unbound.push(event(1));
  // The queued event can no longer reach a file, so the journal counts as incomplete, and the
  // later bind must not start a writer.
  unbound.close();
  EXPECT_FALSE(unbound.complete());
  unbound.bind(p.project(), header(), nullptr);
  EXPECT_FALSE(stdfs::exists(p.logs() / journal_file_name(kRun)));
  EXPECT_FALSE(unbound.snapshot());

  LogProject other;
  Journal twice;
  twice.bind(p.project(), header(), nullptr);
  // The first bind wins: the second project must get no file.
  twice.bind(other.project(), header(), nullptr);
  twice.close();
  EXPECT_TRUE(stdfs::exists(p.logs() / journal_file_name(kRun)));
  EXPECT_FALSE(stdfs::exists(other.logs() / journal_file_name(kRun)));
}

TEST(Journal, NeverOverwritesAFileOrFollowsALinkedLogsFolder) {
  LogProject p;
  const auto file = p.logs() / journal_file_name(kRun);
  // The file already has the name the journal wants. The writer must leave it alone and report
  // itself incomplete rather than truncate or append.
  testing::write_file(file, "keep me\n");
  Journal existing;
  existing.push(event(1));
  existing.bind(p.project(), header(), nullptr);
  existing.close();
  EXPECT_FALSE(existing.complete());
  EXPECT_FALSE(existing.snapshot());
  EXPECT_EQ(testing::read_file(file), "keep me\n");

  Journal traversal;
  RunHeader bad = header();
  // The run id becomes part of the file name, so an id with path separators must be refused before
  // it can lead out of the logs folder.
  bad.runId = "../../escape";
  traversal.bind(p.project(), bad, nullptr);
  traversal.close();
  EXPECT_FALSE(traversal.complete());
  EXPECT_FALSE(stdfs::exists(p.base() / "activity-../../escape.log"));
  EXPECT_FALSE(stdfs::exists(p.base() / "escape.log"));

  LogProject linked;
  stdfs::remove_all(linked.logs());
  stdfs::create_directories(linked.base() / "outside");
  // The logs folder is now a link to a folder outside the project. Nothing may be created through
  // it.
  stdfs::create_directory_symlink(linked.base() / "outside", linked.logs());
  Journal journal;
  journal.bind(linked.project(), header(), nullptr);
  journal.close();
  EXPECT_FALSE(journal.complete());
  EXPECT_TRUE(stdfs::is_empty(linked.base() / "outside"));
}

TEST(Journal, ACloseThatCannotFinishReturnsAfterItsLimitAsIncomplete) {
  LogProject p;
  Journal journal;
  std::promise<void> release;
  // A shared future can be copied into the callback and waited on at every registration; after the
  // release, the second wait returns at once.
  std::shared_future<void> released = release.get_future().share();
  Registrations seen;
  auto record = seen.callback();
  // The first registration holds the writer until the test lets it go.
  journal.bind(p.project(), header(), [&, released](logs::RegisteredLog log) {
    released.wait();
    record(std::move(log));
  });
  journal.push(event(1));
  const auto t0 = std::chrono::steady_clock::now();
  journal.close();
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that close really waited for the writer, with 50 ms of slack for timing;
  // the upper bound shows that it gave up.
  EXPECT_GE(waited, Journal::kCloseLimit - std::chrono::milliseconds(50));
  EXPECT_LT(waited, Journal::kCloseLimit + std::chrono::seconds(2));
  EXPECT_FALSE(journal.complete());
  release.set_value();
  // The writer still finishes: the footer says incomplete and the final log reaches the run.
  ASSERT_EQ(seen.wait_for(2), 2u);
  EXPECT_FALSE(seen.logs[1].activity_complete);
  const auto lines = lines_of(testing::read_file(p.logs() / journal_file_name(kRun)));
  EXPECT_NE(lines.back().find(R"("complete":false)"), std::string::npos);
}

}  // namespace
}  // namespace tz::tasks
