// SHA-256 of a large file through crypto::sha256_file against `openssl dgst -sha256`, each as a
// whole fresh process on the same file, interleaved round by round. The file (1 GiB unless
// TZ_BENCH_SHA_MIB says otherwise) is made in a temporary folder, read once to warm the page
// cache, and removed at exit. `sha256_bench --hash FILE` is our side: one hash, printed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"

namespace {

namespace stdfs = std::filesystem;

stdfs::path make_file(uint64_t bytes) {
  const stdfs::path file = tz::bench::temp_dir() / "data.bin";
  auto fd = tz::fs::create_exclusive(file, 0600);
  if (!fd) std::abort();
  std::string chunk(1 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t written = 0; written < bytes; written += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (int k = 0; k < 8; ++k) chunk[i + k] = static_cast<char>(x >> (8 * k));
    }
    if (!tz::fs::write_all(fd->get(), chunk)) std::abort();
  }
  (void)fd->close();
  return file;
}

std::string read_text(const stdfs::path& p) {
  auto t = tz::fs::read_file(p);
  return t ? *t : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hash") == 0) {
    auto d = tz::crypto::sha256_file(argv[2]);
    if (!d) return 1;
    std::printf("%s  %s\n", tz::crypto::hex(*d).c_str(), argv[2]);
    return 0;
  }
  const char* mib_env = std::getenv("TZ_BENCH_SHA_MIB");
  const uint64_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;
  const stdfs::path file = make_file(mib << 20);
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();

  // Both sides agree on the digest (and the page cache is warm from here on).
  const stdfs::path ours_out = tz::bench::temp_dir() / "ours.txt";
  const stdfs::path peer_out = tz::bench::temp_dir() / "peer.txt";
  tz::bench::time_process({self, "--hash", file.string()}, ours_out.string());
  tz::bench::time_process({"/usr/bin/openssl", "dgst", "-sha256", "-r", file.string()},
                          peer_out.string());
  const std::string ours = read_text(ours_out), peer = read_text(peer_out);
  if (ours.substr(0, 64) != peer.substr(0, 64)) {
    std::fprintf(stderr, "digests differ: %s / %s\n", ours.c_str(), peer.c_str());
    return 1;
  }
  const std::string what = "SHA-256 of " + std::to_string(mib) + " MiB";
  tz::bench::compare_processes(what.c_str(), {self, "--hash", file.string()}, "openssl dgst",
                               {"/usr/bin/openssl", "dgst", "-sha256", file.string()}, 7);
  return 0;
}
