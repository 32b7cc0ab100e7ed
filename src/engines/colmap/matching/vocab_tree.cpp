/*
 * Locates the vocabulary tree that belongs to a COLMAP program and checks its content against the
 * built-in lock record before handing out its path. prepare derives the path with bundled_path,
 * runs verify on the blocking pool and waits for the result or a cancellation. The expected
 * relative path, size and SHA-256 come from identity(). Failures are wrapped by resource_error
 * into a message for the user, while cancellation stays a separate error. No result is remembered,
 * so each successful prepare reads the whole file again.
 */
#include "engines/colmap/matching/vocab_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/records/record.h"
#include "core/threads/job.h"
#include "core/threads/pool.h"
#include "engines/colmap/lock.h"

namespace tz::engines::vocabulary {

namespace {

// Bytes per read. verify looks at the token between reads, so this also bounds the work done after
// a cancellation.
constexpr size_t kChunk = 262144;

constexpr auto kVocabularyIdentity = json::record<VocabularyIdentity>(
    "VocabularyIdentity", json::skip_unknown, json::field("path", &VocabularyIdentity::path),
    json::field("sha256", &VocabularyIdentity::sha256),
    json::field("bytes", &VocabularyIdentity::bytes));

// The record is compiled in, so a malformed one cannot be repaired at run time; aborting lets
// callers use identity() without an error path.
VocabularyIdentity parse_identity() {
  auto doc = json::parse(kColmapRuntimeLock);
  const json::Value* v = doc ? doc->find("offlineVocabulary") : nullptr;
  if (v)
    if (auto id = kVocabularyIdentity.read(*v)) return *id;
  fmt::print(stderr, "fatal: the built-in COLMAP runtime lock record is malformed\n");
  std::abort();
}

}  // namespace

// Parsed on first use; initialisation of a local static is thread-safe, and the reference stays
// valid afterwards.
const VocabularyIdentity& identity() {
  static const VocabularyIdentity id = parse_identity();
  return id;
}

Error resource_error(std::string_view detail) {
  return Error::message(fmt::format(
      "闭环检测所需的辅助文件缺失或损坏。请重新安装 Quintavor，或关闭自动优化后重试。\n{}",
      detail));
}

// Goes up two levels from the program: "/opt/colmap/bin/colmap" with the record path
// "share/tree.bin" gives "/opt/colmap/share/tree.bin". Whether the file exists is left to verify.
Result<stdfs::path> bundled_path(const stdfs::path& colmap) {
  // A path has no parent when it is empty or only a root.
  auto no_parent = [](const stdfs::path& p) { return p.empty() || p == p.root_path(); };
  // Both levels are tested: "colmap" has an empty parent and "/colmap" has the root, so both fail.
  // "bin/colmap" passes and is completed with the working directory below.
  if (no_parent(colmap) || no_parent(colmap.parent_path()))
    return fail(resource_error("无法定位 COLMAP 资源目录"));
  stdfs::path joined = colmap.parent_path().parent_path() / identity().path;
  if (!joined.is_absolute()) {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    if (ec) return fail(resource_error(IoError::from_errno(ec.value()).display()));
    joined = cwd / joined;
  }
  stdfs::path out;
  for (const auto& part : joined)
    if (part != ".") out /= part;
  return out;
}

Status verify(const stdfs::path& file, const VocabularyIdentity& expected,
              const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  auto fd = fs::open(file, O_RDONLY);
  if (!fd) {
    const IoError* io = fd.error().io_error();
    return fail(resource_error(io ? io->display() : fd.error().display()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return fail(resource_error(IoError::from_errno(errno).display()));
  // Type and size are compared first, which rejects most wrong files without hashing. fstat works
  // on the open descriptor, so these values belong to the same file that is read below.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expected.bytes)
    return fail(resource_error("词汇树文件大小与引擎锁不一致"));
  crypto::Sha256 digest;
  std::vector<char> buffer(kChunk);
  uint64_t total = 0;
  while (true) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) return fail(resource_error(IoError::from_errno(errno).display()));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The file may grow after fstat; stopping here keeps the loop from following it.
    if (total > expected.bytes) return fail(resource_error("词汇树文件在读取期间发生变化"));
    digest.update(buffer.data(), static_cast<size_t>(n));
  }
  // The total catches a file that shrank during reading. The digest is compared as text, so the
  // record must use the same letter case as finish_hex.
  if (total != expected.bytes || digest.finish_hex() != expected.sha256)
    return fail(resource_error("词汇树 SHA256 与引擎锁不一致"));
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

Result<stdfs::path> prepare(const stdfs::path& colmap, const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(path, bundled_path(colmap));
  // The check runs on the blocking pool; the caller waits for the first of its end and the
  // token's cancellation, and a cancelled check is left to stop at its next chunk.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
  };
  // Owned jointly by the task, the cancel callback and this call, because the task may still store
  // its result after a cancelled prepare has returned.
  auto wait = std::make_shared<Wait>();
  pool::submit([wait, path, cancel] {
    Status r = [&]() -> Status {
      // An exception must become a result too, or the waiting caller would not be woken.
      try {
        pool::detail::job_fault("vocabulary-check");
        return verify(path, identity(), cancel);
      } catch (const std::exception& e) {
        return fail(resource_error(e.what()));
      }
    }();
    std::lock_guard lock(wait->mu);
    wait->result = std::move(r);
    wait->cv.notify_all();
  });
  // Taking the mutex before notifying keeps a cancellation from falling between the waiter's test
  // of the condition and its sleep, where the wake-up would be lost.
  auto registration = cancel.on_cancel([wait] {
    std::lock_guard lock(wait->mu);
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return cancel.cancelled() || wait->result.has_value(); });
  // Cancellation wins even when a result is already there. Past this line the wait can only have
  // ended because the result is set, so reading it is valid.
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (!*wait->result) return fail(std::move(*wait->result).error());
  return path;
}

}  // namespace tz::engines::vocabulary
