// SHA-256 of a large file through crypto::sha256_file, next to the system's sha256sum on the
// same file. The file (1 GiB unless TZ_BENCH_SHA_MIB says otherwise) is created in a temporary
// folder, read once to warm the page cache, and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "core/fs.h"

namespace {

namespace stdfs = std::filesystem;

// Input shared by the two file benchmarks. The constructor creates the folder, the file and the
// reference digest that both must reproduce; the destructor deletes the folder.
struct BenchFile {
  stdfs::path dir;
  stdfs::path file;
  uint64_t bytes = 0;
  std::string expected;

  BenchFile() {
    const char* mib_env = std::getenv("TZ_BENCH_SHA_MIB");
    // The variable counts MiB, and text that does not start with a number gives 0, hence an empty
    // file. The shift turns it into bytes: 1024 becomes 1,073,741,824.
    uint64_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;
    bytes = mib << 20;
    std::string t = (stdfs::temp_directory_path() / "tz-sha-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    file = dir / "data.bin";
    auto fd = tz::fs::create_exclusive(file, 0600);
    if (!fd) std::abort();
    std::string chunk(1 << 20, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < bytes; written += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        // A xorshift step: a nonzero state never becomes zero, so the seed must not be 0. Each
        // state fills eight bytes, lowest first.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (int k = 0; k < 8; ++k) chunk[i + k] = static_cast<char>(x >> (8 * k));
      }
      if (!tz::fs::write_all(fd->get(), chunk)) std::abort();
    }
    (void)fd->close();
    expected = tz::crypto::hex(*tz::crypto::sha256_file(file));  // also warms the page cache
  }
  ~BenchFile() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

BenchFile& bench_file() {
  // Built on the first call, so a run filtered to the in-memory benchmark writes no file.
  static BenchFile f;
  return f;
}

void BM_Sha256File(benchmark::State& state) {
  BenchFile& f = bench_file();
  tz::CancellationToken token;
  for (auto _ : state) {
    auto d = tz::crypto::sha256_file(f.file, &token);
    if (!d || tz::crypto::hex(*d) != f.expected) state.SkipWithError("wrong digest");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_Sha256sumCommand(benchmark::State& state) {
  BenchFile& f = bench_file();
  const std::string cmd = "sha256sum '" + f.file.string() + "'";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("cannot run sha256sum");
      break;
    }
    // Only the 64 hex digits are read, not the file name after them. The 65th byte stays zero, so
    // the array compares as a C string.
    char out[65] = {};
    size_t n = std::fread(out, 1, 64, p);
    int rc = ::pclose(p);
    if (rc != 0 || n != 64 || f.expected != out) state.SkipWithError("sha256sum disagrees");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_Sha256Memory(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(tz::crypto::sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
// The hashing happens in a child process, outside this process's CPU time, so the rate must come
// from wall time.
BENCHMARK(BM_Sha256sumCommand)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Sha256Memory)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
