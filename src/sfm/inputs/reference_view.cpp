/*
 * Picks one training photograph of a COLMAP sparse model and turns its pose and lens into a
 * viewpoint for a preview. The entry point chooses the dataset from the project's saved state, or
 * a front face of the panorama cache, and hands it to read_view. That reads the whole camera table
 * first, because the image records that follow are streamed one at a time through offer, which
 * looks up the camera at once. A shared Context carries the best view so far. Malformed model data
 * fails the read, while an image that is merely unusable is passed over, and the project-level
 * functions reduce failures to a reason text.
 */
#include "sfm/inputs/reference_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::sfm {

namespace {

namespace stdfs = std::filesystem;

Error invalid_reference() {
  return Error::message("Invalid training reference camera data");
}

// The accepted camera models are those of the model reader; an id outside 32 bits is none of them.
const CameraModelInfo* model_by_id(int64_t id) {
  // The range is tested before the narrowing cast, since 4294967296 would otherwise wrap to 0 and
  // be accepted as model 0.
  if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max())
    return nullptr;
  return camera_model_by_id(static_cast<int32_t>(id));
}

// Both readers fill params with exactly as many values as the model table gives for the model,
// which is what lets offer index it without a size test.
struct Camera {
  int model = 0;
  uint64_t width = 0, height = 0;
  std::vector<double> params;
};

// The pose is COLMAP's world-to-camera transform as stored. The quaternion may have any length
// here; offer normalises it.
struct Candidate {
  std::string name;
  uint32_t camera_id = 0;
  double q[4]{};  // w, x, y, z
  double t[3]{};
};

