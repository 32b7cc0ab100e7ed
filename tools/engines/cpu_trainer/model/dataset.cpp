/*
 * Turns a sparse reconstruction and its image folder into float views for training and evaluation.
 * Loading reads the model, orders its images by name, and for each one derives a full-size pinhole
 * camera, decodes and possibly shrinks the picture, then rescales the camera to the final pixel
 * size. The position in name order decides which list a view joins, so the sort must come before
 * the loop. The first error ends the load and no partial dataset is returned.
 */
#include "cpu_trainer/model/dataset.h"

#include <algorithm>
#include <cmath>

#include "image/codecs/image.h"

namespace tz::trainer {

namespace {

Error fail(std::string text) {
  return Error::message("Failed to load dataset: " + text);
}

}  // namespace

// Cameras are matched by id, and if an id occurs twice the last one wins because the loop does not
// stop at a match. The result is at the camera's own size; load_dataset does the scaling.
Result<Camera<float>> model_camera(const sfm::Model& model, const sfm::ModelImage& image) {
  const sfm::ColmapCamera* cam = nullptr;
  for (const auto& c : model.cameras)
    if (c.id == image.camera_id) cam = &c;
  if (!cam) return std::unexpected(fail("image " + image.name + " has no camera"));
  const std::string& m = cam->model;
  const auto& p = cam->params;
  Camera<float> out;
  out.width = static_cast<int>(cam->width);
  out.height = static_cast<int>(cam->height);
  // The two groups differ in where the principal point sits: with one focal length the parameters
  // start f, cx, cy, with two they start fx, fy, cx, cy. Parameters after these are ignored, and a
  // model name in neither group is an error.
  const bool one_focal = m == "SIMPLE_PINHOLE" || m == "SIMPLE_RADIAL" || m == "RADIAL" ||
                         m == "SIMPLE_RADIAL_FISHEYE" || m == "RADIAL_FISHEYE";
  const bool two_focal = m == "PINHOLE" || m == "OPENCV" || m == "FULL_OPENCV" ||
                         m == "OPENCV_FISHEYE" || m == "FOV" || m == "THIN_PRISM_FISHEYE";
  if (one_focal && p.size() >= 3) {
    out.fx = out.fy = static_cast<float>(p[0]);
    out.cx = static_cast<float>(p[1]);
    out.cy = static_cast<float>(p[2]);
  } else if (two_focal && p.size() >= 4) {
    out.fx = static_cast<float>(p[0]);
    out.fy = static_cast<float>(p[1]);
    out.cx = static_cast<float>(p[2]);
    out.cy = static_cast<float>(p[3]);
  } else {
    return std::unexpected(fail("camera model " + m + " of image " + image.name +
                                " is not supported by the CPU trainer"));
  }
  // Written as !(x > 0) rather than x <= 0 so that a NaN focal length is rejected too.
  if (!(out.fx > 0) || !(out.fy > 0) || out.width <= 0 || out.height <= 0)
    return std::unexpected(fail("camera of image " + image.name + " is degenerate"));
  const auto& q = image.qvec;
  // The rotation formula below holds only for a unit quaternion, so the scalar-first input is
  // normalized first: (2, 0, 0, 0) becomes (1, 0, 0, 0) and gives the identity matrix. A zero or
  // NaN norm is refused before the division.
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(n > 0)) return std::unexpected(fail("image " + image.name + " has no rotation"));
  const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
  const double R[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                       2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                       2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  for (int i = 0; i < 9; ++i) out.R[i] = static_cast<float>(R[i]);
  for (int i = 0; i < 3; ++i) out.t[i] = static_cast<float>(image.tvec[i]);
  return out;
}

Result<Dataset> load_dataset(const std::filesystem::path& folder, const DatasetOptions& options,
                             const std::atomic<bool>* stop) {
  auto model = sfm::read_model(folder / "sparse" / "0");
  if (!model)
    return std::unexpected(
        fail((folder / "sparse" / "0").string() + ": " + model.error().display()));
  Dataset out;
  out.points = model->points;
  if (out.points.empty()) return std::unexpected(fail("the sparse model has no points"));
  // Sorting pointers avoids moving the images themselves; they point into the model, which must
  // stay alive and unchanged through the loop.
  std::vector<const sfm::ModelImage*> images;
  for (const auto& img : model->images) images.push_back(&img);
  std::sort(images.begin(), images.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  if (images.empty()) return std::unexpected(fail("the sparse model has no images"));
  for (size_t index = 0; index < images.size(); ++index) {
    // Cancellation is checked once per image, so a stop request takes effect only after the
    // current image is done.
    if (stop && stop->load()) return std::unexpected(Error::cancelled());
    const sfm::ModelImage& img = *images[index];
    auto cam = model_camera(*model, img);
    if (!cam) return std::unexpected(cam.error());
    auto decoded = image::decode_file(folder / "images" / img.name);
    if (!decoded)
      return std::unexpected(fail("image " + img.name + ": " + decoded.error().display()));
    const bool alpha = image::has_alpha(decoded->image.layout);
    image::Image pic = image::convert(decoded->image,
                                      alpha ? image::PixelLayout::Rgba8 : image::PixelLayout::Rgb8);
    uint32_t w = pic.width, h = pic.height;
    // Only shrinks, never enlarges. With a limit of 1600, a 4000 x 3000 image gets f = 0.4 and
    // becomes 1600 x 1200. The lower bound of 1 keeps a very thin image from rounding to zero
    // height or width.
    if (options.max_resolution && std::max(w, h) > options.max_resolution) {
      const double f = double(options.max_resolution) / std::max(w, h);
      w = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(w * f)));
      h = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(h * f)));
      pic = image::resize_lanczos3(pic, w, h);
    }
    View v;
    v.name = img.name;
    v.cam = *cam;
    // The camera describes the image as the model saw it: the intrinsics scale with the size
    // the image is trained at.
    const double fx = double(w) / cam->width, fy = double(h) / cam->height;
    // The factors use the camera's recorded size, not the decoded size, so a file stored at
    // another size than the camera's is handled as well. A 4000-wide camera trained at 1600 has fx
    // and cx multiplied by 0.4.
    v.cam.fx *= static_cast<float>(fx);
    v.cam.cx *= static_cast<float>(fx);
    v.cam.fy *= static_cast<float>(fy);
    v.cam.cy *= static_cast<float>(fy);
    v.cam.width = static_cast<int>(w);
    v.cam.height = static_cast<int>(h);
    const unsigned ch = alpha ? 4 : 3;
    v.rgb.resize(size_t{w} * h * 3);
    if (alpha) v.mask.resize(size_t{w} * h);
    for (size_t p = 0; p < size_t{w} * h; ++p) {
      for (int c = 0; c < 3; ++c) v.rgb[3 * p + c] = pic.data[ch * p + c] / 255.0f;
      // The cut is hard: alpha 128 gives weight 1, alpha 127 gives 0.
      if (alpha) v.mask[p] = pic.data[ch * p + 3] >= 128 ? 1.0f : 0.0f;
    }
    // With holdout_every = 8, indices 0, 8 and 16 are held out. A value of 1 holds out every
    // image, which ends in the error below.
    if (options.holdout_every && index % options.holdout_every == 0)
      out.held_out.push_back(std::move(v));
    else
      out.train.push_back(std::move(v));
  }
  if (out.train.empty()) return std::unexpected(fail("no image is left for training"));
  return out;
}

}  // namespace tz::trainer
