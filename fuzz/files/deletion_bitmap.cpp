// Fuzzes the deletion-bitmap reader: the first 24 bytes choose the editing record (revision,
// Gaussian count, deleted count), the rest is the file. A bitmap is handed out only when it has
// the record's length and deleted count, and no input may allocate beyond the file it gave.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "splat/edits/deletion_mask.h"

using namespace tz::splat;

namespace {

// The reader takes a project folder, so the target works in one temporary folder, removed when
// the fuzzer exits. The path is never destroyed: the exit handler runs after static destructors
// of objects made later.
const std::filesystem::path& project_dir() {
  static const std::filesystem::path* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-mask-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* p = new std::filesystem::path(tmpl);
    std::filesystem::create_directories(*p / "edits");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(project_dir(), ec);
    });
    return p;
  }();
  return *dir;
}

uint64_t u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  tz::splat::GaussianEditing record;
  record.revision = u64(data) % 4;
  record.source_splat_count = u64(data + 8);
  record.deleted_count = u64(data + 16);
  // Without a revision no file is read and the zero bitmap is sized from the record alone.
  if (record.revision == 0) record.source_splat_count %= 1u << 20;
  const std::filesystem::path file = mask_path(project_dir(), record.revision);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 24), static_cast<std::streamsize>(size - 24));
  }
  auto bitmap = read_mask(project_dir(), record);
  if (bitmap) {
    const uint64_t n = record.source_splat_count;
    if (bitmap->size() != n / 8 + (n % 8 != 0)) std::abort();
    auto counted = count_deleted(*bitmap, n);
    if (!counted || *counted != record.deleted_count) std::abort();
    if (record.revision != 0 && fnv1a64(*bitmap) != u64(data + 24 + 44)) std::abort();
  }
  return 0;
}
