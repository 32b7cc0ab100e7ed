#pragma once
// The continuation token of log paging: where the previous page stopped in each source file and
// how to recognise that file again, signed with an HMAC key that exists only in this process.
// Text form: the compact JSON payload in lower-case hexadecimal, ".", the 64-digit tag.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"

namespace tz::tasks::logs {

struct Position {
  std::string identity;      // "{device}:{inode}" of the file read
  uint64_t offset = 0;       // first byte not yet delivered
  std::string anchor;        // see anchor() in registered_log.h
  bool rebased = false;      // re-established after a rotation; may lie below the registered start
  bool inside_line = false;  // the previous page ended inside a line

  json::Value to_json() const;
  static Result<Position> from_json(const json::Value& v);
  bool operator==(const Position&) const = default;
};

struct Cursor {
  uint32_t version = 1;
  std::string task_id;  // UUIDs, hyphenated lower case
  std::string run_id;
  std::vector<std::string> sources;  // sorted by bytes, no duplicates
  bool all_sources = false;          // made for every registered source of the run
  std::map<std::string, Position> files;

  json::Value to_json() const;
  static Result<Cursor> from_json(const json::Value& v);
  bool operator==(const Cursor&) const = default;
};

inline constexpr size_t kMaxCursorBytes = 32'768;

// "INVALID_CURSOR" "日志 cursor 无效".
ServiceError invalid_cursor();

ServiceResult<std::string> encode(const Cursor& cursor);
// Refuses text that is too long or not two hexadecimal halves ("INVALID_CURSOR"), a tag that
// does not verify under this process's key ("CURSOR_INVALID_OR_EXPIRED") and a payload that is
// not a cursor ("INVALID_CURSOR"), in that order.
ServiceResult<Cursor> decode(std::string_view text);
// The process key: 32 random bytes drawn once, on first use, and kept in memory only.
ServiceResult<std::string> cursor_key();

}  // namespace tz::tasks::logs
