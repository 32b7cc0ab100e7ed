#include "core/text/redact.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tz::redact {
namespace {

TEST(Redact, LinesControlCharactersAndTrailingSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"\n\n\n", "\n\n"},
      {"one\r\ntwo\r\n", "one\ntwo"},
      {"a\x01"
       "b\x7F"
       "c\tend",
       "abc\tend"},
      {"c1 \xC2\x85 x", "c1  x"},  // U+0085 is a control character
      {"  indented\t \nnext  \t", "  indented\nnext"},
      {"keep  inner   spacing", "keep  inner   spacing"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in, {}), c.out) << c.in;
}

TEST(Redact, PrivateValues) {
  // Longer values first: one mask where the longer value stood.
  EXPECT_EQ(sanitize("dir /home/alice/proj done", {"/home/alice/proj", "/home/alice"}),
            "dir [REDACTED] done");
  // ASCII case is ignored and the mask replaces the text as written.
  EXPECT_EQ(sanitize("User ALICE and Alice", {"alice"}), "User [REDACTED] and [REDACTED]");
  // Values shorter than three characters only where they stand alone.
  EXPECT_EQ(sanitize("al is here, (al) but not alpha or pal_", {"al"}),
            "[REDACTED] is here, ([REDACTED]) but not alpha or pal_");
  EXPECT_EQ(sanitize("bob inside bobcat", {"bob"}), "[REDACTED] inside [REDACTED]cat");
  // A two-character value next to a non-ASCII letter is inside a word.
  EXPECT_EQ(sanitize("éal al", {"al"}), "éal [REDACTED]");
}

TEST(Redact, PrivateValuesForPathsAndEnvironment) {
  ::setenv("USER", "zed", 1);
  ::setenv("HOSTNAME", "box-17", 1);
  ::unsetenv("USERNAME");
  ::unsetenv("COMPUTERNAME");
  auto values = private_values({"C:\\Users\\zed\\scan", "/data/captures/"});
  // Sorted longest first (stable), adjacent duplicates collapsed.
  ASSERT_GE(values.size(), 4u);
  for (size_t i = 1; i < values.size(); ++i) {
    EXPECT_GE(values[i - 1].size(), values[i].size());
    EXPECT_NE(values[i - 1], values[i]);
  }
  auto has = [&](const std::string& v) {
    return std::find(values.begin(), values.end(), v) != values.end();
  };
  EXPECT_TRUE(has("C:\\Users\\zed\\scan"));
  EXPECT_TRUE(has("C:/Users/zed/scan"));
  EXPECT_TRUE(has("captures"));
  EXPECT_TRUE(has("zed"));
  EXPECT_TRUE(has("box-17"));
  // The forward-slash form and the last component are masked on their own too.
  EXPECT_EQ(sanitize("copy C:/Users/zed/scan now", values), "copy [REDACTED] now");
  EXPECT_EQ(sanitize("folder captures ok", values), "folder [REDACTED] ok");
}

TEST(Redact, PrivateLines) {
  const char* masked[] = {
      "Authorization: Bearer abc",
      "my PASS WORD is",
      "Pass Word = x",
      "\"api_key\": \"k\"",
      "enable serialization",
      "device LUID 0x1",
      "gpu uuid=GPU-1",
      "fluid dynamics",
      "user=bob",
      "User : alice",
      "host name: pc",
      "install_id 5",
  };
  for (const char* line : masked)
    EXPECT_EQ(sanitize(std::string("ok\n") + line + "\nafter", {}),
              "ok\n[REDACTED_PRIVATE_LINE]\nafter")
        << line;
  EXPECT_EQ(sanitize("username is fine", {}), "username is fine");
}

TEST(Redact, SuspiciousTokens) {
  struct Case {
    const char* token;
    bool suspicious;
  };
  const Case cases[] = {
      {"C:\\Users\\x", true},
      {"(D:/data)", true},
      {"/usr/lib", true},
      {"https://example.org", true},
      {"a\\b", true},
      {"www.x", true},
      {"www.", true},
      {"www", false},
      {"me@host", true},
      {"WebGPU/WebGL2", false},
      {"WebGL2/WebGPU", false},
      {"MB/s", true},
      {"1/2", false},
      {"10.0.0.1", true},
      {"10.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"fe80::1", true},
      {"addr=192.168.1.4", true},
      {"peer=ip:10.1.2.3", true},
      {"1.2.3", false},
      {"v0.9.1", false},
      {"report.pdf", true},
      {"example.com,", true},
      {"libcuda.so", false},
      {"brush.EXE", false},
      {"model.ply2", false},
      {"x.abcdefghijklmnopq", false},
      {"plain", false},
      {"\"'(,;)'\"", false},
      // A separator alone is masked like any token that begins with "/" or holds "@".
      {"/", true},
      {"@", true},
      {"(/)", true},
      {"//", true},
      {"/a", true},
      {"@a", true},
      {"//host", true},
  };
  for (const auto& c : cases) EXPECT_EQ(suspicious(c.token), c.suspicious) << c.token;
}

TEST(Redact, TokensAndQuotes) {
  EXPECT_EQ(sanitize("open \"C:\\Program Files\\My App\\x.txt\" failed", {}),
            "open [REDACTED] failed");
  EXPECT_EQ(sanitize("open C:\\Program Files\\My App failed", {}),
            "open [REDACTED] [REDACTED] App failed");
  EXPECT_EQ(sanitize("rate 5 MB/s via WebGPU/WebGL2 v1.2.3", {}),
            "rate 5 [REDACTED] via WebGPU/WebGL2 v1.2.3");
  EXPECT_EQ(sanitize("connect 10.0.0.1:80 and [::1]:8080", {}),
            "connect [REDACTED] and [REDACTED]");
  // A lone "/" or "@" between words is masked as well, and so is a path beside them.
  EXPECT_EQ(
      sanitize("预计提取 30 帧（目标 2.00 FPS，候选池 54 帧 / 最高约 9.00 FPS） @ /home/me/v.mp4",
               {}),
      "预计提取 30 帧（目标 2.00 FPS，候选池 54 帧 [REDACTED] 最高约 9.00 FPS） [REDACTED] "
      "[REDACTED]");
  // A suspicious token goes whole: the user text joined to the path by "：" goes with it, also
  // when the path was already masked as a private value.
  EXPECT_EQ(sanitize("不支持的文件路径：/home/me/shots/0003.jpg", {}), "[REDACTED]");
  EXPECT_EQ(sanitize("不支持的文件路径：/home/me/shots/0003.jpg", {"/home/me/shots"}),
            "[REDACTED]");
  EXPECT_EQ(sanitize("/home/me/a：/home/me/b", {}), "[REDACTED]");
  // An unclosed quote keeps the rest of the line in one token.
  EXPECT_EQ(sanitize("x 'unterminated /tmp/a b", {}), "x [REDACTED]");
  EXPECT_EQ(sanitize("x 'it is fine", {}), "x 'it is fine");
}

TEST(Redact, Bounded) {
  EXPECT_EQ(bounded("hello", 10), "hello");
  EXPECT_EQ(bounded("hello", 3), "llo");
  EXPECT_EQ(bounded("hello", 0), "");
  // "é" is two bytes: a cut inside it moves forward to the next boundary.
  EXPECT_EQ(bounded("aéé", 3), "é");
  EXPECT_EQ(bounded("ab\xE4\xB8\xAD", 2), "");
}

}  // namespace
}  // namespace tz::redact
