// Throughput of the process manager's output pumps: a child prints 200 MB of text, which the
// manager splits into lines and hands to an update callback, against the shell pipeline
// `cat FILE | wc -l` on the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/process.h"

namespace {

namespace stdfs = std::filesystem;
// Decimal megabytes, and a lower bound: the file is written in whole blocks and ends slightly
// above this size.
constexpr size_t kBytes = 200u * 1000u * 1000u;

// A 200 MB file of numbered text lines (about 90 bytes each), made once per process.
const stdfs::path& input_file() {
  static const stdfs::path path = [] {
    std::string dir = (stdfs::temp_directory_path() / "tz-process-bench-XXXXXX").string();
    stdfs::path p = stdfs::path(::mkdtemp(dir.data())) / "output.txt";
    std::ofstream f(p, std::ios::binary);
    std::string block;
    size_t written = 0;
    // `written` grows only when a block is flushed, so the loop ends at the first flush that
    // reaches kBytes. Blocks are just over 1 MiB, which takes 191 of them, about 200.3 MB.
    for (uint64_t i = 0; written < kBytes; ++i) {
      block += fmt::format("frame {:08} | features 4096 | matches {:6} | elapsed {:.3f} s | ok\n",
                           i, (i * 7919) % 100000, static_cast<double>(i) * 0.0125);
      if (block.size() > (1 << 20)) {
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
        written += block.size();
        block.clear();
      }
    }
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(input_file().parent_path(), ec);
    });
    return p;
  }();
  return path;
}

// The real size on disk rather than kBytes, so the reported rates match the bytes that the
// children read.
uint64_t file_size() { return static_cast<uint64_t>(stdfs::file_size(input_file())); }

// Runs cat on the file through the manager and counts the output updates. Both manager benchmarks
// share this body and differ only in the tail limit they pass.
void pump(benchmark::State& state, std::optional<size_t> tail_limit) {
  // Fetched before the loop, so creating the file on first use is not timed.
  const auto& file = input_file();
  tz::process::ProcessManager pm = tz::process::ProcessManager().with_output_tail_limit(tail_limit);
  uint64_t lines = 0;
  for (auto _ : state) {
    // Atomic so that the callback may run on a thread other than the one waiting in run(). It is
    // captured by reference, so no update may arrive after run() returns. Relaxed order is enough
    // for a plain tally.
    std::atomic<uint64_t> count{0};
    tz::process::ProcessSpec spec;
    spec.program = "/bin/cat";
    spec.args = {file.string()};
    spec.on_update = [&count](const tz::process::ProcessUpdate& u) {
      // Updates of other kinds are ignored, so that the tally covers output only.
      if (std::holds_alternative<tz::process::ProcessUpdate::Output>(u.event))
        count.fetch_add(1, std::memory_order_relaxed);
    };
    auto r = pm.run(std::move(spec));
    if (!r || !r->success) {
      state.SkipWithError("run failed");
      return;
    }
    benchmark::DoNotOptimize(r->stdout_text.data());
    // Overwritten on each pass, so the "lines" counter shows the last run's count and not a sum
    // over the iterations.
    lines = count.load();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size()));
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_ProcessManagerLines(benchmark::State& state) { pump(state, std::nullopt); }
void BM_ProcessManagerLinesTail64K(benchmark::State& state) { pump(state, 65536); }

// The baseline's time includes starting the shell, cat and wc. The single quotes keep a temporary
// path with spaces as one argument.
void BM_ShellCatWcL(benchmark::State& state) {
  const std::string cmd = fmt::format("cat '{}' | wc -l > /dev/null", input_file().string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("shell pipeline failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size()));
}

// Wall time is needed here: the work is done largely in child processes, whose CPU time does not
// appear in the benchmark thread's own. The two-second minimum lets several passes be averaged.
BENCHMARK(BM_ShellCatWcL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProcessManagerLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProcessManagerLinesTail64K)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
