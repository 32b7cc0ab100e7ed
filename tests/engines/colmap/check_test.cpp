/*
 * Runs the whole COLMAP check against scripted engine folders and compares the status it builds:
 * whether the program can start, its CLI family, its CUDA state, the acceleration decision and the
 * joined detail text. A check first asks the subcommands for help, then weighs CUDA support, the
 * requirements manifest and nvidia-smi, and last adds the bundle adjustment backend. Tests pick
 * the behaviour of colmap through a mode string and that of nvidia-smi through use_nvidia_smi, and
 * read calls() to see which programs were started.
 */
#include "engines/colmap/check.h"

#include <gtest/gtest.h>

#include "engines/fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;
using testing::EnginesTest;
using C = AccelerationReasonCode;

// Tail of the detail when no usable GPU was found; the backend choice gives this same text when it
// gets no GPU index.
const std::string kNoCaspar = "BA: Ceres CPU; no compatible Caspar GPU (or macOS CPU build)";
// Stands alone as the detail of a mismatching build, without the family or backend parts.
const std::string kMismatch = "COLMAP 版本/commit 不匹配；请安装锁定的 COLMAP 4.2.1 引擎包";

class ColmapCheckTest : public EnginesTest {
 protected:
  stdfs::path root() const { return tmp / "e"; }
  stdfs::path colmap() const { return root() / "linux" / "colmap" / "bin" / "colmap"; }
  // Writes the engine folder and checks it at once. A test that has to alter the folder in between
  // calls make_engines_dir and check_colmap itself.
  EngineStatus check(const std::string& mode, bool manifest = true) {
    testing::make_engines_dir(root(), testing::EngineDirOptions{mode, "", manifest});
    return check_colmap(colmap(), root(), AccelerationProbePolicy::ProbeNow);
  }
};

TEST_F(ColmapCheckTest, Modes) {
  struct Case {
    std::string mode;
    bool can_start;
    // Three states: true for a reported CPU build, false for CUDA, and empty when the help output
    // says nothing about it.
    std::optional<bool> cpu_only;
    std::optional<ColmapCliFamily> family;
    C code;
    std::string detail;
  };
  const auto m4 = ColmapCliFamily::Modern4;
  const std::vector<Case> cases = {
      {"", true, true, m4, C::ColmapCudaUnavailable,
       "三个必需命令可启动；COLMAP 4.x CLI；帮助输出明确报告无 CUDA；" + kNoCaspar},
      {"silent-cuda", true, std::nullopt, m4, C::ColmapCudaUnavailable,
       "三个必需命令可启动；COLMAP 4.x CLI；未明确报告 CUDA 构建状态；" + kNoCaspar},
      {"cuda", true, false, m4, C::NvidiaSmiNotFound,
       "COLMAP 4.x CLI；未检测到 NVIDIA 驱动，已使用 CPU；" + kNoCaspar},
      {"legacy39", true, true, ColmapCliFamily::Legacy39, C::ColmapCudaUnavailable,
       "三个必需命令可启动；COLMAP 3.9 CLI；帮助输出明确报告无 CUDA；" + kNoCaspar},
      {"wrong-version", false, true, m4, C::ColmapUnavailable, kMismatch},
      // Failed checks state the failure rather than claiming that the commands start.
      {"no-gpu-options", false, true, std::nullopt, C::ColmapUnavailable,
       "不支持的 CLI；COLMAP 缺少 Quintavor 所需的 SIFT 提取或匹配参数；" + kNoCaspar},
      {"missing-option", false, true, m4, C::ColmapUnavailable,
       "COLMAP 4.x CLI；COLMAP 必需命令无法正常启动；" + kNoCaspar},
      {"exit-nonzero=exhaustive_matcher", false, true, m4, C::ColmapUnavailable,
       "COLMAP 4.x CLI；COLMAP 必需命令无法正常启动；" + kNoCaspar},
      {"signal=mapper", false, true, m4, C::ColmapUnavailable,
       "COLMAP 4.x CLI；COLMAP 必需命令无法正常启动；" + kNoCaspar},
      {"cuda,missing-option=--SequentialMatching.overlap", false, false, m4, C::ColmapUnavailable,
       "COLMAP 4.x CLI；COLMAP 必需命令无法正常启动；" + kNoCaspar},
  };
  for (const auto& c : cases) {
    // Clears the previous case's engine, so no file of an earlier mode is left for the next one.
    stdfs::remove_all(root());
    auto s = check(c.mode);
    EXPECT_EQ(s.kind, EngineKind::Colmap);
    EXPECT_TRUE(s.exists);
    EXPECT_EQ(s.canStart, c.can_start) << c.mode;
    EXPECT_EQ(s.cpuOnly, c.cpu_only) << c.mode;
    EXPECT_EQ(s.colmapCliFamily, c.family) << c.mode;
    // Stops here if the value is empty, because the next lines dereference it.
    ASSERT_TRUE(s.acceleration);
    EXPECT_EQ(s.acceleration->reasonCode, c.code) << c.mode;
    // Holds for the cuda mode too, since no NVIDIA driver is found in this test.
    EXPECT_EQ(s.acceleration->backend, ColmapBackend::Cpu);
    EXPECT_EQ(s.detail, c.detail) << c.mode;
    ASSERT_TRUE(s.version) << c.mode;
    // The version is reported even for builds that cannot start, and the prefix leaves the patch
    // number open.
    EXPECT_TRUE(s.version->starts_with("COLMAP 4.2.")) << *s.version;
  }
}

