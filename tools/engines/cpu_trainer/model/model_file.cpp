/*
 * Saves and loads Gaussian splats as binary PLY with one row of floats per splat. Writing builds
 * the header and all rows in memory, then replaces the target through a temporary file; reading
 * checks the header against the file length and the needed properties before it fills the arrays
 * row by row. Both sides must agree on the order of the colour coefficients, which differs between
 * memory and file.
 */
#include "cpu_trainer/model/model_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "splat/ply/ply.h"

namespace tz::trainer {

namespace {

// Counts the coefficients beyond the constant term over three channels: degree 0 gives 0, degree 3
// gives 3 * (16 - 1) = 45.
int rest_of(int degree) {
  return 3 * ((degree + 1) * (degree + 1) - 1);
}

}  // namespace

// The order of the property lines must match the order of the put calls below, since the rows
// carry no names of their own.
Status write_model(const std::filesystem::path& path, const Splats<float>& s, int sh_degree,
                   const std::string& comment) {
  const int rest = rest_of(sh_degree), per = rest / 3;
  std::string header = "ply\nformat binary_little_endian 1.0\ncomment " + comment + "\n";
  header += "element vertex " + std::to_string(s.size()) + "\n";
  for (const char* n : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"})
    header += std::string("property float ") + n + "\n";
  for (int i = 0; i < rest; ++i) header += "property float f_rest_" + std::to_string(i) + "\n";
  for (const char* n :
       {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
    header += std::string("property float ") + n + "\n";
  header += "end_header\n";
  std::string body;
  body.reserve(s.size() * (17 + rest) * 4);
  // Copies the float in host byte order, which agrees with the header on a little-endian machine.
  auto put = [&body](float v) {
    char b[4];
    std::memcpy(b, &v, 4);
    body.append(b, 4);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    for (int k = 0; k < 3; ++k) put(s.pos[3 * i + k]);
    const float* sh = &s.sh[kShFloats * i];
    for (int c = 0; c < 3; ++c) put(sh[c]);
    // Memory keeps the three channels of a coefficient together, while the file lists all
    // coefficients of one channel before the next. At degree 3, f_rest_15 is the first one of
    // channel 1 and comes from sh[4].
    for (int c = 0; c < 3; ++c)
      for (int k = 1; k <= per; ++k) put(sh[k * 3 + c]);
    put(s.opacity[i]);
    for (int k = 0; k < 3; ++k) put(s.log_scale[3 * i + k]);
    const float* q = &s.rot[4 * i];
    // Rotations are stored at unit length; one without a positive norm is written as the identity
    // 1, 0, 0, 0.
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int k = 0; k < 4; ++k) put(n > 0 ? q[k] / n : (k == 0 ? 1.0f : 0.0f));
  }
  // Writing beside the target and renaming at the end keeps an existing model intact if the write
  // fails. The inner scope closes the stream before the rename.
  std::filesystem::path part = path;
  part += ".part";
  {
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Flushing first makes errors in still-buffered data show up in the check below.
    f.flush();
    if (!f) {
      std::error_code ec;
      std::filesystem::remove(part, ec);
      return std::unexpected(Error::message("cannot write " + part.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    return std::unexpected(Error::message("cannot move the model to " + path.string()));
  }
  return {};
}

Result<LoadedModel> read_model(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io_errno(errno));
  // Closes the descriptor on every return path, including the early errors.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  splat::PlyReader reader(fd, 1 << 20);
  auto layout = splat::parse_layout_with_empty(reader, false);
  if (!layout) return std::unexpected(layout.error());
  auto size = splat::file_length(fd);
  if (!size) return std::unexpected(size.error());
  // Comes before the resize, so a vertex count that the file cannot hold is refused before memory
  // is allocated for it.
  if (auto fit = splat::check_rows_fit(*layout, *size); !fit) return std::unexpected(fit.error());
  // The row loop looks values up by property name, so the required names are verified once here.
  for (const char* n : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0",
                        "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
    if (!layout->offsets.count(n))
      return std::unexpected(Error::message(std::string("the model has no property ") + n));
  LoadedModel out;
  out.sh_degree = static_cast<int>(layout->sh_degree());
  const size_t per = layout->rest_count / 3;
  out.splats.resize(layout->vertex_count);
  std::vector<char> row(layout->stride);
  auto at = [&](const std::string& name) {
    float v;
    std::memcpy(&v, row.data() + layout->offset(name), 4);
    return v;
  };
  // Rows are read in sequence from where the header parse left the reader. Each read takes the
  // full stride, so properties that are not looked up are skipped.
  for (uint64_t i = 0; i < layout->vertex_count; ++i) {
    if (auto r = reader.read_exact(row.data(), row.size()); !r) return std::unexpected(r.error());
    auto& s = out.splats;
    s.pos[3 * i] = at("x"), s.pos[3 * i + 1] = at("y"), s.pos[3 * i + 2] = at("z");
    float* sh = &s.sh[kShFloats * i];
    for (int c = 0; c < 3; ++c) sh[c] = at("f_dc_" + std::to_string(c));
    // Undoes the channel-by-channel order that write_model uses.
    for (size_t c = 0; c < 3; ++c)
      for (size_t k = 1; k <= per; ++k)
        sh[k * 3 + c] = at("f_rest_" + std::to_string(c * per + k - 1));
    s.opacity[i] = at("opacity");
    for (int k = 0; k < 3; ++k) s.log_scale[3 * i + k] = at("scale_" + std::to_string(k));
    for (int k = 0; k < 4; ++k) s.rot[4 * i + k] = at("rot_" + std::to_string(k));
  }
  return out;
}

}  // namespace tz::trainer
