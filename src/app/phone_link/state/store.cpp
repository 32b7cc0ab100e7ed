/*
 * Keeps the phone link's identity in one folder: a JSON state with this computer's id, name and
 * paired devices, and a self-signed P-256 certificate with its private key. load_state starts a
 * new state when the file is absent or does not parse, and certificate makes a new pair unless
 * both of its files can be read. These files are written through write_atomic_at, which fills a
 * temporary sibling and renames it over the target. Names are resolved against a folder
 * descriptor, or as plain paths when that is AT_FDCWD, in which case the directories are created
 * here first. The captures root has its own descriptor, opened on first use under a mutex.
 */
#include "app/phone_link/state/store.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/text/utf8.h"

namespace tz::app::phone_link {

namespace stdfs = std::filesystem;

namespace {

constexpr auto kDevice = json::record<Device>(
    "Device", json::skip_unknown, json::field("deviceId", &Device::deviceId, json::required),
    json::field("name", &Device::name, json::required),
    json::field("keySha256", &Device::keySha256, json::required),
    json::field("pairedAt", &Device::pairedAt, json::required));

// A state without "devices" still loads, with the default list; one without pcId or pcName fails
// to parse, and load_state then treats the file as damaged.
constexpr auto kLinkState = json::record<LinkState>(
    "LinkState", json::skip_unknown, json::field("pcId", &LinkState::pcId, json::required),
    json::field("pcName", &LinkState::pcName, json::required),
    json::field("devices", &LinkState::devices, json::defaulted));

IoError other(std::string message) {
  return IoError::custom(std::move(message));
}

// Keeps an I/O error as it is, so that its error number survives for callers that test it;
// otherwise the innermost message is used, and the full display text only when there is none.
IoError from_error(const Error& e) {
  if (const IoError* io = e.io_error()) return *io;
  if (const std::string* t = e.innermost().text()) return other(*t);
  return other(e.display());
}

// The state files are small; anything larger is not one of them.
constexpr uint64_t kMaxStateFileBytes = 4 << 20;

// Reads the regular file `name` inside the folder `dirfd`, never following a link there.
IoResult<std::string> read_file_at(int dirfd, const stdfs::path& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is then
  // checked on the descriptor itself, so the file checked is the file read.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  fs::Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  auto bytes = fs::read_all(std::move(held), kMaxStateFileBytes);
  if (!bytes) return std::unexpected(from_error(bytes.error()));
  return std::move(*bytes);
}

// The parent of a bare file name is an empty path, which cannot be opened, so it is replaced by
// "." to mean the base folder itself.
Status fsync_folder_at(int dirfd, const stdfs::path& folder) {
  if (dirfd == AT_FDCWD) return fs::fsync_dir(folder.empty() ? stdfs::path(".") : folder);
  const int fd =
      ::openat(dirfd, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  fs::Fd held(fd);
  return fs::fsync_fd(fd);
}

IoResult<LinkState> fresh_state(int dirfd, const stdfs::path& target) {
  LinkState state{crypto::uuid_v4(), default_pc_name(), {}};
  const std::string bytes = state.to_json().pretty();
  // Written beside the target and linked into place only when no state exists yet, so that two
  // first loads at once (also from two processes) leave one state that both return.
  const stdfs::path temporary = target.parent_path() / (".state." + crypto::uuid_v4() + ".new");
  if (auto w = write_atomic_at(dirfd, temporary, bytes); !w) return std::unexpected(w.error());
  const int linked = ::linkat(dirfd, temporary.c_str(), dirfd, target.c_str(), 0);
  // Saved at once, because the unlink below may change errno.
  const int err = errno;
  ::unlinkat(dirfd, temporary.c_str(), 0);
  if (linked != 0) {
    if (err != EEXIST) return std::unexpected(IoError::from_errno(err));
    // Another load created the state first. Its file was complete before it was linked, so it can
    // be read right away, and the state made here is dropped. A parse failure is returned from
    // here, not set aside as load_state does.
    auto existing = read_file_at(dirfd, target);
    if (!existing) return std::unexpected(existing.error());
    auto parsed = json::parse(*existing);
    if (!parsed) return std::unexpected(other(parsed.error().display()));
    auto other_state = LinkState::from_json(*parsed);
    if (!other_state) return std::unexpected(other(other_state.error().display()));
    return std::move(*other_state);
  }
  (void)fsync_folder_at(dirfd, target.parent_path());
  return state;
}

}  // namespace

TZ_JSON_RECORD(Device, kDevice)
TZ_JSON_RECORD(LinkState, kLinkState)

std::string sha256_hex(std::string_view bytes) {
  return crypto::sha256_hex(bytes);
}

// Reports the earliest error in this thread's OpenSSL queue, then empties the queue so that a
// later failure does not pick up a stale entry. With an empty queue the result is `what` alone.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return code ? std::string(what) + ": " + buf : std::string(what);
}

std::string default_pc_name() {
  // The zeroed buffer is passed one byte short, so the name stays terminated even when it is cut
  // off.
  char host[256] = {0};
  std::string name;
  if (::gethostname(host, sizeof host - 1) == 0) name = utf8::lossy(host);
  if (name.empty()) name = "Quintavor PC";
  return std::string(utf8::first_chars(name, 60));
}

IoResult<std::string> random_token() {
  auto bytes = crypto::random_bytes(32);
  if (!bytes) return std::unexpected(other("system random source"));
  return crypto::base64url_encode(*bytes);
}

IoStatus write_atomic(const stdfs::path& target, std::string_view bytes, unsigned mode) {
  std::error_code ec;
  const stdfs::path parent = target.parent_path();
  // A bare file name has an empty parent: there is no directory to create.
  if (!parent.empty()) {
    stdfs::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  return write_atomic_at(AT_FDCWD, target, bytes, mode);
}

// Replaces `target` in one step, so a reader finds either the old bytes or the new ones. The
// temporary file lies in the same folder because a rename cannot cross filesystems. The folder
// must already exist; write_atomic creates it first for plain paths.
IoStatus write_atomic_at(int dirfd, const stdfs::path& target, std::string_view bytes,
                         unsigned mode) {
  const stdfs::path parent = target.parent_path();
  const stdfs::path temporary =
      parent / ("." + target.filename().string() + "." + crypto::uuid_v4() + ".tmp");
  int fd = ::openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Takes the error number as an argument, so it is read before close and unlink can overwrite
  // errno.
  auto fail = [&](int err) -> IoStatus {
    ::close(fd);
    ::unlinkat(dirfd, temporary.c_str(), 0);
    return std::unexpected(IoError::from_errno(err));
  };
  // The umask may have removed bits from `mode` at creation, so any mode but 0666 is set again
  // exactly; with 0666 the umask is left to decide.
  if (mode != 0666 && ::fchmod(fd, mode) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    ::unlinkat(dirfd, temporary.c_str(), 0);
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::renameat(dirfd, temporary.c_str(), dirfd, target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, temporary.c_str(), 0);
    return std::unexpected(IoError::from_errno(err));
  }
  (void)fsync_folder_at(dirfd, parent);
  return {};
}

IoResult<LinkState> Store::load_state() const {
  const stdfs::path path = name("state.json");
  auto bytes = read_file_at(folder(), path);
  if (!bytes) {
    // Only a missing file leads to a new state. Any other read failure is returned, since starting
    // over would lose the pcId and the paired devices.
    if (!bytes.error().not_found()) return std::unexpected(bytes.error());
    if (folder() == AT_FDCWD) {
      std::error_code ec;
      stdfs::create_directories(root_, ec);
      if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    }
    return fresh_state(folder(), path);
  }
  // Bad JSON and well-formed JSON that does not fit the record end in the same `state` error, so
  // both are set aside below.
  auto parsed = json::parse(*bytes);
  Result<LinkState> state =
      parsed ? LinkState::from_json(*parsed) : Result<LinkState>(std::unexpected(parsed.error()));
  if (state) return std::move(*state);
  // A damaged state file is kept aside for the user, and pairing starts again.
  const stdfs::path aside =
      name("state.json.corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr))));
  spdlog::warn("phone link: state.json is unreadable ({}); kept as {}", state.error().display(),
               (root_ / aside.filename()).string());
  // ENOENT means the file went away after it was read, for example moved aside by another load;
  // fresh_state then creates a state or adopts the one that load made.
  if (::renameat(folder(), path.c_str(), folder(), aside.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(IoError::from_errno(errno));
  return fresh_state(folder(), path);
}

// Gives one of three values: AT_FDCWD for a store that works from paths, -1 when the opener
// succeeds without yielding a folder, or the open descriptor. The descriptor still belongs to the
// store, so callers must not close it. A failed or empty open is not remembered: a call with
// `create` false can give -1 and a later one with true can still open the folder.
IoResult<int> Store::captures_folder(bool create) const {
  if (!captures_folder_ || !captures_folder_->open) return AT_FDCWD;
  std::lock_guard lock(captures_folder_->mutex);
  if (!captures_folder_->fd) {
    auto opened = captures_folder_->open(create);
    if (!opened) return std::unexpected(from_error(opened.error()));
    captures_folder_->fd = std::move(*opened);
  }
  return captures_folder_->fd ? captures_folder_->fd.get() : -1;
}

IoStatus Store::save_state(const LinkState& state) const {
  if (folder() == AT_FDCWD) return write_atomic(root_ / "state.json", state.to_json().pretty());
  return write_atomic_at(folder(), name("state.json"), state.to_json().pretty());
}

IoResult<CertificatePair> make_certificate() {
  using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return std::unexpected(other(openssl_error("P-256 key generation failed")));
  Cert cert(X509_new(), X509_free);
  if (!cert) return std::unexpected(other(openssl_error("certificate allocation failed")));
  // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  // The top bit of the first byte is cleared to keep the serial positive and within 16 encoded
  // bytes: 0xff becomes 0x7f.
  auto serial = crypto::random_bytes(16);
  if (!serial) return std::unexpected(other("system random source"));
  (*serial)[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The two-digit year form reads 50 to 99 as 19xx, so this is 1975; the end date is past 2049 and
  // needs the four-digit form.
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "750101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "40960101000000Z");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quintavor phone link"), -1, -1,
                             0);
  // Issuer and subject are the same name, and the certificate is signed with its own key. Signing
  // comes last because the signature covers all the fields set before it.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "DNS:" + std::string(kCertificateHost);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert.get(), ext, -1)) {
      X509_EXTENSION_free(ext);
      return std::unexpected(other(openssl_error("certificate extension failed")));
    }
    // X509_add_ext stores a copy, so the extension is freed here on success too.
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(other(openssl_error("certificate signing failed")));
  CertificatePair pair;
  // The first call only measures the length; the second writes and moves `out` past the end, which
  // is why a separate pointer is passed.
  int n = i2d_X509(cert.get(), nullptr);
  pair.certificate.resize(static_cast<size_t>(n));
  auto* out = reinterpret_cast<unsigned char*>(pair.certificate.data());
  i2d_X509(cert.get(), &out);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (!p8) return std::unexpected(other(openssl_error("PKCS#8 encoding failed")));
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  pair.key.resize(static_cast<size_t>(n));
  out = reinterpret_cast<unsigned char*>(pair.key.data());
  i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return pair;
}

IoResult<CertificatePair> Store::certificate() const {
  // The two files only work as a pair, since the certificate carries the public half of the key.
  // If either cannot be read, the other is discarded and both are made anew.
  auto cert = read_file_at(folder(), name("cert.der"));
  auto key = read_file_at(folder(), name("key.der"));
  if (cert && key) return CertificatePair{std::move(*cert), std::move(*key)};
  auto pair = make_certificate();
  if (!pair) return std::unexpected(pair.error());
  // The key is created owner-only from the start: no moment exists in which it is readable by
  // others, whatever an earlier version left beside it.
  if (folder() == AT_FDCWD) {
    std::error_code ec;
    stdfs::create_directories(root_, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  // The key goes first: on a first run stopped between the two writes, cert.der is still missing,
  // so the next call makes a new pair.
  if (auto w = write_atomic_at(folder(), name("key.der"), pair->key, 0600); !w)
    return std::unexpected(w.error());
  if (auto w = write_atomic_at(folder(), name("cert.der"), pair->certificate); !w)
    return std::unexpected(w.error());
  return pair;
}

}  // namespace tz::app::phone_link
