/*
 * Checks how a task's registered log files are read page by page. A Fixture writes files into a
 * temporary project, registers them in the record's single run and calls read() with a LogRequest;
 * the page's next_cursor then drives the following call. The record's status chooses between two
 * sets of rules: a running task's logs may still grow or rotate, while finish() makes them
 * historical, so a changed file is no longer served. The cases cover request limits, cursor
 * ownership, line and byte windows, unfinished lines, redaction and activity journals.
 */
#include "tasks/logs/paging.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "tasks/activity/journal.h"
#include "tasks/logs/cursor.h"
#include "tasks/logs/log_fixture.h"
#include "tasks/logs/registered_log.h"
#include "tasks/task_fixture.h"

namespace tz::tasks::logs {
namespace {

using testing::append_file;
using testing::LogProject;
using testing::outcome;
using testing::write_file;
namespace stdfs = std::filesystem;

// A task with one run whose registered logs are files of a project's logs folder.
struct Fixture {
  LogProject project;
  TaskRecord record = testing::make_task(1, TaskStatus::Running);

  // The run must be in the record and also named as its current run, because requests here mostly
  // leave run_id unset.
  Fixture() {
    record.runs.push_back(testing::make_run(1));
    record.run_id = record.runs.back().run_id;
  }
  const std::string& run_id() const { return record.runs.back().run_id; }
  stdfs::path file(const std::string& name) const { return project.logs() / name; }
  // Writes the file and registers it under its stem.
  RegisteredLog add(const std::string& name, const std::string& text, bool activity = false,
                    bool complete = false) {
    write_file(file(name), text);
    auto log = register_log(project.logs(), file(name), 0);
    EXPECT_TRUE(log) << outcome(log);
    // The flags have to be set before to_json(), since the run stores the JSON form and not this
    // object. A caller changing the returned copy does not affect the record.
    log->activity = activity;
    log->activity_complete = complete;
    record.runs.back().logs[log->source] = log->to_json();
    return *log;
  }
  // Call this before the read that should follow the historical rules; pages already returned are
  // not affected.
  void finish() { record.status = TaskStatus::Completed; }
  ServiceResult<LogPage> page(LogRequest r = {}, FirstPage first = FirstPage::Tail) const {
    // Fills in the fixture's own task unless the test names another one, which lets a test ask for
    // a foreign task on purpose.
    if (r.task_id.empty()) r.task_id = record.task_id;
    return read(record, r, first);
  }
  ServiceResult<LogPage> next(const LogPage& previous, LogRequest r = {}) const {
    // Only the cursor is carried over. Sources and limits come from r, so a test that filtered the
    // first page must pass the same filter again.
    r.cursor = previous.next_cursor;
    return page(std::move(r));
  }
};

// Pads with dots up to width, not counting the newline: width 20 gives 21 bytes per line. A line
// already that long is left as it is.
std::string numbered_lines(int from, int to, size_t width = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    std::string line = "line " + std::to_string(i);
    if (line.size() < width) line += std::string(width - line.size(), '.');
    out += line + "\n";
  }
  return out;
}

size_t lines_in(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(LogPaging, RequestsAreCheckedBeforeAnyFileIsOpened) {
  Fixture f;
  f.add("colmap", "x\n");
  LogRequest foreign;
  foreign.task_id = testing::task_uuid(2);
  EXPECT_EQ(outcome(f.page(foreign)), "LOG_ACCESS_DENIED 日志不属于该任务");
  const std::string bad_argument =
      "INVALID_ARGUMENT max_bytes 必须为 1–131072；tail_lines 必须为 1–500";
  struct Case {
    std::optional<uint64_t> max_bytes, tail_lines;
    std::string expected;
  };
  // Both ends of each range are tried from inside and outside: 0 and 131,073 bytes fail, as do 0
  // and 501 lines, while 1 and the maximum pass. An empty optional leaves that limit at its
  // default.
  const std::vector<Case> cases = {{0, {}, bad_argument}, {131'073, {}, bad_argument},
                                   {{}, 0, bad_argument}, {{}, 501, bad_argument},
                                   {131'072, 500, "ok"},  {1, 1, "ok"}};
  for (const auto& c : cases) {
    LogRequest r;
    r.max_bytes = c.max_bytes;
    r.tail_lines = c.tail_lines;
    EXPECT_EQ(outcome(f.page(r)), c.expected);
  }
  LogRequest other_run;
  other_run.run_id = testing::task_uuid(77);
  EXPECT_EQ(outcome(f.page(other_run)), "RUN_NOT_FOUND 任务不存在该执行实例");
  LogRequest unknown;
  // One unregistered name refuses the whole request; the valid source beside it is not served
  // alone.
  unknown.sources = std::vector<std::string>{"colmap", "nope"};
  EXPECT_EQ(outcome(f.page(unknown)), "INVALID_LOG_SOURCE 只能读取该执行已登记的日志来源");
}

TEST(LogPaging, AtMostThirtyTwoOrdinarySourcesBesidesActivityJournals) {
  Fixture f;
  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) {
    names.push_back("log" + std::to_string(100 + i));
    f.add(names.back() + ".log", "x\n");
  }
  f.add("activity-a.log", "", true);
  f.add("activity-b.log", "", true);
  LogRequest all;  // every registered source: 33 ordinary
  EXPECT_EQ(outcome(f.page(all)), "INVALID_LOG_SOURCE 只能读取该执行已登记的日志来源");
  LogRequest some;
  // 32 ordinary sources and two journals make 34 names, yet the request passes because journals
  // are not counted towards the limit.
  some.sources = std::vector<std::string>(names.begin(), names.begin() + 32);
  some.sources->push_back("activity-a");
  some.sources->push_back("activity-b");
  EXPECT_EQ(outcome(f.page(some)), "ok");
}

TEST(LogPaging, ATaskWithoutARunGivesTheEmptyPage) {
  TaskRecord record = testing::make_task(1);
  LogRequest r;
  r.task_id = record.task_id;
  // Having no run is not an error: the page has a null run_id and no cursor to go on from.
  auto page = read(record, r);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->to_json().dump(),
            R"({"task_id":")" + record.task_id +
                R"(","run_id":null,"entries":[],"next_cursor":null,"has_more":false,)"
                R"("truncated":false,"cursor_reset":false,"reset_reason":null,)"
                R"("available_sources":[],"content_is_untrusted":true})");
}

TEST(LogPaging, SelectionIsSortedAndCursorsBelongToTheirSelection) {
  Fixture f;
  f.add("a.log", "a1\n");
  f.add("b.log", "b1\n");
  f.add("c.log", "c1\n");
  LogRequest ab;
  // Out of order and with a duplicate on purpose. The page has two entries, a before b, so the
  // selection is sorted and repeated names are merged.
  ab.sources = std::vector<std::string>{"b", "a", "b"};
  auto first = f.page(ab);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->entries.size(), 2u);
  EXPECT_EQ(first->entries[0].source, "a");
  EXPECT_EQ(first->entries[1].text, "b1\n");
  // Lists what the run has registered, c included, and not what was selected.
  EXPECT_EQ(first->available_sources, (std::vector<std::string>{"a", "b", "c"}));

