#pragma once
// Gaussian PLY files of trained models: the layout the validation accepts (binary little-endian,
// one vertex element of floats: x y z, f_dc_0..2, f_rest_* grouped by channel, opacity,
// scale_0..2, rot_0..3), written whole into a temporary file beside the target and renamed
// into place, and read back through the shared layout parser for evaluation.
#include <filesystem>
#include <string>

#include "core/errors/error.h"
#include "cpu_trainer/render/splats.h"

namespace tz::trainer {

Status write_model(const std::filesystem::path& path, const Splats<float>& s, int sh_degree,
                   const std::string& comment);

struct LoadedModel {
  Splats<float> splats;
  int sh_degree = 0;
};
Result<LoadedModel> read_model(const std::filesystem::path& path);

}  // namespace tz::trainer
