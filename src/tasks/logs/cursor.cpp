/*
 * Makes and checks signed paging tokens. Encoding dumps a cursor to JSON, computes an HMAC-SHA-256
 * tag over those bytes and writes both in hexadecimal; decoding reverses this and parses the JSON
 * only once the tag has matched. Both take the key from one mutex-guarded slot, filled on first
 * use. Because the key lives in memory only, tokens from an earlier process fail the tag check.
 */
#include "tasks/logs/cursor.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::tasks::logs {

namespace {

constexpr auto kPosition = json::record<Position>(
    "Position", json::skip_unknown, json::field("identity", &Position::identity),
    json::field("offset", &Position::offset), json::field("anchor", &Position::anchor),
    json::field("rebased", &Position::rebased, json::defaulted),
    json::field("inside_line", &Position::inside_line, json::defaulted));

constexpr auto kCursor =
    json::record<Cursor>("Cursor", json::skip_unknown, json::field("version", &Cursor::version),
                         json::field("task_id", &Cursor::task_id, json::required, json::uuid_codec),
                         json::field("run_id", &Cursor::run_id, json::required, json::uuid_codec),
                         json::field("sources", &Cursor::sources),
                         json::field("all_sources", &Cursor::all_sources, json::defaulted),
                         json::field("files", &Cursor::files));

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts both letter cases, though encode writes lower case. Odd length or a non-hexadecimal
// character gives nullopt, while empty text gives an empty string: for the token "." both halves
// pass here and the tag's size check refuses it.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f" the digits are 4 and 15, and 4 << 4 | 15 is 79.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return crypto::hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Fills `out` from getrandom(2), or from /dev/urandom where the call does not exist.
bool draw_key(std::string& out) {
  out.assign(32, '\0');
  size_t done = 0;
  // A call may return fewer bytes than asked, so the loop continues from `done`. EINTR retries,
  // ENOSYS moves on to the device file, and other errors fail the draw.
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOSYS) break;
    if (got < 0) return false;
    done += static_cast<size_t>(got);
  }
  if (done == out.size()) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < out.size()) {
    ssize_t got = ::read(fd, out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  // An early end or a read error leaves `done` short, so a partly filled key is reported as a
  // failure and never installed.
  return done == out.size();
}

std::mutex key_mu;
std::optional<std::string> installed_key;  // guarded by key_mu; never written or logged

}  // namespace

TZ_JSON_RECORD(Position, kPosition)
TZ_JSON_RECORD(Cursor, kCursor)

ServiceError invalid_cursor() {
  return ServiceError("INVALID_CURSOR", "日志 cursor 无效");
}

ServiceResult<std::string> cursor_key() {
  {
    std::lock_guard lk(key_mu);
    if (installed_key) return *installed_key;
  }
  // Drawn outside the lock; a key installed meanwhile by another thread wins.
  std::string fresh;
  if (!draw_key(fresh)) return service_fail("RANDOM_SOURCE_FAILED", "无法生成日志 cursor 凭据");
  std::lock_guard lk(key_mu);
  // The second check keeps the first key installed. Overwriting it would make cursors already
  // signed by another thread fail to verify.
  if (!installed_key) installed_key = std::move(fresh);
  return *installed_key;
}

ServiceResult<std::string> encode(const Cursor& cursor) {
  const std::string payload = cursor.to_json().dump();
  auto key = cursor_key();
  if (!key) return std::unexpected(std::move(key).error());
  // The tag covers the exact bytes sent, so decode can verify them as received without having to
  // reproduce the same JSON.
  const crypto::Digest tag = crypto::hmac_sha256(*key, payload);
  return hex(payload) + "." + crypto::hex(tag);
}

ServiceResult<Cursor> decode(std::string_view text) {
  // Checked first, so oversized text costs no decoding or hashing.
  if (text.size() > kMaxCursorBytes) return std::unexpected(invalid_cursor());
  // Splits at the first dot. A second dot would land in the tag half, where unhex refuses it.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::unexpected(invalid_cursor());
  auto payload = unhex(text.substr(0, dot));
  if (!payload) return std::unexpected(invalid_cursor());
  auto tag = unhex(text.substr(dot + 1));
  if (!tag) return std::unexpected(invalid_cursor());
  auto key = cursor_key();
  if (!key) return std::unexpected(std::move(key).error());
  const crypto::Digest expected = crypto::hmac_sha256(*key, *payload);
  const std::string_view expected_view(reinterpret_cast<const char*>(expected.data()),
                                       expected.size());
  // The sizes are compared first, then the contents in a time that does not depend on where they
  // differ.
  if (tag->size() != expected.size() || !crypto::equal_constant_time(*tag, expected_view))
    return service_fail("CURSOR_INVALID_OR_EXPIRED",
                        "cursor 无效或应用已重启，请清空 cursor 重新读取");
  // A matching tag proves only that this process signed the bytes; they must still parse as a
  // cursor.
  auto cursor = json::from_text<Cursor>(*payload);
  if (!cursor) return std::unexpected(invalid_cursor());
  return std::move(*cursor);
}

}  // namespace tz::tasks::logs
