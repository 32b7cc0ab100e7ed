#include "tasks/registry_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "tasks/publication_recovery.h"

namespace tz::tasks {

namespace {

constexpr size_t kBufferBytes = 1 << 20;
// Nesting deeper than this is refused (the strict reader's recursion stays bounded too).
constexpr int kMaxDepth = 256;
// A record member the walk keeps ("result" is the largest) is bounded on its own.
constexpr size_t kMaxKeptMemberBytes = 4 << 20;

// The registry document walked once from a descriptor, byte by byte through a buffer. It checks
// the JSON grammar (strings as UTF-8 without raw control characters, escapes, numbers, literals)
// and can copy what it reads into a capture buffer.
class Walker {
 public:
  explicit Walker(int fd) : fd_(fd), buf_(kBufferBytes) {}

  Result<std::map<Uuid, StoredTask>> document() {
    std::map<Uuid, StoredTask> out;
    bool seen_tasks = false;
    ws();
    // The array form of the root holds its one field, the task map.
    if (peek() == '[') {
      (void)get();
      ws();
      if (peek() != ']') {
        TZ_CHECK(tasks(out));
        ws();
      }
      TZ_CHECK(expect(']'));
      ws();
      if (peek() != -1) return bad("trailing characters");
      if (failed_) return std::unexpected(*failed_);
      return out;
    }
    TZ_CHECK(expect('{'));
    ws();
    if (peek() == '}') {
      (void)get();
    } else {
      for (;;) {
        TZ_TRY(key, key_text());
        TZ_CHECK(colon());
        if (key == "tasks") {
          if (seen_tasks) return bad("duplicate field `tasks`");
          seen_tasks = true;
          TZ_CHECK(tasks(out));
        } else {
          TZ_CHECK(value(1));
        }
        ws();
        const int c = get();
        if (c == '}') break;
        if (c != ',') return bad("expected `,` or `}`");
        ws();
      }
    }
    ws();
    if (peek() != -1) return bad("trailing characters");
    if (failed_) return std::unexpected(*failed_);
    return out;
  }

 private:
  std::unexpected<Error> bad(std::string_view what) const {
    return fail(Error::json(fmt::format("{} at byte {}", what, offset())));
  }

  bool fill() {
    if (i_ < n_) return true;
    if (eof_) return false;
    base_ += n_;
    i_ = n_ = 0;
    for (;;) {
      const ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failed_ = Error::io(IoError::from_errno(errno));
        eof_ = true;
        return false;
      }
      if (r == 0) {
        eof_ = true;
        return false;
      }
      n_ = static_cast<size_t>(r);
      return true;
    }
  }
  int peek() {
    if (i_ < n_) return static_cast<unsigned char>(buf_[i_]);
    return fill() ? static_cast<unsigned char>(buf_[i_]) : -1;
  }
  int get() {
    if (i_ < n_ && !capture_) return static_cast<unsigned char>(buf_[i_++]);
    if (!fill()) return -1;
    const char c = buf_[i_++];
    if (capture_) {
      if (capture_->size() >= capture_limit_) {
        overflow_ = true;
      } else {
        capture_->push_back(c);
      }
    }
    return static_cast<unsigned char>(c);
  }
  uint64_t offset() const { return base_ + i_; }

  Status expect(char c) {
    if (get() != static_cast<unsigned char>(c)) return bad(fmt::format("expected `{}`", c));
    return {};
  }
  // Eight bytes of the buffer at a time, for the runs that make up most of the file.
  static constexpr uint64_t kOnes = 0x0101010101010101ull;
  static constexpr uint64_t kHighs = 0x8080808080808080ull;
  static constexpr uint64_t kSpaces = kOnes * ' ';
  uint64_t word_at(size_t at) const {
    uint64_t w;
    std::memcpy(&w, buf_.data() + at, sizeof w);
    return w;
  }
  // True when none of the eight bytes ends a plain run of string text: no quote, backslash,
  // control character or non-ASCII byte.
  static bool plain(uint64_t w) {
    const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const uint64_t stops =
        zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w);
    return ((stops | w) & kHighs) == 0;
  }
  static bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  // White space never fails: a read error is kept in failed_ and ends the walk at its next token.
  void ws() {
    // Most calls meet no white space at all.
    if (i_ < n_ && !blank(buf_[i_])) return;
    for (;;) {
      if (!fill()) return;
      // Runs of white space are skipped in the buffer (the pretty form is mostly indentation).
      size_t j = i_;
      while (j < n_) {
        if (j + 8 <= n_ && word_at(j) == kSpaces) {  // indentation, eight at a time
          j += 8;
        } else if (blank(buf_[j])) {
          ++j;
        } else {
          break;
        }
      }
      if (capture_) {
        capture_->append(buf_.data() + i_, j - i_);
        if (capture_->size() > capture_limit_) overflow_ = true;
      }
      const bool more = j == n_;
      i_ = j;
      if (!more) return;
    }
  }
  Status colon() {
    ws();
    TZ_CHECK(expect(':'));
    ws();
    return {};
  }

