/*
 * Turns each step of a retry's preparation into a journal line and condenses the latest failure
 * into a small JSON object. record() classifies the error, stores those details and passes the
 * finished line to append_line(), which holds it in memory and then tries the project's log file.
 * Copies of a context share one mutex-guarded record, so lines and failures from any copy appear
 * in snapshot(). The snapshot's redacted_message() later rebuilds one context line from the
 * details, in the format context_line() produces.
 */
#include "pipeline/recovery/retry_preparation/context.h"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/errors/failure.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "core/text/redact.h"
#include "core/text/time.h"

namespace tz::pipeline {

namespace {

// Written by context_line() and matched again by redacted_message(), which drops lines starting
// with it; both must use this same text.
constexpr std::string_view kContextPrefix = "重试准备上下文：";

// The same character set as label() accepts. It has no space, semicolon or line break, so a value
// that passes cannot split a "key=value" line.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Judges the innermost error, because outer layers only add context. An engine failure supplies
// its own kind; for other errors besides the two mapped here the result is none, which record()
// stores too, clearing the kind of an earlier failure.
std::optional<std::string> failure_kind_of(const Error& error) {
  const Error& inner = error.innermost();
  if (const auto* f = inner.engine_failure()) return f->kind;
  if (inner.is(Error::Kind::TrainerOutOfMemory)) return "brush_out_of_memory";
  if (inner.is(Error::Kind::GpuDeviceLost)) return "brush_device_lost";
  return std::nullopt;
}

}  // namespace

std::string_view to_string(PreparationOperation op) {
  switch (op) {
    case PreparationOperation::ReadRetryProject:
      return "read_retry_project";
    case PreparationOperation::ReadRetryState:
      return "read_retry_state";
    case PreparationOperation::WriteRetryReuseBarrier:
      return "write_retry_reuse_barrier";
    case PreparationOperation::CreateRetryArchive:
      return "create_retry_archive";
    case PreparationOperation::ArchiveRetryCache:
      return "archive_retry_cache";
    case PreparationOperation::WriteRetryArchiveProgress:
      return "write_retry_archive_progress";
    case PreparationOperation::RecoverWorkingDatabase:
      return "recover_working_database";
  }
  // Reached only by a value outside the enumeration. Without a default case, a compiler can warn
  // when a new operation has no name here.
  return "unknown";
}

// Compares against to_string(), so the two directions cannot disagree on spelling. The list is
// kept by hand: an operation missing from it is still journalled, but its name gives none here.
std::optional<PreparationOperation> preparation_operation_named(std::string_view name) {
  for (auto op :
       {PreparationOperation::ReadRetryProject, PreparationOperation::ReadRetryState,
        PreparationOperation::WriteRetryReuseBarrier, PreparationOperation::CreateRetryArchive,
        PreparationOperation::ArchiveRetryCache, PreparationOperation::WriteRetryArchiveProgress,
        PreparationOperation::RecoverWorkingDatabase}) {
    if (to_string(op) == name) return op;
  }
  return std::nullopt;
}

std::string_view io_error_kind_name(const IoError& e) {
  switch (e.code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EBUSY:
      return "ResourceBusy";
    case EXDEV:
      return "CrossesDevices";
    case EPIPE:
      return "BrokenPipe";
    case ENOMEM:
      return "OutOfMemory";
    case EFBIG:
      return "FileTooLarge";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENOSYS:
      return "Unsupported";
    default:
      // Code 0 means the error carries no system number; a number without a case above is
      // "Uncategorized".
      return e.code == 0 ? "Other" : "Uncategorized";
  }
}

JsonErrorFacts json_error_facts(std::string_view text) {
  JsonErrorFacts f;
  if (text.starts_with("EOF") || text.find("EOF while") != std::string_view::npos) {
    f.category = "Eof";
  } else if (text.find("missing field") != std::string_view::npos ||
             text.find("unknown field") != std::string_view::npos ||
             text.find("duplicate field") != std::string_view::npos ||
             text.find("invalid type") != std::string_view::npos ||
             text.find("invalid value") != std::string_view::npos ||
             text.find("invalid length") != std::string_view::npos) {
    f.category = "Data";
  } else {
    f.category = "Syntax";
  }
  // The last occurrence is taken because the position ends the message, while earlier text may
  // contain the same words. Without a position, line and column stay 0.
  size_t at = text.rfind(" at line ");
  if (at != std::string_view::npos) {
    std::string_view rest = text.substr(at + 9);
    // r.ptr marks where the digits stop, which is where " column " must begin for the column to be
    // read. A number that does not parse leaves its field at 0.
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), f.line);
    std::string_view tail(r.ptr, rest.data() + rest.size() - r.ptr);
    if (tail.starts_with(" column ")) {
      tail.remove_prefix(8);
      std::from_chars(tail.data(), tail.data() + tail.size(), f.column);
    }
  }
  return f;
}

