// tz-splat-eval: the PSNR and SSIM of a Gaussian-splat model rendered at a dataset's cameras
// against their images.
//
//   tz-splat-eval --model PLY --dataset DIR [--eval-split-every N] [--max-resolution R]
//                 [--threads T] [--side-by-side DIR]
//
// With --eval-split-every N only the images the trainer held out are scored (every N-th in name
// order), otherwise every image. --side-by-side writes one PNG per scored image: the render on
// the left, the image on the right. Prints "PSNR x SSIM y VIEWS n" on success.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "cpu_trainer/model/model_file.h"
#include "cpu_trainer/render/rasterizer.h"
#include "cpu_trainer/trainer.h"
#include "image/codecs/image.h"

int main(int argc, char** argv) {
  std::string model, dataset, side;
  unsigned long split = 0, resolution = 0, threads = std::thread::hardware_concurrency();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--model")
      model = v;
    else if (k == "--dataset")
      dataset = v;
    else if (k == "--side-by-side")
      side = v;
    else if (k == "--eval-split-every")
      split = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--max-resolution")
      resolution = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--threads")
      threads = std::strtoul(v.c_str(), nullptr, 10);
    else {
      std::cerr << "tz-splat-eval: unknown option " << k << "\n";
      return 2;
    }
  }
  if (model.empty() || dataset.empty()) {
    std::cerr << "usage: tz-splat-eval --model PLY --dataset DIR [--eval-split-every N] "
                 "[--max-resolution R] [--threads T] [--side-by-side DIR]\n";
    return 2;
  }
  auto m = tz::trainer::read_model(model);
  if (!m) {
    std::cerr << "tz-splat-eval: " << model << ": " << m.error().display() << "\n";
    return 1;
  }
  auto data = tz::trainer::load_dataset(
      dataset, {static_cast<uint32_t>(resolution), static_cast<uint32_t>(split)});
  if (!data) {
    std::cerr << "tz-splat-eval: " << data.error().display() << "\n";
    return 1;
  }
  const auto& views = split ? data->held_out : data->train;
  tz::trainer::ThreadPool pool(std::max(1ul, threads));
  const auto e = tz::trainer::evaluate(m->splats, m->sh_degree, views, pool);
  if (!side.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(side, ec);
    tz::trainer::Rasterizer<float> r(pool);
    std::vector<float> image;
    for (const auto& v : views) {
      r.forward(m->splats, m->sh_degree, v.cam, {0, 0, 0}, image);
      const auto w = static_cast<uint32_t>(v.cam.width), h = static_cast<uint32_t>(v.cam.height);
      auto out = tz::image::Image::blank(2 * w, h, tz::image::PixelLayout::Rgb8);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (unsigned c = 0; c < 3; ++c) {
            const size_t i = (size_t{y} * w + x) * 3 + c;
            auto q = [](float f) {
              return static_cast<uint16_t>(std::lround(std::clamp(f, 0.0f, 1.0f) * 255));
            };
            out.set_sample(x, y, c, q(image[i]));
            out.set_sample(w + x, y, c, q(v.rgb[i]));
          }
      std::filesystem::path name = std::filesystem::path(v.name).filename();
      name.replace_extension(".png");
      if (auto st = tz::image::save_image(std::filesystem::path(side) / name, out); !st) {
        std::cerr << "tz-splat-eval: " << st.error().display() << "\n";
        return 1;
      }
    }
  }
  std::cout << "PSNR " << e.psnr << " SSIM " << e.ssim << " VIEWS " << views.size() << "\n";
  return 0;
}
