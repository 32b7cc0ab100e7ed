#pragma once
// The background cut-out's model lock: the one model file the cut-out accepts (its digest, size,
// tensor names, input side and download addresses), compiled into the program, and the file
// digest that proves a model file is that one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tz::engines::cutout {

struct ModelLock {
  std::string name;
  std::string file_name;
  std::string sha256;  // 64 lower-case hexadecimal digits
  uint64_t size = 0;
  std::string input_name;
  std::string output_name;
  uint32_t input_size = 0;
  std::vector<std::string> urls;  // tried in this order
};

// Reads a lock document: all eight keys required, other keys ignored.
Result<ModelLock> parse_model_lock(std::string_view json);
// The compiled-in lock (its digest, size and addresses are build settings); a document that does
// not parse is a programming error and aborts.
ModelLock model_lock();

// SHA-256 of the whole file, read in 1 MiB blocks, as lower-case hexadecimal text.
Result<std::string> file_sha256(const std::filesystem::path& path);

// The text of a cut-out failure as the interface shows it: "cancelled" for a cancellation,
// otherwise the failure's own text.
std::string failure_text(const Error& e);

}  // namespace tz::engines::cutout
