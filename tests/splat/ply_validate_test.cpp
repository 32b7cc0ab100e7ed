/*
 * Checks which trainer output files are accepted, and with what error the others are refused. Each
 * test writes a PLY file into its own temporary folder and validates it from disk.
 * `validate_training_ply` yields a summary or a general error, while
 * `validate_training_ply_classified` also tells which defect the output has, and `into_error`
 * turns that class into displayable text. Length, size overflow, cancellation and a missing file
 * are covered separately from defects in the values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/records/crypto.h"
#include "splat/ply/ply_validate.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using testing::TempDir;

const std::string kPrefix = "第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：";

TEST(TrainingPly, ValidFileGivesSummaryDegreeAndDigest) {
  TempDir dir;
  auto m = testing::gaussian_model(5, 45);
  const std::string bytes = m.bytes();
  testing::write_bytes(dir / "m.ply", bytes);
  auto r = validate_training_ply(dir / "m.ply", CancellationToken());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->info, (PlyInfo{bytes.size(), 5}));
  // 45 f_rest_* properties are 15 per colour channel, and degree 3 needs (3 + 1)² - 1 = 15 beyond
  // the constant term.
  EXPECT_EQ(r->sh_degree, 3u);
  // The digest covers the whole file, header included.
  EXPECT_EQ(r->sha256, crypto::sha256_hex(bytes));
}

TEST(TrainingPly, ClassifiesDefectsOfTheOutput) {
  TempDir dir;
  struct Case {
    std::string name;
    uint64_t count;
    std::function<float(uint64_t, const std::string&)> value;
    // An empty `want` means that the file must be accepted.
    std::optional<InvalidGaussianOutput> want;
  };
  auto base = testing::PlyModel::default_value;
  // The NaN sits in an extra column of the last row, so the check has to reach every row and also
  // columns that are no part of the Gaussian itself.
  auto nan_extra_last = [&](uint64_t r, const std::string& p) {
    return p == "nx" && r == 2 ? NAN : base(r, p);
  };
  auto zero_rot = [&](uint64_t r, const std::string& p) {
    return p.starts_with("rot_") && r == 1 ? 0.0f : base(r, p);
  };
  // The bad rotation comes in row 0 and the infinity in row 2, yet NonFinite is expected. A scan
  // that stopped at the first bad rotation would report the wrong class.
  auto both = [&](uint64_t r, const std::string& p) {
    if (p.starts_with("rot_") && r == 0) return 0.0f;
    return p == "opacity" && r == 2 ? INFINITY : base(r, p);
  };
  auto tiny = [&](float w) {
    // The inner lambda outlives the call to `tiny`, so it captures `w` by value. Only rot_0 is
    // non-zero, which makes `w` the length of the quaternion: 1e-11 is refused and 1e-9 accepted.
    return [=](uint64_t r, const std::string& p) {
      return p == "rot_0" ? w : p.starts_with("rot_") ? 0.0f : base(r, p);
    };
  };
  std::vector<Case> cases = {
      {"zero points", 0, nullptr, InvalidGaussianOutput::ZeroPoints},
      {"nan in extra of last row", 3, nan_extra_last, InvalidGaussianOutput::NonFinite},
      {"zero rotation", 3, zero_rot, InvalidGaussianOutput::InvalidRotation},
      {"both", 3, both, InvalidGaussianOutput::NonFinite},
      {"1e-11", 3, tiny(1e-11f), InvalidGaussianOutput::InvalidRotation},
      {"1e-9", 3, tiny(1e-9f), std::nullopt},
  };
  for (const auto& c : cases) {
    testing::PlyModel m;
    m.props = testing::gaussian_properties(0, {"nx"});
    m.count = c.count;
    m.value = c.value;
    testing::write_bytes(dir / "c.ply", m.bytes());
    auto r = validate_training_ply_classified(dir / "c.ply", CancellationToken());
    if (!c.want) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().invalid_output()) << c.name << r.error().into_error().display();
    EXPECT_EQ(*r.error().invalid_output(), *c.want) << c.name;
  }
  auto e = TrainingPlyValidationError(InvalidGaussianOutput::InvalidRotation).into_error();
  EXPECT_EQ(*e.text(), kPrefix + "Invalid Gaussian rotation");
}

TEST(TrainingPly, LengthMustMatchTheHeader) {
  TempDir dir;
  auto m = testing::gaussian_model(4);
  const std::string bytes = m.bytes();
  // One byte too many and one too few must both fail, so the length has to match exactly.
  for (const std::string& variant : {bytes + "x", bytes.substr(0, bytes.size() - 1)}) {
    testing::write_bytes(dir / "c.ply", variant);
    auto r = validate_training_ply(dir / "c.ply", CancellationToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(), kPrefix + "PLY data length mismatch");
  }
  testing::write_bytes(dir / "big.ply",
                       testing::ply_header(testing::gaussian_properties(), UINT64_MAX / 8));
  auto r = validate_training_ply(dir / "big.ply", CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), kPrefix + "PLY size overflow");
}

TEST(TrainingPly, CancelledTokenAndMissingFile) {
  TempDir dir;
  // The file itself is valid, so the cancelled token is the only reason to fail.
  testing::write_bytes(dir / "m.ply", testing::gaussian_model(2).bytes());
  CancellationToken token;
  token.cancel();
  auto r = validate_training_ply(dir / "m.ply", token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  auto missing = validate_training_ply(dir / "none.ply", CancellationToken());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::Io));
}

}  // namespace
}  // namespace tz::splat
