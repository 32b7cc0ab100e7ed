// Pipeline entry points over the COLMAP model files: file-set choice, observation policy, set
// comparison, light readers, reusable file lists and safe image resolution.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "sfm/model/colmap_model.h"
#include "sfm/model/model_io_detail.h"

namespace tz::sfm {

namespace {

// Only these two outcomes are values. A directory, link, socket or other entry leaves look() as an
// error, so callers need no third case.
enum class Entry { Absent, Regular };

// Looks at one entry without following links: absent, a regular file, or a refusal.
Result<Entry> look(const stdfs::path& p) {
  struct stat st {};
  // lstat sees the link itself, so a link fails the regular-file test below even when its target
  // is a regular file. Only ENOENT means absent; other errors, such as a denied folder, are passed
  // on so that an unreadable file is not mistaken for a missing one.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entry::Absent;
    return fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid());
  return Entry::Regular;
}

// Follows links, and turns every stat failure into false, so an unreachable file counts the same
// as a missing one.
bool is_regular_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool agree(double a, double b) {
  // The added 1.0 gives values near zero an absolute tolerance of about 1e-9: 0 and 5e-10 agree.
  // For large values the tolerance scales: at 1000 it is about 1.001e-6, so 1000 and 1000.000002
  // do not agree.
  double tol = 1e-9 * (std::max(std::abs(a), std::abs(b)) + 1.0);
  return !(std::abs(a - b) > tol);
}

}  // namespace

Result<uint64_t> normalize_observations(std::vector<ModelImage>& images, ObservationPolicy policy) {
  // Strict does not scan at all; non-finite observations stay as read and are left for
  // Model::validate() to refuse.
  if (policy == ObservationPolicy::Strict) return uint64_t{0};
  uint64_t count = 0;
  for (auto& im : images) {
    for (size_t i = 0; i < im.observations.size(); ++i) {
      Observation& o = im.observations[i];
      if (std::isfinite(o.x) && std::isfinite(o.y)) continue;
      // A linked observation belongs to a point's track, so replacing its coordinates would change
      // data the point relies on. The whole call fails instead; observations zeroed earlier in the
      // loop stay zeroed, so the caller should drop `images` on failure.
      if (o.point3d_id) {
        spdlog::warn(
            "Linked COLMAP undistorter observation is non-finite image_id={} "
            "observation_index={}",
            im.id, i);
        return std::unexpected(Error::context(
            fmt::format("training_preparation_operation=validate_undistorted_training_model\n"
                        "image_id={}\nobservation_index={}\nlinked_to_point=true\n"
                        "reason=non_finite_observation",
                        im.id, i),
            invalid()));
      }
      // Both coordinates are cleared even when only one is non-finite. The entry is overwritten
      // rather than erased because tracks address observations by index (point2d_idx), and erasing
      // would shift the later ones.
      o.x = 0.0;
      o.y = 0.0;
      if (count != UINT64_MAX) ++count;
    }
  }
  return count;
}

