// Describing and hashing a prepared set of frames (2,000 files of 256 KiB unless
// TZ_BENCH_FRAMES / TZ_BENCH_FRAME_KIB say otherwise) against `sha256sum` over the same files,
// each as a whole fresh process, interleaved round by round. Then the stat-only descriptions of
// the same set, with the read calls and bytes the process made while describing (from
// /proc/self/io), which show that they read no file contents.
// `artifact_describe_bench --describe DIR hash|stat` is our side.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/files/fs.h"
#include "pipeline/artifacts/manifest.h"

namespace {

namespace stdfs = std::filesystem;

struct IoCounts {
  unsigned long long rchar = 0, syscr = 0;
};

IoCounts io_counts() {
  IoCounts c;
  std::ifstream in("/proc/self/io");
  std::string key;
  unsigned long long v = 0;
  while (in >> key >> v) {
    if (key == "rchar:") c.rchar = v;
    if (key == "syscr:") c.syscr = v;
  }
  return c;
}

int describe(const stdfs::path& dir, bool hash) {
  auto files = tz::pipeline::regular_files_recursive(dir);
  if (!files) return 1;
  tz::CancellationToken cancel;
  const IoCounts before = io_counts();
  uint64_t bytes = 0;
  for (const auto& f : *files) {
    auto d = tz::pipeline::describe_file_cancellable(dir, f, hash, cancel);
    if (!d) return 1;
    bytes += d->file_size;
    if (hash) std::printf("%s  %s\n", d->sha256->c_str(), f.c_str());
  }
  const IoCounts after = io_counts();
  if (!hash) {
    // The two reads of /proc/self/io itself are the only read calls expected here.
    std::fprintf(stderr,
                 "stat-only: %zu files (%llu bytes described), %llu read calls, %llu bytes read\n",
                 files->size(), static_cast<unsigned long long>(bytes), after.syscr - before.syscr,
                 after.rchar - before.rchar);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--describe") == 0) {
    return describe(argv[2], std::strcmp(argv[3], "hash") == 0);
  }
  const char* n_env = std::getenv("TZ_BENCH_FRAMES");
  const char* kib_env = std::getenv("TZ_BENCH_FRAME_KIB");
  const size_t n = n_env ? std::strtoull(n_env, nullptr, 10) : 2000;
  const size_t kib = kib_env ? std::strtoull(kib_env, nullptr, 10) : 256;
  const stdfs::path dir = tz::bench::temp_dir() / "frames";
  stdfs::create_directories(dir);
  std::string data(kib << 10, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  std::vector<std::string> peer = {"/usr/bin/sha256sum"};
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k + 8 <= data.size(); k += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(data.data() + k, &x, 8);
    }
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06zu.png", i);
    auto fd = tz::fs::create_exclusive(dir / name, 0644);
    if (!fd || !tz::fs::write_all(fd->get(), data)) return 1;
    peer.push_back((dir / name).string());
  }
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  std::printf("%zu frames of %zu KiB\n", n, kib);
  tz::bench::compare_processes("describe+hash", {self, "--describe", dir.string(), "hash"},
                               "sha256sum", peer, 7);
  tz::bench::time_process({self, "--describe", dir.string(), "stat"});
  return 0;
}
