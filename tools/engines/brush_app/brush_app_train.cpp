// Training runs of the stand-in trainer. It takes the trainer's command line, reads the
// dataset's sparse model ("sparse/0", COLMAP binary or text) and checks that every registered
// image is in "images", prints the console lines the driver and the runtime tracker read (GPU
// initialisation with the adapter, training configuration, initial splats, progress, refinement,
// export started and succeeded), and writes a Gaussian PLY into the export folder: one splat per
// sparse point (at most --max-splats), coloured from the point, scaled from the distance to its
// nearest neighbours (capped at three times their median), nearly opaque, with the
// spherical-harmonics degree of --sh-degree.
//
// Modes (TZ_STANDIN_BRUSH_MODE or "<program>.mode", comma-separated):
//   oom                 runs out of GPU memory at the first refinement (exit 101)
//   oom-above=N         grows to the splat count of grow=G (default: the sparse points) at the
//                       first refinement, capped by --max-splats, reports it ("Refine iter …, G
//                       splats") and runs out of GPU memory there when that count exceeds N
//   device-lost         loses the device at the first refinement (exit 101)
//   export-fail         the final export fails; the process still exits 0
//   alternate-name      exports "<name>.ply" instead of "<name>"
//   device=NAME         reports adapter NAME instead of the stand-in GPU
//   no-device-line      does not report the adapter it opened
//   slow=MS             sleeps MS milliseconds per progress line
//   ignore-sigterm      ignores SIGTERM (only SIGKILL stops it)
//   real[=STEPS]        trains for real on the CPU (brush_app_real.h)
#include "brush_app_train.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <thread>

#include "brush_app_real.h"
#include "cpu_trainer/model/neighbours.h"
#include "sfm/model/colmap_model.h"

