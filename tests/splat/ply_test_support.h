/*
 * Builds Gaussian PLY files in memory as byte strings, so tests can damage or compare them
 * exactly, and provides folders that are removed when the test ends. A `PlyModel` ties the pieces
 * together: its `props` set the column order of both header and rows, which keeps the two in step,
 * and every column is a 4-byte float. `bytes()` joins header, rows and trailer, and `write_bytes`
 * puts the result on disk. `vertex_line` and `trailer` are set separately from `count`, so a
 * header can be made to disagree with its data.
 */
#pragma once
// Builders of small Gaussian PLY files and temporary folders for the PLY tests.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tz::splat::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tz-ply-XXXXXX").string();
    // `mkdtemp` fills in the X's in place and returns a pointer into `tmpl`, so the name must be
    // copied to `path_` before `tmpl` goes. On failure `path_` stays empty.
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::filesystem::path(p) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The `error_code` overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The Gaussian property names in the trainer's order, with `rest` f_rest_* properties.
inline std::vector<std::string> gaussian_properties(size_t rest = 0,
                                                    std::vector<std::string> extra = {}) {
  std::vector<std::string> p = {"x", "y", "z"};
  // Extras sit between z and f_dc_0, so each one moves all later columns by 4 bytes.
  for (auto& e : extra) p.push_back(e);
  for (const char* n : {"f_dc_0", "f_dc_1", "f_dc_2"}) p.push_back(n);
  for (size_t i = 0; i < rest; ++i) p.push_back("f_rest_" + std::to_string(i));
  for (const char* n :
       {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
    p.push_back(n);
  return p;
}

inline std::string ply_header(const std::vector<std::string>& props, uint64_t count,
                              const std::string& vertex_line = "", const std::string& eol = "\n") {
  std::string h = "ply" + eol + "format binary_little_endian 1.0" + eol;
  h += "comment test" + eol;
  // A non-empty `vertex_line` replaces the whole element line, and `count` is then left out of the
  // header.
  h += (vertex_line.empty() ? "element vertex " + std::to_string(count) : vertex_line) + eol;
  for (const auto& p : props) h += "property float " + p + eol;
  h += "end_header" + eol;
  return h;
}

// A model whose rows come from `value(row, property name)`.
struct PlyModel {
  std::vector<std::string> props;
  uint64_t count = 0;
  std::string trailer;
  std::string vertex_line;
  std::function<float(uint64_t, const std::string&)> value;

  size_t index(const std::string& name) const {
    for (size_t i = 0; i < props.size(); ++i)
      if (props[i] == name) return i;
    return SIZE_MAX;
  }
  std::string rows() const {
    std::string out;
    out.reserve(count * props.size() * 4);
    for (uint64_t r = 0; r < count; ++r)
      for (const auto& p : props) {
        float f = value ? value(r, p) : default_value(r, p);
        char b[4];
        std::memcpy(b, &f, 4);
        out.append(b, 4);
      }
    return out;
  }
  std::string header() const { return ply_header(props, count, vertex_line); }
  std::string bytes() const { return header() + rows() + trailer; }

  // The rot_* defaults form the identity quaternion, with rot_0 as its real part. Other columns
  // differ by name and repeat every 13 rows: row 14 adds 0.01, as row 1 does.
  static float default_value(uint64_t r, const std::string& p) {
    if (p == "rot_0") return 1.0f;
    if (p == "rot_1" || p == "rot_2" || p == "rot_3") return 0.0f;
    if (p == "x") return static_cast<float>(r);
    if (p == "y") return static_cast<float>(r) * 0.5f;
    if (p == "z") return -static_cast<float>(r);
    float h = static_cast<float>(std::hash<std::string>{}(p) % 97) / 97.0f;
    return h + static_cast<float>(r % 13) * 0.01f;
  }
};

inline PlyModel gaussian_model(uint64_t count, size_t rest = 0) {
  PlyModel m;
  m.props = gaussian_properties(rest);
  m.count = count;
  return m;
}

inline float row_value(const std::string& bytes, size_t header_len, size_t stride, uint64_t row,
                       size_t prop_index) {
  float f;
  // With 14 properties and a stride of 56, row 2, property 3 starts at header_len + 112 + 12.
  // Bounds are the caller's duty.
  std::memcpy(&f, bytes.data() + header_len + row * stride + prop_index * 4, 4);
  return f;
}

}  // namespace tz::splat::testing
