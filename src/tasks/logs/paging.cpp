/*
 * Turns one page request into a page of log text and the cursor for the next one. read checks the
 * request against the task record, settles the run, the sorted sources and the starting cursor,
 * then hands the sources one by one to read_source. PageState carries what they share: the bytes
 * and lines left, the page so far and the saved positions. read_source decides where in the file
 * it may start, trims the bytes to lines and characters, redacts them and saves where it stopped.
 * Since the budgets are shared, sources early in the order can leave nothing for later ones.
 */
#include "tasks/logs/paging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/redact.h"
#include "core/text/utf8.h"
#include "core/threads/job.h"
#include "tasks/activity/journal.h"
#include "tasks/logs/cursor.h"
#include "tasks/logs/registered_log.h"
#include "tasks/logs/tails.h"

namespace tz::tasks::logs {

namespace {

constexpr auto kLogRequest = json::record<LogRequest>(
    "LogRequest", json::refuse_unknown | json::array_form,
    json::field("task_id", &LogRequest::task_id, json::required, json::uuid_codec),
    json::field("run_id", &LogRequest::run_id, json::nullable, json::uuid_codec),
    json::field("sources", &LogRequest::sources, json::nullable),
    json::field("cursor", &LogRequest::cursor, json::nullable),
    json::field("tail_lines", &LogRequest::tail_lines, json::nullable),
    json::field("max_bytes", &LogRequest::max_bytes, json::nullable));

constexpr auto kLogChunk = json::record<LogChunk>(
    "LogChunk", json::skip_unknown, json::field("source", &LogChunk::source),
    json::field("text", &LogChunk::text), json::field("partial_line", &LogChunk::partial_line));

constexpr auto kLogPage = json::record<LogPage>(
    "LogPage", json::skip_unknown, json::field("task_id", &LogPage::task_id),
    json::field("run_id", &LogPage::run_id, json::nullable),
    json::field("entries", &LogPage::entries),
    json::field("next_cursor", &LogPage::next_cursor, json::nullable),
    json::field("has_more", &LogPage::has_more), json::field("truncated", &LogPage::truncated),
    json::field("cursor_reset", &LogPage::cursor_reset),
    json::field("reset_reason", &LogPage::reset_reason, json::nullable),
    json::field("available_sources", &LogPage::available_sources),
    json::field("content_is_untrusted", &LogPage::content_is_untrusted),
    json::field("activity_events", &LogPage::activity_events, json::omitted),
    json::field("activity_journal_persisted", &LogPage::activity_journal_persisted, json::omitted));

constexpr std::string_view kRotated = "log_rotated_or_truncated";
constexpr std::string_view kReplaced = "historical_log_replaced";
constexpr std::string_view kMissing = "log_missing";

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of the sequence a lead byte starts, 0 for a byte that cannot start one.
size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; the last
  // lead byte is 0xF4 because code points end at U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte after lead byte `c` (the rest are 0x80..0xBF).
bool second_byte_ok(unsigned char c, unsigned char b) {
  // 0xE0 and 0xF0 narrow the second byte to bar overlong forms, 0xED to bar surrogates, and 0xF4
  // to stay at or below U+10FFFF.
  if (c == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (c == 0xED) return b >= 0x80 && b <= 0x9F;
  if (c == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (c == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

// Where `bytes` would be cut so that it does not end in the beginning of a character: the
// length of its valid prefix when the first fault is an incomplete character at the very end,
// else the whole length (other invalid bytes stay and are replaced when decoded).
size_t cut_incomplete_end(std::string_view bytes) {
  // For "a" followed by 0xE6 0x97, the lead byte at 1 wants three bytes, the one after it fits and
  // the data ends, so 1 is returned. With 0xE6 0x41 no later byte could complete the character, so
  // the whole length stays.
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const size_t n = sequence_length(c);
    if (n == 0) return bytes.size();
    if (n == 1) {
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < n && i + j < bytes.size(); ++j) {
      const auto b = static_cast<unsigned char>(bytes[i + j]);
      if (j == 1 ? !second_byte_ok(c, b) : !is_continuation(static_cast<char>(b)))
        return bytes.size();
    }
    if (j < n) return i;  // ran out of bytes inside a character
    i += n;
  }
  return bytes.size();
}

size_t count_lf(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The offset just after the n-th line feed of `s` (n >= 1), or npos.
size_t after_nth_lf(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    pos = nl + 1;
  }
  return pos;
}

std::unexpected<ServiceError> invalid_source() {
  return service_fail("INVALID_LOG_SOURCE", "只能读取该执行已登记的日志来源");
}

// What one call accumulates across its sources.
struct PageState {
  LogPage page;
  Cursor cursor;
  uint64_t budget = 0;  // B
  uint64_t lines = 0;   // L
  uint64_t max_bytes = 0;
  bool live = false;
  bool head = false;  // a source without a saved position starts at its first line
  std::vector<std::string> private_values;
  std::string task_id, run_id;

  // The page has one reason for all sources, so a later reset overwrites the reason of an earlier
  // one.
  void reset(std::string_view reason) {
    page.cursor_reset = true;
    page.reset_reason = std::string(reason);
  }
  void journal_not_persisted(const RegisteredLog& log) {
    if (log.activity) page.activity_journal_persisted = false;
  }
};

// The chunk text of an activity journal: the messages of the run's events, each sanitised;
// anything else in it marks the journal as not persisted and the page as truncated.
std::string activity_text(PageState& st, std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto header = RunHeader::from_line(line)) {
      // A header or footer adds no text and is only checked. Its absence is not noticed here,
      // since a page may begin past the header or end before the footer.
      if (header->activityVersion != 1 || header->taskId != st.task_id ||
          header->runId != st.run_id)
        st.page.activity_journal_persisted = false;
      continue;
    }
    if (auto footer = RunFooter::from_line(line)) {
      if (!footer->activityClosed || !footer->complete || footer->runId != st.run_id)
        st.page.activity_journal_persisted = false;
      continue;
    }
    auto event = pipeline::event_from_line(line);
    // An event of another run, a Heartbeat or a Runtime event fails this test and falls through to
    // the two flags at the end of the loop, like a line that gives no event.
    if (event && event->taskId == st.task_id && event->runId == st.run_id &&
        event->kind != pipeline::EventKind::Heartbeat &&
        event->kind != pipeline::EventKind::Runtime) {
      // Must come first: both the chunk text and the event list take their content from this
      // object.
      sanitize_activity_event(*event, st.private_values);
      out += event->message;
      out.push_back('\n');
      st.page.activity_events->push_back(std::move(*event));
      continue;
    }
    st.page.activity_journal_persisted = false;
    st.page.truncated = true;
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// One source of the selection; a ServiceError ends the whole call.
ServiceResult<void> read_source(PageState& st, const std::string& source,
                                const RegisteredLog& log) {
  if (log.activity) {
    if (!st.page.activity_events) st.page.activity_events.emplace();
    // Once false, the flag stays false: with two journals, a complete one read second cannot hide
    // an incomplete first.
    if (st.page.activity_journal_persisted.value_or(true))
      st.page.activity_journal_persisted = log.activity_complete;
  }

  auto opened = secure_open(log.root, log.path);
  if (!opened) {
    // Only a path that no longer exists is reported as a reset and lets the call go on to the next
    // source. lstat does not follow links, so a dangling link counts as present and the error from
    // secure_open ends the call.
    struct stat lst {};
    if (::lstat(log.path.c_str(), &lst) == 0 || errno != ENOENT)
      return std::unexpected(std::move(opened).error());
    st.reset(kMissing);
    st.journal_not_persisted(log);
    return {};
  }
  const fs::Fd fd = std::move(*opened);
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0)
    return std::unexpected(ServiceError::from_io(IoError::from_errno(errno)));
  auto identity = file_id(fd.get());
  if (!identity) return std::unexpected(service_error(std::move(identity).error()));
  const uint64_t size = static_cast<uint64_t>(fst.st_size);
  const uint64_t limit = log.end && *log.end < size ? *log.end : size;

  if (log.activity && !st.live) {
    auto closed = activity_is_closed(fd.get(), limit, st.run_id);
    if (!closed) return std::unexpected(service_error(std::move(closed).error()));
    if (!*closed) st.page.activity_journal_persisted = false;
  }

  // Where to start, and whether the saved position still holds.
  uint64_t from = 0;
  bool tail = true, reset = false, rebased = false, inside = false;
  auto saved = st.cursor.files.find(source);
  if (saved != st.cursor.files.end()) {
    const Position& p = saved->second;
    // A rebased position was saved after the file had changed, when log.start no longer described
    // it, so it may lie below log.start.
    const uint64_t lowest = p.rebased ? 0 : std::min(log.start, limit);
    // The range test comes first because it keeps the anchor's bytes inside the file. The anchor
    // then catches a file that was emptied and refilled under the same inode: identity and length
    // can fit while the bytes before the offset differ.
    bool holds = p.identity == *identity && p.offset >= lowest && p.offset <= limit;
    if (holds) {
      auto a = anchor(fd.get(), p.offset);
      if (!a) return std::unexpected(service_error(std::move(a).error()));
      holds = *a == p.anchor;
    }
    if (holds) {
      from = p.offset;
      tail = false;
      rebased = p.rebased;
    } else {
      st.reset(kRotated);
      reset = true;
    }
    inside = p.inside_line;
  } else if (*identity == log.file_id && log.start <= limit) {
    from = log.start;
    tail = !st.head;
  } else {
    st.reset(kRotated);
    reset = true;
  }

  // A changed file is served only for a live run, from offset 0 and as a tail. For a finished run
  // the source ends here with no chunk and no new position, and kReplaced overwrites the reason
  // set above.
  if (st.live) {
    if (reset || *identity != log.file_id) st.journal_not_persisted(log);
  } else if (reset || *identity != log.file_id) {
    st.reset(kReplaced);
    st.journal_not_persisted(log);
    return {};
  }

  // Earlier sources have used up the page. The cursor entry is left untouched, so nothing of this
  // source counts as read.
  if (st.budget == 0 || st.lines == 0) {
    if (from < limit) st.page.has_more = st.page.truncated = true;
    return {};
  }

  const uint64_t avail = limit > from ? limit - from : 0;
  const uint64_t take = std::min(st.budget, avail);
  // With from 0, limit 100000 and a budget of 32768, a tail starts at 67232 and a forward read at
  // 0. The budget also bounds the size of the buffer.
  uint64_t start = tail ? std::max(from, limit - take) : from;
  auto read_bytes = read_exact_at(fd.get(), start, std::min(take, limit - start));
  if (!read_bytes) return std::unexpected(service_error(std::move(read_bytes).error()));
  std::string buf = std::move(*read_bytes);

  bool no_whole_char = false;
  // start has to remain the file offset of buf[0], since the saved position is start + cut.
  auto drop_front = [&](size_t n) {
    buf.erase(0, n);
    start += n;
  };
  if (tail) {
    if (start > from) {
      // The window may have opened inside a line, so everything through the first line feed goes.
      // Without a line feed the bytes stay, and the marker takes their place below.
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) drop_front(nl + 1);
      st.page.truncated = true;
    }
    size_t lead = 0;
    while (lead < buf.size() && is_continuation(buf[lead])) ++lead;
    if (lead > 0 && lead == buf.size()) no_whole_char = true;
    drop_front(lead);
    const size_t lfs = count_lf(buf);
    // A tail drops its oldest lines: with 5 line feeds and 3 lines left, the text starts after the
    // second. An unfinished last line is not counted here.
    if (lfs > st.lines) {
      drop_front(after_nth_lf(buf, lfs - st.lines));
      st.page.truncated = true;
    }
  }

  size_t cut = buf.size();
  bool fragment = false;
  // A live line without its line feed may still grow. If whole lines precede it, they are kept and
  // it waits; if it is alone and the window was not filled, nothing is taken yet. A line that
  // fills the window would hold the reader at the same offset, so it passes as a fragment and the
  // position moves on.
  if (st.live && !buf.ends_with('\n')) {
    const size_t last = buf.rfind('\n');
    if (last != std::string::npos) {
      cut = last + 1;
    } else if (avail < st.budget) {
      cut = 0;
    } else {
      fragment = true;
    }
  }
  if (count_lf(std::string_view(buf).substr(0, cut)) > st.lines)
    cut = after_nth_lf(std::string_view(buf).substr(0, cut), st.lines);
  if (const size_t whole = cut_incomplete_end(std::string_view(buf).substr(0, cut)); whole < cut) {
    cut = whole;
    if (cut == 0) no_whole_char = true;
  }
  const std::string_view kept = std::string_view(buf).substr(0, cut);
  const bool nonempty = cut > 0;
  const bool mid_line = nonempty && kept.back() != '\n';

  const bool first = st.budget == st.max_bytes;
  const bool marker = (st.live && fragment) || (tail && mid_line && start > from);
  // Decides whether this source gives a chunk now or waits for a page with more room. The first
  // source to use bytes has the full window and never waits. A later forward source that would
  // stop inside a line waits, unless its rest is smaller than the budget or it reaches its limit.
  // A source with nothing to read (take is 0) passes, so that its position is saved.
  bool emit;
  if (marker)
    emit = first || take == 0 || (avail < st.budget && nonempty);
  else if (mid_line && !tail)
    emit = first || take == 0 || (nonempty && (avail < st.budget || start + cut >= limit));
  else
    emit = first || take == 0 || nonempty;
  if (!emit) {
    if (from < limit) st.page.has_more = st.page.truncated = true;
    st.journal_not_persisted(log);
    return {};
  }

  if (cut == 0) {
    // With take above 0 and nothing kept, only a source that had the full window gets here, so
    // waiting for another page would not help: 2 bytes can never hold a three-byte character. If
    // the file ran out before the budget did, the position is saved and no error is given.
    if (no_whole_char && take > 0 && st.budget <= avail)
      return service_fail("LOG_WINDOW_TOO_SMALL",
                          "max_bytes 不足以读取完整 UTF-8 字符，请增大读取窗口");
  } else {
    std::string text;
    if (marker) {
      text = kPartialLineMarker;
    } else {
      text = utf8::lossy(kept);
      // The saved position lay inside a line, so the rest of that line is hidden: "cret\nnext\n"
      // becomes the marker, a line feed and "next\n".
      if (inside) {
        const size_t nl = text.find('\n');
        text = std::string(kPartialLineMarker) + "\n" +
               (nl == std::string::npos ? std::string() : text.substr(nl + 1));
      }
    }
    const bool ended_with_lf = text.ends_with('\n');
    std::string shown =
        log.activity ? activity_text(st, text) : redact::sanitize(text, st.private_values);
    if (ended_with_lf) shown.push_back('\n');
    st.page.entries.push_back(LogChunk{source, std::move(shown), fragment});
  }

  const uint64_t budget_before = st.budget;
  st.budget -= std::min<uint64_t>(st.budget, cut);
  const uint64_t used_lines = count_lf(kept) + (mid_line ? 1 : 0);
  st.lines -= std::min(st.lines, used_lines);
  auto end_anchor = anchor(fd.get(), start + cut);
  if (!end_anchor) return std::unexpected(service_error(std::move(end_anchor).error()));
  // reset || rebased carries the mark through later pages, because log.start stays meaningless for
  // the changed file. mid_line tells the next page to hide the rest of the line.
  st.cursor.files[source] =
      Position{*identity, start + cut, std::move(*end_anchor), reset || rebased, mid_line};

  if (start + cut < limit && nonempty) {
    st.page.truncated = true;
    if (!st.live || budget_before <= avail) st.page.has_more = true;
  }
  return {};
}

}  // namespace

TZ_JSON_RECORD(LogRequest, kLogRequest)
TZ_JSON_RECORD_WRITER(LogChunk, kLogChunk)
TZ_JSON_RECORD_WRITER(LogPage, kLogPage)

ServiceResult<LogPage> read(const TaskRecord& record, const LogRequest& request, FirstPage first) {
  if (request.task_id != record.task_id)
    return service_fail("LOG_ACCESS_DENIED", "日志不属于该任务");
  if ((request.max_bytes && (*request.max_bytes < 1 || *request.max_bytes > kMaxPageBytes)) ||
      (request.tail_lines && (*request.tail_lines < 1 || *request.tail_lines > kMaxTailLines)))
    return service_fail("INVALID_ARGUMENT", "max_bytes 必须为 1–131072；tail_lines 必须为 1–500");

  PageState st;
  st.page.task_id = record.task_id;
  const std::optional<std::string> run_id = request.run_id ? request.run_id : record.run_id;
  if (!run_id) return st.page;  // a task without a run: the empty page
  auto run = std::find_if(record.runs.rbegin(), record.runs.rend(),
                          [&](const TaskRun& r) { return r.run_id == *run_id; });
  if (run == record.runs.rend()) return service_fail("RUN_NOT_FOUND", "任务不存在该执行实例");

  LogMap logs;
  for (const auto& [source, value] : run->logs) {
    auto log = RegisteredLog::from_json(value);
    if (!log) return std::unexpected(ServiceError::from_json_error(std::move(log).error()));
    logs.emplace(source, std::move(*log));
  }
  for (const auto& [source, log] : logs) st.page.available_sources.push_back(source);

  std::vector<std::string> selection =
      request.sources ? *request.sources : st.page.available_sources;
  // Sorting fixes the order in which sources share the budget, lets the cursor's list be compared
  // with ==, and is required by binary_search below. A duplicate would be read twice.
  std::sort(selection.begin(), selection.end());
  selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
  if (!selection.empty()) {
    const auto ordinary = std::count_if(selection.begin(), selection.end(), [&](const auto& s) {
      auto it = logs.find(s);
      return it == logs.end() || !it->second.activity;
    });
    if (static_cast<size_t>(ordinary) > kMaxOrdinarySources) return invalid_source();
    for (const auto& s : selection)
      if (!logs.contains(s)) return invalid_source();
  }

  st.max_bytes = request.max_bytes.value_or(kDefaultMaxBytes);
  st.budget = st.max_bytes;
  if (!request.cursor) {
    st.cursor.task_id = record.task_id;
    st.cursor.run_id = *run_id;
    st.cursor.sources = selection;
    st.cursor.all_sources = !request.sources;
    st.head = first == FirstPage::Head;
    // From the first line the page holds what a cursor's page would, unless asked for fewer.
    st.lines = request.tail_lines.value_or(st.head ? kMaxTailLines : kDefaultTailLines);
  } else {
    auto decoded = decode(*request.cursor);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    const Cursor& c = *decoded;
    const bool same_sources = c.sources == selection;
    // A cursor made without a source filter stays usable when the run has gained logs: one for a
    // and b is accepted when the selection is now a, b and c. Otherwise the lists must be equal.
    const bool grown = !request.sources && c.all_sources &&
                       std::all_of(c.sources.begin(), c.sources.end(), [&](const auto& s) {
                         return std::binary_search(selection.begin(), selection.end(), s);
                       });
    if (c.version != 1 || c.task_id != record.task_id || c.run_id != *run_id ||
        !(same_sources || grown))
      return service_fail("CURSOR_MISMATCH", "cursor 不属于该任务、执行或来源筛选");
    st.cursor = std::move(*decoded);
    st.cursor.sources = selection;
    st.lines = kMaxTailLines;
  }

  st.page.run_id = *run_id;
  st.task_id = record.task_id;
  st.run_id = *run_id;
  st.live = *run_id == record.run_id && is_active(record.status);
  st.private_values = redact::private_values({record.input_path, record.projects_root});

  // An error from one source discards the text already gathered and gives no new cursor, so the
  // caller still holds only the old one.
  for (const auto& source : selection) {
    auto done = read_source(st, source, logs.at(source));
    if (!done) return std::unexpected(std::move(done).error());
  }
  auto text = encode(st.cursor);
  if (!text) return std::unexpected(std::move(text).error());
  st.page.next_cursor = std::move(*text);
  return std::move(st.page);
}

// record and request are captured by value, because the job runs on a worker and must not depend
// on the caller's objects.
ServiceResult<LogPage> read_on_worker(const TaskRecord& record, const LogRequest& request,
                                      FirstPage first) {
  // The job's own failure text stays out of the answer.
  return pool::await_job(
      "task-log-read", [record, request, first] { return read(record, request, first); },
      [](const std::string&) -> ServiceResult<LogPage> {
        return service_fail("LOG_READ_FAILED", "日志读取异常");
      });
}

}  // namespace tz::tasks::logs
