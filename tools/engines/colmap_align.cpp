// The stand-in's model_aligner and model_transformer. The aligner fits the similarity that takes
// the model's camera centres onto the reference positions ("name x y z" lines) by Horn's
// closed-form quaternion method, refuses ("Alignment failed") with fewer common images than
// --min_common_images or a largest residual above --alignment_max_error, and writes the aligned
// model and the 4x4 matrix of the similarity. The transformer applies the similarity in
// --transform_path (16 or 8 numbers) to a model.
#include <array>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "colmap_runs.h"
#include "sfm/gps/gps.h"

namespace standin_colmap {

namespace {

namespace stdfs = std::filesystem;
using tz::sfm::gps::Mat3;
using tz::sfm::gps::Similarity;
using tz::sfm::gps::Vec3;

// Solves R c + t = 0 for c, which gives -Rᵀt: r[0][i], r[1][i], r[2][i] run down column i, the
// i-th row of the transpose. With R the identity and t = (1, 2, 3) the centre is (-1, -2, -3).
Vec3 centre(const tz::sfm::ModelImage& im) {
  const Mat3 r = tz::sfm::gps::rotation(im.qvec);
  Vec3 c{};
  for (size_t i = 0; i < 3; ++i)
    c[i] = -(r[0][i] * im.tvec[0] + r[1][i] * im.tvec[1] + r[2][i] * im.tvec[2]);
  return c;
}

// Rotation matrix to a unit quaternion (w, x, y, z).
std::array<double, 4> quaternion(const Mat3& r) {
  std::array<double, 4> q{};
  const double trace = r[0][0] + r[1][1] + r[2][2];
  // Each branch divides by s, four times the component it takes from the diagonal, so the choice
  // keeps s away from zero. The identity has trace 3, s = 4 and q = (1, 0, 0, 0). A half turn
  // about x, diag(1, -1, -1), has trace -1, where this formula would divide by zero; the next
  // branch gets s = 4 and q = (0, 1, 0, 0).
  if (trace > 0) {
    const double s = std::sqrt(trace + 1.0) * 2;
    q = {0.25 * s, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s};
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]) * 2;
    q = {(r[2][1] - r[1][2]) / s, 0.25 * s, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s};
  } else if (r[1][1] > r[2][2]) {
    const double s = std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]) * 2;
    q = {(r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, 0.25 * s, (r[1][2] + r[2][1]) / s};
  } else {
    const double s = std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]) * 2;
    q = {(r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, 0.25 * s};
  }
  return q;
}

// The model moved by x' = s R x + t: points, and every pose so that its centre moves the same way.
void transform(tz::sfm::Model& model, const Similarity& s) {
  const auto apply = [&](const Vec3& x) {
    const Vec3 r = tz::sfm::gps::mul(s.rotation, x);
    return Vec3{s.scale * r[0] + s.translation[0], s.scale * r[1] + s.translation[1],
                s.scale * r[2] + s.translation[2]};
  };
  for (auto& p : model.points) {
    const Vec3 moved = apply({p.xyz[0], p.xyz[1], p.xyz[2]});
    p.xyz = {moved[0], moved[1], moved[2]};
  }
  for (auto& im : model.images) {
    // The old centre must be taken before qvec and tvec are overwritten below, since it is
    // computed from both.
    const Vec3 c = apply(centre(im));
    const Mat3 ri = tz::sfm::gps::rotation(im.qvec);
    Mat3 rn{};  // R_i · Rᵀ
    // A world direction d becomes R d, and (R_i Rᵀ)(R d) = R_i d, so the camera still sees it in
    // the same direction. Scale stays out of the rotation and reaches the pose through the moved
    // centre alone.
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j)
        rn[i][j] =
            ri[i][0] * s.rotation[j][0] + ri[i][1] * s.rotation[j][1] + ri[i][2] * s.rotation[j][2];
    im.qvec = quaternion(rn);
    const Vec3 t = tz::sfm::gps::mul(rn, c);
    im.tvec = {-t[0], -t[1], -t[2]};
  }
}

