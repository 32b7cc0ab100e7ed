#include "engines/gpu/probe.h"

#include <gtest/gtest.h>

#include "core/process/process.h"
#include "core/result_checks.h"
#include "engines/fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;

using testing::EnginesTest;
using testing::EnvVar;

TEST(ParseNvidiaSmiCsv, DeviceRows) {
  // The second row splits into six parts instead of five. The first is the index and the last
  // three are driver, capability and memory, so "Tesla" and "Model X" are both the name, trimmed
  // and joined again with ", ". Blank lines and CRLF endings are tolerated.
  auto r = parse_nvidia_smi_csv(
      "\n 0, NVIDIA GeForce RTX 4090, 580.95.05, 8.9, 24564 \r\n\n"
      "1, Tesla,Model X , [N/A], N/A, [N/A]\r\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (GpuDeviceInfo{0, "NVIDIA GeForce RTX 4090", "580.95.05", "8.9", 24564}));
  EXPECT_EQ((*r)[1].name, "Tesla, Model X");
  EXPECT_EQ((*r)[1].driverVersion, "[N/A]");
  EXPECT_EQ((*r)[1].totalMemoryMb, std::nullopt);
  // An unknown memory size leaves its key out of the JSON, while the "[N/A]" texts of the other
  // columns are kept.
  EXPECT_EQ(
      (*r)[1].to_json().dump(),
      R"({"index":1,"name":"Tesla, Model X","driverVersion":"[N/A]","computeCapability":"N/A"})");
}

TEST(ParseNvidiaSmiCsv, Failures) {
  struct Case {
    const char* text;
    ProbeError want;
  };
  // Blank lines alone mean NoGpu, but one bad row rejects the whole output: the third case has a
  // good row 0 and still fails because row 1 has four fields. 4294967296 is 2^32, one more than an
  // unsigned 32-bit index can hold.
  const Case cases[] = {
      {"", ProbeError::NoGpu},
      {" \n\r\n", ProbeError::NoGpu},
      {"0, A, 580, 8.9, 1\n1, B, 580, 8.9\n", ProbeError::InvalidOutput},
      {"-1, A, 580, 8.9, 1", ProbeError::InvalidOutput},
      {"GPU0, A, 580, 8.9, 1", ProbeError::InvalidOutput},
      {"4294967296, A, 580, 8.9, 1", ProbeError::InvalidOutput},
  };
  for (const auto& c : cases) {
    auto r = parse_nvidia_smi_csv(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  // A leading plus sign is accepted in both number columns, unlike the minus sign above.
  EXPECT_EQ(parse_nvidia_smi_csv("+3, A, 580, 8.9, +7")->front().totalMemoryMb, 7u);
}

TEST(ParseNvidiaSmiCsv, IdentityRows) {
  // A plain N/A or an empty column becomes nullopt, but the bracketed "[N/A]" is kept as the uuid
  // text.
  auto r =
      parse_nvidia_smi_identity_csv("0, NVIDIA RTX A4000, 00000000:01:00.0, N/A\n1, B, , [N/A]\n");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], (LocalGpuIdentity{0, "NVIDIA RTX A4000", "00000000:01:00.0", std::nullopt}));
  EXPECT_EQ((*r)[1].pciBusId, std::nullopt);
  EXPECT_EQ((*r)[1].uuid, "[N/A]");
  EXPECT_EQ(error_of(parse_nvidia_smi_identity_csv("0, A, x")), ProbeError::InvalidOutput);
  EXPECT_EQ(error_of(parse_nvidia_smi_identity_csv("")), ProbeError::NoGpu);
}

TEST(GpuDeviceInfoJson, Reading) {
  // Reading is looser than writing: an explicit null counts as no memory size and the unknown key
  // "x" is ignored. A missing required key is still an error.
  auto a = json::from_text<GpuDeviceInfo>(
      R"({"index":0,"name":"A","driverVersion":"1","computeCapability":"2","totalMemoryMb":null,"x":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->totalMemoryMb, std::nullopt);
  auto b = json::from_text<GpuDeviceInfo>(R"({"index":0,"name":"A","driverVersion":"1"})");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().display().find("missing field `computeCapability`"), std::string::npos);
}

TEST_F(EnginesTest, CandidatesSkipEmptyAndRelativeEntries) {
  EnvVar p("PATH", "/opt/a::rel:/usr/bin");
  EXPECT_EQ(nvidia_smi_candidates(),
            (std::vector<stdfs::path>{"/opt/a/nvidia-smi", "/usr/bin/nvidia-smi"}));
  EnvVar none("PATH", std::nullopt);
  EXPECT_TRUE(nvidia_smi_candidates().empty());
  EXPECT_EQ(error_of(probe_gpu_devices()), ProbeError::NotFound);
  // With no candidate to name, the log line carries the bare program name, and the diagnostic
  // calls below turn the same failure into empty lists.
  EXPECT_EQ(health_lines(), std::vector<std::string>{"outcome=NotFound path=nvidia-smi"});
  EXPECT_TRUE(diagnostic_gpu_devices().empty());
  EXPECT_TRUE(diagnostic_gpu_identities().empty());
}

TEST_F(EnginesTest, DirectoryNamedNvidiaSmiIsSkipped) {
  stdfs::create_directories(tmp / "a" / "nvidia-smi");
  EnvVar p("PATH", (tmp / "a").string() + ":" + testing::nvidia_standin_dir().string());
  EXPECT_EQ(find_nvidia_smi(), testing::nvidia_standin_dir() / "nvidia-smi");
}

TEST_F(EnginesTest, DeviceProbeWithTheStandIn) {
  const std::string tool = (testing::nvidia_standin_dir() / "nvidia-smi").string();
  struct Case {
    std::string mode;
    std::optional<ProbeError> error;
    size_t devices;
    std::string line_prefix;
  };
  // The expected lines are prefixes, so the rest of the tool's output need not be spelled out. A
  // tool ended by a signal has no exit code, hence exit=None where the others show Some(n).
  const std::vector<Case> cases = {
      {"", std::nullopt, 1,
       "path=" + tool +
           " exit=Some(0) stdout=0, Stand-in GPU (no hardware), 580.95.05, 8.9, 24564  stderr="},
      {"two-gpus", std::nullopt, 2, "path=" + tool + " exit=Some(0)"},
      {"no-gpu", ProbeError::NoGpu, 0, "path=" + tool + " exit=Some(0) stdout= stderr="},
      {"invalid", ProbeError::InvalidOutput, 0, "path=" + tool + " exit=Some(0) stdout=GPU0"},
      {"exit-nonzero", ProbeError::Failed, 0,
       "path=" + tool + " exit=Some(9) stdout=stand-in nvidia-smi: failing on request"},
      {"signal", ProbeError::Failed, 0, "path=" + tool + " exit=None"},
  };
  for (const auto& c : cases) {
    use_nvidia_smi(c.mode);
    // Starts each mode with no log, so that the single line expected below must come from this
    // probe.
    stdfs::remove(health_log());
    auto r = probe_gpu_devices();
    if (c.error) {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error(), *c.error) << c.mode;
    } else {
      ASSERT_TRUE(r) << c.mode;
      EXPECT_EQ(r->size(), c.devices);
    }
    auto lines = health_lines();
    ASSERT_EQ(lines.size(), 1u) << c.mode;
    EXPECT_TRUE(lines[0].starts_with(c.line_prefix)) << c.mode << ": " << lines[0];
  }
  // The loop ends in the signal mode, which would make the identity probe fail too.
  use_nvidia_smi("");
  auto ids = probe_gpu_identities();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->front().pciBusId, "00000000:01:00.0");
  EXPECT_EQ(ids->front().uuid, "GPU-5f1c2a7e-0b1d-4c3e-9a8f-1234567890ab");
}

