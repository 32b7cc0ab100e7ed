// Our transformed and edited PLY exports, read back by an independent reader: PlayCanvas'
// splat-transform (installed into the build folder by tests/splat/peer/install-splat-transform).
#include <gtest/gtest.h>

#include <filesystem>

#include "splat/peer/reader.h"
#include "splat/ply/ply_export.h"
#include "splat/ply/ply_export_view.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using splat::GaussianCrop;
using splat::GaussianTransform;
using testing::TempDir;

using tz::testing::peer::peer_read;

class SplatTransformPeer : public ::testing::Test {
 protected:
  // The skip is raised here because GoogleTest does not run a test body once SetUp has skipped, so
  // peer_read is never reached without the tool.
  void SetUp() override {
    if (!tz::testing::peer::peer_installed()) GTEST_SKIP() << tz::testing::peer::kPeerMissing;
  }
};

TEST_F(SplatTransformPeer, ReadsTransformedAndEditedExports) {
  TempDir dir;
  // Both ends of the SH range are used: no f_rest columns, which the peer reader reports as degree
  // 0, and 45 of them, which it reports as degree 3.
  for (size_t rest : {0u, 45u}) {
    auto m = testing::gaussian_model(1000, rest);
    m.vertex_line = "element  vertex 1000";  // spacing our header rewrite must cope with
    m.trailer = "trailing bytes";
    testing::write_bytes(dir / "src.ply", m.bytes());
    GaussianTransform t;
    t.rotation = {15, -30, 45};
    t.position = {0.5, 1, -2};
    t.scale = 1.25;
    EditFilter f;
    // One bit per row, so 1000 rows need exactly 125 bytes. The loop below touches bytes 0, 3,
    // ..., 123, which is 42 bytes with two set bits each.
    f.bitmap = std::string(125, '\0');
    for (size_t i = 0; i < 125; i += 3) f.bitmap->at(i) = 0x11;  // 84 rows deleted
    // The radius is wide enough to drop no row, so the crop path runs while the kept count still
    // comes from the bitmap alone: 1000 - 84 = 916.
    f.crop = GaussianCrop::sphere({0, 0, 0}, 1e6);
    auto info =
        export_transformed_ply_to(dir / "src.ply", dir / "export.ply", t, f, nullptr, nullptr);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->splat_count, 916u);
    auto exported = peer_read(dir / "export.ply");
    EXPECT_EQ(exported.rows, 916u) << rest;
    EXPECT_EQ(exported.sh_degree, rest == 45 ? 3 : 0);

    auto view = EditedPlyView::open(dir / "src.ply", t, f, nullptr, CancellationToken());
    ASSERT_TRUE(view) << view.error().display();
    // write_to fails when its destination exists, and the second round of the loop would find the
    // file of the first.
    std::filesystem::remove(dir / "view.ply");
    ASSERT_TRUE(view->write_to(dir / "view.ply", nullptr, CancellationToken()));
    auto viewed = peer_read(dir / "view.ply");
    EXPECT_EQ(viewed.rows, 916u);
    EXPECT_EQ(viewed.sh_degree, rest == 45 ? 3 : 0);
  }
}

}  // namespace
}  // namespace tz::splat
