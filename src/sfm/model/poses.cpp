/*
 * Reads the pose, camera id and name of each registered image and steps over the 2-D observations.
 * read_poses chooses between the binary reader and the text parser; for text it loads the whole
 * file and checks that it is UTF-8 before parsing. Both paths reject the whole model at the first
 * bad record and end in the same name sort, so callers get one order whatever the format. The
 * training count goes through read_registered_images instead, so the name and pose checks made
 * here do not apply to it.
 */
#include "sfm/model/poses.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/errors/io_kinds.h"
#include "core/files/fs.h"
#include "core/text/numbers.h"
#include "core/text/utf8.h"
#include "sfm/model/binary_reader.h"
#include "sfm/model/colmap_model.h"

namespace tz::sfm {

namespace {

constexpr uint64_t kMaxPoses = 1000000;
constexpr size_t kMaxNameBytes = 4096;

// Stricter than is_safe_image_name: names must be flat, so "a/b.jpg" is refused too. ".." holds no
// separator and needs its own test.
bool unsafe_name(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name == "..";
}

void sort_by_name(std::vector<PosedImage>& images) {
  std::stable_sort(images.begin(), images.end(),
                   [](const PosedImage& a, const PosedImage& b) { return a.name < b.name; });
}

Result<std::vector<PosedImage>> read_poses_binary(const std::filesystem::path& file) {
  TZ_TRY(r, detail::BinaryReader::open(file));
  TZ_TRY(count, r.get<uint64_t>());
  // The limit must be tested before reserve(), because the count is raw file data and could
  // otherwise request a huge allocation.
  if (count > kMaxPoses) return fail_message("Too many panorama poses");
  std::vector<PosedImage> out;
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    PosedImage p;
    TZ_TRY(id, r.get<uint32_t>());
    p.image_id = id;
    for (auto& c : p.rotation) {
      TZ_TRY(v, r.get<double>());
      c = v;
    }
    for (auto& c : p.translation) {
      TZ_TRY(v, r.get<double>());
      c = v;
    }
    TZ_TRY(camera, r.get<uint32_t>());
    p.camera_id = camera;
    for (;;) {
      TZ_TRY(ch, r.get<char>());
      if (ch == '\0') break;
      if (p.name.size() == kMaxNameBytes) return fail_message("Invalid image name");
      p.name += ch;
    }
    if (!utf8::valid(p.name)) return fail_message("Non UTF-8 image name");
    if (unsafe_name(p.name)) return fail_message("Invalid panorama image path");
    TZ_TRY(n, r.get<uint64_t>());
    uint64_t bytes = 0;
    // Without the overflow check a count of 2^61 would wrap to 0 bytes and the next record would
    // be read from the wrong place.
    if (__builtin_mul_overflow(n, uint64_t{24}, &bytes))
      return fail_message("Invalid observations");
    if (bytes > r.remaining()) return fail_message("Truncated images.bin");
    TZ_CHECK(r.skip(bytes));
    const auto& q = p.rotation;
    bool finite = true;
    for (double v : q) finite = finite && std::isfinite(v);
    for (double v : p.translation) finite = finite && std::isfinite(v);
    // The finite test has to come first, since a NaN would make the comparison false and slip
    // through. The limit applies to the squared length: a quaternion (1.00001, 0, 0, 0) gives
    // about 1.00002, which is 2e-5 away from 1 and refused.
    if (!finite || std::abs(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] - 1) > 1e-5)
      return fail_message("Invalid panorama pose");
    out.push_back(std::move(p));
  }
  sort_by_name(out);
  return out;
}

std::optional<double> pose_f64(std::string_view s) {
  // from_chars does not accept a leading plus, so one is removed by hand. "+-1" is refused
  // explicitly, as the rest would parse as -1.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole token must be used up, so "1.5x" fails. "inf" and "nan" do parse and are left to the
  // caller's finite check.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The returned views point into `line` and are valid only as long as its text.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ws(line[i])) ++i;
    size_t s = i;
    while (i < line.size() && !is_ws(line[i])) ++i;
    if (i > s) out.push_back(line.substr(s, i - s));
  }
  return out;
}

}  // namespace

Result<std::vector<PosedImage>> parse_poses_text(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto is_comment = [](std::string_view l) {
    size_t i = 0;
    while (i < l.size() && is_ws(l[i])) ++i;
    return i < l.size() && l[i] == '#';
  };
  std::vector<PosedImage> out;
  // The index moves inside the body as well: after an image it is left on the observations line,
  // blank or not, and this increment steps past it. Blank lines are skipped only where an image
  // line is expected.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (is_comment(line)) continue;
    auto fields = split_ws(line);
    if (fields.empty()) continue;
    if (fields.size() < 10) return fail_message("Invalid COLMAP image pose");
    std::array<double, 7> v{};
    for (size_t k = 0; k < 7; ++k) {
      auto d = pose_f64(fields[k + 1]);
      if (!d) return fail_message("Invalid COLMAP pose");
      if (!std::isfinite(*d)) return fail_message("Non-finite COLMAP pose");
      v[k] = *d;
    }
    PosedImage p;
    for (size_t k = 9; k < fields.size(); ++k) {
      if (k > 9) p.name += ' ';
      p.name += fields[k];
    }
    if (unsafe_name(p.name)) return fail_message("Invalid panorama image path");
    auto id = parse_plain_unsigned<uint32_t>(fields[0]);
    if (!id) return fail_message("Invalid image id");
    auto camera = parse_plain_unsigned<uint32_t>(fields[8]);
    if (!camera) return fail_message("Invalid camera id");
    p.image_id = *id;
    p.camera_id = *camera;
    p.rotation = {v[0], v[1], v[2], v[3]};
    p.translation = {v[4], v[5], v[6]};
    out.push_back(std::move(p));
    // The observations line follows (comments before it are skipped).
    ++i;
    while (i < lines.size() && is_comment(lines[i])) ++i;
  }
  sort_by_name(out);
  return out;
}

Result<std::vector<PosedImage>> read_poses(const std::filesystem::path& model_folder) {
  std::filesystem::path bin = model_folder / "images.bin";
  struct stat st {};
  if (::stat(bin.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return read_poses_binary(bin);
  TZ_TRY(text, fs::read_file(model_folder / "images.txt"));
  if (!utf8::valid(text))
    return fail(Error::io(invalid_data_error("stream did not contain valid UTF-8")));
  return parse_poses_text(text);
}

Result<uint64_t> read_poses_for_training_count(const std::filesystem::path& model_folder) {
  TZ_TRY(images, read_registered_images(model_folder));
  return static_cast<uint64_t>(images.size());
}

}  // namespace tz::sfm
