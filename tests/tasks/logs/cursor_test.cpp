/*
 * Checks the text form of a log cursor: the hexadecimal JSON payload, a dot, and a hexadecimal
 * HMAC-SHA256 tag made with a key held by the process. The tests encode a sample, damage or
 * re-sign the text, and look at the error code decode returns. Text of the wrong shape, and a
 * signed payload that is no cursor, give INVALID_CURSOR; a well-formed text whose tag does not
 * match gives CURSOR_INVALID_OR_EXPIRED.
 */
#include "tasks/logs/cursor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>
#include <vector>

#include "core/records/crypto.h"
#include "core/result_checks.h"

namespace tz::tasks::logs {
namespace {

Cursor sample() {
  Cursor c;
  c.task_id = "00000001-0000-4000-8000-000000000000";
  c.run_id = "00001001-0000-4000-8000-000000000000";
  c.sources = {"activity-x", "colmap"};
  c.all_sources = true;
  c.files["colmap"] = Position{"2049:17", 4096, std::string(64, 'a'), false, true};
  return c;
}

std::string code_of(const ServiceResult<Cursor>& r) {
  return r ? "ok" : r.error().code;
}

std::string hex_of(std::string_view bytes) {
  return crypto::hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(LogCursor, EncodesDeterministicallyAndDecodesInEitherCase) {
  auto text = encode(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 26), "7b2276657273696f6e223a312c");
  const size_t dot = text->find('.');
  // A SHA-256 tag has 32 bytes, so 64 hexadecimal digits follow the dot.
  EXPECT_EQ(text->size() - dot - 1, 64u);
  EXPECT_EQ(value_of(encode(sample())), *text);
  auto back = decode(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample());
  std::string upper = *text;
  // The tag covers the payload's bytes, not their hexadecimal spelling, so changing the case
  // leaves it valid. The cast matters because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(code_of(decode(upper)), "ok");
}

TEST(LogCursor, TamperedTruncatedOrForeignCursorsAreRefused) {
  const std::string good = value_of(encode(sample()));
  const size_t dot = good.find('.');
  std::string flipped = good;
  // The replacement is still a hexadecimal digit and always differs from the old one, so the text
  // passes the shape check and fails only at the tag.
  flipped[40] = flipped[40] == '0' ? '1' : '0';
  std::string tag_flipped = good;
  tag_flipped.back() = tag_flipped.back() == '0' ? '1' : '0';
  // Signed correctly but with another key, as an earlier process would have.
  const std::string payload = sample().to_json().dump();
  const std::string foreign =
      hex_of(payload) + "." + crypto::hex(crypto::hmac_sha256(std::string(32, 'k'), payload));
  // Padded to exactly one byte over kMaxCursorBytes.
  const std::string long_text = good + std::string(kMaxCursorBytes + 1 - good.size(), '0');

  struct Case {
    std::string name, text, code;
  };
  // Deleting one digit leaves an odd count, which is no whole number of bytes, so the shape check
  // refuses it. Cutting two digits leaves a well-formed 31-byte tag that merely fails to match. A
  // lone dot is two empty but valid halves, so it too gets as far as the tag.
  const std::vector<Case> cases = {
      {"empty", "", "INVALID_CURSOR"},
      {"no dot", good.substr(0, dot), "INVALID_CURSOR"},
      {"just a dot", ".", "CURSOR_INVALID_OR_EXPIRED"},
      {"payload digit changed", flipped, "CURSOR_INVALID_OR_EXPIRED"},
      {"payload digit deleted", good.substr(0, 10) + good.substr(11), "INVALID_CURSOR"},
      {"tag digit changed", tag_flipped, "CURSOR_INVALID_OR_EXPIRED"},
      {"tag cut short", good.substr(0, good.size() - 2), "CURSOR_INVALID_OR_EXPIRED"},
      {"tag of odd length", good.substr(0, good.size() - 1), "INVALID_CURSOR"},
      {"second dot", good + ".00", "INVALID_CURSOR"},
      {"not hexadecimal", "zz" + good.substr(2), "INVALID_CURSOR"},
      {"other key", foreign, "CURSOR_INVALID_OR_EXPIRED"},
      {"32769 bytes", long_text, "INVALID_CURSOR"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(decode(c.text)), c.code) << c.name;
  EXPECT_EQ(error_of(decode("")).message, "日志 cursor 无效");
  EXPECT_EQ(error_of(decode(foreign)).message, "cursor 无效或应用已重启，请清空 cursor 重新读取");
}

TEST(LogCursor, ASignedPayloadThatIsNotACursorIsInvalid) {
  // Signing with the process's own key gets any payload past the tag check, so these cases reach
  // the JSON parsing behind it.
  auto key = cursor_key();
  ASSERT_TRUE(key);
  auto signed_text = [&](std::string payload) {
    return hex_of(payload) + "." + crypto::hex(crypto::hmac_sha256(*key, payload));
  };
  const std::string valid = sample().to_json().dump();
  EXPECT_EQ(code_of(decode(signed_text(valid + " \n\t"))), "ok");
  EXPECT_EQ(code_of(decode(signed_text(valid + "x"))), "INVALID_CURSOR");
  EXPECT_EQ(code_of(decode(signed_text(R"({"version":1})"))), "INVALID_CURSOR");
  // Defaults and skipped keys.
  auto minimal = decode(
      signed_text(R"({"version":2,"task_id":"00000001-0000-4000-8000-000000000000",)"
                  R"("run_id":"00001001-0000-4000-8000-000000000000","sources":[],"extra":0,)"
                  R"("files":{"a":{"identity":"1:2","offset":3,"anchor":"x"}}})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->version, 2u);
  EXPECT_FALSE(minimal->all_sources);
  EXPECT_FALSE(minimal->files.at("a").rebased);
}

TEST(LogCursor, ConcurrentFirstCallersShareOneKey) {
  // Sized before the threads start: each thread writes to its own element, and the vector must not
  // reallocate under those references.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&k] { k = value_of(cursor_key()); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(keys[0].size(), 32u);
}

}  // namespace
}  // namespace tz::tasks::logs
