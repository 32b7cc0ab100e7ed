#include "app/phone_link/state/captures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/files/fs.h"
#include "core/records/record.h"
#include "core/text/utf8.h"

namespace tz::app::phone_link {

namespace stdfs = std::filesystem;

namespace {

// A record of 2000 files stays far below this.
constexpr uint64_t kMaxRecordBytes = 4 << 20;

constexpr auto kSessionFile = json::record<SessionFile>(
    "SessionFile", json::skip_unknown, json::field("name", &SessionFile::name, json::required),
    json::field("size", &SessionFile::size, json::required),
    json::field("sha256", &SessionFile::sha256, json::required));

constexpr auto kCaptureSession = json::record<CaptureSession>(
    "CaptureSession", json::skip_unknown,
    json::field("sessionId", &CaptureSession::sessionId, json::required),
    json::field("deviceId", &CaptureSession::deviceId, json::required),
    json::field("deviceName", &CaptureSession::deviceName, json::required),
    json::field("title", &CaptureSession::title, json::required),
    json::field("mode", &CaptureSession::mode, json::required),
    json::field("createdAt", &CaptureSession::createdAt, json::required),
    json::field("files", &CaptureSession::files, json::required),
    json::field("status", &CaptureSession::status, json::required),
    json::field("folder", &CaptureSession::folder, json::required));

// Drops control characters, keeps letters, numbers, space, "-" and "_", turns the rest into
// "_", and keeps the first `limit` characters that come out.
std::string character_rule(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  size_t pos = 0;
  while (pos < text.size() && kept < limit) {
    char32_t c = utf8::decode_at(text, pos);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    const int8_t type = u_charType(static_cast<UChar32>(c));
    const bool keep = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
                      type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                      type == U_OTHER_NUMBER || c == U' ' || c == U'-' || c == U'_';
    utf8::append(out, keep ? c : U'_');
    ++kept;
  }
  return out;
}

std::string part_name(uint64_t index) {
  return ".part-" + std::to_string(index);
}

bool exists_in(const stdfs::path& folder, const std::string& name) {
  struct stat st {};
  return ::stat((folder / name).c_str(), &st) == 0;
}

// The records read last, each with the identity of the file it was parsed from: a record is
// parsed again only when its file changed (a save renames a new file in, so its inode differs).
// Every upload request reads its capture's record, which for a capture of 2,000 files is a few
// hundred kilobytes of JSON.
class RecordCache {
 public:
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns, ctime_ns;
    bool operator==(const Identity&) const = default;
  };
  static Identity of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  }
  std::optional<CaptureSession> find(const std::string& path, const Identity& id) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.path == path && e.id == id) return e.session;
    return std::nullopt;
  }
  void keep(const std::string& path, const Identity& id, const CaptureSession& session) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.push_back({path, id, session});
  }

 private:
  static constexpr size_t kEntries = 16;
  struct Entry {
    std::string path;
    Identity id;
    CaptureSession session;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

RecordCache& record_cache() {
  static RecordCache* cache = new RecordCache();  // lives until the process ends
  return *cache;
}

// Reads the record of the capture folder `name` of the captures root open as `root` (AT_FDCWD
// with `name` the folder's path for a store made from paths); `folder` is its path. The folder
// and the record are each opened without following a link.
std::optional<CaptureSession> read_session(int root, const stdfs::path& name,
                                           const stdfs::path& folder) {
  const int dir = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  fs::Fd held_dir(dir);
  const int fd = ::openat(dir, std::string(kSessionRecord).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fs::Fd held(fd);
  const stdfs::path record = folder / kSessionRecord;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxRecordBytes)
    return std::nullopt;
  const RecordCache::Identity id = RecordCache::of(st);
  // The folder is where the record lives; a record naming another folder is not followed.
  if (auto cached = record_cache().find(record.string(), id)) {
    cached->folder = folder.string();
    return cached;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // shorter than its size: changed while read
    got += static_cast<size_t>(n);
  }
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  auto session = CaptureSession::from_json(*parsed);
  if (!session) return std::nullopt;
  session->folder = folder.string();
  record_cache().keep(record.string(), id, *session);
  return std::move(*session);
}

// The names in the captures root, listed through the folder the store holds (by its path for a
// store made from paths), with the folder each is read from: (root, name) as read_session takes
// them. None while the root does not exist.
struct Listing {
  int root = -1;
  std::vector<std::string> names;
};
Listing list_captures(const Store& store) {
  Listing out;
  auto root = store.captures_folder(false);
  if (!root || *root == -1) return out;
  out.root = *root;
  const int listing = ::openat(*root, *root == AT_FDCWD ? store.captures().c_str() : ".",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return out;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.names.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// The name read_session takes for the entry `name` of a listing.
stdfs::path entry_name(const Store& store, const Listing& l, const std::string& name) {
  return l.root == AT_FDCWD ? store.captures() / name : stdfs::path(name);
}

}  // namespace

TZ_JSON_RECORD(SessionFile, kSessionFile)
TZ_JSON_RECORD(CaptureSession, kCaptureSession)

std::string safe_title(std::string_view title) {
  std::string t = character_rule(title, 48);
  std::string trimmed(utf8::trim(t));
  return trimmed.empty() ? "Capture" : trimmed;
}

std::optional<std::string> safe_file_name(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  name = utf8::trim(name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = utf8::ascii_lower(name.substr(dot + 1));
  static constexpr std::string_view kAccepted[] = {"jpg", "jpeg", "png", "heic",
                                                   "dng", "mp4",  "mov"};
  if (std::find(std::begin(kAccepted), std::end(kAccepted), ext) == std::end(kAccepted))
    return std::nullopt;
  std::string stem = character_rule(name.substr(0, dot), 80);
  std::string trimmed(utf8::trim(stem));
  if (trimmed.empty()) return std::nullopt;
  return trimmed + "." + ext;
}

namespace {

std::string unique_name_with(std::string_view name, std::vector<std::string>& used,
                             const std::function<bool(const std::string&)>& exists) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  std::string candidate(name);
  for (uint64_t counter = 2;; ++counter) {
    const bool taken = std::any_of(used.begin(), used.end(),
                                   [&](const std::string& u) {
                                     return utf8::ascii_equal_ignoring_case(u, candidate);
                                   }) ||
                       exists(candidate);
    if (!taken) break;
    candidate = std::string(stem) + " (" + std::to_string(counter) + ")." + std::string(ext);
  }
  used.push_back(candidate);
  return candidate;
}

}  // namespace

std::string unique_name(const stdfs::path& folder, std::string_view name,
                        std::vector<std::string>& used) {
  return unique_name_with(name, used, [&](const std::string& n) { return exists_in(folder, n); });
}

std::string unique_name(const CaptureFolder& folder, std::string_view name,
                        std::vector<std::string>& used) {
  return unique_name_with(name, used, [&](const std::string& n) { return folder.holds(n); });
}

bool is_photo(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  const std::string ext = utf8::ascii_lower(name.substr(dot + 1));
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

stdfs::path session_folder(const Store& store, std::string_view title,
                           std::string_view session_id) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return store.captures() / (std::string(stamp) + "_" + safe_title(title) + "_" +
                             std::string(session_id.substr(0, 8)));
}

stdfs::path part_path(const CaptureSession& session, uint64_t index) {
  return stdfs::path(session.folder) / part_name(index);
}

CaptureFolder::CaptureFolder(const Store& store, const CaptureSession& session) {
  const stdfs::path folder(session.folder);
  auto root = store.captures_folder(false);
  if (!root) {
    error_ = root.error();
    return;
  }
  int dir = -1;
  if (*root == AT_FDCWD) {
    dir = ::openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else if (*root < 0 || folder.parent_path() != store.captures() || folder.filename().empty() ||
             folder.filename() == "." || folder.filename() == "..") {
    // A capture is only ever a folder directly under the root.
    errno = ENOENT;
  } else {
    dir =
        ::openat(*root, folder.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dir < 0) {
    error_ = IoError::from_errno(errno);
    return;
  }
  fd_ = fs::Fd(dir);
}

uint64_t CaptureFolder::part_size(uint64_t index) const {
  struct stat st {};
  if (!fd_ || ::fstatat(fd_.get(), part_name(index).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return 0;
  return static_cast<uint64_t>(st.st_size);
}

IoResult<fs::Fd> CaptureFolder::open_part(uint64_t index, int flags) const {
  if (!fd_) return std::unexpected(*error_);
  // Non-blocking, so that a FIFO put in its place is never waited on.
  const int fd = ::openat(fd_.get(), part_name(index).c_str(),
                          flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  fs::Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  return held;
}

void CaptureFolder::remove_part(uint64_t index) const {
  if (fd_) (void)::unlinkat(fd_.get(), part_name(index).c_str(), 0);
}

IoStatus CaptureFolder::rename_part(uint64_t index, const std::string& name) const {
  if (!fd_) return std::unexpected(*error_);
  if (::renameat(fd_.get(), part_name(index).c_str(), fd_.get(), name.c_str()) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

bool CaptureFolder::holds(const std::string& name) const {
  struct stat st {};
  return fd_ && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

IoStatus CaptureFolder::sync() const {
  if (!fd_) return std::unexpected(*error_);
  if (::fsync(fd_.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<fs::Fd> CaptureFolder::open_folder(const std::string& name) const {
  if (!fd_) return std::unexpected(*error_);
  if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(IoError::from_errno(errno));
  const int dir =
      ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(IoError::from_errno(errno));
  return fs::Fd(dir);
}

IoStatus save_session(const Store& store, const CaptureSession& session) {
  const stdfs::path folder(session.folder);
  if (folder.parent_path() != store.captures() || folder.filename().empty() ||
      folder.filename() == "." || folder.filename() == "..")
    return std::unexpected(IoError::custom("capture folder outside the captures root"));
  if (!utf8::valid(session.folder))
    return std::unexpected(IoError::custom("capture folder path is not valid UTF-8"));
  auto root = store.captures_folder(true);
  if (!root) return std::unexpected(root.error());
  if (*root == AT_FDCWD) {
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return write_atomic(folder / kSessionRecord, session.to_json().pretty());
  }
  if (*root < 0) return std::unexpected(IoError::from_errno(ENOENT));
  // Inside the captures root held open: the capture's folder made there, 0700, and opened
  // without following a link.
  const std::string name = folder.filename().string();
  if (::mkdirat(*root, name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(IoError::from_errno(errno));
  const int dir = ::openat(*root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(IoError::from_errno(errno));
  fs::Fd held(dir);
  return write_atomic_at(dir, std::string(kSessionRecord), session.to_json().pretty());
}

std::vector<CaptureSession> sessions(const Store& store) {
  std::vector<CaptureSession> out;
  const Listing listing = list_captures(store);
  for (const std::string& name : listing.names)
    if (auto s =
            read_session(listing.root, entry_name(store, listing, name), store.captures() / name))
      out.push_back(std::move(*s));
  std::stable_sort(out.begin(), out.end(), [](const CaptureSession& a, const CaptureSession& b) {
    return a.createdAt > b.createdAt;
  });
  return out;
}

std::optional<CaptureSession> find_session(const Store& store, std::string_view id) {
  // A capture folder is named ending with "_" and the first eight characters of its session's
  // id (session_folder), so the records of folders with that ending are read first: a lookup
  // mostly costs one listing of names, not a parse of every record. A folder the user renamed
  // no longer ends so; when none of those holds the id, every other record is read as a
  // listing reads them.
  std::optional<CaptureSession> found;
  if (id.empty()) return found;
  const std::string ending = "_" + std::string(id.substr(0, 8));
  const Listing listing = list_captures(store);
  for (const bool named : {true, false}) {
    for (const std::string& name : listing.names) {
      if (name.ends_with(ending) != named) continue;
      auto s =
          read_session(listing.root, entry_name(store, listing, name), store.captures() / name);
      // The newest of equal ids, the first listed of equally new ones, as the listing orders
      // them.
      if (s && s->sessionId == id && (!found || s->createdAt > found->createdAt))
        found = std::move(*s);
    }
    if (found) return found;
  }
  return found;
}

json::Value capture_view(const CaptureSession& session) {
  const stdfs::path folder(session.folder);
  json::Value inputs = json::Value::array();
  size_t videos = 0;
  uint64_t total = 0;
  size_t photos = 0;
  for (const auto& f : session.files) {
    total += f.size;
    if (is_photo(f.name)) ++photos;
    const size_t dot = f.name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view ext = std::string_view(f.name).substr(dot + 1);
    if (ext == "mp4" || ext == "mov") {
      inputs.push_back(json::Value(utf8::lossy((folder / f.name).string())));
      ++videos;
    }
  }
  size_t cutouts = 0;
  std::error_code ec;
  stdfs::directory_iterator it(folder / "cutout", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "png") ++cutouts;
  }
  json::Value cutout_folder;
  if (photos >= 1 && cutouts >= photos) {
    cutout_folder = json::Value(utf8::lossy((folder / "cutout").string()));
    inputs.push_back(cutout_folder);
  } else if (videos < session.files.size()) {
    inputs.push_back(json::Value(utf8::lossy(folder.string())));
  }
  json::Value v = json::Value::object();
  v.set("sessionId", session.sessionId);
  v.set("title", session.title);
  v.set("mode", session.mode);
  v.set("deviceName", session.deviceName);
  v.set("createdAt", session.createdAt);
  v.set("fileCount", static_cast<uint64_t>(session.files.size()));
  v.set("totalBytes", total);
  v.set("folder", utf8::lossy(folder.string()));
  v.set("inputPaths", std::move(inputs));
  v.set("photoCount", static_cast<uint64_t>(photos));
  v.set("cutoutFolder", std::move(cutout_folder));
  return v;
}

}  // namespace tz::app::phone_link