  LogRequest ba;
  ba.sources = std::vector<std::string>{"b", "a"};
  // The same set in another order is the same selection, so the cursor is accepted. A smaller set,
  // or no filter at all, is a different one and is refused below.
  EXPECT_EQ(outcome(f.next(*first, ba)), "ok");
  LogRequest only_a;
  only_a.sources = std::vector<std::string>{"a"};
  EXPECT_EQ(outcome(f.next(*first, only_a)), "CURSOR_MISMATCH cursor 不属于该任务、执行或来源筛选");
  EXPECT_EQ(outcome(f.next(*first)), "CURSOR_MISMATCH cursor 不属于该任务、执行或来源筛选");

  // A cursor for every source keeps working when a source is registered later.
  auto everything = f.page();
  ASSERT_TRUE(everything);
  f.add("d.log", "d1\n");
  // The cursor stands at the end of a, b and c and has no position for d, so only the new source
  // has text to give.
  auto grown = f.next(*everything);
  ASSERT_TRUE(grown) << outcome(grown);
  ASSERT_EQ(grown->entries.size(), 1u);
  EXPECT_EQ(grown->entries[0].text, "d1\n");
}

TEST(LogPaging, TamperedOrForeignCursorsAreRefused) {
  Fixture f;
  f.add("a.log", numbered_lines(1, 10));
  auto first = f.page();
  ASSERT_TRUE(first);
  std::string tampered = *first->next_cursor;
  // Picks a digit that differs from the one present, so the cursor really changes whatever it
  // held.
  tampered[30] = tampered[30] == '0' ? '1' : '0';
  LogRequest r;
  r.cursor = tampered;
  EXPECT_EQ(outcome(f.page(r)).substr(0, 25), "CURSOR_INVALID_OR_EXPIRED");

  // A genuine cursor whose position points past the log is not used: the log restarts from its
  // tail with a reset instead of being read outside its bytes.
  auto c = decode(*first->next_cursor);
  ASSERT_TRUE(c);
  // The file has 71 bytes. Encoding the altered position again gives a well-formed cursor, so the
  // test reaches the check against the file's size instead of failing at decoding.
  c->files["a"].offset = 10'000;
  r.cursor = value_of(encode(*c));
  auto past = f.page(r);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->cursor_reset);
  EXPECT_EQ(past->reset_reason, "log_rotated_or_truncated");

  Fixture other;
  // The same run id and source name under another task: only the task differs, and that is enough
  // to refuse the cursor.
  other.record = testing::make_task(2, TaskStatus::Running);
  other.record.runs.push_back(testing::make_run(1));
  other.record.run_id = other.record.runs.back().run_id;
  other.add("a.log", "x\n");
  EXPECT_EQ(outcome(other.next(*first)), "CURSOR_MISMATCH cursor 不属于该任务、执行或来源筛选");
}

