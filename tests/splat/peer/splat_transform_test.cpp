// Our transformed and edited PLY exports, read back by an independent reader: PlayCanvas'
// splat-transform (installed into the build folder by tests/splat/peer/install-splat-transform).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "core/process.h"
#include "splat/ply_export.h"
#include "splat/ply_export_view.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using splat::GaussianCrop;
using splat::GaussianTransform;
using testing::TempDir;

struct PeerSummary {
  uint64_t rows = 0;
  int sh_degree = -1;
};

std::filesystem::path peer_cli() {
  return std::filesystem::path(TZ_BINARY_DIR) / "peers" / "node_modules" / "@playcanvas" /
         "splat-transform" / "bin" / "cli.mjs";
}

// Runs `splat-transform -q FILE null -m` and reads the row count and the f_rest columns of its
// summary table.
PeerSummary peer_read(const std::filesystem::path& ply) {
  auto node = fs::find_program("node");
  EXPECT_TRUE(node);
  process::ProcessManager pm;
  process::ProcessSpec spec;
  spec.program = *node;
  spec.args = {peer_cli().string(), "-q", ply.string(), "null", "-m"};
  spec.timeout = std::chrono::milliseconds(120000);
  auto out = pm.run(std::move(spec));
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  if (!out) return {};
  EXPECT_TRUE(out->success) << out->failure_detail();
  PeerSummary s;
  const std::string& text = out->stdout_text;
  const std::string count_label = "**Row Count:** ";
  if (size_t at = text.find(count_label); at != std::string::npos)
    s.rows = std::strtoull(text.c_str() + at + count_label.size(), nullptr, 10);
  int rest = 0;
  for (size_t at = text.find("| f_rest_"); at != std::string::npos;
       at = text.find("| f_rest_", at + 1))
    ++rest;
  s.sh_degree = rest == 0 ? 0 : rest == 9 ? 1 : rest == 24 ? 2 : rest == 45 ? 3 : -1;
  return s;
}

class SplatTransformPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(peer_cli()) || !fs::find_program("node"))
      GTEST_SKIP()
          << "splat-transform is not installed: run tests/splat/peer/install-splat-transform "
          << TZ_BINARY_DIR;
  }
};

TEST_F(SplatTransformPeer, ReadsTransformedAndEditedExports) {
  TempDir dir;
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
    f.bitmap = std::string(125, '\0');
    for (size_t i = 0; i < 125; i += 3) f.bitmap->at(i) = 0x11;  // 84 rows deleted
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
    std::filesystem::remove(dir / "view.ply");
    ASSERT_TRUE(view->write_to(dir / "view.ply", nullptr, CancellationToken()));
    auto viewed = peer_read(dir / "view.ply");
    EXPECT_EQ(viewed.rows, 916u);
    EXPECT_EQ(viewed.sh_degree, rest == 45 ? 3 : 0);
  }
}

}  // namespace
}  // namespace tz::splat
