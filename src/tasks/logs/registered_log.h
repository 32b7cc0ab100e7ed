#pragma once
// The log files of a run: what a registered log is (its canonical folder and path, its file
// identity and the byte range that belongs to the run), how a run's log map takes a new
// registration, and the one way a registered file is opened again for reading (secure_open),
// which refuses a folder or file that is no longer what was registered.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/files/fs.h"
#include "core/records/json.h"

namespace tz::tasks::logs {

// One registered file of one run. JSON form: keys in this order, "end" always written (a number
// or null), "activity" and "activity_complete" only when true; the array form of the same
// values is read too, with the two flags allowed to be left off.
struct RegisteredLog {
  std::string source;          // the key in the run's log map
  std::filesystem::path path;  // canonical, absolute
  std::filesystem::path root;  // the canonical folder the file must stay in
  std::string file_id;         // "{device}:{inode}" at registration
  uint64_t start = 0;          // first byte of the run's part
  std::optional<uint64_t> end;
  bool activity = false;           // the run's activity journal
  bool activity_complete = false;  // the journal was closed as complete

  json::Value to_json() const;
  static Result<RegisteredLog> from_json(const json::Value& v);
  bool operator==(const RegisteredLog&) const = default;
};

// A run's logs by source, in the byte order of the sources.
using LogMap = std::map<std::string, RegisteredLog>;

// The longest source a file stem may give, in bytes of its lossy UTF-8 form.
inline constexpr size_t kMaxSourceBytes = 64;

// The service error of a library error: "IO_ERROR" for an I/O failure, else as
// ServiceError::from_error.
ServiceError service_error(Error e);
ServiceError service_error(const std::error_code& ec);

// Registers `file` of the project's log folder `directory` (the project folder joined with
// "logs"), the run's part starting at byte `start`. Refuses a folder that resolves outside the
// project ("日志目录不属于项目"), a file that does not open securely, and a stem longer than 64
// bytes ("INVALID_LOG_SOURCE"). The source is the stem, or "system" when the stem is not UTF-8.
ServiceResult<RegisteredLog> register_log(const std::filesystem::path& directory,
                                          const std::filesystem::path& file, uint64_t start);

// Puts `log` into a run's map: a registration of a path already in the map keeps its key (and,
// for the same file, widens the range); a new file whose source is taken gets the source, "-"
// and 12 hexadecimal digits of its relative path's SHA-256, then "-1", "-2", ... while taken.
void insert_registered(LogMap& logs, RegisteredLog log);
// The same rule over a run's log map as the task record keeps it (TaskRun::logs, JSON values by
// source). An entry that does not read as a RegisteredLog keeps its key and value.
void insert_registered(std::map<std::string, json::Value>& run_logs, RegisteredLog log);

// Opens a registered file read-only. `root` must still be canonical, the file must resolve
// inside it, be a regular file and be the same file under its canonical path. The file itself
// is opened without following a symbolic link and without blocking on a FIFO: a log replaced by
// either is refused, never followed or waited on.
ServiceResult<fs::Fd> secure_open(const std::filesystem::path& root,
                                  const std::filesystem::path& path);

// "{device}:{inode}" of an open file.
Result<std::string> file_id(int fd);

// The content anchor at `position`: the lower-case hexadecimal SHA-256 of the up to 32 bytes
// that end there (of no bytes at position 0). A short read is an I/O error.
Result<std::string> anchor(int fd, uint64_t position);

// Reads exactly `n` bytes at `offset`; fewer bytes are an I/O error.
Result<std::string> read_exact_at(int fd, uint64_t offset, uint64_t n);

// True when `path` lies inside `root`, compared component by component (so "/a/logs2" is not
// inside "/a/logs").
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tz::tasks::logs
