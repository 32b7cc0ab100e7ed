#pragma once
// The cut-out model, loaded once per run: an ONNX segmentation network run on the CPU through
// OpenCV's DNN module. `predict` squeezes a photo to the model's square input, normalises it as
// the model was trained, and turns the model's [0, 1] output into an 8-bit mask of the model's
// size (the caller scales it back to the photo).
#include <filesystem>
#include <memory>

#include "core/errors/error.h"
#include "engines/cutout/model_lock.h"
#include "image/codecs/image.h"

namespace tz::engines::cutout {

// The inference threads: the processors available to the process, at most 8; 4 when unknown.
int inference_threads();

class Remover {
 public:
  // Proves the file is the locked model (its SHA-256) and loads it; a file of another digest is
  // never handed to the importer.
  static Result<Remover> load(const std::filesystem::path& model, const ModelLock& lock);

  Remover(Remover&&) noexcept;
  Remover& operator=(Remover&&) noexcept;
  ~Remover();

  // A mask of inputSize × inputSize pixels (image::PixelLayout::L8).
  Result<image::Image> predict(const image::Image& photo);

  const ModelLock& lock() const { return lock_; }

 private:
  struct Net;
  Remover(std::unique_ptr<Net> net, ModelLock lock);
  std::unique_ptr<Net> net_;
  ModelLock lock_;
};

// The byte of one model output value: clamped to [0, 1], scaled to 255, rounded half away from
// zero; not-a-number gives 0.
uint8_t mask_byte(float v);

}  // namespace tz::engines::cutout