// The largest-eigenvalue eigenvector of a symmetric 4x4 matrix (cyclic Jacobi).
std::array<double, 4> principal(std::array<std::array<double, 4>, 4> a) {
  // Starts as the identity and collects each rotation applied to a, so its columns end up as the
  // eigenvectors.
  std::array<std::array<double, 4>, 4> v{};
  for (size_t i = 0; i < 4; ++i) v[i][i] = 1;
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0;
    for (size_t p = 0; p < 4; ++p)
      for (size_t q = p + 1; q < 4; ++q) off += a[p][q] * a[p][q];
    if (off < 1e-30) break;
    for (size_t p = 0; p < 4; ++p)
      for (size_t q = p + 1; q < 4; ++q) {
        if (std::abs(a[p][q]) < 1e-300) continue;
        // The smaller root for the tangent keeps the turn within 45 degrees. Equal diagonal
        // entries give theta = 0, t = 1 and c = s = 0.707. The skip above keeps a zero a[p][q] out
        // of this division.
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = (theta >= 0 ? 1 : -1) / (std::abs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        // Columns first, then rows: together they form Jᵀ a J, which zeroes a[p][q] and keeps a
        // symmetric. Both old values are read before either is written.
        for (size_t k = 0; k < 4; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (size_t k = 0; k < 4; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (size_t k = 0; k < 4; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  // The diagonal now holds the eigenvalues. A tie keeps the lower index, so an all-zero matrix
  // yields (1, 0, 0, 0), the identity rotation.
  size_t best = 0;
  for (size_t i = 1; i < 4; ++i)
    if (a[i][i] > a[best][best]) best = i;
  return {v[0][best], v[1][best], v[2][best], v[3][best]};
}

// The similarity taking `from` onto `to` (least squares).
Similarity fit(const std::vector<Vec3>& from, const std::vector<Vec3>& to) {
  const double n = static_cast<double>(from.size());
  Vec3 ca{}, cb{};
  for (size_t i = 0; i < from.size(); ++i)
    for (size_t k = 0; k < 3; ++k) ca[k] += from[i][k] / n, cb[k] += to[i][k] / n;
  Mat3 m{};
  double sa = 0, sb = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    Vec3 a, b;
    for (size_t k = 0; k < 3; ++k) a[k] = from[i][k] - ca[k], b[k] = to[i][k] - cb[k];
    for (size_t r = 0; r < 3; ++r)
      for (size_t c = 0; c < 3; ++c) m[r][c] += a[r] * b[c];
    for (size_t k = 0; k < 3; ++k) sa += a[k] * a[k], sb += b[k] * b[k];
  }
  const double sxx = m[0][0], sxy = m[0][1], sxz = m[0][2], syx = m[1][0], syy = m[1][1],
               syz = m[1][2], szx = m[2][0], szy = m[2][1], szz = m[2][2];
  // For a unit quaternion q, qᵀ N q is the sum of b · (R(q) a) over the centred pairs, so the
  // eigenvector of the largest eigenvalue is the rotation that lines them up best.
  const std::array<std::array<double, 4>, 4> nmat = {{
      {sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
      {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
      {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
      {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz},
  }};
  const auto q = principal(nmat);
  Similarity s;
  s.rotation = tz::sfm::gps::rotation(q);
  // The ratio of spreads needs no rotation: squared sums of 2 and 8 give scale 2. Coincident
  // source points have no spread, and the scale stays 1.
  s.scale = sa > 0 ? std::sqrt(sb / sa) : 1;
  const Vec3 rc = tz::sfm::gps::mul(s.rotation, ca);
  for (size_t k = 0; k < 3; ++k) s.translation[k] = cb[k] - s.scale * rc[k];
  return s;
}

// Seventeen digits let each double be read back unchanged. A stream that failed to open stays
// failed through the writes and ends in the error return.
int write_matrix(const stdfs::path& path, const Similarity& s) {
  std::ofstream out(path);
  out.precision(17);
  for (size_t r = 0; r < 3; ++r)
    out << s.scale * s.rotation[r][0] << " " << s.scale * s.rotation[r][1] << " "
        << s.scale * s.rotation[r][2] << " " << s.translation[r] << "\n";
  out << "0 0 0 1\n";
  return out ? 0 : fail("Failed to write the transform");
}

int write_model(tz::sfm::Model& model, const stdfs::path& output) {
  if (auto st = model.write(output); !st) return fail("Failed to write the model");
  if (auto st = write_rigs_and_frames(output, model); !st) return fail(st.error().display());
  return 0;
}

}  // namespace

// Fitting and checking finish before the model is changed or written, so a refusal for too few
// images or too large a residual comes before write_model.
int model_aligner(const Args& args, const standin::Modes& m) {
  run_failures(m, "model_aligner");
  auto model = tz::sfm::read_model(value_of(args, "--input_path"));
  if (!model) return fail("Failed to read the input model: " + model.error().display());
  std::map<std::string, Vec3> reference;
  std::ifstream in(value_of(args, "--ref_images_path"));
  std::string line;
  // A line without a name and three numbers is skipped, and a repeated name keeps its last
  // position. An unreadable file leaves the map empty and ends as too few common images.
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string name;
    Vec3 p{};
    if (ss >> name >> p[0] >> p[1] >> p[2]) reference[name] = p;
  }
  std::vector<Vec3> from, to;
  for (const auto& im : model->images)
    if (auto it = reference.find(im.name); it != reference.end()) {
      from.push_back(centre(im));
      to.push_back(it->second);
    }
  const size_t minimum = std::stoul(value_of(args, "--min_common_images", "3"));
  // Three is a floor whatever the option says, because two points leave the turn about their
  // common line undetermined.
  if (from.size() < std::max<size_t>(minimum, 3))
    return fail("Alignment failed: not enough common images");
  const Similarity s = fit(from, to);
  // The worst single distance decides, not an average, so one bad pair can refuse the alignment.
  // An error of (3, 4, 0) counts as 5.
  double worst = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    const Vec3 r = tz::sfm::gps::mul(s.rotation, from[i]);
    double d = 0;
    for (size_t k = 0; k < 3; ++k) {
      const double e = s.scale * r[k] + s.translation[k] - to[i][k];
      d += e * e;
    }
    worst = std::max(worst, std::sqrt(d));
  }
  const double limit = std::stod(value_of(args, "--alignment_max_error", "1e9"));
  if (worst > limit) return fail("Alignment failed: residual above the maximum error");
  transform(*model, s);
  if (const int rc = write_model(*model, value_of(args, "--output_path")); rc) return rc;
  // The matrix is written only when a path is given and after the model has been written.
  if (const std::string t = value_of(args, "--transform_path"); !t.empty())
    return write_matrix(t, s);
  return 0;
}

// The transform is parsed before any pose or point is touched, and unlike the aligner no residual
// is checked.
int model_transformer(const Args& args, const standin::Modes& m) {
  run_failures(m, "model_transformer");
  auto model = tz::sfm::read_model(value_of(args, "--input_path"));
  if (!model) return fail("Failed to read the input model: " + model.error().display());
  const auto s = Similarity::read(value_of(args, "--transform_path"));
  if (!s) return fail("Failed to read the transform");
  transform(*model, *s);
  return write_model(*model, value_of(args, "--output_path"));
}

}  // namespace standin_colmap
