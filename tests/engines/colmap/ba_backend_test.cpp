/*
 * Checks how the bundle adjustment backend is chosen: Caspar on a GPU when a chain of probes
 * passes, otherwise Ceres on the CPU, with a reason text either way. The first tests take single
 * pieces on their own: the probe's input model, the reading of the mapper help and the time limit
 * on a command. The later ones call select against a scripted colmap whose mode string decides
 * which probe fails. Answers are kept per executable and GPU, so each probe case gets an engine
 * folder of its own.
 */
#include "engines/colmap/assessment/ba_backend.h"

#include <gtest/gtest.h>

#include "engines/colmap/lock.h"
#include "engines/fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;
using testing::EnginesTest;

// The observations are exact projections while the stored points are slightly off. For the first
// point, 500 * -0.5 / 3 + 320 = 236.67 is the pixel x, but the file holds x = -0.498.
TEST(BaFixture, ExactText) {
  auto files = fixture();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].first, "cameras.txt");
  EXPECT_EQ(files[0].second, "1 SIMPLE_RADIAL 640 480 500 320 240 0\n");
  EXPECT_EQ(files[1].first, "images.txt");
  EXPECT_TRUE(files[1].second.starts_with(
      "1 1 0 0 0 0 0 0 1 probe1.png\n236.66666666666669 190 1 377.14285714285717 "
      "211.42857142857142 2 "))
      << files[1].second;
  EXPECT_NE(files[1].second.find("\n2 1 0 0 0 0.25 0 0 1 probe2.png\n"), std::string::npos);
  EXPECT_EQ(files[2].first, "points3D.txt");
  EXPECT_TRUE(files[2].second.starts_with("1 -0.498 -0.3 3 128 128 128 0 1 0 2 0 3 0\n"));
  // Point ids count from 1 and the feature indices in the track from 0, so point 8 is feature 7 in
  // images 1, 2 and 3.
  EXPECT_NE(files[2].second.find("\n8 0.10200000000000001 0.5 4.8 128 128 128 0 1 7 2 7 3 7\n"),
            std::string::npos);
  // Three images take two lines each, one for the pose and one for the features.
  EXPECT_EQ(std::count(files[1].second.begin(), files[1].second.end(), '\n'), 6);
}

TEST(BaHelp, MapperHelpValidation) {
  // This help text lacks both the banner and other options; the answer names the version, so the
  // build is judged before the options.
  EXPECT_EQ(validate_mapper_help("--Mapper.ba_local_backend"),
            "Caspar mapper constraint support is unverified for this COLMAP build");
  const std::string banner =
      "COLMAP 4.2.1 (Commit " + std::string(kLockedColmapShortCommit) + ")\n";
  EXPECT_EQ(validate_mapper_help(banner + "--Mapper.ba_local_backend --Mapper.ba_global_backend"),
            "COLMAP mapper is missing Caspar backend options");
  EXPECT_EQ(validate_mapper_help(banner + "--Mapper.ba_local_backend --Mapper.ba_global_backend "
                                          "--Mapper.ba_gpu_index"),
            std::nullopt);
}