TEST(LogPaging, FirstPageIsTheTailAndLaterPagesGoForward) {
  Fixture f;
  std::string text = numbered_lines(1, 40'000, 20);  // about 840 kB
  while (text.size() < 1'000'000) text += "filler line of the log\n";
  f.add("colmap.log", text);
  auto first = f.page();
  ASSERT_TRUE(first) << outcome(first);
  ASSERT_EQ(first->entries.size(), 1u);
  const std::string& chunk = first->entries[0].text;
  EXPECT_LE(chunk.size(), 32'768u);
  // The default of 100 lines ends this page, not the byte window: 100 filler lines take 2,300 of
  // the 32,768 bytes. The page is truncated because older text was skipped, yet has nothing more
  // because it reaches the end.
  EXPECT_EQ(lines_in(chunk), 100u);
  EXPECT_TRUE(chunk.starts_with("filler line of the log\n"));
  EXPECT_TRUE(first->truncated);
  EXPECT_FALSE(first->has_more);

  append_file(f.file("colmap.log"), numbered_lines(1, 600));
  auto second = f.next(*first);
  ASSERT_TRUE(second) << outcome(second);
  ASSERT_EQ(second->entries.size(), 1u);
  // Going forward the default is 500 lines, not 100, so 600 appended lines need two pages, with no
  // line lost or repeated between them.
  EXPECT_EQ(second->entries[0].text, numbered_lines(1, 500));
  EXPECT_TRUE(second->truncated);
  auto third = f.next(*second);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->entries[0].text, numbered_lines(501, 600));
  EXPECT_FALSE(third->has_more);
  EXPECT_FALSE(third->cursor_reset);
  auto quiet = f.next(*third);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->entries.empty());
}