// Recurses before looking at its own layer, so the deepest valid value wins and an outer one is
// used only when no inner layer has any.
std::optional<std::string> io_substep(const Error& error) {
  const auto* ctx = error.context_payload();
  if (!ctx) return std::nullopt;
  if (auto inner = io_substep(*ctx->inner)) return inner;
  std::string_view m = ctx->diagnostic;
  if (m.size() < 11 || !m.starts_with("io_substep=")) return std::nullopt;
  std::string_view v = m.substr(11);
  // Cuts the value at the first separator: "io_substep=rename; x" yields "rename". What remains is
  // rejected whole, not shortened, when it is empty, over 64 bytes or holds another character.
  size_t end = v.find_first_of("\n ;");
  if (end != std::string_view::npos) v = v.substr(0, end);
  if (v.empty() || v.size() > 64) return std::nullopt;
  for (char c : v)
    if (!is_label_char(c)) return std::nullopt;
  return std::string(v);
}

// Swaps the trailing Z for a numeric offset, so "12:00:00.250Z" becomes "12:00:00.250+00:00".
std::string journal_time(timefmt::SystemTime at) {
  std::string t = json::format_datetime(at);  // as few fraction digits as keep it exact, then Z
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  return t + "+00:00";
}

std::string journal_time_now() {
  return journal_time(std::chrono::time_point_cast<timefmt::SystemTime::duration>(
      std::chrono::system_clock::now()));
}

// Each construction starts a new record and a new id, whereas copying a context shares the record
// and keeps the id.
PreparationContext::PreparationContext(std::optional<std::string> project_id,
                                       std::optional<std::filesystem::path> project_root)
    : project_root_(std::move(project_root)),
      record_(std::make_shared<Record>()),
      preparation_id_(crypto::uuid_v4()),
      project_id_(std::move(project_id)) {}

// Role and cache pass through label(), so a cache named "a b" is printed as "cache=unknown". An
// absent cache leaves the key out.
std::string PreparationContext::context_line(PreparationOperation op, std::string_view path_role,
                                             const std::optional<std::string>& cache) {
  std::string line = fmt::format("{}retry_preparation_operation={}; path_role={}", kContextPrefix,
                                 to_string(op), label(path_role));
  if (cache) line += fmt::format("; cache={}", label(*cache));
  return line;
}

// A null error leaves the stored details alone, so a later successful step does not erase the
// latest failure.
void PreparationContext::record(std::string_view status, PreparationOperation op,
                                std::string_view path_role, const std::optional<std::string>& cache,
                                const Error* error) const {
  std::optional<std::string> kind;
  std::optional<int> os_error;
  std::optional<std::string> substep;
  if (error) {
    if (const IoError* io = error->innermost().io_error()) {
      kind = std::string(io_error_kind_name(*io));
      if (io->code != 0) os_error = io->code;
    }
    substep = io_substep(*error);
  }
  // Labelled once, so the journal line and the details carry identical values.
  const std::string role = label(path_role);
  const std::optional<std::string> cache_label =
      cache ? std::optional<std::string>(label(*cache)) : std::nullopt;
  // Every key is written, with "none" for an absent value, so all step lines have the same shape.
  std::string line = fmt::format(
      "{} preparation_id={} status={} operation={} path_role={} cache={} error_kind={} "
      "os_error={} io_substep={}\n",
      journal_time_now(), preparation_id_, status, to_string(op), role,
      cache_label.value_or("none"), kind.value_or("none"),
      os_error ? std::to_string(*os_error) : std::string("none"), substep.value_or("none"));
  if (error) {
    // Keys in sorted byte order.
    json::Value d = json::Value::object();
    d.set("cache", cache_label ? json::Value(*cache_label) : json::Value(nullptr));
    d.set("errorKind", kind ? json::Value(*kind) : json::Value(nullptr));
    d.set("ioSubstep", substep ? json::Value(*substep) : json::Value(nullptr));
    d.set("operation", json::Value(std::string(to_string(op))));
    d.set("osError",
          os_error ? json::Value(static_cast<int64_t>(*os_error)) : json::Value(nullptr));
    d.set("pathRole", json::Value(role));
    d.set("preparationId", json::Value(preparation_id_));
    // Details and failure kind change under one lock, so a snapshot never pairs values from two
    // failures. The lock ends with this block; append_line() takes the same non-recursive mutex
    // and would deadlock if it were still held.
    std::lock_guard lock(record_->mutex);
    record_->failure_kind = failure_kind_of(*error);
    record_->details = std::move(d);
  }
  append_line(std::move(line));
}

