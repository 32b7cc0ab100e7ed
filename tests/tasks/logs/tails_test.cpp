/*
 * Writes journals and engine logs into a temporary project and checks what the tail readers make
 * of them. A journal is a header line, event lines and a footer line, built by the helpers and
 * stored under a name derived from its run id. Reading a project's activity picks one journal,
 * keeps a bounded number of its last events, cleans them and judges whether the record is
 * complete. The later tests take the steps singly: cleaning one event, deciding whether a journal
 * is closed, and cutting a bounded tail from a registered log.
 */
#include "tasks/logs/tails.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/result_checks.h"
#include "core/text/redact.h"
#include "tasks/activity/journal.h"
#include "tasks/logs/log_fixture.h"

namespace tz::tasks::logs {
namespace {

using testing::LogProject;
using testing::write_file;
namespace stdfs = std::filesystem;

constexpr const char* kTask = "00000001-0000-4000-8000-000000000000";
constexpr const char* kProject = "0000000a-0000-4000-8000-000000000000";

// The number fills the first eight hex digits, so 10 gives 0000000a-0000-4000-8000-000000000001.
// The 36 characters and the terminator fit in the buffer.
std::string run_uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000001", n);
  return buf;
}

// Only the differences between start times matter to these tests, so the second is an offset from
// one fixed base. A different project id makes the journal belong to someone else.
std::string header_line(const std::string& run, int started_second,
                        std::optional<std::string> project = kProject) {
  RunHeader h{1, kTask, run, std::move(project),
              timefmt::SystemTime(std::chrono::seconds(1'767'000'000 + started_second))};
  return h.to_json().dump() + "\n";
}

// Writes the compact form plus a newline, since the reader takes one event per line. The defaults
// give an event that does not spoil completeness.
std::string event_line(const std::string& run, uint64_t sequence, std::string message = "素材分析",
                       pipeline::EventKind kind = pipeline::EventKind::Stage) {
  pipeline::PipelineEvent e;
  e.taskId = kTask;
  e.runId = run;
  e.sequence = sequence;
  e.kind = kind;
  e.engine = pipeline::PipelineEngine::System;
  e.message = std::move(message);
  return pipeline::to_compact(e) + "\n";
}

std::string footer_line(const std::string& run, bool complete = true) {
  return RunFooter{true, run, complete}.to_json().dump() + "\n";
}

// A journal file of run `n` with `events` events and a footer.
std::string journal(int n, int started, size_t events, bool footer = true) {
  // Sequences rise from 1 without gaps, so the sequence of an event is also its position in the
  // run.
  std::string text = header_line(run_uuid(n), started);
  for (size_t i = 1; i <= events; ++i) text += event_line(run_uuid(n), i);
  if (footer) text += footer_line(run_uuid(n));
  return text;
}

// The file name comes from the run id, and the reader holds it against the header; storing a
// journal under another run's name breaks that match.
stdfs::path journal_path(const LogProject& p, int n) {
  return p.logs() / journal_file_name(run_uuid(n));
}

// Passes neither a task id nor private values, so the choice of journal rests on the project and,
// if given, the run.
auto tail_of(const LogProject& p, std::optional<std::string_view> run = std::nullopt) {
  return project_activity_tail(p.project(), kProject, std::nullopt, run, {});
}

// Run 2 started later but has fewer events, so the count of 2 shows that the start time decided.
// The unrelated colmap.log must not disturb the search.
TEST(ProjectActivityTail, FindsTheNewestJournalOfTheProject) {
  LogProject p;
  write_file(journal_path(p, 1), journal(1, 10, 3));
  write_file(journal_path(p, 2), journal(2, 20, 2));
  write_file(p.logs() / "colmap.log", "other\n");
  auto tail = tail_of(p);
  // Two layers are checked: the outer result says whether reading worked, the inner optional
  // whether there was a tail to return.
  ASSERT_TRUE(tail) << tail.error().message;
  ASSERT_TRUE(*tail);
  EXPECT_TRUE((*tail)->complete);
  ASSERT_EQ((*tail)->events.size(), 2u);
  EXPECT_EQ((*tail)->events[0].runId, run_uuid(2));
  // The run filter picks the older one.
  auto older = tail_of(p, run_uuid(1));
  ASSERT_TRUE(older && *older);
  EXPECT_EQ((*older)->events.size(), 3u);
}

// Three outcomes are kept apart. No folder, or a folder without journals, gives no tail; journals
// of which none can be chosen give an empty, incomplete tail; a symbolic link gives an error.
TEST(ProjectActivityTail, NothingEmptyOrRefusedByWhatTheLogsFolderHolds) {
  LogProject none;
  stdfs::remove_all(none.logs());
  EXPECT_FALSE(value_of(tail_of(none)));

  LogProject others;
  write_file(others.logs() / "colmap.log", "x\n");
  EXPECT_FALSE(value_of(tail_of(others)));

  LogProject foreign;
  // This header names project 0000000b, while tail_of asks for 0000000a.
  std::string text = header_line(run_uuid(1), 1, "0000000b-0000-4000-8000-000000000000");
  write_file(journal_path(foreign, 1), text + footer_line(run_uuid(1)));
  auto empty = tail_of(foreign);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->events.empty());
  EXPECT_FALSE((*empty)->complete);

  LogProject misnamed;  // run 1's journal stored under run 2's name
  write_file(journal_path(misnamed, 2), journal(1, 1, 2));
  auto skipped = tail_of(misnamed);
  ASSERT_TRUE(skipped && *skipped);
  EXPECT_TRUE((*skipped)->events.empty());

  // Runs 1 and 2 share the latest start, second 5. Neither is preferred, and the reader does not
  // fall back on run 3 from second 1, which would show outdated activity as current.
  LogProject tie;
  write_file(journal_path(tie, 1), journal(1, 5, 2));
  write_file(journal_path(tie, 2), journal(2, 5, 2));
  write_file(journal_path(tie, 3), journal(3, 1, 2));
  auto tied = tail_of(tie);
  ASSERT_TRUE(tied && *tied);
  EXPECT_TRUE((*tied)->events.empty());
  EXPECT_FALSE((*tied)->complete);

  // The link leads to a well-formed journal, so the refusal comes from the link itself and not
  // from the content.
  LogProject linked;
  write_file(linked.base() / "x.log", journal(1, 1, 1));
  stdfs::create_symlink(linked.base() / "x.log", journal_path(linked, 1));
  EXPECT_EQ(testing::outcome(tail_of(linked)), "LOG_ACCESS_DENIED 日志文件不属于该任务");

  LogProject linked_folder;
  // The real folder has to go first, because a link cannot be created over an existing path.
  stdfs::remove_all(linked_folder.logs());
  stdfs::create_directories(linked_folder.base() / "elsewhere");
  stdfs::create_directory_symlink(linked_folder.base() / "elsewhere", linked_folder.logs());
  EXPECT_EQ(testing::outcome(tail_of(linked_folder)), "LOG_ACCESS_DENIED 日志文件不属于该任务");
}

// The journal and 4096 other files make 4097 entries. Files that are not journals count towards
// the limit too.
TEST(ProjectActivityTail, AFolderOfMoreThan4096EntriesIsRefused) {
  LogProject p;
  write_file(journal_path(p, 1), journal(1, 1, 1));
  for (int i = 0; i < 4096; ++i) {
    int fd = ::open((p.logs() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    ::close(fd);
  }
  EXPECT_EQ(testing::outcome(tail_of(p)), "INVALID_LOG_SOURCE 日志来源名称过长");
  // One file fewer leaves exactly 4096 entries, which is still accepted.
  stdfs::remove(p.logs() / "f0");
  EXPECT_EQ(testing::outcome(tail_of(p)), "ok");
}

// Of 600 events the last 500 stay, so the first one kept is 600 - 500 + 1 = 101. Dropping older
// events for the limit does not make the tail incomplete. The count decides here only while 500
// lines fit in the 262,144 byte window, about 524 bytes each.
TEST(ProjectActivityTail, KeepsTheLast500EventsAndJudgesCompleteness) {
  LogProject p;
  write_file(journal_path(p, 1), journal(1, 1, 600));
  auto tail = tail_of(p);
  ASSERT_TRUE(tail && *tail);
  ASSERT_EQ((*tail)->events.size(), 500u);
  EXPECT_EQ((*tail)->events.front().sequence, 101u);
  EXPECT_TRUE((*tail)->complete);

  struct Case {
    std::string name, body;
    bool complete;
  };
  const std::string r = run_uuid(1);
  // Completeness needs a footer marked complete and, before it, readable events in rising order
  // with no heartbeat among them. Blank lines carry nothing and are passed over.
  const std::vector<Case> cases = {
      {"heartbeat line",
       event_line(r, 1) + event_line(r, 2, "x", pipeline::EventKind::Heartbeat) + footer_line(r),
       false},
      {"footer not complete", event_line(r, 1) + footer_line(r, false), false},
      {"no footer", event_line(r, 1), false},
      {"sequence going back", event_line(r, 2) + event_line(r, 1) + footer_line(r), false},
      {"garbage line", event_line(r, 1) + "not json\n" + footer_line(r), false},
      {"blank and CRLF lines", event_line(r, 1) + "\n\r\n" + footer_line(r), true},
  };
  for (const auto& c : cases) {
    // Each round replaces run 1's journal, so a case sees only its own body after a valid header.
    write_file(journal_path(p, 1), header_line(r, 1) + c.body);
    auto t = tail_of(p);
    ASSERT_TRUE(t && *t) << c.name;
    EXPECT_EQ((*t)->complete, c.complete) << c.name;
  }
}

// The text grows to at least 299,200 bytes before the footer, so the window starts some 37,000
// bytes in. With more than 600 bytes a line it holds at most 436 events, which keeps the 500 event
// limit out of this test.
TEST(ProjectActivityTail, ALongJournalIsReadOverItsLast262144BytesFromALineStart) {
  LogProject p;
  const std::string r = run_uuid(1);
  std::string text = header_line(r, 1);
  uint64_t seq = 1;
  while (text.size() < 300'000 - 800) text += event_line(r, seq++, std::string(600, 'x'));
  text += footer_line(r);
  write_file(journal_path(p, 1), text);
  auto tail = tail_of(p);
  ASSERT_TRUE(tail && *tail);
  // The partial first line of the window is dropped, so the tail is still complete.
  EXPECT_TRUE((*tail)->complete);
  // The expected first event is worked out from the raw text: go to the first byte of the window,
  // then past the next newline to a whole line.
  const size_t from = text.size() - 262'144;
  const size_t first_line = text.find('\n', from) + 1;
  auto first =
      pipeline::event_from_line(text.substr(first_line, text.find('\n', first_line) - first_line));
  ASSERT_TRUE(first);
  EXPECT_EQ((*tail)->events.front().sequence, first->sequence);
}

TEST(ProjectActivityTail, EventsComeBackSanitised) {
  LogProject p;
  const std::string r = run_uuid(1);
  pipeline::PipelineEvent e;
  e.taskId = kTask;
  e.runId = r;
  e.sequence = 1;
  e.kind = pipeline::EventKind::Log;
  e.engine = pipeline::PipelineEngine::Colmap;
  e.message = "reading /captures/alice/walk.mp4 now";
  e.operation = pipeline::PipelineOperation{"/captures/alice/walk.mp4", 1, 0};
  // Set only so that its absence from the returned event shows that cleaning removed it.
  e.runtime = pipeline::RuntimeSnapshot{};
  write_file(journal_path(p, 1),
             header_line(r, 1) + pipeline::to_compact(e) + "\n" + footer_line(r));
  // The source path is handed over as a private value and must vanish from the message and from
  // the operation, while the words around it stay.
  auto tail = project_activity_tail(p.project(), kProject, kTask, std::nullopt,
                                    {"/captures/alice/walk.mp4"});
  ASSERT_TRUE(tail && *tail);
  ASSERT_EQ((*tail)->events.size(), 1u);
  const auto& got = (*tail)->events[0];
  EXPECT_EQ(got.message, "reading [REDACTED] now");
  EXPECT_EQ(got.operation->sourceId, "[REDACTED]");
  EXPECT_FALSE(got.runtime);
}

TEST(SanitizeActivityEvent, MessagesAreSafeSentencesOrRedacted) {
  // Only full paths are given here, yet the bare file name walk.mp4 is expected to be redacted
  // below as well.
  const std::vector<std::string> private_values =
      redact::private_values({"/home/alice/captures/walk.mp4", "/home/alice/Projects"});
  struct Case {
    std::string message;
    pipeline::PipelineEngine engine;
    std::string expected;
  };
  using pipeline::PipelineEngine;
  // Being from System does not exempt a text: with a path added, the fixed sentence is redacted
  // like engine output. Paths, mail addresses, URLs and IP addresses lose just that part, whereas
  // a line with a credential is replaced whole. The slash in 300/30000 does not make it a path.
  const std::vector<Case> cases = {
      {"图像匹配 · 1,200/3,400", PipelineEngine::System, "图像匹配 · 1,200/3,400"},
      {"特征提取 /home/alice/captures/walk.mp4", PipelineEngine::System, "特征提取 [REDACTED]"},
      {"opened /home/alice/captures/walk.mp4", PipelineEngine::Ffmpeg, "opened [REDACTED]"},
      {"writing walk.mp4 frames", PipelineEngine::Ffmpeg, "writing [REDACTED] frames"},
      {"cache in /var/tmp/x", PipelineEngine::Colmap, "cache in [REDACTED]"},
      {"api_key=sk-123 sent", PipelineEngine::Brush, "[REDACTED_PRIVATE_LINE]"},
      {"Authorization: Bearer abc", PipelineEngine::Brush, "[REDACTED_PRIVATE_LINE]"},
      {"mail alice@example.org", PipelineEngine::Brush, "mail [REDACTED]"},
      {"fetch https://example.org/a", PipelineEngine::Brush, "fetch [REDACTED]"},
      {"host 192.168.1.20 up", PipelineEngine::Brush, "host [REDACTED] up"},
      {"iteration 300/30000 loss 0.12", PipelineEngine::Brush, "iteration 300/30000 loss 0.12"},
  };
  for (const auto& c : cases) {
    pipeline::PipelineEvent e;
    e.kind = pipeline::EventKind::Log;
    e.engine = c.engine;
    e.message = c.message;
    sanitize_activity_event(e, private_values);
    EXPECT_EQ(e.message, c.expected) << c.message;
  }
}

// A footer closes the journal only if it is marked complete and names the expected run. An empty
// file is simply not closed, not an error.
TEST(ActivityIsClosed, TheLastNonBlankLineDecides) {
  LogProject p;
  const std::string r = run_uuid(1);
  struct Case {
    std::string name, text;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"footer", journal(1, 1, 2), true},
      {"footer then blank lines", journal(1, 1, 2) + "\n  \r\n\n", true},
      {"footer incomplete", header_line(r, 1) + footer_line(r, false), false},
      {"footer of another run", header_line(r, 1) + footer_line(run_uuid(2)), false},
      {"no footer", journal(1, 1, 2, false), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_file(journal_path(p, 1), c.text);
    auto fd = secure_open(p.logs(), journal_path(p, 1));
    ASSERT_TRUE(fd);
    auto closed = activity_is_closed(fd->get(), c.text.size(), r);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, c.closed) << c.name;
  }
  // Only what lies before the limit counts.
  const std::string text = journal(1, 1, 2);
  write_file(journal_path(p, 1), text);
  auto fd = secure_open(p.logs(), journal_path(p, 1));
  // Stopping one footer length early leaves an event as the last line, so the answer is a
  // successful "not closed".
  EXPECT_FALSE(value_of(activity_is_closed(fd->get(), text.size() - footer_line(r).size(), r)));
  // A limit beyond the end of the file is a failure, not a "not closed".
  EXPECT_FALSE(activity_is_closed(fd->get(), text.size() + 10, r));
}

// The run's part begins after the 15 bytes of the first line, and that offset is stored with the
// registered log. The later arguments are the end of the part, the most bytes and the most lines
// to return.
TEST(DiagnosticTail, BoundedTailOfTheRunsPart) {
  LogProject p;
  std::string text = "before the run\n";
  const uint64_t start = text.size();
  for (int i = 1; i <= 300; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(p.logs() / "colmap.log", text);
  auto log = register_log(p.logs(), p.logs() / "colmap.log", start);
  ASSERT_TRUE(log);

  // An end equal to the start is a valid, empty part, and nothing counts as cut off.
  EXPECT_EQ(diagnostic_tail(*log, start, 65'536, 200), (DiagnosticTail{"", false}));
  auto tail = diagnostic_tail(*log, text.size(), 65'536, 200);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->truncated);
  // The last 200 of 300 lines begin at 101, and the final newline is not part of the text.
  EXPECT_TRUE(tail->text.starts_with("line 101\n"));
  EXPECT_TRUE(tail->text.ends_with("line 300"));
  // A window that begins inside the part drops its first partial line.
  auto window = diagnostic_tail(*log, text.size(), 20, 200);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->text, "line 299\nline 300");
  EXPECT_TRUE(window->truncated);
  // Two lines of 7 bytes make 14. The text before the run is outside the part, so leaving it out
  // is not truncation.
  auto small = diagnostic_tail(*log, start + 14, 65'536, 200);
  EXPECT_EQ(small, (DiagnosticTail{"line 1\nline 2", false}));

  // An end before the start, a byte limit of zero and an end past the file are all refused.
  EXPECT_FALSE(diagnostic_tail(*log, start - 1, 65'536, 200));
  EXPECT_FALSE(diagnostic_tail(*log, text.size(), 0, 200));
  EXPECT_FALSE(diagnostic_tail(*log, text.size() + 1, 65'536, 200));
  // Another file under the same name (made while the first still exists, so its inode differs).
  write_file(p.logs() / "colmap.log.new", text);
  stdfs::rename(p.logs() / "colmap.log.new", p.logs() / "colmap.log");
  // Path, size and content are the same as before, so only the identity of the file can tell that
  // it was replaced.
  EXPECT_FALSE(diagnostic_tail(*log, text.size(), 65'536, 200));
}

}  // namespace
}  // namespace tz::tasks::logs
