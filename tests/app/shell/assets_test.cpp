/*
 * Checks how a request path reaches an embedded page. The path goes through page_path, then
 * find_asset, then decompress, against a one-row table whose bytes are Brotli-packed in the test
 * itself.
 */
#include "app/shell/window/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace tz::app::shell {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // In: the room in the buffer. Out: the bytes written, to which the buffer is then cut.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, FindsByExactPathAndDecompresses) {
  const std::string page = "<!doctype html><title>Quintavor</title>";
  auto packed = compress(page);
  // The row points into `packed`, which must outlive the table and its copies.
  const Asset table[] = {{"/index.html", "text/html", packed.data(), packed.size(), page.size()}};
  const Asset* found = find_asset(table, page_path("/"));
  ASSERT_TRUE(found);
  auto bytes = decompress(*found);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, page);
  EXPECT_EQ(find_asset(table, "/INDEX.html"), nullptr);
  EXPECT_EQ(find_asset(table, "index.html"), nullptr);

  // Stored bytes that do not give the recorded size are refused, never served short.
  Asset damaged = table[0];
  // The stream is whole but yields one byte less than recorded.
  damaged.size += 1;
  EXPECT_FALSE(decompress(damaged));
  damaged = table[0];
  // Here the recorded size is right, but the stream breaks off two bytes early.
  damaged.compressed_size -= 2;
  EXPECT_FALSE(decompress(damaged));
}

TEST(EmbeddedAssets, FolderPathsMeanTheirIndex) {
  EXPECT_EQ(page_path(""), "/index.html");
  EXPECT_EQ(page_path("/editor/"), "/editor/index.html");
  EXPECT_EQ(page_path("/assets/index.js"), "/assets/index.js");
}

}  // namespace
}  // namespace tz::app::shell
