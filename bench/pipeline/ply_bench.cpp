// Transformed PLY export and edited export view on a 1,000,000-splat SH-degree-3 model, measured
// against copying the same file with cp on the same machine. Each export iteration also times a
// cp of the source, and reports speed_vs_cp = cp time / export time (1 means as fast as cp), and
// speed_vs_cp_sync against cp followed by `sync` of the copy (the export fsyncs its file).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files/fs.h"
#include "core/process/process.h"
#include "splat/ply/ply_export.h"
#include "splat/ply/ply_export_view.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tz::splat;
namespace splat = tz::splat;
using Clock = std::chrono::steady_clock;

// A whole multiple of 8, because the edit bitmap below takes kSplats / 8 bytes: 1,000,000 splats
// make exactly 125,000 bytes with no bits left over.
constexpr uint64_t kSplats = 1'000'000;

// Owns a temporary folder with the source model. A row holds 9 + 45 + 8 = 62 floats, or 248 bytes,
// so the file is about 248 MB. The benchmarks put their outputs in the same folder, and the
// destructor removes it whole.
struct Fixture {
  stdfs::path dir, source;
  Fixture() {
    std::string tmpl = (stdfs::temp_directory_path() / "tz-ply-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    source = dir / "model.ply";
    std::vector<std::string> props = {"x",  "y",      "z",      "nx",    "ny",
                                      "nz", "f_dc_0", "f_dc_1", "f_dc_2"};
    // Degree 3 has 16 coefficients per colour channel. The first of each is an f_dc property,
    // which leaves 15 × 3 = 45.
    for (int i = 0; i < 45; ++i) props.push_back("f_rest_" + std::to_string(i));
    for (const char* p :
         {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
      props.push_back(p);
    std::string header =
        "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(kSplats) + "\n";
    for (const auto& p : props) header += "property float " + p + "\n";
    header += "end_header\n";
    std::ofstream out(source, std::ios::binary);
    out << header;
    std::vector<float> row(props.size());
    std::string chunk;
    for (uint64_t r = 0; r < kSplats; ++r) {
      // Repeatable filler between -0.5 and 0.499 that varies by row and column: r = 1, i = 2 gives
      // 65, stored as about -0.435.
      for (size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<float>((r * 31 + i * 17) % 1000) * 0.001f - 0.5f;
      // Index 62 - 4 = 58 is rot_0. Fixing it at 1 keeps the quaternion's length at 1 or more, so
      // it can be normalised in every row.
      row[props.size() - 4] = 1.0f;
      // The floats go out in the host's byte order, which must be little-endian to match the
      // header.
      chunk.append(reinterpret_cast<const char*>(row.data()), row.size() * 4);
      // Rows are gathered into writes of just over 8 MiB (33,826 rows), which bounds the memory
      // used. The last, shorter batch is written after the loop.
      if (chunk.size() > (8u << 20)) {
        out << chunk;
        chunk.clear();
      }
    }
    out << chunk;
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// The model is built on the first call and then shared. Both benchmarks call this before their
// loops, so building it is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Returns the wall time of one child process, including its start and the wait for its end. The
// program is looked up before the clock starts, and a failed run aborts rather than giving a false
// time.
double run(const char* program, std::vector<std::string> args) {
  static tz::process::ProcessManager pm;
  tz::process::ProcessSpec spec;
  spec.program = *tz::fs::find_program(program);
  spec.args = std::move(args);
  const auto start = Clock::now();
  auto out = pm.run(std::move(spec));
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out || !out->success) std::abort();
  return s;
}

tz::splat::GaussianTransform rotation() {
  tz::splat::GaussianTransform t;
  t.rotation = {12, 34, 56};
  t.position = {1, 2, 3};
  t.scale = 1.5;
  return t;
}

// Each iteration runs cp, sync and the export in turn, so that all three meet similar machine
// conditions. Only the export's seconds go to SetIterationTime; the others feed the counters.
void BM_TransformedExport(benchmark::State& state) {
  Fixture& f = fixture();
  const auto size = stdfs::file_size(f.source);
  double cp_total = 0, cp_sync_total = 0, export_total = 0;
  for (auto _ : state) {
    const stdfs::path copy = f.dir / "copy.ply";
    const double cp = run("cp", {f.source.string(), copy.string()});
    cp_total += cp;
    cp_sync_total += cp + run("sync", {copy.string()});  // the copy made durable, as the export is
    // The copy is already synced and is deleted here, so its write-back does not compete with the
    // export timed next.
    stdfs::remove(copy);
    const auto start = Clock::now();
    auto info =
        export_transformed_ply_to(f.source, f.dir / "export.ply", rotation(), {}, nullptr, nullptr);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // An export that dropped splats would look fast, so the count is checked before the time is
    // used.
    if (!info || info->splat_count != kSplats) std::abort();
    export_total += s;
    state.SetIterationTime(s);
    stdfs::remove(f.dir / "export.ply");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // A ratio of sums, not a mean of ratios: cp times of 0.2 and 0.4 s against exports of 0.4 s each
  // give 0.6 / 0.8 = 0.75.
  state.counters["speed_vs_cp"] = cp_total / export_total;
  state.counters["speed_vs_cp_sync"] = cp_sync_total / export_total;
  state.counters["cp_MB_per_s"] =
      static_cast<double>(size) * static_cast<double>(state.iterations()) / cp_total / 1e6;
}
// The count is fixed because the library would otherwise choose it from the manual time alone,
// ignoring the cp and sync in each iteration.
BENCHMARK(BM_TransformedExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EditedViewWrite(benchmark::State& state) {
  Fixture& f = fixture();
  splat::EditFilter filter;
  // One bit per splat, all clear at first. Every tenth byte then becomes 0x0f: 12,500 bytes × 4
  // bits mark 50,000 splats, 5% of the model, in short scattered groups.
  filter.bitmap = std::string(kSplats / 8, '\0');
  for (size_t i = 0; i < filter.bitmap->size(); i += 10) (*filter.bitmap)[i] = 0x0f;
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  // Opening the view, writing it and deleting the output are all inside the measured time.
  for (auto _ : state) {
    auto view =
        splat::EditedPlyView::open(f.source, rotation(), filter, nullptr, tz::CancellationToken());
    if (!view) std::abort();
    if (!view->write_to(f.dir / "view.ply", nullptr, tz::CancellationToken())) std::abort();
    stdfs::remove(f.dir / "view.ply");
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stdfs::file_size(f.source)));
  // Linux gives ru_maxrss in kilobytes, as the highest resident size the process has reached so
  // far.
  state.counters["peak_rss_MB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["model_MB"] = static_cast<double>(stdfs::file_size(f.source)) / 1e6;
}
BENCHMARK(BM_EditedViewWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