bool same_model(const Model& a, const Model& b) {
  // Equal sizes let the lookups below run in one direction: when the ids in `a` are unique and
  // each is found in `b`, `b` has no record left over.
  if (a.cameras.size() != b.cameras.size() || a.images.size() != b.images.size() ||
      a.points.size() != b.points.size()) {
    return false;
  }
  std::unordered_map<uint32_t, const ColmapCamera*> cams;
  // The maps hold pointers into `b`, so no record is copied. For a repeated id emplace keeps the
  // first record.
  for (const auto& c : b.cameras) cams.emplace(c.id, &c);
  for (const auto& c : a.cameras) {
    auto it = cams.find(c.id);
    if (it == cams.end()) return false;
    const ColmapCamera& o = *it->second;
    // The parameter counts must match before the loop below indexes both vectors with the same i.
    if (c.model_id != o.model_id || c.width != o.width || c.height != o.height ||
        c.params.size() != o.params.size()) {
      return false;
    }
    for (size_t i = 0; i < c.params.size(); ++i) {
      if (!agree(c.params[i], o.params[i])) return false;
    }
  }
  std::unordered_map<uint32_t, const ModelImage*> ims;
  for (const auto& im : b.images) ims.emplace(im.id, &im);
  for (const auto& im : a.images) {
    auto it = ims.find(im.id);
    if (it == ims.end()) return false;
    const ModelImage& o = *it->second;
    if (im.name != o.name || im.camera_id != o.camera_id ||
        im.observations.size() != o.observations.size()) {
      return false;
    }
    for (size_t k = 0; k < 4; ++k) {
      // Components are compared one by one, so a quaternion and its negation differ here although
      // they describe the same rotation: 1 against -1 is a difference of 2 with a tolerance of
      // 2e-9.
      if (!agree(im.qvec[k], o.qvec[k])) return false;
    }
    for (size_t k = 0; k < 3; ++k) {
      if (!agree(im.tvec[k], o.tvec[k])) return false;
    }
    for (size_t i = 0; i < im.observations.size(); ++i) {
      const Observation& x = im.observations[i];
      const Observation& y = o.observations[i];
      // Observations are compared by position, unlike the records themselves, because their index
      // is what tracks refer to. The point link must match exactly, including being unset in both.
      if (x.point3d_id != y.point3d_id || !agree(x.x, y.x) || !agree(x.y, y.y)) return false;
    }
  }
  std::unordered_map<uint64_t, const Point*> pts;
  for (const auto& p : b.points) pts.emplace(p.id, &p);
  std::vector<TrackElement> ta, tb;
  for (const auto& p : a.points) {
    auto it = pts.find(p.id);
    if (it == pts.end()) return false;
    const Point& o = *it->second;
    if (p.rgb != o.rgb || !agree(p.error, o.error) || p.track.size() != o.track.size()) {
      return false;
    }
    for (size_t k = 0; k < 3; ++k) {
      if (!agree(p.xyz[k], o.xyz[k])) return false;
    }
    // Track order carries no meaning for the comparison, so sorted copies are compared; a repeated
    // element still has to be repeated in both. The two buffers live outside the loop to reuse
    // their storage.
    ta = p.track;
    tb = o.track;
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    if (ta != tb) return false;
  }
  return true;
}

Result<std::pair<Model, uint64_t>> read_model_with_observation_policy(const stdfs::path& folder,
                                                                      ObservationPolicy policy) {
  static constexpr std::string_view kNames[6] = {"cameras.bin", "images.bin", "points3D.bin",
                                                 "cameras.txt", "images.txt", "points3D.txt"};
  bool present[6];
  for (size_t i = 0; i < 6; ++i) {
    // All six names are inspected before any choice, so a link or directory under one of them
    // refuses the folder even if the other set is complete.
    TZ_TRY(e, look(folder / kNames[i]));
    present[i] = e == Entry::Regular;
  }
  const int text_count = present[3] + present[4] + present[5];
  bool binary = false, both = false;
  // cameras.bin decides which set is expected. Without it no other binary file may exist and all
  // three text files must: images.bin beside a full text set is refused.
  if (!present[0]) {
    if (present[1] || present[2] || text_count != 3) return std::unexpected(invalid());
  } else {
    if (!present[1] || !present[2]) return std::unexpected(invalid());
    // Beside a full binary set the text files must be all there or all absent; one or two of them
    // are refused as a partial set.
    if (text_count == 3) {
      both = true;
    } else if (text_count != 0) {
      return std::unexpected(invalid());
    }
    binary = true;
  }
  TZ_TRY(model, read_model_format(folder, binary));
  // Normalising comes before both the comparison and validate(), since validate() demands finite
  // observations and both sets must have had the same treatment when compared.
  TZ_TRY(count, normalize_observations(model.images, policy));
  if (both) {
    // With both sets present the binary one is returned and the text one serves only as a
    // cross-check, so its normalised count is dropped to avoid counting observations twice.
    TZ_TRY(text_model, read_model_format(folder, false));
    TZ_TRY(ignored, normalize_observations(text_model.images, policy));
    (void)ignored;
    if (!same_model(model, text_model)) return std::unexpected(invalid());
  }
  TZ_CHECK(model.validate());
  return std::pair<Model, uint64_t>(std::move(model), count);
}