// At the limit the run is cancelled, not killed: a program that ends on SIGTERM gets to, and
// the answer comes after the run has ended.
TEST_F(EnginesTest, ABoundedCommandAtItsLimitIsTerminatedThenAnswersTimedOut) {
  const stdfs::path script = tmp / "bin" / "colmap";
  const stdfs::path marker = tmp / "terminated";
  // The shell runs a trap only once its foreground command ends, so the short sleep keeps the
  // reaction to SIGTERM quick.
  testing::write_text(script, "#!/bin/sh\ntrap 'echo term > " + marker.string() +
                                  "; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  auto out = bounded_command(script, {"bundle_adjuster"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(out);
  // The script leaves with exit code 0, yet the reached limit decides the answer.
  EXPECT_EQ(out.error(), "Caspar probe timed out");
  EXPECT_TRUE(stdfs::exists(marker));
}

class BaSelectTest : public EnginesTest {
 protected:
  // Probe folders are counted in a temporary folder of this test's own: other tests running at
  // the same time make theirs in the shared one.
  bool private_tmp_made = stdfs::create_directories(tmp.path() / "tmpdir");
  // Declared after the member that makes the folder, because members are initialised in that order
  // and TMPDIR must name an existing directory.
  testing::EnvVar tmpdir{"TMPDIR", (tmp.path() / "tmpdir").string()};
  // The counter gives each call a new root, so an answer kept for one mode cannot serve the next.
  stdfs::path colmap(const std::string& mode) {
    const auto root = tmp / ("e-" + std::to_string(n_++));
    testing::make_engines_dir(root, testing::EngineDirOptions{mode, "", true});
    return root / "linux" / "colmap" / "bin" / "colmap";
  }
  size_t caspar_dirs() const {
    size_t n = 0;
    // The temporary path is looked up on each call and follows TMPDIR, so only folders below this
    // test's own directory are counted.
    for (const auto& e : stdfs::directory_iterator(stdfs::temp_directory_path()))
      n += e.path().filename().string().starts_with("quintavor-caspar-");
    return n;
  }
  int n_ = 0;
};

TEST_F(BaSelectTest, NoGpuIndexStartsNothing) {
  EXPECT_EQ(select(colmap(""), std::nullopt).reason,
            "BA: Ceres CPU; no compatible Caspar GPU (or macOS CPU build)");
  EXPECT_TRUE(calls().empty());
}

TEST_F(BaSelectTest, ProbeOutcomes) {
  const size_t before = caspar_dirs();
  struct Case {
    std::string mode;
    std::string reason;  // exact, or a prefix for the execution failure
  };
  // The modes fail one probe after another: the bundle_adjuster help, the mapper help, then the
  // real run. A bundle_adjuster help that exits non-zero counts as Caspar not being compiled in.
  const std::vector<Case> cases = {
      {"caspar", "BA: Caspar GPU 3; execution probe passed"},
      {"", "BA: Ceres CPU; Caspar was not compiled into COLMAP"},
      {"caspar,exit-nonzero=bundle_adjuster", "BA: Ceres CPU; Caspar was not compiled into COLMAP"},
      {"caspar,wrong-version",
       "BA: Ceres CPU; Caspar mapper constraint support is unverified for this COLMAP build"},
      {"caspar,exit-nonzero=mapper", "BA: Ceres CPU; COLMAP mapper capability query failed"},
      {"caspar-silent", "BA: Ceres CPU; Caspar execution failed: "},
      {"caspar,exit-nonzero=bundle_adjuster_run",
       "BA: Ceres CPU; Caspar execution failed: stand-in colmap: bundle adjustment failed"},
  };
  for (const auto& c : cases) {
    auto s = select(colmap(c.mode), 3);
    EXPECT_TRUE(s.reason.starts_with(c.reason)) << c.mode << ": " << s.reason;
    EXPECT_EQ(s.backend, c.reason.find("Caspar GPU") != std::string::npos ? BaBackend::Caspar
                                                                          : BaBackend::Ceres);
  }
  // Probe folders must be gone after failed runs as well as after the successful one.
  EXPECT_EQ(caspar_dirs(), before);
}

TEST_F(BaSelectTest, AnswersAreKeptPerCanonicalPathAndFailuresOverride) {
  const auto exe = colmap("caspar");
  stdfs::create_symlink(exe, tmp / "link");
  EXPECT_EQ(select(exe, 0).backend, BaBackend::Caspar);
  // Taken after the first answer; an unchanged count later proves that the link was answered
  // without starting a process.
  const size_t runs = calls().size();
  EXPECT_EQ(select(tmp / "link", 0).backend, BaBackend::Caspar);  // same canonical key
  EXPECT_EQ(calls().size(), runs);
  // Disabling through the link must reach the answer kept for the real path, since both resolve to
  // one key.
  disable_after_runtime_failure(tmp / "link", 0, "mapper crashed");
  EXPECT_EQ(select(exe, 0).reason,
            "BA: Ceres CPU; Caspar disabled after mapper failure: mapper crashed");
  disable_after_runtime_failure(exe, 0, "again");
  EXPECT_EQ(select(exe, 0).reason, "BA: Ceres CPU; Caspar disabled after mapper failure: again");
  EXPECT_EQ(select(exe, 1).backend, BaBackend::Caspar);  // another GPU is another key
  // A path that does not exist cannot be resolved, so the key keeps it as given.
  EXPECT_EQ(cache_key(tmp / "missing", 2), (BaSelectionKey{tmp / "missing", 2}));
}

}  // namespace
}  // namespace tz::engines
