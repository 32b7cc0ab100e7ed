#pragma once
// The training dataset as the trainer reads it: a COLMAP folder with "sparse/0" (binary or text)
// and "images". Every registered image is decoded, scaled down so that its longer edge is at most
// the resolution asked for (Lanczos), and paired with its camera: pinhole intrinsics scaled to the
// decoded size and the world-to-camera pose. An image's alpha channel is its mask (pixels under
// half opacity are left out of the loss). With `holdout_every` = N, every N-th image in name order
// (the first, the N+1-th, ...) is held out of training for evaluation.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <atomic>
#include "core/errors/error.h"
#include "cpu_trainer/render/splats.h"
#include "sfm/model/colmap_model.h"

namespace tz::trainer {

struct View {
  std::string name;
  Camera<float> cam;
  std::vector<float> rgb;   // height x width x 3 in 0..1
  std::vector<float> mask;  // empty, or one 0/1 weight per pixel
};

struct Dataset {
  std::vector<View> train;
  std::vector<View> held_out;
  std::vector<sfm::Point> points;
};

struct DatasetOptions {
  uint32_t max_resolution = 0;  // 0: full size
  uint32_t holdout_every = 0;   // 0: train on every image
};

// The camera of a model image at its full size, before any scaling (pinhole intrinsics; a
// camera model with distortion keeps its pinhole part).
Result<Camera<float>> model_camera(const sfm::Model& model, const sfm::ModelImage& image);

Result<Dataset> load_dataset(const std::filesystem::path& folder, const DatasetOptions& options,
                             const std::atomic<bool>* stop = nullptr);

}  // namespace tz::trainer
