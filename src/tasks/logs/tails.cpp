/*
 * Reads bounded slices of log files and turns them into lines or events. project_activity_tail
 * first chooses a journal by the headers found in the logs folder, then opens the chosen file
 * again and parses only its end, passing each event it keeps through sanitize_activity_event.
 * diagnostic_tail cuts a byte window and then a line window out of one registered log, while
 * activity_is_closed inspects a descriptor its caller has already opened. They share each_line for
 * splitting and keep no state between calls.
 */
#include "tasks/logs/tails.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>

#include "core/text/redact.h"
#include "core/text/utf8.h"
#include "tasks/activity/journal.h"
#include "tasks/safe_activity/message.h"

namespace tz::tasks::logs {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<ServiceError> not_the_tasks() {
  return service_fail("LOG_ACCESS_DENIED", "日志文件不属于该任务");
}

std::unexpected<ServiceError> io_failure(int err) {
  return std::unexpected(ServiceError::from_io(IoError::from_errno(err)));
}

// Calls fn(line) for each line of `text` (split at "\n", one "\r" before it removed).
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  // The views passed to fn point into `text`, so the text must outlive any line a caller stores. A
  // final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool is_blank(std::string_view line) {
  return utf8::trim(line).empty();
}

bool closes_run(const RunFooter& f, std::string_view run_id) {
  return f.activityClosed && f.complete && f.runId == run_id;
}

struct KeptJournal {
  RunHeader header;
  stdfs::path path;
};