  // The rest of a string after its opening quote.
  Status string_body() {
    for (;;) {
      // Plain ASCII runs are taken from the buffer at once.
      if (fill()) {
        size_t j = i_;
        while (j + 8 <= n_ && plain(word_at(j))) j += 8;
        while (j < n_) {
          const unsigned char b = static_cast<unsigned char>(buf_[j]);
          if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
          ++j;
        }
        if (capture_) {
          capture_->append(buf_.data() + i_, j - i_);
          if (capture_->size() > capture_limit_) overflow_ = true;
        }
        i_ = j;
        if (j == n_) continue;
      }
      // A whole UTF-8 sequence in the buffer is checked in place.
      if (i_ < n_ && static_cast<unsigned char>(buf_[i_]) >= 0x80) {
        const size_t len = utf8_length(i_);
        if (len > 0) {
          if (capture_) {
            capture_->append(buf_.data() + i_, len);
            if (capture_->size() > capture_limit_) overflow_ = true;
          }
          i_ += len;
          continue;
        }
      }
      const int c = get();
      if (c == '"') return {};
      if (c < 0) return bad("unterminated string");
      if (c == '\\') {
        const int e = get();
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            const int h = get();
            if (!std::isxdigit(h)) return bad("invalid unicode escape");
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
          return bad("invalid escape");
        }
      } else if (c < 0x20) {
        return bad("control character in string");
      } else if (c >= 0x80) {
        TZ_CHECK(utf8_tail(c));
      }
    }
  }
  // How many continuation bytes follow a UTF-8 lead byte `c` and the range the first of them
  // must lie in (no overlong forms, no surrogates, nothing above U+10FFFF); -1 for a byte that
  // cannot lead a sequence.
  static int lead(unsigned c, unsigned& lo, unsigned& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) return 1;
    if (c >= 0xE0 && c <= 0xEF) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      return 2;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      return 3;
    }
    return -1;
  }
  // The length of the well-formed UTF-8 sequence at `at` when all of it lies in the buffer;
  // 0 otherwise (the byte-wise path then reads it, or reports what is wrong with it).
  size_t utf8_length(size_t at) const {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(buf_[at + k]); };
    unsigned lo, hi;
    const int more = lead(b(0), lo, hi);
    if (more < 0 || at + static_cast<size_t>(more) >= n_) return 0;
    for (size_t k = 1; k <= static_cast<size_t>(more); ++k) {
      if (b(k) < lo || b(k) > hi) return 0;
      lo = 0x80;
      hi = 0xBF;
    }
    return static_cast<size_t>(more) + 1;
  }
  // The continuation bytes of a UTF-8 sequence whose lead byte is `c`.
  Status utf8_tail(int c) {
    unsigned lo, hi;
    const int more = lead(static_cast<unsigned>(c), lo, hi);
    if (more < 0) return bad("invalid UTF-8 in string");
    for (int k = 0; k < more; ++k) {
      const int b = get();
      if (b < 0 || static_cast<unsigned>(b) < lo || static_cast<unsigned>(b) > hi)
        return bad("invalid UTF-8 in string");
      lo = 0x80;
      hi = 0xBF;
    }
    return {};
  }
  static bool digit(int c) { return c >= '0' && c <= '9'; }
  Status digits() {
    if (!digit(peek())) return bad("invalid number");
    for (;;) {
      size_t j = i_;
      while (j < n_ && digit(buf_[j])) ++j;
      if (capture_) {
        capture_->append(buf_.data() + i_, j - i_);
        if (capture_->size() > capture_limit_) overflow_ = true;
      }
      i_ = j;
      if (j < n_ || !digit(peek())) return {};
    }
  }
  Status number() {
    if (peek() == '-') (void)get();
    if (peek() == '0') {
      (void)get();
    } else {
      TZ_CHECK(digits());
    }
    if (peek() == '.') {
      (void)get();
      TZ_CHECK(digits());
    }
    if (peek() == 'e' || peek() == 'E') {
      (void)get();
      if (peek() == '+' || peek() == '-') (void)get();
      TZ_CHECK(digits());
    }
    return {};
  }
  Status literal(std::string_view word) {
    for (char w : word)
      if (get() != w) return bad("invalid literal");
    return {};
  }
  Status value(int depth) {
    if (depth > kMaxDepth) return bad("nesting too deep");
    const int c = peek();
    switch (c) {
      case '"':
        (void)get();
        return string_body();
      case '{':
      case '[': {
        (void)get();
        const char close = c == '{' ? '}' : ']';
        ws();
        if (peek() == close) {
          (void)get();
          return {};
        }
        for (;;) {
          if (c == '{') {
            TZ_CHECK(expect('"'));
            TZ_CHECK(string_body());
            TZ_CHECK(colon());
          }
          TZ_CHECK(value(depth + 1));
          ws();
          const int n = get();
          if (n == close) return {};
          if (n != ',') return bad(fmt::format("expected `,` or `{}`", close));
          ws();
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || std::isdigit(c)) return number();
        if (failed_) return std::unexpected(*failed_);
        return bad(c < 0 ? "unexpected end of file" : "expected a value");
    }
  }

  // One value copied as text (for a key or a member the walk keeps), then read as JSON.
  Result<json::Value> kept(int depth, size_t limit) {
    std::string text;
    capture_ = &text;
    capture_limit_ = limit;
    overflow_ = false;
    Status walked = value(depth);
    capture_ = nullptr;
    TZ_CHECK(walked);
    if (overflow_) return bad("record member too large");
    return json::parse(text);
  }
  Result<std::string> key_text() {
    if (peek() != '"') return bad("expected a key");
    std::string text;
    capture_ = &text;
    capture_limit_ = 64 << 10;
    overflow_ = false;
    (void)get();
    Status walked = string_body();
    capture_ = nullptr;
    TZ_CHECK(walked);
    if (overflow_) return bad("key too large");
    // The walk checked the text; only a key with escapes needs the reader to decode it.
    if (text.find('\\') == std::string::npos) return text.substr(1, text.size() - 2);
    TZ_TRY(v, json::parse(text));
    return v.as_string();
  }

  Status tasks(std::map<Uuid, StoredTask>& out) {
    TZ_CHECK(expect('{'));
    ws();
    if (peek() == '}') {
      (void)get();
      return {};
    }
    for (;;) {
      const uint64_t key_at = offset();
      TZ_TRY(key, key_text());
      const std::optional<std::string> id = json::parse_uuid(key);
      if (!id)
        return fail(Error::json(
            fmt::format("invalid value: string \"{}\", expected a formatted UUID string at byte {}",
                        key, key_at)));
      TZ_CHECK(colon());
      TZ_TRY(stored, record(*id));
      // A task given twice is the later record, as a map read from the file keeps it; the
      // earlier text is left out of the next write.
      out.insert_or_assign(*id, std::move(stored));
      ws();
      const int c = get();
      if (c == '}') return {};
      if (c != ',') return bad("expected `,` or `}`");
      ws();
    }
  }

  Result<StoredTask> record(const Uuid& id) {
    StoredTask s;
    s.offset = offset();
    // The array form of a record (which the reader accepts, and no writer of ours produces) is
    // read whole here for the fields the service looks at.
    if (peek() == '[') {
      std::string text;
      capture_ = &text;
      capture_limit_ = kMaxTaskRecordBytes;
      overflow_ = false;
      Status walked = value(1);
      capture_ = nullptr;
      TZ_CHECK(walked);
      if (overflow_) return bad("task record too large");
      s.length = offset() - s.offset;
      TZ_TRY(record, json::from_text<TaskRecord>(text));
      if (record.task_id != id)
        return bad(
            fmt::format("task key {} differs from its record's task_id {}", id, record.task_id));
      s.status = record.status;
      s.project_id = record.project_id;
      s.project_path = record.project_path;
      s.client_request_id = record.client_request_id;
      if (record.result) s.result = result_summary(*record.result);
      return s;
    }
    if (peek() != '{') return bad("invalid type: expected a task record");
    (void)get();
    std::optional<json::Value> task_id, status, project_id, project_path, client_request_id, result;
    auto slot = [&](std::string_view key) -> std::optional<json::Value>* {
      if (key == "task_id") return &task_id;
      if (key == "status") return &status;
      if (key == "project_id") return &project_id;
      if (key == "project_path") return &project_path;
      if (key == "client_request_id") return &client_request_id;
      if (key == "result") return &result;
      return nullptr;
    };
    ws();
    if (peek() == '}') {
      (void)get();
    } else {
      for (;;) {
        TZ_TRY(key, key_text());
        TZ_CHECK(colon());
        if (std::optional<json::Value>* into = slot(key)) {
          if (*into) return bad(fmt::format("duplicate field `{}`", key));
          TZ_TRY(v, kept(2, kMaxKeptMemberBytes));
          *into = std::move(v);
        } else {
          TZ_CHECK(value(2));
        }
        ws();
        const int c = get();
        if (c == '}') break;
        if (c != ',') return bad("expected `,` or `}`");
        ws();
      }
    }
    s.length = offset() - s.offset;
    if (s.length > kMaxTaskRecordBytes) return bad("task record too large");

    if (!task_id || !task_id->is_string()) return bad("missing field `task_id`");
    if (json::parse_uuid(task_id->as_string()) != id)
      return bad(fmt::format("task key {} differs from its record's task_id {}", id,
                             task_id->as_string()));
    if (!status) return bad("missing field `status`");
    TZ_TRY(st, task_status_from_json(*status));
    s.status = st;
    auto text_of = [](const std::optional<json::Value>& v) -> std::optional<std::string> {
      if (v && v->is_string()) return v->as_string();
      return std::nullopt;
    };
    s.project_id = text_of(project_id);
    if (s.project_id) s.project_id = json::parse_uuid(*s.project_id);
    if (auto p = text_of(project_path)) s.project_path = std::filesystem::path(*p);
    s.client_request_id = text_of(client_request_id);
    if (result && !result->is_null()) s.result = result_summary(*result);
    return s;
  }

  int fd_;
  std::vector<char> buf_;
  size_t i_ = 0, n_ = 0;
  uint64_t base_ = 0;
  bool eof_ = false;
  std::optional<Error> failed_;
  std::string* capture_ = nullptr;
  size_t capture_limit_ = 0;
  bool overflow_ = false;
};