TEST_F(EnginesTest, HangingToolTimesOutAndIsStopped) {
  use_nvidia_smi("hang");
  auto start = std::chrono::steady_clock::now();
  auto r = probe_gpu_devices(std::chrono::milliseconds(300));
  // The 5 second bound is loose on purpose: it allows for a slow machine yet still shows that the
  // 300 ms limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProbeError::Timeout);
  const std::string tool = (testing::nvidia_standin_dir() / "nvidia-smi").string();
  EXPECT_EQ(health_lines(), std::vector<std::string>{"path=" + tool + " timeout_ms=300"});
}

// At the limit the tool is terminated first (it may end on SIGTERM), and the time-out is
// reported after it has ended.
TEST_F(EnginesTest, ATimedOutToolIsTerminatedBeforeItIsKilled) {
  const stdfs::path marker = tmp / "terminated";
  // The shell runs a trap once its current foreground command has ended, so the short sleeps let
  // it react to SIGTERM within about 50 ms. SIGKILL cannot be trapped, so a tool killed at once
  // would leave no marker.
  testing::write_text(tmp / "t" / "nvidia-smi",
                      "#!/bin/sh\ntrap 'echo term > " + marker.string() +
                          "; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
  stdfs::permissions(tmp / "t" / "nvidia-smi", stdfs::perms::owner_all);
  EnvVar p("PATH", (tmp / "t").string());
  EXPECT_EQ(error_of(probe_gpu_devices(std::chrono::milliseconds(300))), ProbeError::Timeout);
  EXPECT_TRUE(stdfs::exists(marker));
}

TEST_F(EnginesTest, NonExecutableFirstCandidateIsRunAndFails) {
  // The lookup takes the first regular file; starting it fails, and later entries are not tried.
  testing::write_text(tmp / "a" / "nvidia-smi", "not a program");
  stdfs::permissions(tmp / "a" / "nvidia-smi",
                     stdfs::perms::owner_read | stdfs::perms::owner_write);
  EnvVar p("PATH", (tmp / "a").string() + ":" + testing::nvidia_standin_dir().string());
  EXPECT_EQ(find_nvidia_smi(), tmp / "a" / "nvidia-smi");
  EXPECT_EQ(error_of(probe_gpu_devices()), ProbeError::Failed);
}

}  // namespace
}  // namespace tz::engines