// A finished run read from its first lines: each source from the start of the run's part of its
// file, a cursor's page at a time (500 lines or the window), then forward to its last line;
// a file replaced since its registration is skipped as it is on any historical page.
TEST(LogPaging, AHeadFirstPageReadsEachSourceFromItsFirstLineToItsLast) {
  Fixture f;
  f.add("colmap.log", numbered_lines(1, 1'200));
  write_file(f.file("brush.log"), "an earlier run's line\n" + numbered_lines(1, 3));
  // Registered by hand because add() starts at 0. The earlier run's line is 22 bytes with its
  // newline, so this run's part begins at offset 22.
  auto brush = register_log(f.project.logs(), f.file("brush.log"), 22);
  ASSERT_TRUE(brush) << outcome(brush);
  f.record.runs.back().logs[brush->source] = brush->to_json();
  f.finish();

  auto first = f.page({}, FirstPage::Head);
  ASSERT_TRUE(first) << outcome(first);
  ASSERT_EQ(first->entries.size(), 2u);
  EXPECT_EQ(first->entries[0].source, "brush");
  EXPECT_EQ(first->entries[0].text, numbered_lines(1, 3));
  // Sources are served in sorted order from one budget: brush uses 3 of the 500 lines and leaves
  // 497 for colmap.
  EXPECT_EQ(first->entries[1].text, numbered_lines(1, 497)) << "the page's 500 lines are shared";
  EXPECT_TRUE(first->has_more);
  EXPECT_FALSE(first->cursor_reset);
  std::string read_on = first->entries[1].text;
  auto page = first;
  // The remaining 703 lines need two more pages; the bound of five keeps a cursor that does not
  // advance from looping forever.
  for (int n = 0; n < 5 && page->has_more; ++n) {
    page = f.next(*page);
    ASSERT_TRUE(page) << outcome(page);
    for (const auto& e : page->entries) {
      EXPECT_EQ(e.source, "colmap");
      read_on += e.text;
    }
  }
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(read_on, numbered_lines(1, 1'200)) << "every line once, in order";

  // Fewer lines when asked; a window smaller than the file ends on a whole line.
  LogRequest few;
  few.sources = std::vector<std::string>{"colmap"};
  few.tail_lines = 10;
  auto ten = f.page(few, FirstPage::Head);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->entries.at(0).text, numbered_lines(1, 10));

  // A cursor goes on from where it stopped, whatever the first page was.
  LogRequest on;
  on.sources = few.sources;
  on.cursor = ten->next_cursor;
  auto after = f.page(on, FirstPage::Head);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->entries.at(0).text.starts_with("line 11\n"));

  write_file(f.file("colmap.log.new"), numbered_lines(1, 5));
  // Writing a second file and renaming it over the first gives the path a new file identity, which
  // a finished run treats as someone else's content even on a first page without a cursor.
  stdfs::rename(f.file("colmap.log.new"), f.file("colmap.log"));
  auto replaced = f.page(few, FirstPage::Head);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->entries.empty());
  EXPECT_EQ(replaced->reset_reason, "historical_log_replaced");
}

TEST(LogPaging, RotatedReplacedAndMissingLogsAreReportedNotServed) {
  struct Case {
    std::string name;
    bool live;
    std::string change;  // "truncate", "replace", "delete"
    std::string reason;
    bool served;  // a chunk of the new file is delivered
  };
  const std::vector<Case> cases = {
      {"live truncated", true, "truncate", "log_rotated_or_truncated", true},
      {"live replaced", true, "replace", "log_rotated_or_truncated", true},
      {"historical truncated", false, "truncate", "historical_log_replaced", false},
      {"historical replaced", false, "replace", "historical_log_replaced", false},
      {"deleted", true, "delete", "log_missing", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.add("a.log", numbered_lines(1, 50));
    if (!c.live) f.finish();
    auto first = f.page();
    ASSERT_TRUE(first) << c.name;
    if (c.change == "truncate") {
      // The new content is 6 bytes, while the first page left the cursor at 391, past the new end.
      write_file(f.file("a.log"), "new 1\n");
    } else if (c.change == "replace") {
      // This file is longer than the old one and begins with the same 50 lines, so neither its
      // size nor the text before the cursor gives the change away; its identity does.
      write_file(f.file("a.log.new"), numbered_lines(1, 50) + "new 1\n");
      stdfs::rename(f.file("a.log.new"), f.file("a.log"));
    } else {
      stdfs::remove(f.file("a.log"));
    }
    auto second = f.next(*first);
    ASSERT_TRUE(second) << c.name << ": " << outcome(second);
    EXPECT_TRUE(second->cursor_reset) << c.name;
    EXPECT_EQ(second->reset_reason, c.reason) << c.name;
    // A live log restarts from the new file's tail and delivers text along with the reset. A
    // historical or deleted one reports the reason and delivers nothing.
    EXPECT_EQ(!second->entries.empty(), c.served) << c.name;
    if (c.served) {
      EXPECT_TRUE(second->entries[0].text.ends_with("new 1\n")) << c.name;
    }
  }
}

TEST(LogPaging, AnExistingPathThatFailsTheSecureOpenFailsTheCall) {
  Fixture f;
  f.add("a.log", "x\n");
  stdfs::remove(f.file("a.log"));
  write_file(f.project.base() / "secret", "secret\n");
  // The link takes the registered path, so the path exists but is not the registered file. This
  // fails the whole call, unlike a deleted file, which is only reported as a reset reason.
  stdfs::create_symlink(f.project.base() / "secret", f.file("a.log"));
  EXPECT_EQ(outcome(f.page()), "LOG_ACCESS_DENIED 日志文件不属于该任务");
}

TEST(LogPaging, ALiveLogWithholdsItsUnfinishedLastLine) {
  Fixture f;
  f.add("a.log", "done 1\ndone 2\nhalf a li");
  auto page = f.page();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  // The cursor stops at byte 14, before the unfinished line, so that line is later delivered
  // whole. has_more is false although bytes remain, since asking again at once would bring
  // nothing.
  EXPECT_EQ(page->entries[0].text, "done 1\ndone 2\n");
  EXPECT_FALSE(page->has_more);
  append_file(f.file("a.log"), "ne\n");
  auto next = f.next(*page);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->entries[0].text, "half a line\n");

  // A live line longer than the window arrives as the marker alone.
  Fixture g;
  g.add("a.log", "ok\n");
  auto start = g.page();
  // 100 bytes without a newline against a window of 40: no line end is in reach, so waiting for a
  // whole line as above would not fit this window.
  append_file(g.file("a.log"), std::string(100, 'z'));
  LogRequest small;
  small.max_bytes = 40;
  auto fragment = g.next(*start, small);
  ASSERT_TRUE(fragment);
  ASSERT_EQ(fragment->entries.size(), 1u);
  EXPECT_EQ(fragment->entries[0].text, "[REDACTED_PARTIAL_LINE]");
  EXPECT_TRUE(fragment->entries[0].partial_line);
}

TEST(LogPaging, AHistoricalLineLongerThanTheWindowArrivesInMarkedPieces) {
  Fixture f;
  f.add("a.log", "x\n");
  // The first page is taken while the file holds just "x\n", which puts the cursor at byte 2,
  // exactly where the long line is then appended.
  auto start = f.page();
  ASSERT_TRUE(start);
  append_file(f.file("a.log"), std::string(100, 'A') + "\nafter\n");
  f.finish();
  LogRequest small;
  small.max_bytes = 40;
  std::vector<std::string> pieces;
  LogPage page = *start;
  for (int i = 0; i < 6; ++i) {
    auto next = f.next(page, small);
    ASSERT_TRUE(next) << outcome(next);
    page = *next;
    for (const auto& e : page.entries) pieces.push_back(e.text);
    if (!page.has_more) break;
  }
  // The 107 new bytes are read as 40, 40 and 27. The first piece starts its line and is shown; the
  // next two begin inside it, so their part of the line is replaced by the marker. The last holds
  // 20 more A's, the newline and "after\n", which is a whole line and is shown.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::string(40, 'A'));
  EXPECT_EQ(pieces[1], "[REDACTED_PARTIAL_LINE]\n");
  EXPECT_EQ(pieces[2], "[REDACTED_PARTIAL_LINE]\nafter\n");
}

TEST(LogPaging, WindowsTooSmallForOneCharacter) {
  Fixture f;
  f.add("a.log", "ab\n");
  f.finish();
  LogRequest one;
  // A tail window of one byte covers only the final newline of "ab\n". No whole line fits, so the
  // page is empty and truncated, and the cursor moves to the end at 3.
  one.max_bytes = 1;
  auto first = f.page(one);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->entries.empty());
  EXPECT_TRUE(first->truncated);
  EXPECT_EQ(decode(*first->next_cursor)->files.at("a").offset, 3u);

  Fixture g;
  g.add("a.log", "x\n");
  auto start = g.page();
  // The character takes three bytes in UTF-8, so a one-byte window can never hold it. An error is
  // returned, because a page that did not advance would be asked for again without end.
  append_file(g.file("a.log"), "图\n");
  g.finish();
  EXPECT_EQ(outcome(g.next(*start, one)),
            "LOG_WINDOW_TOO_SMALL max_bytes 不足以读取完整 UTF-8 字符，请增大读取窗口");
}