// The first line of an open journal, when it is a header within the size limit.
ServiceResult<std::optional<RunHeader>> read_header(int fd) {
  // One byte beyond the limit is read so that a line at the limit can be told from a longer one.
  // The newline counts: at index 4095 it makes a line of 4096 bytes, which passes; at index 4096
  // it makes 4097, which is refused.
  std::string buf(kMaxHeaderLineBytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // pread may deliver less than asked, hence the loop. It takes an explicit offset and leaves
    // the descriptor's own position alone.
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_failure(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  const size_t nl = buf.find('\n');
  const size_t line_bytes = nl == std::string::npos ? buf.size() : nl + 1;
  if (line_bytes > kMaxHeaderLineBytes) return std::optional<RunHeader>();
  auto header = RunHeader::from_line(std::string_view(buf).substr(0, nl));
  if (!header) return std::optional<RunHeader>();
  return std::optional<RunHeader>(std::move(*header));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void sanitize_activity_event(pipeline::PipelineEvent& event,
                             const std::vector<std::string>& private_values) {
  if (auto safe = safe_activity::message(event))
    event.message = std::move(*safe);
  else
    event.message = redact::sanitize(event.message, private_values);
  if (event.operation && event.operation->sourceId)
    event.operation->sourceId = redact::sanitize(*event.operation->sourceId, private_values);
  event.runtime.reset();
  event.acceleration.reset();
}

Result<bool> activity_is_closed(int fd, uint64_t limit, std::string_view run_id) {
  // The comparison keeps the unsigned subtraction from wrapping: a limit of 10000 starts at 5904,
  // a limit of 1000 at 0.
  const uint64_t from = limit > kClosingTestBytes ? limit - kClosingTestBytes : 0;
  auto bytes = read_exact_at(fd, from, limit - from);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  const std::string text = utf8::lossy(*bytes);
  std::vector<std::string_view> lines;
  each_line(text, [&](std::string_view line) { lines.push_back(line); });
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (is_blank(*it)) continue;
    auto footer = RunFooter::from_line(*it);
    // The last non-blank line decides alone, so a footer followed by further text does not count
    // as closing the journal.
    return footer && closes_run(*footer, run_id);
  }
  return false;
}

std::optional<DiagnosticTail> diagnostic_tail(const RegisteredLog& log, uint64_t end,
                                              uint64_t max_bytes, size_t max_lines) {
  // An `end` below log.start would make the unsigned length `end - from` wrap. An `end` equal to
  // log.start is allowed and reads zero bytes.
  if (end < log.start || max_bytes == 0 || max_lines == 0) return std::nullopt;
  auto fd = secure_open(log.root, log.path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  auto id = file_id(fd->get());
  // Identity and size come from the open descriptor, so they describe the same file that is read
  // below, even if the path is replaced in between.
  if (!id || *id != log.file_id || static_cast<uint64_t>(st.st_size) < end) return std::nullopt;
  const uint64_t window_start = end > max_bytes ? end - max_bytes : 0;
  // With start 100, end 1000 and max_bytes 300, the window starts at 700 and 300 bytes are read;
  // with start 900, only the run's own 100 bytes are.
  const uint64_t from = std::max(log.start, window_start);
  auto bytes = read_exact_at(fd->get(), from, end - from);
  if (!bytes) return std::nullopt;
  std::string text = utf8::lossy(*bytes);
  DiagnosticTail out;
  // The window began inside the run's part, probably in mid-line, so everything up to the first
  // newline goes. Without a newline the whole window is one fragment and nothing is left.
  if (log.start < window_start) {
    const size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    out.truncated = true;
  }
  std::vector<std::string_view> lines;
  each_line(text, [&](std::string_view line) { lines.push_back(line); });
  if (lines.size() > max_lines) {
    out.truncated = true;
    lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(max_lines));
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  // The window was measured on raw bytes before decoding, so the byte limit is handed on once more
  // for the joined text.
  out.text = redact::bounded(joined, max_bytes);
  return out;
}

ServiceResult<std::optional<ProjectActivityTail>> project_activity_tail(
    const stdfs::path& project_folder, std::string_view project_id,
    std::optional<std::string_view> task_id, std::optional<std::string_view> run_id,
    const std::vector<stdfs::path>& private_inputs) {
  using Out = std::optional<ProjectActivityTail>;
  std::error_code ec;
  // Resolved first, because the parent of the resolved logs folder is compared with it below.
  const stdfs::path project = stdfs::canonical(project_folder, ec);
  if (ec) return std::unexpected(service_error(ec));
  const stdfs::path logs_path = project / "logs";
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is seen as a link and refused instead of
  // being followed.
  if (::lstat(logs_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Out();
    return io_failure(errno);
  }
  if (S_ISLNK(st.st_mode)) return not_the_tasks();
  const stdfs::path logs = stdfs::canonical(logs_path, ec);
  if (ec) return std::unexpected(service_error(ec));
  if (logs.parent_path() != project) return not_the_tasks();

  std::unique_ptr<DIR, DirCloser> dir(::opendir(logs.c_str()));
  if (!dir) return io_failure(errno);
  std::vector<KeptJournal> kept;
  bool has_journals = false;
  size_t entries = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return io_failure(errno);
      break;
    }
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // Every entry except "." and ".." counts, journal or not: 4096 are accepted, the next one
    // fails the whole call.
    if (++entries > kMaxLogsFolderEntries)
      return service_fail("INVALID_LOG_SOURCE", "日志来源名称过长");
    const std::string name = utf8::lossy(raw);
    if (!name.starts_with("activity-") || !name.ends_with(".log")) continue;
    // The path is built from the raw name, since the decoded one may differ from what is on disk.
    const stdfs::path path = logs / raw;
    struct stat est {};
    if (::lstat(path.c_str(), &est) != 0) return io_failure(errno);
    if (S_ISLNK(est.st_mode)) return not_the_tasks();
    // Set before the remaining checks, so that a journal-named entry that is skipped later still
    // leads to an empty tail instead of no tail.
    has_journals = true;
    if (!S_ISREG(est.st_mode)) continue;
    auto fd = secure_open(logs, path);
    if (!fd) return std::unexpected(std::move(fd).error());
    auto header = read_header(fd->get());
    if (!header) return std::unexpected(std::move(header).error());
    if (!*header) continue;
    const RunHeader& h = **header;
    if (h.activityVersion != 1 || h.projectId != project_id) continue;
    if ((task_id && *task_id != h.taskId) || (run_id && *run_id != h.runId)) continue;
    // The name must be the one derived from the header's run id. A copy under another name would
    // otherwise tie with its original on startedAt and empty the result.
    if (raw != journal_file_name(h.runId)) continue;
    kept.push_back(KeptJournal{h, path});
  }
  if (kept.empty()) return has_journals ? Out(ProjectActivityTail{}) : Out();
  std::stable_sort(kept.begin(), kept.end(), [](const KeptJournal& a, const KeptJournal& b) {
    return a.header.startedAt < b.header.startedAt;
  });
  if (kept.size() >= 2 &&
      kept[kept.size() - 1].header.startedAt == kept[kept.size() - 2].header.startedAt)
    return Out(ProjectActivityTail{});

  const KeptJournal& newest = kept.back();
  auto fd = secure_open(logs, newest.path);
  if (!fd) return std::unexpected(std::move(fd).error());
  if (::fstat(fd->get(), &st) != 0) return io_failure(errno);
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // A journal of 300000 bytes is read from offset 37856. The length is fixed here, so lines
  // appended later are not part of this tail.
  const uint64_t from = length > kActivityTailBytes ? length - kActivityTailBytes : 0;
  auto bytes = read_exact_at(fd->get(), from, length - from);
  if (!bytes) return std::unexpected(service_error(std::move(bytes).error()));
  std::string text = utf8::lossy(*bytes);
  if (length > kActivityTailBytes) {
    // The cut first line has to go, as a fragment that fails to parse would mark the tail as
    // incomplete.
    const size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }

  const std::vector<std::string> private_values = redact::private_values(private_inputs);
  bool all_valid = true, footer_ok = false;
  // Starting at 0 means that an event with sequence 0 is not accepted.
  uint64_t last_sequence = 0;
  std::deque<pipeline::PipelineEvent> events;
  each_line(text, [&](std::string_view line) {
    if (line.empty()) return;
    if (RunHeader::from_line(line)) return;
    if (auto footer = RunFooter::from_line(line)) {
      // A later footer overwrites the verdict of an earlier one.
      footer_ok = closes_run(*footer, newest.header.runId);
      return;
    }
    auto event = pipeline::event_from_line(line);
    // Sequences must rise strictly: after 5 and 6, a second 6 is left out and makes the tail
    // incomplete. The same happens to events of another run and to heartbeat and runtime events.
    if (event && event->taskId == newest.header.taskId && event->runId == newest.header.runId &&
        event->sequence > last_sequence && event->kind != pipeline::EventKind::Heartbeat &&
        event->kind != pipeline::EventKind::Runtime) {
      last_sequence = event->sequence;
      sanitize_activity_event(*event, private_values);
      events.push_back(std::move(*event));
      // Giving up the oldest event here does not affect `complete`.
      if (events.size() > kMaxTailEvents) events.pop_front();
      return;
    }
    all_valid = false;
  });
  ProjectActivityTail tail;
  tail.events.assign(std::make_move_iterator(events.begin()),
                     std::make_move_iterator(events.end()));
  tail.complete = footer_ok && all_valid;
  return Out(std::move(tail));
}

}  // namespace tz::tasks::logs
