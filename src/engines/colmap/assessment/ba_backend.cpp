/*
 * Decides whether COLMAP's bundle adjustment may use Caspar on a given GPU, and answers Ceres with
 * a cause in every other case. select looks first at recorded mapper failures, then at the kept
 * answer for the key, and only without either runs caspar_probe, which queries COLMAP's help texts
 * and then adjusts the small model from fixture. Two process-wide maps hold the shared state, each
 * behind its own lock; both are keyed by cache_key, so a failure recorded by
 * disable_after_runtime_failure is found by the next select.
 */
#include "engines/colmap/assessment/ba_backend.h"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/process/process.h"
#include "core/process/time_limit.h"
#include "core/records/crypto.h"
#include "engines/colmap/cli.h"

namespace tz::engines {

namespace {

// One cell per key lets a slow probe run without g_cache_lock: callers with the same key wait on
// fill and then find value set, while callers with other keys can probe at the same time.
struct OnceCell {
  std::mutex fill;  // held by the one caller that runs the probe
  std::optional<BaSelection> value;
};

std::mutex g_cache_lock;
std::map<BaSelectionKey, std::shared_ptr<OnceCell>> g_cache;
std::mutex g_failures_lock;
std::map<BaSelectionKey, std::string> g_failures;

// Removes the probe's folder however the probe ends.
class ProbeDirectory {
 public:
  // Only remembers the path; caspar_probe creates the folders afterwards, and removing a folder
  // that was never made is no error.
  explicit ProbeDirectory(std::filesystem::path p) : path_(std::move(p)) {}
  ~ProbeDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ProbeDirectory(const ProbeDirectory&) = delete;
  ProbeDirectory& operator=(const ProbeDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Shortest decimal form that reads back to the same double, never with an exponent.
std::string num(double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

}  // namespace

BaSelection ceres_selection(std::string_view cause) {
  return BaSelection{fmt::format("BA: Ceres CPU; {}", cause), BaBackend::Ceres, 0};
}

// Resolves symbolic links and relative parts, so two spellings of one executable share a key. When
// that fails, for example because the file is missing, the path is used as given.
BaSelectionKey cache_key(const std::filesystem::path& colmap, uint32_t gpu_index) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(colmap, ec);
  return {ec ? colmap : canonical, gpu_index};
}

void disable_after_runtime_failure(const std::filesystem::path& colmap, uint32_t gpu_index,
                                   std::string reason) {
  auto key = cache_key(colmap, gpu_index);
  std::lock_guard lock(g_failures_lock);
  g_failures[key] = std::move(reason);
}

std::expected<process::ProcessOutput, std::string> bounded_command(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit) {
  process::ProcessManager manager;
  process::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  if (program.has_parent_path()) spec.working_dir = program.parent_path();
  // At the limit the run's token is cancelled: COLMAP gets SIGTERM, then SIGKILL 3 s later, and
  // the run is awaited to its end.
  const CancellationToken run_token = manager.child_token();
  spec.cancel = run_token;
  auto [out, timed_out] = process::run_with_limit(manager, std::move(spec),
                                                  {{"GLOG_v", "2"}, {"GLOG_logtostderr", "1"}},
                                                  limit, [&] { run_token.cancel(); });
  // Tested before out, so a run stopped by the limit is reported as a timeout whatever result it
  // left.
  if (timed_out) return std::unexpected(std::string("Caspar probe timed out"));
  if (!out) return std::unexpected(out.error().display());
  return std::move(*out);
}

std::optional<std::string> validate_mapper_help(std::string_view help) {
  if (!is_locked_build(help))
    return std::string("Caspar mapper constraint support is unverified for this COLMAP build");
  for (std::string_view opt :
       {"--Mapper.ba_local_backend", "--Mapper.ba_global_backend", "--Mapper.ba_gpu_index"})
    if (help.find(opt) == std::string_view::npos)
      return std::string("COLMAP mapper is missing Caspar backend options");
  return std::nullopt;
}

// Projects eight points into three cameras that differ only in x translation: 0, 0.25 and 0.5.
// Point 1 at (-0.5, -0.3, 3) lands in image 3 at x = (-0.5 + 0.5) * 500 / 3 + 320 = 320 and y =
// -0.3 * 500 / 3 + 240 = 190.
std::vector<std::pair<std::string, std::string>> fixture() {
  struct P {
    double x, y, z;
  };
  const P pts[8] = {{-0.5, -0.3, 3.0}, {0.4, -0.2, 3.5}, {-0.2, 0.4, 4.0}, {0.5, 0.3, 4.5},
                    {0.0, -0.5, 5.0},  {-0.4, 0.1, 5.5}, {0.3, 0.0, 3.8},  {0.1, 0.5, 4.8}};
  std::string cameras = "1 SIMPLE_RADIAL 640 480 500 320 240 0\n";
  std::string images;
  for (int h = 1; h <= 3; ++h) {
    const double tx = (h - 1) * 0.25;
    images += fmt::format("{} 1 0 0 0 {} 0 0 1 probe{}.png\n", h, num(tx), h);
    for (int j = 1; j <= 8; ++j) {
      const P& p = pts[j - 1];
      const double x = (p.x + tx) * 500 / p.z + 320;
      const double y = p.y * 500 / p.z + 240;
      images += fmt::format("{} {} {} ", num(x), num(y), j);
    }
    images += "\n";
  }
  std::string points;
  // Point ids count from 1 but positions within an image's point list count from 0, hence i + 1
  // beside i. The 0.002 shift in x leaves point 1 about 0.002 * 500 / 3 = 0.33 pixels off, so the
  // adjustment has an error to reduce.
  for (int i = 0; i < 8; ++i) {
    const P& p = pts[i];
    points += fmt::format("{} {} {} {} 128 128 128 0 1 {} 2 {} 3 {}\n", i + 1, num(p.x + 0.002),
                          num(p.y), num(p.z), i, i, i);
  }
  return {{"cameras.txt", cameras}, {"images.txt", images}, {"points3D.txt", points}};
}

std::optional<std::string> caspar_probe(const std::filesystem::path& colmap, uint32_t gpu_index) {
  auto ba_help = bounded_command(colmap, {"bundle_adjuster", "-h"});
  if (!ba_help) return ba_help.error();
  if (!ba_help->success ||
      (ba_help->stdout_text + ba_help->stderr_text).find("--BundleAdjustmentCaspar.gpu_index") ==
          std::string::npos)
    return std::string("Caspar was not compiled into COLMAP");
  auto mapper_help = bounded_command(colmap, {"mapper", "-h"});
  if (!mapper_help) return mapper_help.error();
  if (!mapper_help->success) return std::string("COLMAP mapper capability query failed");
  if (auto e = validate_mapper_help(mapper_help->stdout_text + mapper_help->stderr_text)) return e;

  // Declared before the folders are made, so each early return below also removes them; the uuid
  // keeps simultaneous probes apart.
  ProbeDirectory dir(std::filesystem::temp_directory_path() /
                     fmt::format("quintavor-caspar-{}", crypto::uuid_v4()));
  const auto input = dir.path() / "input";
  const auto output = dir.path() / "output";
  for (const auto& d : {input, output}) {
    if (auto st = fs::make_dirs(d); !st) return st.error().display();
  }
  for (const auto& [name, content] : fixture()) {
    if (auto st = fs::write_file_atomic(input / name, content); !st) return st.error().display();
  }
  auto run = bounded_command(
      colmap, {"bundle_adjuster", "--input_path", input.string(), "--output_path", output.string(),
               "--BundleAdjustment.backend", "CASPAR", "--log_level", "2",
               "--BundleAdjustmentCaspar.gpu_index", fmt::format("{}", gpu_index)});
  if (!run) return run.error();
  std::error_code ec;
  // Success and an output file do not tell which adjuster ran, so the log line is required too; it
  // is searched in both streams.
  const bool ok = run->success && std::filesystem::is_regular_file(output / "points3D.bin", ec) &&
                  (run->stdout_text + run->stderr_text).find("Creating Caspar bundle adjuster") !=
                      std::string::npos;
  if (!ok) return fmt::format("Caspar execution failed: {}", run->failure_detail());
  return std::nullopt;
}

BaSelection select(const std::filesystem::path& colmap, std::optional<uint32_t> gpu_index) {
  if (!gpu_index) return ceres_selection("no compatible Caspar GPU (or macOS CPU build)");
  const auto key = cache_key(colmap, *gpu_index);
  {
    std::lock_guard lock(g_failures_lock);
    if (auto it = g_failures.find(key); it != g_failures.end())
      return ceres_selection(fmt::format("Caspar disabled after mapper failure: {}", it->second));
  }
  std::shared_ptr<OnceCell> cell;
  {
    std::lock_guard lock(g_cache_lock);
    auto& slot = g_cache[key];
    if (!slot) slot = std::make_shared<OnceCell>();
    cell = slot;
  }
  // Held through the probe, whose three commands may take up to 15 s each, so a second caller for
  // this key can wait that long.
  std::lock_guard fill(cell->fill);
  if (!cell->value) {
    auto cause = caspar_probe(colmap, *gpu_index);
    // A failed probe is kept as well: after one timeout this key answers Ceres until the process
    // ends.
    cell->value =
        cause ? ceres_selection(*cause)
              : BaSelection{fmt::format("BA: Caspar GPU {}; execution probe passed", *gpu_index),
                            BaBackend::Caspar, *gpu_index};
  }
  return *cell->value;
}

}  // namespace tz::engines