namespace standin {

namespace {

namespace stdfs = std::filesystem;

bool write_ply(const stdfs::path& path, const std::vector<tz::sfm::Point>& points,
               uint32_t sh_degree) {
  const size_t rest = 3 * ((sh_degree + 1) * (sh_degree + 1) - 1);
  std::string header = "ply\nformat binary_little_endian 1.0\ncomment stand-in brush_app\n";
  header += "element vertex " + std::to_string(points.size()) + "\n";
  for (const char* n : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"})
    header += std::string("property float ") + n + "\n";
  for (size_t i = 0; i < rest; ++i) header += "property float f_rest_" + std::to_string(i) + "\n";
  for (const char* n :
       {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
    header += std::string("property float ") + n + "\n";
  header += "end_header\n";
  std::vector<std::array<double, 3>> xyz;
  for (const auto& p : points) xyz.push_back(p.xyz);
  const std::vector<float> scales = tz::trainer::neighbour_scales(xyz);
  std::string body;
  body.reserve(points.size() * (17 + rest) * 4);
  auto put = [&body](float v) {
    char b[4];
    std::memcpy(b, &v, 4);
    body.append(b, 4);
  };
  constexpr float kC0 = 0.28209479177387814f;
  // The logit of 0.95: a viewer draws each splat nearly solid, as a trained model's surface is.
  const float kOpacity = static_cast<float>(std::log(0.95 / 0.05));
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    for (double c : p.xyz) put(static_cast<float>(c));
    for (uint8_t c : p.rgb) put((static_cast<float>(c) / 255.0f - 0.5f) / kC0);
    for (size_t r = 0; r < rest; ++r) put(0.0f);
    put(kOpacity);
    for (int k = 0; k < 3; ++k) put(scales[i]);
    put(1.0f);
    put(0.0f);
    put(0.0f);
    put(0.0f);
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  f.write(body.data(), static_cast<std::streamsize>(body.size()));
  return static_cast<bool>(f);
}

void say(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

}  // namespace

int train_main(const std::vector<std::string>& args, const std::string& dataset_arg,
               const Modes& m) {
  if (m.has("ignore-sigterm")) ::signal(SIGTERM, SIG_IGN);
  std::map<std::string, std::string> opts;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].starts_with("--")) {
      opts[args[i]] = args[i + 1];
      ++i;
    }
  }
  const stdfs::path dataset = dataset_arg;
  const uint64_t total = number(opts, "--total-train-iters").value_or(30000);
  const uint64_t refine = std::max<uint64_t>(1, number(opts, "--refine-every").value_or(200));
  const uint64_t sh = std::min<uint64_t>(3, number(opts, "--sh-degree").value_or(3));
  const auto max_splats = number(opts, "--max-splats");
  const stdfs::path export_dir = opts.count("--export-path") ? opts["--export-path"] : ".";
  std::string export_name = opts.count("--export-name") ? opts["--export-name"] : "export.ply";
  if (m.has("alternate-name")) export_name += ".ply";
  uint64_t slow_ms = 0;
  if (auto s = m.value("slow")) slow_ms = std::strtoull(s->c_str(), nullptr, 10);

  say("INFO brush_process: GPU initialization started");
  const std::string device = m.value("device").value_or(std::string(kStandInGpu));
  if (!m.has("no-device-line"))
    say("INFO cubecl_wgpu::runtime: Created wgpu compute server on device AdapterInfo { name: \"" +
        device + "\", vendor: 4318, device: 9860, device_type: DiscreteGpu, driver: \"" +
        std::string(kStandInDriver) +
        "\", "
        "driver_info: \"580.95.05\", backend: Vulkan }");
  say("INFO brush_process: GPU initialization completed backend=Vulkan device=" + device +
      " type=DiscreteGpu driver_info=580.95.05");
  if (!m.has("real")) say("INFO brush_process: Loading dataset " + dataset.string());

  const stdfs::path model_dir = dataset / "sparse" / "0";
  auto model = tz::sfm::read_model(model_dir);
  if (!model) {
    std::cerr << "Error: Failed to load dataset: " << model_dir.string() << ": "
              << model.error().display() << "\n";
    return 1;
  }
  for (const auto& img : model->images) {
    std::error_code ec;
    if (!stdfs::is_regular_file(dataset / "images" / img.name, ec)) {
      std::cerr << "Error: Failed to load dataset: image " << img.name
                << ": No such file or directory (os error 2)\n";
      return 1;
    }
  }
  if (m.has("real")) return real_train_main(opts, dataset.string(), m);
  std::vector<tz::sfm::Point> points = model->points;
  if (points.empty()) {
    std::cerr << "Error: Failed to load dataset: the sparse model has no points\n";
    return 1;
  }
  if (max_splats && points.size() > *max_splats) points.resize(*max_splats);

  say("INFO brush_process: Training config: total_iters=" + std::to_string(total) +
      " start_iter=0 refine_every=" + std::to_string(refine) + " sh_degree=" + std::to_string(sh) +
      " max_splats=" + (max_splats ? std::to_string(*max_splats) : std::string("none")) +
      " images=" + std::to_string(model->images.size()));
  say("INFO brush_process: Initial splat initialization started");
  say("INFO brush_process: Initial splats initialized in 0.01s: " + std::to_string(points.size()));
  say("INFO brush_process: Trainer preparation started");
  say("INFO brush_process: Start training loop");
  const uint64_t step = std::max<uint64_t>(1, total / 10);
  for (uint64_t it = step; it <= total; it += step) {
    if (slow_ms) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
    say("INFO brush_process: Training progress: iteration=" + std::to_string(it) +
        " total=" + std::to_string(total) + " lod=0");
    if (it % refine < step || refine <= step) {
      if (auto above = m.value("oom-above")) {
        uint64_t grown = points.size();
        if (auto g = m.value("grow")) grown = std::strtoull(g->c_str(), nullptr, 10);
        if (max_splats) grown = std::min<uint64_t>(grown, *max_splats);
        say("INFO brush_process: Refine iter " + std::to_string(it) + ", " + std::to_string(grown) +
            " splats");
        if (grown > std::strtoull(above->c_str(), nullptr, 10)) {
          std::cerr << "thread 'main' panicked at 'wgpu error: Out of memory: "
                       "VK_ERROR_OUT_OF_DEVICE_MEMORY while allocating splat buffers'\n";
          return 101;
        }
      }
      if (m.has("oom")) {
        std::cerr << "thread 'main' panicked at 'wgpu error: Out of memory: "
                     "VK_ERROR_OUT_OF_DEVICE_MEMORY while allocating splat buffers'\n";
        return 101;
      }
      if (m.has("device-lost")) {
        std::cerr << "thread 'main' panicked at 'wgpu error: Parent device is lost "
                     "(VK_ERROR_DEVICE_LOST)'\n";
        return 101;
      }
      say("INFO brush_process: Refine iter " + std::to_string(it) + ", " +
          std::to_string(points.size()) + " splats");
    }
    if (it + step > total && it != total) it = total - step;  // end exactly at `total`
  }
  const stdfs::path out = export_dir / export_name;
  say("INFO brush_process: Export started: " + out.string());
  if (m.has("export-fail")) {
    std::cerr << "Export at iteration " << total << " failed: iteration " << total << ", "
              << export_name << ": No space left on device (os error 28)\n";
    say("INFO brush_process: Export failed after 0.01s");
    return 0;
  }
  if (!write_ply(out, points, static_cast<uint32_t>(sh))) {
    std::cerr << "Error: cannot write " << out.string() << "\n";
    return 1;
  }
  say("INFO brush_process: Export succeeded: " + out.string());
  say("INFO brush_process: Training loop completed");
  say("INFO brush_process: Done training!");
  return 0;
}

}  // namespace standin
