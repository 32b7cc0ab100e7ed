#pragma once
// The phone link's persistent identity: which PC this is, which phones are paired with it (each
// by the digest of its device key), and the self-signed certificate pair that the link's HTTPS
// server presents. Plain blocking file I/O without a cache: every caller reads the files again,
// inside the state folder the link opened and judged once.
// The capture folders share the store (captures.h).
#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/files/fs.h"
#include "core/records/json.h"

namespace tz::app::phone_link {

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = IoResult<void>;

struct Device {
  std::string deviceId;
  std::string name;
  std::string keySha256;
  int64_t pairedAt = 0;

  json::Value to_json() const;
  static Result<Device> from_json(const json::Value& v);
  bool operator==(const Device&) const = default;
};

struct LinkState {
  std::string pcId;
  std::string pcName;
  std::vector<Device> devices;

  json::Value to_json() const;
  static Result<LinkState> from_json(const json::Value& v);
  bool operator==(const LinkState&) const = default;
};

struct CertificatePair {
  std::string certificate;  // X.509, DER
  std::string key;          // PKCS#8, DER
};

class Store {
 public:
  Store(std::filesystem::path root, std::filesystem::path captures)
      : root_(std::move(root)), captures_(std::move(captures)) {}
  // A store whose state folder is held open as `root_folder` (the folder at `root`, judged and
  // mended when it was opened): its state, certificate and key are read and written inside that
  // folder, never again through the path, which another user could not turn but which decides
  // nothing after the open.
  // The captures root is held the same way once it exists (`captures_folder`, empty while it
  // does not): `open_captures` opens it judged, and makes it when asked to.
  using FolderOpener = std::function<Result<fs::Fd>(bool create)>;
  Store(std::filesystem::path root, fs::Fd root_folder, std::filesystem::path captures,
        fs::Fd captures_folder, FolderOpener open_captures)
      : root_(std::move(root)),
        root_folder_(std::make_shared<fs::Fd>(std::move(root_folder))),
        captures_(std::move(captures)),
        captures_folder_(std::make_shared<HeldFolder>()) {
    captures_folder_->fd = std::move(captures_folder);
    captures_folder_->open = std::move(open_captures);
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& captures() const { return captures_; }
  // The captures root held open, opened (made first when `create` is set) at its first use
  // after it exists: the folder a capture is reached from. AT_FDCWD for a store made from paths
  // (its captures are reached by their paths), -1 while the root does not exist.
  IoResult<int> captures_folder(bool create) const;

  // Reads "state.json". A missing file is created with a fresh identity; when two loads race to
  // create it, one file wins and both return it. A file that cannot be parsed is kept aside as
  // "state.json.corrupt-<unix seconds>" and a fresh pairing state takes its place.
  IoResult<LinkState> load_state() const;
  // Writes "state.json" through a fresh temporary, synced, renamed, the folder synced.
  IoStatus save_state(const LinkState& state) const;
  // The certificate pair; a new one is made and saved when either file cannot be read.
  IoResult<CertificatePair> certificate() const;

 private:
  // The folder a state file is reached from and the name given to it there: the held folder and
  // the bare name, or the current folder and the path below root_.
  int folder() const { return root_folder_ && *root_folder_ ? root_folder_->get() : AT_FDCWD; }
  std::filesystem::path name(std::string_view file) const {
    return folder() == AT_FDCWD ? root_ / file : std::filesystem::path(file);
  }

  struct HeldFolder {
    std::mutex mutex;
    fs::Fd fd;
    FolderOpener open;
  };

  std::filesystem::path root_;
  std::shared_ptr<fs::Fd> root_folder_;
  std::filesystem::path captures_;
  std::shared_ptr<HeldFolder> captures_folder_;
};

// 32 bytes of the system random source, URL-safe Base64 without padding (43 characters). The
// only failure is the system random source itself ("system random source").
IoResult<std::string> random_token();

// Writes the bytes through a fresh temporary beside the target (created exclusively with
// `mode`, before the umask for 0666), synced, renamed over the target, the folder synced. The
// target's parent folders are created. An old temporary of an earlier version is never reused.
IoStatus write_atomic(const std::filesystem::path& target, std::string_view bytes,
                      unsigned mode = 0666);
// The same inside the folder open as `dirfd` (AT_FDCWD: the current one), `target` relative to
// it; no parent is created and nothing on the way is followed but what `dirfd` already holds.
IoStatus write_atomic_at(int dirfd, const std::filesystem::path& target, std::string_view bytes,
                         unsigned mode = 0666);

// The host name, or "Quintavor PC", cut to 60 characters.
std::string default_pc_name();
// Makes a new pair: a P-256 key and a self-signed certificate for kCertificateHost.
IoResult<CertificatePair> make_certificate();
inline constexpr std::string_view kCertificateHost = "quintavor-link.local";

std::string sha256_hex(std::string_view bytes);
// "what: " and the TLS library's first queued error (which is then cleared), or "what" alone.
std::string openssl_error(std::string_view what);

}  // namespace tz::app::phone_link
