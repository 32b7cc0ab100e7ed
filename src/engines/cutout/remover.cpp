/*
 * Wraps an OpenCV network that turns a photo into a foreground mask. load checks the file's digest
 * before parsing it and returns a Remover that owns both the network and a copy of its lock.
 * predict then takes the input size and tensor names from that lock, fills a planar float tensor,
 * runs the network and converts its output through mask_byte. OpenCV exceptions raised while
 * loading or predicting are returned as failures.
 */
#include "engines/cutout/remover.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "engines/cutout/masks/mask_ops.h"

namespace tz::engines::cutout {

// Defined here so that the header needs no OpenCV include; the move operations and destructor are
// defaulted in this file because unique_ptr needs the complete type to delete it.
struct Remover::Net {
  cv::dnn::Net net;
};

int inference_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is asked first because it can be smaller than the number of online
  // processors, which serves as the fallback.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return std::min(n, 8);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(std::min<long>(n, 8));
  return 4;
}

uint8_t mask_byte(float v) {
  // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it is
  // handled first. An ordinary 0.5 becomes 127.5 and rounds to 128.
  if (std::isnan(v)) return 0;
  float c = std::clamp(v, 0.0f, 1.0f) * 255.0f;
  return static_cast<uint8_t>(std::clamp(std::round(c), 0.0f, 255.0f));
}

Remover::Remover(std::unique_ptr<Net> net, ModelLock lock)
    : net_(std::move(net)), lock_(std::move(lock)) {}
Remover::Remover(Remover&&) noexcept = default;
Remover& Remover::operator=(Remover&&) noexcept = default;
Remover::~Remover() = default;

Result<Remover> Remover::load(const std::filesystem::path& model, const ModelLock& lock) {
  TZ_TRY(digest, file_sha256(model));
  if (digest != lock.sha256) return fail_message("SHA-256 does not match the locked model");
  try {
    // OpenCV's thread pool is the process's one; the cut-out is the only network it runs.
    cv::setNumThreads(inference_threads());
    auto net = std::make_unique<Net>();
    net->net = cv::dnn::readNetFromONNX(model.string());
    if (net->net.empty()) return fail_message("the model file holds no network");
    net->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return Remover(std::move(net), lock);
  } catch (const cv::Exception& e) {
    return fail_message(e.what());
  }
}

Result<image::Image> Remover::predict(const image::Image& photo) {
  const uint32_t s = lock_.input_size;
  if (s == 0) return fail_message("the model's input size is 0");
  image::Image rgb = image::convert(resize_triangle(photo, s, s), image::PixelLayout::Rgb8);
  static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
  const int shape[4] = {1, 3, static_cast<int>(s), static_cast<int>(s)};
  try {
    cv::Mat blob(4, shape, CV_32F);
    float* planes = blob.ptr<float>();
    const size_t plane = size_t{s} * s;
    // Interleaved bytes become three consecutive planes. With s = 4 a plane holds 16 values, so
    // the green value of pixel 5 moves from byte 16 to float 21.
    for (size_t i = 0; i < plane; ++i)
      for (unsigned c = 0; c < 3; ++c)
        planes[c * plane + i] = (rgb.data[i * 3 + c] / 255.0f - kMean[c]) / kStd[c];
    net_->net.setInput(blob, lock_.input_name);
    cv::Mat out = net_->net.forward(lock_.output_name);
    if (out.depth() != CV_32F) out.convertTo(out, CV_32F);
    // The loop below reads the output as one flat array, which needs continuous storage.
    if (!out.isContinuous()) out = out.clone();
    const size_t count = out.total() * static_cast<size_t>(out.channels());
    // The element count is compared rather than the shape, so extra dimensions of size 1 are
    // accepted.
    if (count != plane)
      return fail_message("Unexpected model output size " + std::to_string(count));
    image::Image mask = image::Image::blank(s, s, image::PixelLayout::L8);
    const float* v = out.ptr<float>();
    for (size_t i = 0; i < plane; ++i) mask.data[i] = mask_byte(v[i]);
    return mask;
  } catch (const cv::Exception& e) {
    return fail_message(e.what());
  }
}

}  // namespace tz::engines::cutout