TEST(LogPaging, TextIsRedactedWithTheTasksPrivatePaths) {
  Fixture f;
  f.add("a.log", "reading /captures/walk.mp4\nok\n");
  auto page = f.page();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries[0].text, "reading [REDACTED]\nok\n");
}

// Builds a journal as a header line, three events with sequences 1 to 3 and an optional footer.
// The second event can become a heartbeat, and the third carries a path to be redacted.
std::string journal_text(const Fixture& f, bool footer, bool heartbeat) {
  std::string text =
      RunHeader{1, f.record.task_id, f.run_id(), std::nullopt, {}}.to_json().dump() + "\n";
  for (uint64_t i = 1; i <= 3; ++i) {
    pipeline::PipelineEvent e;
    e.taskId = f.record.task_id;
    e.runId = f.run_id();
    e.sequence = i;
    e.engine = pipeline::PipelineEngine::System;
    e.kind = heartbeat && i == 2 ? pipeline::EventKind::Heartbeat : pipeline::EventKind::Stage;
    e.message = i == 3 ? "saving /captures/walk.mp4" : "特征提取";
    text += pipeline::to_compact(e) + "\n";
  }
  if (footer) text += RunFooter{true, f.run_id(), true}.to_json().dump() + "\n";
  return text;
}

TEST(LogPaging, ActivityJournalsYieldSanitisedEventsAndTheirPersistence) {
  struct Case {
    std::string name;
    bool footer, heartbeat, complete;
    bool persisted, truncated;
    size_t events;
  };
  // Persisted needs both a footer in the file and a registration marked complete; either one
  // missing makes it false. A heartbeat line is left out of the events, which makes the page
  // truncated and not persisted even with both present.
  const std::vector<Case> cases = {
      {"closed complete", true, false, true, true, false, 3},
      {"no footer", false, false, true, false, false, 3},
      {"registered incomplete", true, false, false, false, false, 3},
      {"heartbeat line", true, true, true, false, true, 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.add("activity-x.log", journal_text(f, c.footer, c.heartbeat), true, c.complete);
    f.finish();
    auto page = f.page();
    ASSERT_TRUE(page) << c.name << ": " << outcome(page);
    EXPECT_EQ(page->activity_journal_persisted, c.persisted) << c.name;
    EXPECT_EQ(page->truncated, c.truncated) << c.name;
    ASSERT_TRUE(page->activity_events) << c.name;
    ASSERT_EQ(page->activity_events->size(), c.events) << c.name;
    EXPECT_EQ(page->activity_events->back().message, "saving [REDACTED]") << c.name;
    // The entry's text is made of the event messages, one per line, not of the journal's raw JSON.
    EXPECT_TRUE(page->entries[0].text.starts_with("特征提取\n")) << c.name;
    EXPECT_TRUE(page->entries[0].text.ends_with("saving [REDACTED]\n")) << c.name;
  }
  Fixture plain;
  plain.add("a.log", "x\n");
  auto page = plain.page();
  // Without a journal in the selection the activity fields are unset, and they are absent from the
  // JSON rather than null.
  EXPECT_FALSE(page->activity_events);
  EXPECT_EQ(page->to_json().dump().find("activity"), std::string::npos);
}

TEST(LogPaging, RequestJsonIsStrict) {
  // The array form goes by position: the fifth value is tail_lines, and null leaves a field unset.
  auto array = LogRequest::from_json(
      value_of(json::parse(R"(["00000001-0000-4000-8000-000000000000",null,["a"],null,5,null])")));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->tail_lines, 5u);
  EXPECT_FALSE(array->run_id);
  EXPECT_FALSE(LogRequest::from_json(
      value_of(json::parse(R"({"task_id":"00000001-0000-4000-8000-000000000000","extra":1})"))));
  // Read from text so that both cursor keys reach the reader. A repeated key is refused rather
  // than letting one of the values win.
  EXPECT_FALSE(json::from_text<LogRequest>(
      R"({"task_id":"00000001-0000-4000-8000-000000000000","cursor":null,"cursor":"x"})"));
  auto nulls = LogRequest::from_json(value_of(json::parse(
      R"({"task_id":"00000001-0000-4000-8000-000000000000","sources":null,"max_bytes":null})")));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->sources);
}

}  // namespace
}  // namespace tz::tasks::logs