// The file is written outside the lock, so slow storage does not hold up other users of the
// record. Concurrent lines may therefore reach the file in a different order than the held list.
void PreparationContext::append_line(std::string line) const {
  {
    std::lock_guard lock(record_->mutex);
    record_->line_bytes += line.size();
    record_->lines.push_back(line);
    // Drops the oldest lines until both limits hold, keeping line_bytes equal to the sum of the
    // held sizes. A single line larger than kMaxBytes evicts everything, itself included, though
    // it is still offered to the file.
    while (record_->lines.size() > kMaxLines ||
           (record_->line_bytes > kMaxBytes && !record_->lines.empty())) {
      record_->line_bytes -= record_->lines.front().size();
      record_->lines.pop_front();
    }
  }
  if (!project_root_) return;
  auto written = append_journal_line(*project_root_, line);
  // A failed append is not reported: journalling must not fail the step, and the line stays in
  // memory unless the limits evict it.
  if (!written) return;
  std::lock_guard lock(record_->mutex);
  // Only the first successful append is registered, so its start offset marks where this record's
  // lines begin in the log.
  if (!record_->registered) record_->registered = std::move(written);
}

// The copy shares the lines already held, but they are not written to the new root's log; only
// lines appended through the copy go there.
PreparationContext PreparationContext::with_project_root(std::filesystem::path root) const {
  PreparationContext c = *this;
  c.project_root_ = std::move(root);
  return c;
}

std::optional<JournalRegistration> PreparationContext::registered_log() const {
  std::lock_guard lock(record_->mutex);
  return record_->registered;
}

// Copies the shared fields under one lock, so lines and details are read together. The other three
// belong to this context and no method changes them in place.
PreparationDiagnosticContext PreparationContext::snapshot() const {
  PreparationDiagnosticContext s;
  {
    std::lock_guard lock(record_->mutex);
    s.lines.assign(record_->lines.begin(), record_->lines.end());
    s.details = record_->details;
    s.failure_kind = record_->failure_kind;
  }
  s.project_root = project_root_;
  s.preparation_id = preparation_id_;
  s.project_id = project_id_;
  return s;
}

std::string PreparationDiagnosticContext::redacted_message(
    std::string_view message, const std::vector<std::string>& private_values) const {
  std::vector<std::string_view> kept;
  while (true) {
    size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The message's own context lines go, since one rebuilt from the details replaces them. A line
    // with the prefix but no operation key is kept.
    bool own = line.starts_with("io_substep=") ||
               (line.starts_with(kContextPrefix) &&
                line.find("retry_preparation_operation=") != std::string_view::npos);
    if (!own) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  // Sanitising runs before the context line is added, so that line is not altered by it; record()
  // fills its values from labels, fixed names and a number.
  std::string text = redact::sanitize(fmt::format("{}", fmt::join(kept, "\n")), private_values);
  const json::Value* op = details.is_object() ? details.find("operation") : nullptr;
  const json::Value* role = details.is_object() ? details.find("pathRole") : nullptr;
  // Details are null until a step has failed, and then the sanitised text is returned alone.
  if (!op || !op->is_string() || !role || !role->is_string()) return text;
  text += fmt::format("\n{}retry_preparation_operation={}; path_role={}", kContextPrefix,
                      op->as_string(), role->as_string());
  // Pairs each JSON key with its printed name; null values are skipped.
  static constexpr std::pair<std::string_view, std::string_view> kOptional[] = {
      {"cache", "cache"}, {"ioSubstep", "io_substep"}, {"errorKind", "error_kind"}};
  for (const auto& [key, name] : kOptional) {
    const json::Value* v = details.find(key);
    if (v && v->is_string()) text += fmt::format("; {}={}", name, v->as_string());
  }
  // Accepts either integer type the JSON value may report, the unsigned one only up to INT64_MAX.
  const json::Value* os = details.find("osError");
  if (os && os->type() == json::Type::Int) text += fmt::format("; os_error={}", os->as_int());
  if (os && os->type() == json::Type::UInt && os->as_uint() <= INT64_MAX)
    text += fmt::format("; os_error={}", os->as_uint());
  return text;
}

}  // namespace tz::pipeline
