// Throughput of the process manager's output pumps as whole processes: `process_bench --pump
// FILE` runs `cat FILE` through the manager, which splits the 200 MB of text into lines, hands
// each to an update callback and captures the whole stream (or, with --tail N, its last N
// bytes); the peer is the shell pipeline `cat FILE | wc -l` on the same file. The two are timed
// interleaved, round by round; the file lives in a temporary folder removed at exit.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/process/process.h"

namespace {

namespace stdfs = std::filesystem;
constexpr size_t kBytes = 200u * 1000u * 1000u;

// 200 MB of numbered text lines (about 90 bytes each).
stdfs::path make_file() {
  const stdfs::path p = tz::bench::temp_dir() / "output.txt";
  std::ofstream f(p, std::ios::binary);
  std::string block;
  size_t written = 0;
  for (uint64_t i = 0; written < kBytes; ++i) {
    block += fmt::format("frame {:08} | features 4096 | matches {:6} | elapsed {:.3f} s | ok\n", i,
                         (i * 7919) % 100000, static_cast<double>(i) * 0.0125);
    if (block.size() > (1 << 20)) {
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
      written += block.size();
      block.clear();
    }
  }
  f.write(block.data(), static_cast<std::streamsize>(block.size()));
  return p;
}

int pump(const char* file, std::optional<size_t> tail_limit) {
  auto pm = tz::process::ProcessManager().with_output_tail_limit(tail_limit);
  std::atomic<uint64_t> lines{0};
  tz::process::ProcessSpec spec;
  spec.program = "/bin/cat";
  spec.args = {file};
  spec.on_update = [&lines](const tz::process::ProcessUpdate& u) {
    if (std::holds_alternative<tz::process::ProcessUpdate::Output>(u.event))
      lines.fetch_add(1, std::memory_order_relaxed);
  };
  auto r = pm.run(std::move(spec));
  if (!r || !r->success) return 1;
  std::printf("%llu lines, %zu bytes kept\n", static_cast<unsigned long long>(lines.load()),
              r->stdout_text.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--pump") == 0) {
    std::optional<size_t> tail;
    if (argc == 5 && std::strcmp(argv[3], "--tail") == 0)
      tail = std::strtoull(argv[4], nullptr, 10);
    return pump(argv[2], tail);
  }
  const std::string file = make_file().string();
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> peer = {"/bin/sh", "-c", "cat '" + file + "' | wc -l"};
  tz::bench::compare_processes("200 MB of lines, whole capture", {self, "--pump", file},
                               "cat | wc -l", peer, 9);
  tz::bench::compare_processes("200 MB of lines, 64 KiB tail",
                               {self, "--pump", file, "--tail", "65536"}, "cat | wc -l", peer, 9);
  return 0;
}