// Every line after the first moved right by `n` spaces (a JSON text holds no raw line breaks
// inside strings, so this nests a pretty document one level deeper).
std::string indented(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const std::string pad(n, ' ');
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

Status copy_range(int from, uint64_t offset, uint64_t length, int to) {
  // In the kernel where it can; a file system that cannot falls back to reads and writes.
  while (length > 0) {
    loff_t in = static_cast<loff_t>(offset);
    const ssize_t n = ::copy_file_range(from, &in, to, nullptr, static_cast<size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  std::array<char, 1 << 16> buf{};
  while (length > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    const ssize_t n = ::pread(from, buf.data(), step, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) return fail(Error::io(IoError::custom("task registry source ended early", EIO)));
    TZ_CHECK(fs::write_all(to, std::string_view(buf.data(), static_cast<size_t>(n))));
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return {};
}

// `length` bytes of the source at `offset`.
Result<std::string> source_text(int from, uint64_t offset, size_t length) {
  std::string text(length, '\0');
  size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(from, text.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) return fail(Error::io(IoError::custom("task registry source ended early", EIO)));
    done += static_cast<size_t>(n);
  }
  return text;
}

}  // namespace

Result<std::map<Uuid, StoredTask>> scan_registry(int fd) {
  Walker walker(fd);
  return walker.document();
}

Result<TaskRecord> read_stored(const RegistrySource& source, const Uuid& id,
                               const StoredTask& stored) {
  if (stored.length > kMaxTaskRecordBytes) return fail_errno(EFBIG);
  auto text = source_text(source.fd.get(), stored.offset, static_cast<size_t>(stored.length));
  if (!text) return fs::fail_at(source.path, text.error());
  TZ_TRY(record, json::from_text<TaskRecord>(*text));
  if (record.task_id != id)
    return fail(Error::json(
        fmt::format("task key {} differs from its record's task_id {}", id, record.task_id)));
  return record;
}

Result<RegistrySnapshot> snapshot_registry(const Registry& registry) {
  RegistrySnapshot out;
  out.source = registry.source;
  out.entries.reserve(registry.size());
  auto held = registry.tasks.begin();
  auto kept = registry.stored.begin();
  while (held != registry.tasks.end() || kept != registry.stored.end()) {
    // A record in memory wins over a stored one of the same id.
    if (held != registry.tasks.end() && kept != registry.stored.end() && held->first == kept->first)
      ++kept;
    const bool take_held = kept == registry.stored.end() ||
                           (held != registry.tasks.end() && held->first < kept->first);
    RegistrySnapshot::Entry e;
    if (take_held) {
      e.id = held->first;
      e.text = indented(document_tree(held->second.to_json()).pretty(), 4);
      if (!utf8::valid(e.text)) return fail(Error::json("path contains invalid UTF-8 characters"));
      ++held;
    } else {
      e.id = kept->first;
      e.offset = kept->second.offset;
      e.length = kept->second.length;
      ++kept;
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

Result<uint64_t> write_registry(int fd, const RegistrySnapshot& snapshot) {
  uint64_t written = 0;
  auto put = [&](std::string_view text) -> Status {
    TZ_CHECK(fs::write_all(fd, text));
    written += text.size();
    return {};
  };
  if (snapshot.entries.empty()) {
    TZ_CHECK(put("{\n  \"tasks\": {}\n}"));
    return written;
  }
  TZ_CHECK(put("{\n  \"tasks\": {"));
  // Stored records that follow one another in the source, separated there by exactly the text
  // written between them, are copied as one range (a long history is mostly such a run).
  uint64_t run_from = 0, run_to = 0;
  bool in_run = false;
  auto end_run = [&]() -> Status {
    if (!in_run) return {};
    in_run = false;
    TZ_CHECK(copy_range(snapshot.source->fd.get(), run_from, run_to - run_from, fd));
    written += run_to - run_from;
    return {};
  };
  bool first = true;
  for (const RegistrySnapshot::Entry& e : snapshot.entries) {
    const std::string separator = fmt::format("{}\n    \"{}\": ", first ? "" : ",", e.id);
    first = false;
    if (!e.text.empty()) {
      TZ_CHECK(end_run());
      TZ_CHECK(put(separator));
      TZ_CHECK(put(e.text));
      continue;
    }
    if (!snapshot.source) return fail(Error::io(IoError::custom("task registry source missing")));
    if (in_run && e.offset == run_to + separator.size()) {
      TZ_TRY(between, source_text(snapshot.source->fd.get(), run_to, separator.size()));
      if (between == separator) {
        run_to = e.offset + e.length;
        continue;
      }
    }
    TZ_CHECK(end_run());
    TZ_CHECK(put(separator));
    in_run = true;
    run_from = e.offset;
    run_to = e.offset + e.length;
  }
  TZ_CHECK(end_run());
  TZ_CHECK(put("\n  }\n}"));
  return written;
}

TaskRecord* Registry::find(const Uuid& id) {
  if (auto held = tasks.find(id); held != tasks.end()) return &held->second;
  auto kept = stored.find(id);
  if (kept == stored.end() || !source) return nullptr;
  auto record = read_stored(*source, id, kept->second);
  if (!record) {
    spdlog::warn("Task {} in {} could not be read: {}", id, source->path.string(),
                 record.error().display());
    return nullptr;
  }
  stored.erase(kept);
  return &tasks.emplace(id, std::move(*record)).first->second;
}

TaskRecord* Registry::first_of_project(const Uuid& project_id,
                                       const std::function<bool(const TaskRecord&)>& wanted) {
  std::vector<Uuid> ids;
  for (const auto& [id, record] : tasks)
    if (record.project_id == project_id) ids.push_back(id);
  for (const auto& [id, s] : stored)
    if (s.project_id == project_id) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const Uuid& id : ids) {
    TaskRecord* record = find(id);
    if (record && wanted(*record)) return record;
  }
  return nullptr;
}

TaskRecord& Registry::put(const Uuid& id, TaskRecord record) {
  stored.erase(id);
  return tasks[id] = std::move(record);
}

std::vector<TaskRecord> Registry::copies() const {
  std::vector<TaskRecord> out;
  out.reserve(size());
  for (const auto& [id, record] : tasks) out.push_back(record);
  for (const auto& [id, s] : stored) {
    if (!source) break;
    auto record = read_stored(*source, id, s);
    if (!record) {
      spdlog::warn("Task {} could not be read: {}", id, record.error().display());
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace tz::tasks
