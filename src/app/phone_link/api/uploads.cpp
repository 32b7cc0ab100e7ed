// The upload endpoints: announcing a capture, the received size of a file, streaming a chunk
// into its part file, and the completion that checks, names and syncs the files.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/phone_link/api/api.h"
#include "app/phone_link/transport/connection.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/text/utf8.h"

namespace tz::app::phone_link {

namespace stdfs = std::filesystem;

namespace {

constexpr uint64_t kMaxFileSize = 21474836480ull;
constexpr size_t kMaxFiles = 2000;
// A chunk's bytes are handed to the disk's writeback in steps of this many bytes.
constexpr uint64_t kWritebackStep = 8 << 20;

struct SessionBody {
  std::string title;
  std::string mode;
  std::vector<SessionFile> files;
  static Result<SessionBody> from_json(const json::Value& v);
};

constexpr auto kSessionBody = json::record<SessionBody>(
    "SessionBody", json::array_form, json::field("title", &SessionBody::title, json::required),
    json::field("mode", &SessionBody::mode, json::required),
    json::field("files", &SessionBody::files, json::required));

HttpResponse received_reply(uint64_t received) {
  json::Value v = json::Value::object();
  v.set("received", received);
  return HttpResponse::json(200, v.dump());
}

HttpResponse offset_mismatch(uint64_t received) {
  json::Value v = json::Value::object();
  v.set("error", "offset_mismatch");
  v.set("message", "Send from the received offset.");
  v.set("received", received);
  return HttpResponse::json(409, v.dump());
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

int64_t unix_now(const Shared& shared) {
  return shared.unix_seconds ? shared.unix_seconds() : static_cast<int64_t>(std::time(nullptr));
}

// An unfinished capture past its lifetime: no longer served, no longer counted, left on disk.
bool expired(const Shared& shared, const CaptureSession& s) {
  return s.status != "complete" && unix_now(shared) - s.createdAt > kUnfinishedLifetimeSeconds;
}

std::expected<CaptureSession, ApiError> owned_session(const Shared& shared, const std::string& id,
                                                      const Device& device) {
  auto session = find_session(shared.store, id);
  if (!session || session->deviceId != device.deviceId || expired(shared, *session))
    return std::unexpected(ApiError{404, "not_found", "Unknown upload."});
  return std::move(*session);
}

// The captures still receiving: how many of them are this phone's, and how many announced bytes
// all of them, whichever phone sent them, still have to bring.
struct Unfinished {
  size_t of_device = 0;
  uint64_t bytes_to_come = 0;
};

Unfinished unfinished_captures(const Shared& shared, const Device& device) {
  Unfinished u;
  for (const CaptureSession& s : sessions(shared.store)) {
    if (s.status == "complete" || expired(shared, s)) continue;
    u.of_device += s.deviceId == device.deviceId;
    const CaptureFolder folder(shared.store, s);
    for (size_t i = 0; i < s.files.size(); ++i) {
      const uint64_t got = folder.part_size(i);
      if (s.files[i].size > got) u.bytes_to_come += s.files[i].size - got;
    }
  }
  return u;
}

// The answer to a request that meets a completion or a chunk of the same capture in progress.
HttpResponse capture_busy() {
  return ApiError{409, "busy", "This capture is still receiving a file or being completed."}
      .response();
}

// The common start of the file endpoints: the device, its session and the file number.
std::expected<CaptureSession, ApiError> file_of(Shared& shared, const HttpRequest& request,
                                                const std::string& id, uint64_t index) {
  auto device = authed(shared, request);
  if (!device) return std::unexpected(device.error());
  auto session = owned_session(shared, id, *device);
  if (!session) return session;
  if (index >= session->files.size())
    return std::unexpected(ApiError{404, "not_found", "Unknown file."});
  return session;
}

HttpResponse announce(Shared& shared, const Device& device, const SessionBody& body) {
  if (body.files.empty() || body.files.size() > kMaxFiles)
    return bad_request("A capture needs 1 to 2000 files.").response();
  std::vector<SessionFile> files;
  uint64_t total = 0;
  for (const SessionFile& f : body.files) {
    auto name = safe_file_name(f.name);
    if (!name) return ApiError{415, "bad_type", "Not a supported file: " + f.name}.response();
    if (f.size < 1 || f.size > kMaxFileSize)
      return ApiError{413, "too_large", "File size is not allowed: " + f.name}.response();
    if (!hex64(f.sha256)) return bad_request("Bad file hash.").response();
    files.push_back({*name, f.size, utf8::ascii_lower(f.sha256)});
    total += f.size;
  }
  CaptureSession session;
  session.sessionId = crypto::uuid_v4();
  session.deviceId = device.deviceId;
  session.deviceName = device.name;
  session.title = safe_title(body.title);
  session.mode = body.mode == "turntable" ? "turntable" : "walkaround";
  session.createdAt = unix_now(shared);
  session.files = std::move(files);
  session.status = "receiving";
  session.folder = session_folder(shared.store, body.title, session.sessionId).string();
  std::lock_guard lock(shared.lock);
  const Unfinished unfinished = unfinished_captures(shared, device);
  // The whole capture must fit on the disk before any of it is accepted, beside what the
  // captures still receiving are yet to bring.
  if (shared.free_space) {
    if (auto free = shared.free_space();
        free && *free - std::min(*free, unfinished.bytes_to_come) < total)
      return ApiError{507, "insufficient_storage", "Not enough free space on the PC."}.response();
  }
  if (unfinished.of_device >= kMaxUnfinishedCaptures)
    return ApiError{429, "too_many_uploads",
                    "This phone has too many unfinished captures. Complete one first."}
        .response();
  if (auto saved = save_session(shared.store, session); !saved)
    return internal(saved.error().message).response();
  json::Value v = json::Value::object();
  v.set("sessionId", session.sessionId);
  return HttpResponse::json(200, v.dump());
}

// Streams one chunk into its part file at the claimed offset. The part file is never written
// by two requests at once (the claim), and a chunk that turns out not to match its range is
// cut off again, so the received size only ever counts whole, matching chunks or the bytes of
// a connection that broke.
class ChunkSink final : public BodySink {
 public:
  ChunkSink(Shared& shared, stdfs::path part, ByteRange range, int fd,
            std::shared_ptr<crypto::Sha256> sha)
      : shared_(shared), part_(std::move(part)), range_(range), fd_(fd), sha_(std::move(sha)) {}
  ~ChunkSink() override { release(); }

  bool write(std::string_view bytes) override {
    const uint64_t length = range_.end - range_.start + 1;
    if (failed_ || written_ + bytes.size() > length) {
      if (!failed_) mismatch_ = true;
      return false;
    }
    while (!bytes.empty()) {
      const ssize_t n =
          ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(range_.start + written_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = IoError::from_errno(errno).message;
        failed_ = true;
        return false;
      }
      if (sha_) sha_->update(bytes.data(), static_cast<size_t>(n));
      written_ += static_cast<uint64_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (written_ - queued_ >= kWritebackStep) start_writeback();
    return true;
  }

  HttpResponse finish(bool whole) override {
    const uint64_t length = range_.end - range_.start + 1;
    HttpResponse r;
    if (failed_) {
      r = internal(error_).response();
    } else if (!whole) {
      r = HttpResponse::empty(400);  // the connection broke; what arrived stays
    } else if (mismatch_ || written_ != length) {
      (void)!::ftruncate(fd_, static_cast<off_t>(range_.start));
      sha_.reset();  // it has seen bytes that are gone again
      r = bad_request("Content-Range does not match the file.").response();
    } else {
      start_writeback();
      r = received_reply(range_.start + written_);
    }
    release();
    return r;
  }

 private:
  // Hands what was written since the last call to the disk's writeback without waiting for it,
  // so that the sync at the completion finds little left to write. The sync checks the outcome.
  void start_writeback() {
    if (written_ == queued_) return;
    (void)::sync_file_range(fd_, static_cast<off_t>(range_.start + queued_),
                            static_cast<off_t>(written_ - queued_), SYNC_FILE_RANGE_WRITE);
    queued_ = written_;
  }

  void release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(shared_.lock);
    shared_.writing.erase(part_.string());
    if (sha_ && !failed_) shared_.digests[part_.string()] = {range_.start + written_, sha_};
  }

  Shared& shared_;
  stdfs::path part_;
  ByteRange range_;
  int fd_;
  uint64_t written_ = 0;
  uint64_t queued_ = 0;  // of `written_`, what was handed to the writeback
  bool failed_ = false;
  bool mismatch_ = false;
  std::string error_;
  std::shared_ptr<crypto::Sha256> sha_;
};

bool claimed_by(const Shared& shared, const CaptureSession& s) {
  if (shared.completing.count(s.sessionId)) return true;
  for (size_t i = 0; i < s.files.size(); ++i)
    if (shared.writing.count(part_path(s, i).string())) return true;
  return false;
}

// The files whose part file is missing, of the wrong size or of another digest; their part
// files are removed. Runs without the lock: the session is claimed while it hashes. None when
// the server stops first: the file being read then stays as it is.
std::optional<std::vector<uint64_t>> check_files(const CaptureSession& s,
                                                 const CaptureFolder& folder,
                                                 std::map<std::string, RunningDigest> running,
                                                 const CancellationToken* stop) {
  std::vector<uint64_t> bad;
  for (size_t i = 0; i < s.files.size(); ++i) {
    auto part = folder.open_part(i, O_RDONLY);
    struct stat st {};
    bool good = part && ::fstat(part->get(), &st) == 0 &&
                static_cast<uint64_t>(st.st_size) == s.files[i].size;
    if (good) {
      auto it = running.find(part_path(s, i).string());
      if (it != running.end() && it->second.bytes == s.files[i].size) {
        good = it->second.sha->finish_hex() == s.files[i].sha256;
      } else {
        auto digest = crypto::sha256_fd(part->get(), stop);
        if (stop && stop->cancelled()) return std::nullopt;
        good = digest && crypto::hex(*digest) == s.files[i].sha256;
      }
    }
    if (!good) {
      folder.remove_part(i);
      bad.push_back(i);
    }
  }
  return bad;
}

// Syncs the part file of file `index` to the disk.
Status sync_part(const CaptureFolder& folder, uint64_t index) {
  auto part = folder.open_part(index, O_RDONLY);
  if (!part) return fail(Error::io(part.error()));
  return fs::fsync_fd(part->get());
}

HttpResponse imported(const std::string& id) {
  json::Value v = json::Value::object();
  v.set("projectId", id);
  v.set("status", "imported");
  return HttpResponse::json(200, v.dump());
}

}  // namespace

Result<SessionBody> SessionBody::from_json(const json::Value& v) {
  return kSessionBody.read(v);
}

std::optional<ByteRange> parse_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = text.substr(0, slash), total = text.substr(slash + 1);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  auto start = number(range.substr(0, dash)), end = number(range.substr(dash + 1)),
       whole = number(total);
  if (!start || !end || !whole || *start > *end || *end >= *whole) return std::nullopt;
  return ByteRange{*start, *end, *whole};
}

Dispatch create_session(Shared& shared, const HttpRequest& request) {
  // The key is checked from the head, before any of the body is read.
  auto device = authed(shared, request);
  if (!device) return Dispatch::now(device.error().response());
  return json_body<SessionBody>(
      request,
      [&shared, device = *device](SessionBody body) { return announce(shared, device, body); },
      kAnnouncementBodyLimit);
}

Dispatch file_status(Shared& shared, const HttpRequest& request, const std::string& id,
                     uint64_t index) {
  auto session = file_of(shared, request, id, index);
  if (!session) return Dispatch::now(session.error().response());
  if (session->status == "complete")
    return Dispatch::now(received_reply(session->files[index].size));
  return Dispatch::now(received_reply(CaptureFolder(shared.store, *session).part_size(index)));
}

Dispatch put_chunk(Shared& shared, const HttpRequest& request, const std::string& id,
                   uint64_t index) {
  auto session = file_of(shared, request, id, index);
  if (!session) return Dispatch::now(session.error().response());
  if (session->status == "complete")
    return Dispatch::now(received_reply(session->files[index].size));
  const ApiError bad_range = bad_request("Missing or bad Content-Range.");
  const std::string* header = request.header("content-range");
  if (!header) return Dispatch::now(bad_range.response());
  for (unsigned char c : *header)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return Dispatch::now(bad_range.response());
  auto range = parse_range(*header);
  if (!range) return Dispatch::now(bad_range.response());
  const uint64_t length = range->end - range->start + 1;
  if (range->total != session->files[index].size ||
      (request.content_length && *request.content_length != length) || length > kBodyLimit)
    return Dispatch::now(bad_request("Content-Range does not match the file.").response());

  std::unique_lock lock(shared.lock);
  // Nothing waits here: the connection that would end a wait may be this one. A chunk that
  // meets a completion of its capture is answered busy; the phone asks again, and after the
  // completion finds the capture complete or the file to send again.
  if (shared.completing.count(id)) return Dispatch::now(capture_busy());
  auto fresh = find_session(shared.store, id);
  if (fresh && fresh->status == "complete")
    return Dispatch::now(received_reply(fresh->files[index].size));
  const stdfs::path part = part_path(*session, index);
  // A part file that an earlier chunk is still streaming into has no settled size to resume
  // from: the phone is told the file is busy, never an offset it may already have sent.
  if (shared.writing.count(part.string())) return Dispatch::now(capture_busy());
  const CaptureFolder folder(shared.store, *session);
  const uint64_t current = folder.part_size(index);
  if (range->start != current) return Dispatch::now(offset_mismatch(current));
  auto opened = folder.open_part(index, O_WRONLY | O_CREAT);
  if (!opened) return Dispatch::now(internal(opened.error().message).response());
  const int fd = opened->release();
  shared.writing.insert(part.string());
  // Digest the bytes as they stream in, when this process has seen the file from its start.
  std::shared_ptr<crypto::Sha256> sha;
  if (auto node = shared.digests.extract(part.string()); node && node.mapped().bytes == current)
    sha = node.mapped().sha;
  else if (current == 0)
    sha = std::make_shared<crypto::Sha256>();
  return Dispatch::body(std::make_unique<ChunkSink>(shared, part, *range, fd, std::move(sha)));
}

Dispatch complete(Shared& shared, const HttpRequest& request, const std::string& id) {
  auto device = authed(shared, request);
  if (!device) return Dispatch::now(device.error().response());
  std::unique_lock lock(shared.lock);
  auto session = owned_session(shared, id, *device);
  if (!session) return Dispatch::now(session.error().response());
  if (session->status == "complete") return Dispatch::now(imported(id));
  // A chunk of the capture still streaming, perhaps on this very connection, or another
  // completion of it: answered at once, never waited for.
  if (claimed_by(shared, *session)) return Dispatch::now(capture_busy());
  shared.completing.insert(id);
  // The running digests of its files go with the completion, used or not.
  std::map<std::string, RunningDigest> running;
  for (size_t i = 0; i < session->files.size(); ++i)
    if (auto node = shared.digests.extract(part_path(*session, i).string()))
      running.insert(std::move(node));
  lock.unlock();
  const CaptureFolder folder(shared.store, *session);
  const auto checked = check_files(*session, folder, std::move(running), request.stop);
  const std::vector<uint64_t> bad = checked.value_or(std::vector<uint64_t>{});
  // Every file reaches the disk before the phone is told that the capture is in.
  std::string sync_error = checked ? "" : "the phone link stopped";
  if (bad.empty())
    for (size_t i = 0; i < session->files.size() && sync_error.empty(); ++i) {
      if (request.stop && request.stop->cancelled())
        sync_error = "the phone link stopped";
      else if (auto synced = sync_part(folder, i); !synced)
        sync_error = synced.error().display();
    }
  lock.lock();
  auto release = [&] { shared.completing.erase(id); };
  if (!bad.empty()) {
    release();
    json::Value list = json::Value::array();
    for (uint64_t i : bad) list.push_back(json::Value(i));
    json::Value v = json::Value::object();
    v.set("badFiles", std::move(list));
    return Dispatch::now(HttpResponse::json(422, v.dump()));
  }
  if (!sync_error.empty()) {
    release();
    return Dispatch::now(internal(sync_error).response());
  }
  std::vector<std::string> used;
  for (size_t i = 0; i < session->files.size(); ++i) {
    const std::string final_name = unique_name(folder, session->files[i].name, used);
    if (auto renamed = folder.rename_part(i, final_name); !renamed) {
      release();
      return Dispatch::now(internal(renamed.error().message).response());
    }
    session->files[i].name = final_name;
  }
  (void)folder.sync();
  session->status = "complete";
  auto saved = save_session(shared.store, *session);
  release();
  if (!saved) return Dispatch::now(internal(saved.error().message).response());
  if (shared.on_capture) {
    try {
      shared.on_capture(*session);
    } catch (const std::exception& e) {
      spdlog::warn("phone link: the capture event failed: {}", e.what());
    }
  }
  return Dispatch::now(imported(id));
}

}  // namespace tz::app::phone_link