// Follows links, and treats a failed stat as "no". A missing cameras.bin or images.bin therefore
// leads to the text form rather than to an error.
bool is_regular(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The size travels with the descriptor because read_images checks its skips over point data
// against it.
struct Bounded {
  fs::Fd fd;
  uint64_t size = 0;
};

// The length is taken from the opened descriptor, not from the path, so it belongs to the same
// file that is then read.
Result<Bounded> bounded_file(const stdfs::path& path, uint64_t limit) {
  TZ_TRY(fd, fs::open(path, O_RDONLY));
  TZ_TRY(size, splat::file_length(fd.get()));
  if (size > limit) return fail(invalid_reference());
  return Bounded{std::move(fd), size};
}

// One text line through its line feed: at most 65,536 bytes, valid UTF-8. False at the end.
Result<bool> line(splat::PlyReader& r, std::string& out) {
  out.clear();
  TZ_TRY(any, r.read_line(out, 65'536));
  if (!any) return false;
  if (out.size() > 65'536 || !utf8::valid(out)) return fail(invalid_reference());
  return true;
}

// Unsigned decimal with at most one leading plus sign. The limit is tested before multiplying: for
// uint32_t, 429496729 followed by 5 passes because (4294967295 - 5) / 10 is 429496729, while a
// following 6 gives 429496728 and is refused.
template <class T>
std::optional<T> parse(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<T>(v);
}

// The copy supplies the terminating zero that strtod needs. The whole token must be consumed, so
// "1.5x" is refused, but "nan" and "inf" do parse and are dropped later by the finiteness tests in
// offer.
std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string text(s);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

// The views point into the caller's line and die when that string is next changed. Runs of blanks
// produce no empty tokens.
std::vector<std::string_view> tokens(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
    size_t start = i;
    while (i < t.size() && !(t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
    if (i > start) out.push_back(t.substr(start, i - start));
  }
  return out;
}

bool skip_line(std::string_view l) {
  const std::string_view t = utf8::trim(l);
  return t.empty() || t[0] == '#';
}

// The bytes are copied straight into the value, so the result is right on a little-endian host,
// and T must be a plain arithmetic type.
template <class T>
Result<T> read_le(splat::PlyReader& r) {
  T v;
  TZ_CHECK(r.read_exact(reinterpret_cast<char*>(&v), sizeof v));
  return v;
}

// The binary file wins when present, and a damaged one fails instead of falling back to the text
// file. A camera id that occurs twice fails in either form, since an image could not tell which
// camera it means.
Result<std::map<uint32_t, Camera>> read_reference_cameras(const stdfs::path& sparse) {
  std::map<uint32_t, Camera> cams;
  auto add = [&](uint32_t id, Camera c) -> Status {
    if (!cams.emplace(id, std::move(c)).second) return fail(invalid_reference());
    return {};
  };
  if (is_regular(sparse / "cameras.bin")) {
    TZ_TRY(f, bounded_file(sparse / "cameras.bin", 8u << 20));
    splat::PlyReader r(f.fd.get(), 8192);
    TZ_TRY(count, read_le<uint64_t>(r));
    if (count > 100'000) return fail(invalid_reference());
    for (uint64_t i = 0; i < count; ++i) {
      TZ_TRY(id, read_le<uint32_t>(r));
      TZ_TRY(model_id, read_le<int32_t>(r));
      const CameraModelInfo* m = model_by_id(model_id);
      if (!m) return fail(invalid_reference());
      Camera c;
      c.model = m->id;
      TZ_TRY(w, read_le<uint64_t>(r));
      TZ_TRY(h, read_le<uint64_t>(r));
      c.width = w;
      c.height = h;
      // The record does not store its parameter count; it follows from the model. A wrong count
      // here would shift the reading of the records after it.
      for (size_t p = 0; p < m->params; ++p) {
        TZ_TRY(v, read_le<double>(r));
        c.params.push_back(v);
      }
      TZ_CHECK(add(id, std::move(c)));
    }
    return cams;
  }
  TZ_TRY(f, bounded_file(sparse / "cameras.txt", 8u << 20));
  splat::PlyReader r(f.fd.get(), 8192);
  std::string l;
  for (;;) {
    TZ_TRY(more, line(r, l));
    if (!more) break;
    if (skip_line(l)) continue;
    auto tok = tokens(l);
    if (tok.size() < 5) return fail(invalid_reference());
    auto id = parse<uint32_t>(tok[0]);
    const CameraModelInfo* m = camera_model_by_name(tok[1]);
    auto w = parse<uint64_t>(tok[2]);
    auto h = parse<uint64_t>(tok[3]);
    // Four fields (id, model, width, height) precede the parameters, so a PINHOLE line with its
    // four parameters must have exactly eight tokens.
    if (!id || !m || !w || !h || tok.size() != 4 + m->params) return fail(invalid_reference());
    Camera c{m->id, *w, *h, {}};
    for (size_t p = 4; p < tok.size(); ++p) {
      auto v = parse_double(tok[p]);
      if (!v) return fail(invalid_reference());
      c.params.push_back(*v);
    }
    TZ_CHECK(add(*id, std::move(c)));
  }
  return cams;
}

// Everything the candidate test needs besides the image record.
struct Context {
  stdfs::path images_dir;
  // Empty when the images folder cannot be resolved; offer then accepts no image.
  std::optional<stdfs::path> images_canonical;
  // Borrowed, like requested below: both point at objects of read_view that must outlive the image
  // pass. An empty optional behind requested means that any image name will do.
  const std::map<uint32_t, Camera>* cameras;
  const std::optional<std::string>* requested;
  std::optional<TrainingReferenceView> accepted;
};

// Refuses empty and absolute names, backslashes, ".." anywhere and a leading ".". Inner empty or
// "." components are tolerated: "a/./b.jpg" passes, "./b.jpg" does not.
bool plain_relative(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name[0] == '/') return false;
  size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view c =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (c == "..") return false;
    if (c == "." && first) return false;
    if (!c.empty() && c != ".") first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Compares whole components, so /data/images2 is not inside /data/images, as a string prefix test
// would claim. Both paths must already be canonical.
bool within(const stdfs::path& child, const stdfs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c)
    if (c == child.end() || *c != *p) return false;
  return true;
}

// Tests one image and, if it is usable and better, makes it the accepted view. The name tests come
// first because they are cheap and spare the file system calls and the lens solving for images
// that cannot win.
void offer(Context& ctx, const Candidate& cand) {
  if (*ctx.requested && cand.name != **ctx.requested) return;
  // Names compare bytewise, so "img10.jpg" precedes "img2.jpg". Of two usable records with the
  // same name the first stays.
  if (ctx.accepted && !(cand.name < ctx.accepted->image_name)) return;
  if (!plain_relative(cand.name)) return;
  if (!ctx.images_canonical) return;
  auto image = splat::canonical_path(ctx.images_dir / cand.name);
  if (!image || !within(*image, *ctx.images_canonical) || !is_regular(*image)) return;
  auto it = ctx.cameras->find(cand.camera_id);
  if (it == ctx.cameras->end()) return;
  const Camera& cam = it->second;
  const int m = cam.model;
  // COLMAP's pinhole, radial and OpenCV models, whose distortion fits the rational radial formula
  // of reference_fov. Fisheye models such as 5 do not fit it and are passed over.
  if (m != 0 && m != 1 && m != 2 && m != 3 && m != 4 && m != 6) return;
  if (cam.width == 0 || cam.height == 0) return;
  for (double v : cand.q)
    if (!std::isfinite(v)) return;
  for (double v : cand.t)
    if (!std::isfinite(v)) return;
  for (double v : cam.params)
    if (!std::isfinite(v)) return;
  const auto& p = cam.params;
  // These models store fx, fy, cx, cy; the others store one focal length followed by cx, cy. This
  // decides where the principal point is read.
  const bool two_focal = m == 1 || m == 4 || m == 6;
  const double fx = p[0], fy = two_focal ? p[1] : p[0];
  const double cx = two_focal ? p[2] : p[1], cy = two_focal ? p[3] : p[2];
  if (!(fx > 0) || !(fy > 0)) return;
  const double qlen = std::sqrt(cand.q[0] * cand.q[0] + cand.q[1] * cand.q[1] +
                                cand.q[2] * cand.q[2] + cand.q[3] * cand.q[3]);
  // A near-zero quaternion has no direction, and huge components can overflow to infinity when
  // squared; dividing by either length would give a meaningless rotation.
  if (!std::isfinite(qlen) || qlen < 1e-8) return;
  std::array<double, 6> k{};
  // Unset coefficients stay 0. For models 4 and 6, p[6] and p[7] are the tangential terms, which
  // the radial formula cannot carry, so the full model continues at p[8].
  if (m == 2) k[0] = p[3];
  if (m == 3) k[0] = p[3], k[1] = p[4];
  if (m == 4 || m == 6) k[0] = p[4], k[1] = p[5];
  if (m == 6) k[2] = p[8], k[3] = p[9], k[4] = p[10], k[5] = p[11];
  // Narrowed to single precision before solving, so 0.1 becomes about 0.1000000015 and the angles
  // differ slightly from a solution in full double precision.
  for (double& c : k) c = static_cast<float>(c);
  const double w = static_cast<double>(cam.width), h = static_cast<double>(cam.height);
  auto fovx = reference_fov(w, k, fx), fovy = reference_fov(h, k, fy);
  if (!fovx || !fovy) return;
  const double qw = cand.q[0] / qlen, qx = cand.q[1] / qlen, qy = cand.q[2] / qlen,
               qz = cand.q[3] / qlen;
  const double r[3][3] = {
      {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz), 2 * (qx * qz + qw * qy)},
      {2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx)},
      {2 * (qx * qz - qw * qy), 2 * (qy * qz + qw * qx), 1 - 2 * (qx * qx + qy * qy)}};
  TrainingReferenceView v;
  v.image_name = cand.name;
  // The centre is minus the transposed rotation times the translation. The rows of r are the
  // camera axes in world space, and COLMAP's y axis points down, hence the negated up. With no
  // rotation and t = (0, 0, 5), the position is (0, 0, -5), forward (0, 0, 1) and up (0, -1, 0).
  for (int i = 0; i < 3; ++i) {
    v.position[i] = -(r[0][i] * cand.t[0] + r[1][i] * cand.t[1] + r[2][i] * cand.t[2]);
    v.forward[i] = r[2][i];
    v.up[i] = -r[1][i];
  }
  v.fov = *fovy * 57.29577951308232;
  // Focal lengths of a distortion-free camera with the same field of view. Without distortion they
  // equal fx and fy, so 1000 and 800 give a scale of 1.25.
  const double fxe = w / (2 * std::tan(*fovx / 2)), fye = h / (2 * std::tan(*fovy / 2));
  // Both offsets are fractions of the height, including the horizontal one: cx = 970 in a 1920 by
  // 1080 image gives 10 / 1080, about 0.0093.
  v.projection_offset = {(cx - w / 2) / h, (cy - h / 2) / h};
  v.projection_scale_x = fxe / fye;
  for (double d : {v.position[0], v.position[1], v.position[2], v.projection_offset[0],
                   v.projection_offset[1]})
    if (!std::isfinite(d) || std::abs(d) >= 1e15) return;
  // Written as negated comparisons so that NaN is refused as well.
  if (!(v.fov > 0 && v.fov < 180)) return;
  if (!(v.projection_scale_x > 0) || !std::isfinite(v.projection_scale_x)) return;
  ctx.accepted = std::move(v);
}

// Streams the image records in file order. One malformed record fails the whole read, even when an
// earlier image was already accepted.
Status read_images(const stdfs::path& sparse, Context& ctx) {
  if (is_regular(sparse / "images.bin")) {
    TZ_TRY(f, bounded_file(sparse / "images.bin", uint64_t{64} << 30));
    splat::PlyReader r(f.fd.get(), 8192);
    TZ_TRY(count, read_le<uint64_t>(r));
    if (count > 1'000'000) return fail(invalid_reference());
    for (uint64_t i = 0; i < count; ++i) {
      Candidate c;
      TZ_TRY(id, read_le<uint32_t>(r));
      (void)id;
      for (double& q : c.q) {
        TZ_TRY(v, read_le<double>(r));
        q = v;
      }
      for (double& t : c.t) {
        TZ_TRY(v, read_le<double>(r));
        t = v;
      }
      TZ_TRY(cam, read_le<uint32_t>(r));
      c.camera_id = cam;
      for (;;) {
        char ch;
        TZ_CHECK(r.read_exact(&ch, 1));
        if (ch == '\0') break;
        // Bounds a name whose terminating zero is missing; exactly 32,768 bytes are still
        // accepted.
        if (c.name.size() == 32'768) return fail(invalid_reference());
        c.name.push_back(ch);
      }
      if (!utf8::valid(c.name)) return fail(invalid_reference());
      TZ_TRY(points, read_le<uint64_t>(r));
      uint64_t skip = 0, end = 0;
      // Each 2-D point takes 24 bytes (two doubles and a 64-bit point id), so 1,000 points skip
      // 24,000 bytes. The count comes from the file; without the overflow tests a huge one could
      // wrap to an earlier position that looks valid.
      if (__builtin_mul_overflow(points, uint64_t{24}, &skip) ||
          __builtin_add_overflow(r.position(), skip, &end) || end > f.size)
        return fail(invalid_reference());
      TZ_CHECK(r.seek(end));
      offer(ctx, c);
    }
    return {};
  }
  TZ_TRY(f, bounded_file(sparse / "images.txt", uint64_t{8} << 30));
  splat::PlyReader r(f.fd.get(), 8192);
  std::string l;
  for (;;) {
    TZ_TRY(more, line(r, l));
    if (!more) break;
    if (skip_line(l)) continue;
    auto tok = tokens(l);
    if (tok.size() < 10) return fail(invalid_reference());
    Candidate c;
    for (int i = 0; i < 4; ++i) {
      auto v = parse_double(tok[1 + i]);
      if (!v) return fail(invalid_reference());
      c.q[i] = *v;
    }
    for (int i = 0; i < 3; ++i) {
      auto v = parse_double(tok[5 + i]);
      if (!v) return fail(invalid_reference());
      c.t[i] = *v;
    }
    auto cam = parse<uint32_t>(tok[8]);
    if (!cam) return fail(invalid_reference());
    c.camera_id = *cam;
    // The name is the rest of the line, so it may contain spaces. It is rebuilt from tokens, and a
    // run of blanks becomes one space.
    for (size_t i = 9; i < tok.size(); ++i) {
      if (i > 9) c.name += ' ';
      c.name += tok[i];
    }
    // The 2-D points line, whatever its length.
    std::string skip;
    // Read in bounded pieces until one ends in a line feed. The content is dropped unchecked, and
    // the end of the file here is accepted for the last image.
    for (;;) {
      skip.clear();
      TZ_TRY(any, r.read_line(skip, 65'536));
      if (!any || skip.ends_with('\n')) break;
    }
    offer(ctx, c);
  }
  return {};
}

Result<json::Value> read_json(const stdfs::path& p, uint64_t limit) {
  TZ_TRY(text, fs::read_file(p, limit));
  return json::parse(text);
}

// Either timestamp or image_index serves as the ordering key, depending on the manifest's
// configuration, so neither is required when the face is parsed.
struct Face {
  std::optional<double> timestamp;
  uint64_t frame_index = 0;
  std::optional<uint64_t> image_index;
  std::string face, image_name;
};

// Accepts a non-negative integer whether the parser holds it as signed or unsigned; other values
// give nothing.
std::optional<uint64_t> as_u64(const json::Value& v) {
  if (v.type() == json::Type::UInt) return v.as_uint();
  if (v.type() == json::Type::Int && v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
  return std::nullopt;
}

ReferenceViewResult unavailable() {
  return std::string("unavailable");
}

ReferenceViewResult from(Result<TrainingReferenceView> r) {
  if (!r) return unavailable();
  return std::move(*r);
}

// Validates the faces of the manifest but keeps the front ones. A malformed side face therefore
// makes the whole view unavailable.
ReferenceViewResult panorama_view(const stdfs::path& project) {
  const stdfs::path cache = project / "work" / "panorama-training";
  auto manifest = read_json(cache / "manifest.json", 32u << 20);
  if (!manifest || !manifest->is_object()) return unavailable();
  std::optional<std::string> reference;
  if (const auto* v = manifest->find("reference_image"); v && !v->is_null()) {
    if (!v->is_string()) return unavailable();
    reference = v->as_string();
  }
  bool image_sources = false;
  if (const auto* c = manifest->find("config"); c && !c->is_null()) {
    if (!c->is_object()) return unavailable();
    const auto* s = c->find("imageSources");
    image_sources = s && !s->is_null();
  }
  const auto* faces_v = manifest->find("faces");
  if (!faces_v || !faces_v->is_array()) return unavailable();
  std::vector<Face> fronts;
  for (const auto& item : faces_v->items()) {
    if (!item.is_object()) return unavailable();
    Face f;
    const auto* ts = item.find("timestamp_seconds");
    if (ts && !ts->is_null()) {
      if (!ts->is_number()) return unavailable();
      f.timestamp = ts->as_double();
    }
    const auto* fi = item.find("source_frame_index");
    if (!fi || !as_u64(*fi)) return unavailable();
    f.frame_index = *as_u64(*fi);
    if (const auto* ii = item.find("source_image_index"); ii && !ii->is_null()) {
      if (!as_u64(*ii)) return unavailable();
      f.image_index = as_u64(*ii);
    }
    const auto* face = item.find("face");
    const auto* name = item.find("image_name");
    if (!face || !face->is_string() || !name || !name->is_string()) return unavailable();
    f.face = face->as_string();
    f.image_name = name->as_string();
    if (f.face == "front") fronts.push_back(std::move(f));
  }
  // A recorded reference must name a front face exactly; there is no fallback to another face.
  if (reference) {
    for (const auto& f : fronts)
      if (f.image_name == *reference) return from(read_view(cache, reference));
    return unavailable();
  }
  const Face* best = nullptr;
  for (const auto& f : fronts) {
    if (image_sources) {
      if (!f.image_index) continue;
      if (!best || *f.image_index < *best->image_index) best = &f;
    } else {
      if (!f.timestamp || !std::isfinite(*f.timestamp)) continue;
      if (!best) {
        best = &f;
        continue;
      }
      // Maps the bit patterns to integers that sort like the numbers, with -0.0 before 0.0, by
      // flipping the magnitude bits of negatives. Equal timestamps fall back to the frame index,
      // so at 1.5 seconds frame 30 beats frame 45.
      const int64_t a = std::bit_cast<int64_t>(*f.timestamp),
                    b = std::bit_cast<int64_t>(*best->timestamp);
      const int64_t ka = a < 0 ? a ^ INT64_MAX : a, kb = b < 0 ? b ^ INT64_MAX : b;
      if (ka < kb || (ka == kb && f.frame_index < best->frame_index)) best = &f;
    }
  }
  if (!best) return unavailable();
  return from(read_view(cache, best->image_name));
}

}  // namespace

json::Value TrainingReferenceView::to_json() const {
  auto arr = [](auto const& a) {
    auto v = json::Value::array();
    for (double d : a) v.push_back(json::Value(d));
    return v;
  };
  json::Value o = json::Value::object();
  o.set("imageName", image_name);
  o.set("position", arr(position));
  o.set("forward", arr(forward));
  o.set("up", arr(up));
  o.set("fov", fov);
  o.set("projectionOffset", arr(projection_offset));
  o.set("projectionScaleX", projection_scale_x);
  return o;
}

// Solves x * D(x²) = b by repeating x = b / D(x²), where b is the distorted half edge over the
// focal length. For size 1920, focal 960 and no distortion, b is 1, the first step already agrees,
// and 2 * atan(1) gives 90 degrees in radians.
std::optional<double> reference_fov(double size, const std::array<double, 6>& k, double focal) {
  const double b = size / (2 * focal);
  auto D = [&](double m) {
    return (1 + k[0] * m + k[1] * m * m + k[2] * m * m * m) /
           (1 + k[3] * m + k[4] * m * m + k[5] * m * m * m);
  };
  double x = b;
  for (int i = 0; i < 30; ++i) {
    const double d = D(x * x);
    if (!std::isfinite(d) || std::abs(d) < 1e-12) return std::nullopt;
    const double next = b / d;
    if (!(next > 0) || !std::isfinite(next)) return std::nullopt;
    const bool done = std::abs(next - x) < 1e-12;
    x = next;
    if (done) break;
  }
  // Thirty steps may end without convergence, so the result is put back into the equation. The
  // tolerance is 1e-6, scaled by b when b exceeds 1.
  const double check = x * D(x * x);
  if (!std::isfinite(check) || std::abs(check - b) > std::max(b, 1.0) * 1e-6) return std::nullopt;
  return 2 * std::atan(x);
}

Result<TrainingReferenceView> read_view(const stdfs::path& dataset,
                                        const std::optional<std::string>& image_name) {
  const stdfs::path sparse = dataset / "sparse" / "0";
  TZ_TRY(cameras, read_reference_cameras(sparse));
  Context ctx;
  ctx.images_dir = dataset / "images";
  // An images folder that cannot be resolved is not reported here; no image is then accepted and
  // the call ends in the general error below.
  if (auto c = splat::canonical_path(ctx.images_dir)) ctx.images_canonical = *c;
  ctx.cameras = &cameras;
  ctx.requested = &image_name;
  TZ_CHECK(read_images(sparse, ctx));
  if (!ctx.accepted) return fail(invalid_reference());
  return std::move(*ctx.accepted);
}

// An explicit reference image takes precedence over the panorama branch and has no fallback if it
// is unusable. A missing state.json means the smallest usable name, whereas one that cannot be
// read or parsed means "unavailable".
ReferenceViewResult training_reference_view(const stdfs::path& project, bool imported) {
  if (imported) return std::string("imported");
  const stdfs::path state = project / "state.json";
  const stdfs::path dataset = project / "work" / "brush" / "dataset";
  if (is_regular(state)) {
    auto v = read_json(state, 16u << 20);
    if (!v) return unavailable();
    if (v->is_object())
      if (const auto* inputs = v->find("inputs"); inputs && inputs->is_object())
        if (const auto* ref = inputs->find("referenceImage"); ref && ref->is_string())
          return from(read_view(dataset, ref->as_string()));
    if (v->is_object())
      if (const auto* p = v->find("videoProjection");
          p && p->is_string() && p->as_string() == "equirectangular")
        return panorama_view(project);
  }
  return from(read_view(dataset, std::nullopt));
}

}  // namespace tz::sfm
