#include "app/shell/window/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>

namespace tz::app::shell {

const Asset* find_asset(AssetTable table, std::string_view path) {
  auto it =
      std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.path == path; });
  return it == table.end() ? nullptr : &*it;
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &decoded,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size)
    return fail(Error::message(fmt::format("embedded asset {} is damaged", asset.path)));
  return out;
}

std::string page_path(std::string_view request_path) {
  std::string path(request_path.empty() ? "/" : request_path);
  if (path.back() == '/') path += "index.html";
  return path;
}

}  // namespace tz::app::shell