Result<Model> read_model(const stdfs::path& folder) {
  TZ_TRY(r, read_model_with_observation_policy(folder, ObservationPolicy::Strict));
  // The count is dropped because it is 0 under Strict.
  return std::move(r.first);
}

Result<std::pair<Model, uint64_t>> read_undistorted_training_model(const stdfs::path& folder) {
  TZ_TRY(r, read_model_with_observation_policy(folder, ObservationPolicy::NormalizeUnlinked));
  if (r.second > 0) {
    spdlog::warn(
        "Normalized unlinked non-finite observations in COLMAP undistorter output "
        "normalized_unlinked_observations={}",
        r.second);
  }
  return r;
}

Result<ColmapCamera> read_single_camera(const stdfs::path& folder) {
  // Reads cameras only, so missing or damaged images and points go unnoticed here.
  TZ_TRY(cameras, read_cameras(folder));
  if (cameras.size() != 1) {
    return fail_message(fmt::format("高清补拍要求原项目只使用一台共享相机，当前模型包含 {} 台相机",
                                    cameras.size()));
  }
  return std::move(cameras.front());
}

// ---- Registered images ----------------------------------------------------------------------

namespace {

// Skips n bytes when the file holds them; false when it ends first.
Result<bool> skip_inside(detail::BinaryReader& f, uint64_t n) {
  // Testing the length first lets callers report a truncated file with their own message instead
  // of the reader's error.
  if (n > f.remaining()) return false;
  TZ_CHECK(f.skip(n));
  return true;
}

Result<std::vector<RegisteredImage>> registered_binary(const stdfs::path& p) {
  TZ_TRY(f, detail::BinaryReader::open(p));
  uint64_t count = 0;
  TZ_CHECK(f.read(&count, 8));
  std::vector<RegisteredImage> out;
  const Error early = Error::message("COLMAP 模型文件提前结束，内容可能已损坏");
  // The count comes straight from the file and is not used to reserve memory; an inflated one ends
  // in a read error once the data runs out.
  for (uint64_t i = 0; i < count; ++i) {
    RegisteredImage r;
    TZ_CHECK(f.read(&r.id, 4));
    // The 56 bytes are the pose, seven doubles of 8 bytes (four of rotation, three of
    // translation), which this reader does not need.
    TZ_TRY(pose_ok, skip_inside(f, 56));
    if (!pose_ok) return std::unexpected(early);
    TZ_CHECK(f.read(&r.camera_id, 4));
    while (true) {
      char c;
      TZ_CHECK(f.read(&c, 1));
      if (c == '\0') break;
      // Bounds the memory used when the terminator is missing. A name of exactly 32768 bytes
      // passes if the NUL comes next; one more byte fails.
      if (r.name.size() == 0x8000) return fail_message("COLMAP 图像名称异常过长");
      r.name.push_back(c);
    }
    if (!utf8::valid(r.name)) return fail_message("COLMAP 图像名称不是有效 UTF-8");
    uint64_t n2d = 0;
    TZ_CHECK(f.read(&n2d, 8));
    // Each observation takes 24 bytes. Without the clamp a count of 2^61 would wrap to 0 bytes,
    // and the reader would carry on in the middle of the record; UINT64_MAX instead exceeds what
    // remains and ends as a truncated file.
    uint64_t bytes = n2d > UINT64_MAX / 24 ? UINT64_MAX : n2d * 24;
    TZ_TRY(skip_ok, skip_inside(f, bytes));
    if (!skip_ok) return std::unexpected(early);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<RegisteredImage>> registered_text(const stdfs::path& p) {
  TZ_TRY(lines, detail::TextLines::open(p));
  std::vector<std::string_view> tok;
  std::vector<RegisteredImage> out;
  std::string_view line;
  auto is_comment = [](std::string_view l) {
    std::string_view t = utf8::trim_start(l);
    return !t.empty() && t[0] == '#';
  };
  for (;;) {
    TZ_TRY(more, lines.next_line(line));
    if (!more) break;
    if (utf8::trim(line).empty() || is_comment(line)) continue;
    detail::split_tokens(line, tok);
    // Ten tokens are the least a line can have: id, four rotation values, three translation
    // values, camera id and one name token. The pose tokens 1 to 7 are not parsed here.
    if (tok.size() < 10) return fail_message("COLMAP images.txt 内容不完整");
    auto id = parse_u32(tok[0]);
    if (!id) return fail_message("COLMAP 图像 ID 无效");
    auto cam = parse_u32(tok[8]);
    if (!cam) return fail_message("COLMAP 图像相机 ID 无效");
    RegisteredImage r{*id, *cam, {}};
    // A name with spaces was split into several tokens and is joined again with single spaces, so
    // a run of spaces inside a name shrinks to one.
    for (size_t k = 9; k < tok.size(); ++k) {
      if (k > 9) r.name.push_back(' ');
      r.name.append(tok[k]);
    }
    out.push_back(std::move(r));
    // The 2-D point line: the next line that is not a comment, consumed unparsed.
    for (;;) {
      // A blank line does count as the point line, since an image without observations has an
      // empty one. Skipping blanks here would swallow the header of the next image.
      TZ_TRY(next, lines.next_line(line));
      if (!next || !is_comment(line)) break;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<RegisteredImage>> read_registered_images(const stdfs::path& folder) {
  stdfs::path bin = folder / "images.bin";
  // Depends on images.bin alone and follows links, so neither the other model files nor the set
  // rules of read_model_with_observation_policy matter here.
  if (is_regular_following(bin)) return registered_binary(bin);
  return registered_text(folder / "images.txt");
}

// ---- File lists and image resolution --------------------------------------------------------

std::vector<stdfs::path> required_model_files(const stdfs::path& folder) {
  // Builds paths only; whether the files exist is for the caller to check.
  return {folder / "cameras.bin", folder / "images.bin", folder / "points3D.bin"};
}

Result<std::vector<stdfs::path>> reusable_model_files(const stdfs::path& folder) {
  // Links are followed for the choice but not in the check below: a linked cameras.bin selects the
  // binary set and is then refused, with no fallback to text.
  const bool binary = is_regular_following(folder / "cameras.bin");
  std::vector<stdfs::path> files =
      binary ? required_model_files(folder)
             : std::vector<stdfs::path>{folder / "cameras.txt", folder / "images.txt",
                                        folder / "points3D.txt"};
  for (const auto& f : files) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail_message(fmt::format("可复用 COLMAP 模型缺少文件：{}", f.string()));
    }
  }
  enum class Kind { Absent, Regular, Other };
  auto kind = [](const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Kind::Absent;
    return S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
  };
  stdfs::path rig = folder / (binary ? "rigs.bin" : "rigs.txt");
  stdfs::path frame = folder / (binary ? "frames.bin" : "frames.txt");
  Kind r = kind(rig), f = kind(frame);
  if (r == Kind::Other || f == Kind::Other) {
    return fail_message("可复用 COLMAP 4.x 模型包含不安全的 rigs.bin 或 frames.bin");
  }
  // Kind::Other is already ruled out, so unequal kinds mean that exactly one of the pair exists.
  // Both absent is fine and leaves the list at three files.
  if (r != f) return fail_message("可复用 COLMAP 4.x 模型的 rigs.bin 与 frames.bin 不完整");
  if (r == Kind::Regular) {
    // The order of this list matters to quick_stamp, which hashes the files in sequence.
    files.push_back(rig);
    files.push_back(frame);
  }
  return files;
}

Result<stdfs::path> image_path(const stdfs::path& image_folder, std::string_view name) {
  if (!is_safe_image_name(name)) return std::unexpected(invalid());
  std::error_code ec;
  stdfs::path root = stdfs::canonical(image_folder, ec);
  if (ec) return fail_errno(ec.value());
  // canonical() needs the file to exist and resolves every link, so a link inside the folder that
  // leads elsewhere shows its real location to the test below.
  stdfs::path resolved = stdfs::canonical(root / stdfs::path(std::string(name)), ec);
  if (ec) return fail_errno(ec.value());
  // The paths are compared by component, not by text: with root /data/img, the file
  // /data/img2/a.jpg shares the leading characters but differs at "img" against "img2". Reaching
  // the end of root means that all its components matched.
  auto [ri, pi] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (ri != root.end()) return std::unexpected(invalid());
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(invalid());
  }
  return resolved;
}

}  // namespace tz::sfm
