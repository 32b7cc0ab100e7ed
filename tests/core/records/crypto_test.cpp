/*
 * Checks the hashing, random and base64 helpers against published vectors and against one another.
 * The in-memory SHA-256 is pinned to known digests first and then serves as the reference for the
 * incremental, field and file forms. Base64 is tested by encoding and decoding the same table in
 * both alphabets, then by text the strict decoders must refuse. File tests work in a temporary
 * folder of their own.
 */
#include "core/records/crypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/files/fs.h"
#include "core/result_checks.h"

namespace tz::crypto {
namespace {

namespace stdfs = std::filesystem;

// Owns a fresh folder for one test. The destructor removes it even when a failed assertion returns
// early.
struct TempDir {
  stdfs::path path;
  TempDir() {
    std::string t = (stdfs::temp_directory_path() / "tz-crypto-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The overload with an error code does not report failure by throwing, which matters because
    // an exception leaving a destructor ends the program.
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

void write(const stdfs::path& p, std::string_view data) {
  // The stream is a temporary, so it is closed and flushed at the end of the statement and the
  // file can be read straight after.
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(Sha256, KnownVectorsAndIncrementalForm) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes is exactly 15625 blocks of 64, so the padding has to go into a block of its
  // own.
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  Sha256 h;
  h.update("a");
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // finish starts a new message.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Sha256, FieldsAreLengthPrefixedLittleEndian) {
  Sha256 h;
  // A field is hashed as its length in eight bytes, lowest byte first, followed by its content.
  // update_u64_le adds the eight bytes of the number with no length before them.
  h.update_field("ab");
  h.update_u64_le(0x0102030405060708ull);
  // The explicit sizes are needed because the text holds zero bytes, at which a plain literal
  // would be cut off.
  std::string expect = std::string("\x02\0\0\0\0\0\0\0", 8) + "ab" +
                       std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  EXPECT_EQ(h.finish(), sha256(expect));
  // Length prefixes keep ("ab","c") apart from ("a","bc").
  Sha256 x, y;
  x.update_field("ab");
  x.update_field("c");
  y.update_field("a");
  y.update_field("bc");
  EXPECT_NE(x.finish(), y.finish());
}

TEST(Sha256File, MatchesInMemoryDigestAcrossChunks) {
  TempDir dir;
  std::string data;
  // The size is 2.5 MiB plus 17 bytes, so the last block is a partial one. The shifted term
  // changes the pattern every 512 bytes, so a block read twice or out of order would alter the
  // digest.
  for (size_t i = 0; i < (5u << 19) + 17; ++i) data += static_cast<char>((i * 131) ^ (i >> 9));
  write(dir.path / "f", data);
  write(dir.path / "empty", "");
  auto d = sha256_file(dir.path / "f");
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(*d, sha256(data));
  auto e = sha256_file(dir.path / "empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(hex(*e), sha256_hex(""));
}

TEST(Sha256File, AnyBlockSizeGivesTheSameDigest) {
  TempDir dir;
  std::string data;
  for (size_t i = 0; i < 200'000; ++i) data += static_cast<char>(i * 37 ^ (i >> 5));
  write(dir.path / "f", data);
  // Covers single bytes, a size that is no multiple of the 64-byte hash block, and 300,000, which
  // is larger than the 200,000-byte file. The block size may affect speed but not the result.
  for (size_t block : {size_t{1}, size_t{4095}, size_t{65536}, size_t{300'000}, kFileHashBlock}) {
    SCOPED_TRACE(block);
    // A new descriptor for each size starts at the beginning of the file, whatever the previous
    // round read.
    auto fd = fs::open(dir.path / "f", O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(value_of(sha256_fd(fd->get(), nullptr, block)), sha256(data));
  }
}

TEST(Sha256File, ErrorsAndCancellation) {
  TempDir dir;
  auto missing = sha256_file(dir.path / "nope");
  ASSERT_FALSE(missing);
  // The pointer is asserted before it is used, since an error need not come from I/O:
  // cancellation, below, is told apart by is_cancelled().
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_TRUE(missing.error().io_error()->not_found());

  EXPECT_FALSE(sha256_file(dir.path));  // a folder cannot be read

  write(dir.path / "f", std::string(3 << 20, 'x'));
  CancellationToken token;
  // Cancelled before the call, so the result does not depend on timing: a readable file still has
  // to give a cancellation error and no digest.
  token.cancel();
  auto c = sha256_file(dir.path / "f", &token);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
}

TEST(Hmac, Rfc4231VectorsAndEmptyKey) {
  EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hex(hmac_sha256(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Keys 0: the values CPython's own SipHash-1-3 gives under PYTHONHASHSEED=0.
TEST(SipHash13, KnownVectors) {
  EXPECT_EQ(siphash13("abc"), 13851880170939887858ull);
  EXPECT_EQ(siphash13("hello world"), 12804282289674824842ull);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_TRUE(equal_constant_time("secret", "secret"));
  // The difference sits in the last byte, so the comparison has to reach the end. In the next case
  // one text is a prefix of the other and the length decides.
  EXPECT_FALSE(equal_constant_time("secret", "secreT"));
  EXPECT_FALSE(equal_constant_time("secret", "secret2"));
  EXPECT_FALSE(equal_constant_time("", "x"));
}

TEST(Random, BytesAndUuids) {
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two draws of 32 random bytes match by chance with odds of 1 in 2^256, so equality means the
  // source is broken.
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(random_bytes(0));
  // Asking for no bytes is a valid request with an empty result, not an error.
  EXPECT_TRUE(random_bytes(0)->empty());

  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, which are
  // the hex digits whose top two bits are 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Base64, Rfc4648VectorsBothAlphabets) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* url;
  };
  // The rows cover the possible remainders modulo three, which decide the padding. The last row's
  // bits split into 62, 63, 62, 63, the two values whose characters differ between the alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.padded);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    auto d = base64_decode(c.padded);
    ASSERT_TRUE(d) << c.padded;
    EXPECT_EQ(*d, c.plain);
    auto u = base64url_decode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(*u, c.plain);
  }
  std::string all;
  // Includes the zero byte and bytes above 127, which text handling could cut short or
  // sign-extend.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(value_of(base64_decode(base64_encode(all))), all);
  EXPECT_EQ(value_of(base64url_decode(base64url_encode(all))), all);
  // 32 bytes are 256 bits, which need 43 characters of 6 bits; the padded form would have 44.
  EXPECT_EQ(base64url_encode(std::string(32, '\x01')).size(), 43u);
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
  // Besides wrong padding, whitespace and the other alphabet, this refuses spare bits that are not
  // zero. "Zg==" decodes to "f", and "Zh==" differs from it just in bits that carry no data, so
  // accepting both would give one value two spellings.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg=a", "Zm9v\n", " Zm9v",
                          "Zm9v====", "Zh==", "Zm9=", "Zm-v", "Zm_v", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Here padding itself is an error. A lone "Z" holds 6 bits, too few for a byte, and "Zh" again
  // has spare bits set.
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm+v", "Zm/v", "Zm9v Zg"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tz::crypto
