/*
 * Ties a log path to the file it named when it was registered, and opens it again only after
 * checks on folder and file. register_log resolves both, passes them through secure_open and
 * records device, inode and first byte; insert_registered then gives the result its key in the
 * run's map. secure_open knows paths only, not the registered identity, so a reader has to compare
 * file_id, and anchor for a saved position, on the descriptor it gets back.
 */
#include "tasks/logs/registered_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors/io_kinds.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"

namespace tz::tasks::logs {

namespace stdfs = std::filesystem;

namespace {

constexpr auto kRegisteredLog = json::record<RegisteredLog>(
    "RegisteredLog", json::array_form, json::field("source", &RegisteredLog::source),
    json::field("path", &RegisteredLog::path, json::required, json::path_codec),
    json::field("root", &RegisteredLog::root, json::required, json::path_codec),
    json::field("file_id", &RegisteredLog::file_id), json::field("start", &RegisteredLog::start),
    json::field("end", &RegisteredLog::end, json::nullable),
    json::field("activity", &RegisteredLog::activity, json::defaulted_left_out),
    json::field("activity_complete", &RegisteredLog::activity_complete, json::defaulted_left_out));

std::unexpected<ServiceError> denied(std::string message) {
  return service_fail("LOG_ACCESS_DENIED", std::move(message));
}

constexpr std::string_view kNotTheTasks = "日志文件不属于该任务";

ServiceResult<stdfs::path> canonical_form(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(p, ec);
  if (ec) return std::unexpected(service_error(ec));
  return out;
}

// Read-only, never through a symbolic link in the last component, never waiting for the writer
// of a FIFO, never becoming the controlling terminal.
Result<fs::Fd> open_no_follow(const stdfs::path& p) {
  return fs::open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

int errno_of(const Error& e) {
  const IoError* io = e.io_error();
  return io ? io->code : 0;
}

}  // namespace

TZ_JSON_RECORD(RegisteredLog, kRegisteredLog)

ServiceError service_error(Error e) {
  if (const IoError* io = e.io_error(); io && e.is(Error::Kind::Io))
    return ServiceError::from_io(*io);
  return ServiceError::from_error(std::move(e));
}

ServiceError service_error(const std::error_code& ec) {
  return ServiceError::from_io(IoError::from_errno(ec.value()));
}

// Compares names only and resolves nothing, so links and ".." have to be gone before the call. A
// path equal to the root counts as inside. The root "/a/logs/" ends in an empty component, which
// is skipped so that "/a/logs/x" still matches.
bool lies_within(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<std::string> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::io_errno(errno));
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

// pread may return less than asked, so the loop goes on from done, and a signal only repeats the
// call. End of file before n bytes is an error, never a shorter string. The whole buffer is
// allocated first, so callers should bound n.
Result<std::string> read_exact_at(int fd, uint64_t offset, uint64_t n) {
  std::string out(n, '\0');
  uint64_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    if (got == 0) return fail(Error::io(unexpected_eof_error()));
    done += static_cast<uint64_t>(got);
  }
  return out;
}

Result<std::string> anchor(int fd, uint64_t position) {
  // At position 100 this hashes bytes 68 to 99, at position 10 bytes 0 to 9; the minimum keeps the
  // subtraction below from wrapping.
  const uint64_t n = std::min<uint64_t>(position, 32);
  auto bytes = read_exact_at(fd, position - n, n);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return crypto::sha256_hex(*bytes);
}

ServiceResult<fs::Fd> secure_open(const stdfs::path& root, const stdfs::path& path) {
  auto canonical_root = canonical_form(root);
  if (!canonical_root) return std::unexpected(std::move(canonical_root).error());
  // The text itself is compared, so a root whose parent has become a link is refused even if it
  // still leads to a folder.
  if (canonical_root->native() != root.native()) return denied("登记的日志目录身份发生变化");

  auto fd = open_no_follow(path);
  if (!fd) {
    // ELOOP: the last component is a symbolic link, which a registered path never is.
    if (errno_of(fd.error()) == ELOOP) return denied(std::string(kNotTheTasks));
    return std::unexpected(service_error(std::move(fd).error()));
  }
  auto canonical_path = canonical_form(path);
  if (!canonical_path) return std::unexpected(std::move(canonical_path).error());
  if (!lies_within(*canonical_path, *canonical_root)) return denied(std::string(kNotTheTasks));

  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(ServiceError::from_io(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return denied(std::string(kNotTheTasks));
  // A regular file: reads may block like any file read.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  // Cleared only after the file is known to be regular, since O_NONBLOCK is what kept the open
  // from waiting on a FIFO.
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(ServiceError::from_io(IoError::from_errno(errno)));

  auto first = file_id(fd->get());
  if (!first) return std::unexpected(service_error(std::move(first).error()));
  // The path was looked up once to open it and again to resolve it, and could have changed in
  // between. Opening the resolved path and comparing device and inode shows that the descriptor
  // held is the file found inside the root.
  auto again = open_no_follow(*canonical_path);
  if (!again) {
    if (errno_of(again.error()) == ELOOP) return denied("日志文件身份发生变化");
    return std::unexpected(service_error(std::move(again).error()));
  }
  auto second = file_id(again->get());
  if (!second) return std::unexpected(service_error(std::move(second).error()));
  if (*first != *second) return denied("日志文件身份发生变化");
  return std::move(*fd);
}

ServiceResult<RegisteredLog> register_log(const stdfs::path& directory, const stdfs::path& file,
                                          uint64_t start) {
  const stdfs::path parent = directory.parent_path();
  // A bare "logs" has an empty parent and "/" is its own parent; neither leaves a project folder
  // to check against.
  if (parent.empty() || parent == directory) return denied("日志目录无效");
  auto canonical_parent = canonical_form(parent);
  if (!canonical_parent) return std::unexpected(std::move(canonical_parent).error());
  auto canonical_dir = canonical_form(directory);
  if (!canonical_dir) return std::unexpected(std::move(canonical_dir).error());
  if (!lies_within(*canonical_dir, *canonical_parent)) return denied("日志目录不属于项目");
  auto canonical_file = canonical_form(file);
  if (!canonical_file) return std::unexpected(std::move(canonical_file).error());

  auto fd = secure_open(*canonical_dir, *canonical_file);
  if (!fd) return std::unexpected(std::move(fd).error());

  const std::string stem = canonical_file->stem().native();
  // The length is taken from the lossy form, even for a stem that is not UTF-8 and would become
  // "system" below, so such a stem can still be refused as too long.
  if (!stem.empty() && utf8::lossy(stem).size() > kMaxSourceBytes)
    return service_fail("INVALID_LOG_SOURCE", "日志来源名称过长");
  auto id = file_id(fd->get());
  if (!id) return std::unexpected(service_error(std::move(id).error()));

  RegisteredLog log;
  log.source = !stem.empty() && utf8::valid(stem) ? stem : "system";
  log.path = std::move(*canonical_file);
  log.root = std::move(*canonical_dir);
  log.file_id = std::move(*id);
  log.start = start;
  return log;
}

void insert_registered(LogMap& logs, RegisteredLog log) {
  for (auto& [key, entry] : logs) {
    if (entry.path != log.path) continue;
    log.source = key;
    // For the same file the earlier start wins: an entry from 500 and a new one from 900 give 500.
    // For a different file the old offsets mean nothing, and the new registration replaces them.
    if (entry.file_id == log.file_id) {
      log.start = std::min(log.start, entry.start);
      if (!log.end) log.end = entry.end;
    }
    entry = std::move(log);
    return;
  }
  if (logs.contains(log.source)) {
    // Hashing the path relative to the root gives the same name wherever the project folder lies.
    // If "build" is taken, the source becomes "build-" and 12 digits, and then the same with "-1"
    // if that is taken too.
    stdfs::path relative = log.path;
    if (lies_within(log.path, log.root)) relative = log.path.lexically_relative(log.root);
    const std::string digest = crypto::sha256_hex(utf8::lossy(relative.native()));
    std::string name = log.source + "-" + digest.substr(0, 12);
    const std::string base = name;
    for (uint64_t n = 1; logs.contains(name); ++n) name = base + "-" + std::to_string(n);
    log.source = std::move(name);
  }
  std::string key = log.source;
  logs.emplace(std::move(key), std::move(log));
}

void insert_registered(std::map<std::string, json::Value>& run_logs, RegisteredLog log) {
  LogMap typed;
  for (const auto& [key, value] : run_logs) {
    auto read = RegisteredLog::from_json(value);
    // An unreadable entry still holds its key; its empty path matches no registered file.
    typed.emplace(key,
                  read ? std::move(*read) : RegisteredLog{key, {}, {}, {}, 0, {}, false, false});
  }
  const stdfs::path path = log.path;
  insert_registered(typed, std::move(log));
  // Found by path, because the key may have changed on insertion. Only that entry is written back,
  // so unreadable values stay exactly as they were.
  for (const auto& [key, entry] : typed)
    if (entry.path == path) run_logs[key] = entry.to_json();
}

}  // namespace tz::tasks::logs
