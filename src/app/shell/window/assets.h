#pragma once
// The embedded web interface: every file of its build, stored Brotli-compressed in the program
// under its path ("/index.html", "/theme-boot.js", "/assets/...") with its media type, and
// served decompressed by the window's page scheme.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tz::app::shell {

struct Asset {
  std::string_view path;
  std::string_view mime;
  const unsigned char* compressed;
  size_t compressed_size;
  size_t size;  // decompressed
};

using AssetTable = std::span<const Asset>;

// By exact path; nullptr when the table has none.
const Asset* find_asset(AssetTable table, std::string_view path);
// The asset's bytes; an error when the stored data does not decompress to its recorded size.
Result<std::string> decompress(const Asset& asset);

// The page path a request asks for: "/" and a folder path ending in "/" mean its index.html.
std::string page_path(std::string_view request_path);

// The program's table, generated from the web build (defined by the program, not the library).
AssetTable ui_assets();

}  // namespace tz::app::shell
