#pragma once
// Log paging: a run's registered logs served page by page to the desktop interface and to MCP
// clients, within a byte window and a line budget, redacted, with the activity journals' events
// parsed and sanitised, and a signed cursor from which the next page continues. The first page
// shows each source's tail; later pages go forward. Files rotated, truncated, replaced or
// removed between pages are reported instead of served. Nothing is written; all state between
// pages travels in the cursor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "pipeline/progress/events/event.h"
#include "tasks/records.h"

namespace tz::tasks::logs {

// Keys in this order; any other key or a key given twice is refused; null counts as absent; the
// array of exactly these six values is read as well.
struct LogRequest {
  std::string task_id;
  std::optional<std::string> run_id;                // absent: the task's current run
  std::optional<std::vector<std::string>> sources;  // absent: every registered source
  std::optional<std::string> cursor;                // absent: a first page
  std::optional<uint64_t> tail_lines;               // 1..500, default 100 (first pages only)
  std::optional<uint64_t> max_bytes;                // 1..131072, default 32768

  json::Value to_json() const;
  static Result<LogRequest> from_json(const json::Value& v);
};

struct LogChunk {
  std::string source;
  std::string text;           // UTF-8, redacted
  bool partial_line = false;  // a fragment of an over-long live line: the text is the marker

  json::Value to_json() const;
  bool operator==(const LogChunk&) const = default;
};

struct LogPage {
  std::string task_id;
  std::optional<std::string> run_id;
  std::vector<LogChunk> entries;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  bool truncated = false;
  bool cursor_reset = false;
  std::optional<std::string> reset_reason;
  std::vector<std::string> available_sources;
  bool content_is_untrusted = true;
  std::optional<std::vector<pipeline::PipelineEvent>> activity_events;  // left out when absent
  std::optional<bool> activity_journal_persisted;                       // left out when absent

  // The compact reply of the desktop command: keys in this order.
  json::Value to_json() const;
};

inline constexpr std::string_view kPartialLineMarker = "[REDACTED_PARTIAL_LINE]";
inline constexpr uint64_t kDefaultTailLines = 100, kMaxTailLines = 500;
inline constexpr uint64_t kDefaultMaxBytes = 32'768, kMaxPageBytes = 131'072;
inline constexpr size_t kMaxOrdinarySources = 32;

// Where a page without a cursor begins in each source: at its tail (the last lines that fit),
// or at the first line of the run's part of the file, going forward as a cursor saved there
// would (a finished run's log read from its beginning, page after page). A request with a
// cursor goes on from the cursor either way.
enum class FirstPage { Tail, Head };

// One page of `request` over a snapshot of the task record. Blocking file I/O: run it on the
// blocking pool.
ServiceResult<LogPage> read(const TaskRecord& record, const LogRequest& request,
                            FirstPage first = FirstPage::Tail);

// `read` on a blocking-pool worker for the desktop command and the agents' tool: a worker that
// fails by an exception (out of memory, a fault in a reader) or is dropped ends the call with
// LOG_READ_FAILED instead of taking the caller down.
ServiceResult<LogPage> read_on_worker(const TaskRecord& record, const LogRequest& request,
                                      FirstPage first = FirstPage::Tail);

}  // namespace tz::tasks::logs
