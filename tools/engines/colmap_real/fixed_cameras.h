#pragma once
// The constant camera list of a 4.x mapper run ("--Mapper.constant_camera_list_path": camera ids,
// one per line), which COLMAP 3.8 does not have. 3.8 also rescales and recentres the model it
// continues from an input model (it normalises after every global bundle adjustment), so even
// images it held fixed come back moved. The real mode emulates the list in two parts: when every
// camera of the input model is listed, bundle adjustment refines no intrinsics at all (options.h);
// after the run, `hold_in_place` puts the model back into the input model's frame and restores
// the listed cameras and the fixed images to the input model's values, after checking that 3.8
// changed them by no more than rounding (poses) or a small refinement (intrinsics).
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "core/errors/error.h"
#include "sfm/model/colmap_model.h"

namespace standin_colmap::real {

// The camera ids of a constant camera list; blank lines are skipped, anything else that is not a
// decimal id is an error.
tz::Result<std::set<uint32_t>> read_camera_list(const std::filesystem::path& path);

struct HeldInPlace {
  bool held = false;  // false: `output` is left as it was; `note` says why
  std::string note;   // one sentence for the run's output
};

// Puts `output` (a model that continued `input`) back into `input`'s frame: the similarity that
// maps the images of `input` found in `output` (same id and name) back onto their input poses is
// applied to every image and point; then each such image takes its input pose exactly and each
// camera of `cameras` found in both takes its input parameters exactly. Refused (nothing
// changed) when a fixed image is off its input pose by more than rounding after the similarity,
// or a listed camera's parameters changed by more than 0.1%.
HeldInPlace hold_in_place(const tz::sfm::Model& input, tz::sfm::Model& output,
                          const std::set<uint32_t>& cameras);

}  // namespace standin_colmap::real