TEST_F(ColmapCheckTest, MissingExecutableRunsNothing) {
  // One path does not exist and the other is a directory; neither counts as an executable.
  for (const stdfs::path& p : {tmp / "none", tmp.path()}) {
    auto s = check_colmap(p, tmp / "none", AccelerationProbePolicy::ReuseRecent);
    EXPECT_FALSE(s.exists);
    EXPECT_EQ(s.detail, "未找到 " + p.string());
    EXPECT_EQ(s.acceleration->reason, "未找到 COLMAP：" + p.string());
    EXPECT_EQ(s.acceleration->reasonCode, C::ColmapUnavailable);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(ColmapCheckTest, UnstartableSubcommandEndsTheCheck) {
  // 500 ms is what the message below prints as 0.5 seconds.
  set_engine_command_limit(std::chrono::milliseconds(500));
  auto s = check("hang=sequential_matcher");
  // Put back straight after the check, so the short limit does not carry over into other tests.
  set_engine_command_limit(std::chrono::seconds(60));
  EXPECT_TRUE(s.exists);
  EXPECT_FALSE(s.canStart);
  // feature_extractor had already answered, but a check that ends early reports none of what it
  // learned.
  EXPECT_FALSE(s.version);
  EXPECT_FALSE(s.cpuOnly);
  EXPECT_FALSE(s.colmapCliFamily);
  EXPECT_EQ(s.detail, "帮助命令超时：COLMAP 在 0.5 秒内没有结束，已停止");
  EXPECT_EQ(s.acceleration->reason, "COLMAP 无法启动：" + s.detail);
  EXPECT_EQ(calls().size(), 2u);  // feature_extractor, then the hanging matcher; nothing after
}

TEST_F(ColmapCheckTest, CudaBuildWithoutManifestUsesDefaultsAndDoesNotProbe) {
  // A working nvidia-smi is installed, so the lack of calls to it below comes from the unreadable
  // manifest and not from a missing tool.
  use_nvidia_smi("");
  auto s = check("cuda", false);
  EXPECT_TRUE(s.canStart);
  EXPECT_EQ(s.acceleration->reasonCode, C::RequirementsUnavailable);
  EXPECT_TRUE(s.acceleration->reason.starts_with("无法读取 ")) << s.acceleration->reason;
  EXPECT_TRUE(s.acceleration->reason.ends_with("，已为兼容性使用 CPU"));
  // The status still carries requirements to show, taken from the built-in defaults.
  EXPECT_EQ(s.acceleration->requirements, default_requirements());
  for (const auto& c : calls()) EXPECT_FALSE(c.starts_with("nvidia-smi")) << c;
}

TEST_F(ColmapCheckTest, CudaBuildWithACompatibleGpu) {
  use_nvidia_smi("");
  auto s = check("cuda");
  ASSERT_TRUE(s.canStart) << s.detail;
  EXPECT_EQ(s.acceleration->reasonCode, C::GpuReady);
  EXPECT_EQ(s.acceleration->backend, ColmapBackend::Gpu);
  // This index is what the backend choice receives, which is why the detail ends with a Caspar
  // build answer instead of the text for no GPU.
  EXPECT_EQ(s.acceleration->device->index, 0u);
  // The stand-in is not built with Caspar, so the backend probe answers Ceres.
  EXPECT_EQ(s.detail,
            "COLMAP 4.x CLI；已启用 Stand-in GPU (no hardware)（驱动 580.95.05，Compute "
            "Capability 8.9）；BA: Ceres CPU; Caspar was not compiled into COLMAP");
  use_nvidia_smi("old-driver");
  // Keeps the engine folder and changes only the driver tool. ProbeNow has to ask again; a reused
  // answer would still say GpuReady.
  s = check_colmap(colmap(), root(), AccelerationProbePolicy::ProbeNow);
  EXPECT_EQ(s.acceleration->reasonCode, C::DriverTooOld);
  // 575.57.08 is below 580.00, so no GPU index is passed on and the detail ends with kNoCaspar.
  EXPECT_EQ(s.detail,
            "COLMAP 4.x CLI；NVIDIA 驱动 575.57.08 低于最低要求 580.00，已使用 CPU；" + kNoCaspar);
}

TEST_F(ColmapCheckTest, CudaRuntimeLibrariesBesideTheExecutable) {
  // In this mode the help output does not mention CUDA, so only the libraries in the folder can
  // settle the question.
  testing::make_engines_dir(root(), testing::EngineDirOptions{"silent-cuda", "", true});
  const auto bin = colmap().parent_path();
  testing::write_text(tmp / "libs" / "libcudart.so.12", "");
  testing::write_text(tmp / "libs" / "libcurand.so.10", "");
  stdfs::create_directory_symlink(tmp / "libs", bin / "linked");
  EXPECT_FALSE(runtime_contains_cuda(bin));  // folders behind symbolic links are not scanned
  testing::write_text(bin / "lib" / "deep" / "libcudart.so.12", "");
  EXPECT_FALSE(runtime_contains_cuda(bin));  // the runtime alone is not enough
  testing::write_text(bin / "lib" / "LIBCURAND.so.10", "");
  // Both libraries are needed, but they may lie at different depths, and the upper-case name shows
  // that case is ignored.
  EXPECT_TRUE(runtime_contains_cuda(bin));
  auto s = check_colmap(colmap(), root(), AccelerationProbePolicy::ProbeNow);
  // The Modes test gets an empty cpuOnly for the same mode without these libraries.
  EXPECT_EQ(s.cpuOnly, false);
  EXPECT_EQ(s.acceleration->reasonCode, C::NvidiaSmiNotFound);
}

TEST(ColmapRequiredOptions, SubstringTests) {
  // The option is found inside a longer word, because the help text is searched for substrings and
  // not split into words.
  EXPECT_TRUE(colmap_command_has_required_options(
      "sequential_matcher", "--database_path --SequentialMatching.overlap_extra"));
  EXPECT_FALSE(colmap_command_has_required_options("sequential_matcher", "--database_path"));
  // A command without a known option list is refused instead of passing with nothing to look for.
  EXPECT_FALSE(colmap_command_has_required_options("unknown_command", ""));
  EXPECT_TRUE(colmap_command_has_required_options("exhaustive_matcher", "x--database_pathx"));
}

TEST_F(ColmapCheckTest, AccelerationEntryPoints) {
  testing::make_engines_dir(root());
  auto paths = EnginePaths::from_root(root());
  // The direct and the cached entry point must agree on the same engine folder.
  EXPECT_EQ(check_colmap_acceleration(paths).reasonCode, C::ColmapCudaUnavailable);
  EXPECT_EQ(check_colmap_acceleration_cached(paths).reasonCode, C::ColmapCudaUnavailable);
}

}  // namespace
}  // namespace tz::engines
