// Fuzzes the re-shoot snapshot readers over files, as they meet them: the first byte picks the
// manifest reader (with its shape checks) or the PLY header walk of the spherical-harmonics
// degree. Any input either loads or fails with an error; a loaded manifest written back loads
// to the same record.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sfm/inputs/reshoot_snapshot.h"

namespace {

namespace stdfs = std::filesystem;

const stdfs::path& folder() {
  static const stdfs::path p = [] {
    stdfs::path d = stdfs::temp_directory_path() / ("fuzz-snapshot-" + std::to_string(::getpid()));
    stdfs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(folder(), ec);
    });
    return d;
  }();
  return p;
}

void write(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    write(folder() / "snapshot.json", body);
    auto s = tz::sfm::load_snapshot(folder());
    if (!s) return 0;
    const std::string text = s->to_json().pretty();
    write(folder() / "snapshot.json", text);
    auto again = tz::sfm::load_snapshot(folder());
    if (!again || !(*again == *s)) {
      std::fprintf(stderr, "a loaded manifest does not load back the same:\n%s\n", text.c_str());
      std::abort();
    }
  } else {
    write(folder() / "model.ply", body);
    auto degree = tz::sfm::gaussian_sh_degree(folder() / "model.ply");
    if (degree && *degree && **degree > 3) std::abort();
  }
  return 0;
}
