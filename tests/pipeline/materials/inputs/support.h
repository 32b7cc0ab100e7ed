#pragma once
// Real files for the material tests: small PNG images of a given size, plain files, symbolic
// links, and modification times set to a chosen instant.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/errors/error.h"
#include "engines/paths.h"
#include "image/codecs/image.h"
#include "image/test_support.h"
#include "pipeline/materials/inputs/material.h"

namespace tz::pipeline::testing {

namespace stdfs = std::filesystem;
using tz::testing::TempDir;
using tz::testing::write_bytes;

inline stdfs::path png(const stdfs::path& p, uint32_t w = 4, uint32_t h = 3) {
  stdfs::create_directories(p.parent_path());
  auto bytes = image::encode_png_to_string(image::Image::blank(w, h, image::PixelLayout::Rgb8));
  write_bytes(p, bytes ? *bytes : std::string());
  return p;
}

inline stdfs::path file(const stdfs::path& p, std::string_view bytes = "x") {
  stdfs::create_directories(p.parent_path());
  write_bytes(p, bytes);
  return p;
}

inline void set_mtime(const stdfs::path& p, time_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The display prefix of a plain-message error.
inline const std::string kPlain = "外部进程执行失败：";

// "ok", or the error's display text.
inline std::string text(const Status& s) {
  return s ? "ok" : s.error().display();
}
template <class T>
std::string text(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

inline MaterialInput material(std::string id, InputSource source) {
  MaterialInput m;
  m.id = std::move(id);
  m.source = std::move(source);
  return m;
}

// The real FFprobe of the machine.
inline engines::EnginePaths system_engines() {
  engines::EnginePaths p;
  p.ffprobe = "/usr/bin/ffprobe";
  p.ffmpeg = "/usr/bin/ffmpeg";
  return p;
}

}  // namespace tz::pipeline::testing
