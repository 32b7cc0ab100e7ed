#pragma once
// SHA-256, HMAC-SHA256, SipHash-1-3, operating-system random bytes, UUID v4 and base64, over
// OpenSSL.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/threads/cancel.h"

namespace tz::crypto {

using Digest = std::array<uint8_t, 32>;

std::string hex(const uint8_t* data, size_t n);  // lower-case
std::string hex(const Digest& d);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // Appends a text field preceded by its byte length as a 64-bit little-endian integer.
  void update_field(std::string_view s);
  void update_u64_le(uint64_t v);
  Digest finish();
  std::string finish_hex() { return hex(finish()); }

 private:
  void* ctx_;
};

Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
// Files are hashed in blocks of this many bytes unless the caller names another size: small
// enough to stay in the cache between the read and the hash.
inline constexpr size_t kFileHashBlock = 256 << 10;
// Hashes a file block by block, checking `cancel` before every read.
Result<Digest> sha256_file(const std::filesystem::path& p,
                           const CancellationToken* cancel = nullptr);
// The same over an open descriptor, read from its current offset to its end, `block` bytes at a
// time.
Result<Digest> sha256_fd(int fd, const CancellationToken* cancel = nullptr,
                         size_t block = kFileHashBlock);

Digest hmac_sha256(std::string_view key, std::string_view data);
// SipHash-1-3 with both keys 0, as a 64-bit number (the digest's bytes little-endian).
uint64_t siphash13(std::string_view data);
// Constant-time comparison.
bool equal_constant_time(std::string_view a, std::string_view b);

Result<std::string> random_bytes(size_t n);
std::string uuid_v4();  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case

// Standard alphabet with "=" padding. Decoding is strict: no white space, padding only at the
// end and only as the padded form needs, zero trailing bits.
std::string base64_encode(std::string_view data);
Result<std::string> base64_decode(std::string_view text);
// URL-safe alphabet ("-", "_") without padding, decoded just as strictly.
std::string base64url_encode(std::string_view data);
Result<std::string> base64url_decode(std::string_view text);

}  // namespace tz::crypto
