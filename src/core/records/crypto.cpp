#include "core/records/crypto.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/files/fs.h"

namespace tz::crypto {

namespace {

// OpenSSL is set up before main, without its exit handler: the handler frees the library's
// per-thread state only for the thread that exits the program, and deletes the key that frees
// it for every other thread, so a worker of the blocking pool that ends after it (its idle
// timeout running out while the program exits) would leave its random generators behind. The
// state of threads that end before stays theirs to free, and the rest ends with the process.
[[maybe_unused]] const bool kOpenSslReady = [] {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    std::fputs("fatal: OpenSSL cannot be initialised\n", stderr);
    std::abort();
  }
  return true;
}();

// SHA-256 fetched once; OpenSSL would otherwise look the algorithm up on every init.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) {
      std::fputs("fatal: OpenSSL provides no SHA-256\n", stderr);
      std::abort();
    }
    return m;
  }();
  return md;
}

[[noreturn]] void openssl_fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

EVP_MD_CTX* ctx_of(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}

// File hashing reads into a page-aligned buffer, so that the kernel's copy and the hash run on
// whole pages from the first call on (a fresh 1 MiB allocation lands 16 bytes past a page).
constexpr size_t kPage = 4096;

struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::string hex(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

std::string hex(const Digest& d) {
  return hex(d.data(), d.size());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_of(ctx_), sha256_md(), nullptr) != 1)
    openssl_fatal("SHA-256 init");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_of(ctx_));
}

void Sha256::update(const void* data, size_t n) {
  if (n == 0) return;
  if (EVP_DigestUpdate(ctx_of(ctx_), data, n) != 1) openssl_fatal("SHA-256 update");
}

void Sha256::update_u64_le(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  update(b, sizeof b);
}

void Sha256::update_field(std::string_view s) {
  update_u64_le(s.size());
  update(s);
}

Digest Sha256::finish() {
  Digest d{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_of(ctx_), d.data(), &len) != 1 || len != d.size())
    openssl_fatal("SHA-256 final");
  // Ready for a new message.
  if (EVP_DigestInit_ex2(ctx_of(ctx_), sha256_md(), nullptr) != 1) openssl_fatal("SHA-256 init");
  return d;
}

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, sha256_md(), nullptr) != 1)
    openssl_fatal("SHA-256");
  return d;
}

std::string sha256_hex(std::string_view data) {
  return hex(sha256(data));
}

Result<Digest> sha256_file(const std::filesystem::path& p, const CancellationToken* cancel) {
  TZ_TRY(fd, fs::open(p, O_RDONLY));
  return sha256_fd(fd.get(), cancel);
}

Result<Digest> sha256_fd(int fd, const CancellationToken* cancel, size_t block) {
  if (block == 0) return fail_errno(EINVAL);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const size_t capacity = (block + kPage - 1) / kPage * kPage;  // aligned_alloc wants a multiple
  std::unique_ptr<char, FreeBuffer> buf(static_cast<char*>(std::aligned_alloc(kPage, capacity)));
  if (!buf) return fail_errno(ENOMEM);
  Sha256 h;
  for (;;) {
    // Fill the whole block where the file allows, so each hash update is one block.
    size_t got = 0;
    bool eof = false;
    while (got < block) {
      if (cancel && cancel->cancelled()) return fail(Error::cancelled());
      ssize_t n = ::read(fd, buf.get() + got, block - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      if (n == 0) {
        eof = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    h.update(buf.get(), got);
    if (eof) break;
  }
  return h.finish();
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned len = 0;
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (key.size() > static_cast<size_t>(INT_MAX)) openssl_fatal("HMAC key length");
  if (!HMAC(sha256_md(), k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len) ||
      len != d.size())
    openssl_fatal("HMAC-SHA256");
  return d;
}

uint64_t siphash13(std::string_view data) {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!m) openssl_fatal("SipHash fetch");
    return m;
  }();
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) openssl_fatal("SipHash context");
  static const unsigned char key[16] = {};
  size_t size = 8;
  unsigned int c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_end()};
  unsigned char out[8] = {};
  size_t written = 0;
  if (!EVP_MAC_init(ctx.get(), key, sizeof key, params) ||
      !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size()) ||
      !EVP_MAC_final(ctx.get(), out, &written, sizeof out) || written != sizeof out)
    openssl_fatal("SipHash-1-3");
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Lengths are not secret; the contents are compared without an early exit.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int step = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), step) != 1)
      return fail(Error::io(IoError::custom("the random number generator failed")));
    done += static_cast<size_t>(step);
  }
  return out;
}

std::string uuid_v4() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Fall back to the kernel directly; a predictable identity must never be handed out.
    size_t got = 0;
    while (got < sizeof b) {
      ssize_t n = getrandom(b + got, sizeof b - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fputs("fatal: no random source for a UUID\n", stderr);
        std::abort();
      }
      got += static_cast<size_t>(n);
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex(b, sizeof b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20);
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  auto u = [&](size_t i) -> uint32_t { return static_cast<unsigned char>(data[i]); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = u(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error decode_error(std::string_view why) {
  return Error::io(IoError::custom(std::string("invalid base64: ") + std::string(why), EINVAL));
}

// Strict decoding: only the alphabet's characters, no white space, canonical trailing bits, and
// padding exactly where the padded form needs it (or nowhere in the unpadded form).
Result<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
  int8_t map[256];
  std::memset(map, -1, sizeof map);
  for (int k = 0; k < 64; ++k)
    map[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);

  size_t len = text.size();
  size_t pads = 0;
  if (padded) {
    if (len % 4 != 0) return fail(decode_error("length is not a multiple of 4"));
    while (pads < 2 && pads < len && text[len - 1 - pads] == '=') ++pads;
    len -= pads;
  } else if (len % 4 == 1) {
    return fail(decode_error("length leaves a single trailing character"));
  }
  std::string out;
  out.reserve(len / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = map[static_cast<unsigned char>(text[i])];
    if (v < 0)
      return fail(decode_error(text[i] == '=' ? "padding inside the text" : "invalid character"));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;
    }
  }
  if (bits >= 6) return fail(decode_error("truncated final group"));
  if (acc != 0) return fail(decode_error("non-zero trailing bits"));
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) {
  return encode(data, kStd, true);
}
Result<std::string> base64_decode(std::string_view text) {
  return decode(text, kStd, true);
}
std::string base64url_encode(std::string_view data) {
  return encode(data, kUrl, false);
}
Result<std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrl, false);
}

}  // namespace tz::crypto
