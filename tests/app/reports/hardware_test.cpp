/*
 * Feeds fixed text to the parsers behind a hardware report and checks the result, so the
 * expectations do not depend on the machine's own devices. One test goes from os-release and
 * controller-listing text to a system record and a GPU list, then merges device records into that
 * list. The other collects an environment from a temporary os-release, adds GPUs by hand and
 * finishes it with the run's device, which covers the length cap and the masking.
 */
#include "app/reports/hardware.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tz::app::reports {
namespace {

TEST(HardwareProbe, ReadsOsReleaseAndDisplayControllers) {
  SystemInfo sys;
  // The later NAME replaces the earlier one, and the last line, which has no equals sign, is
  // passed over. The architecture is expected although the text does not give it.
  read_os_release("NAME=\"Debian\"\nVERSION_ID=\"12\"\nNAME=\"Debian GNU/Linux\"\nX\n", sys);
  EXPECT_EQ(sys.name, "Debian GNU/Linux");
  EXPECT_EQ(sys.version, "12");
  EXPECT_EQ(sys.arch, "x86_64");

  std::vector<GpuInfo> gpus;
  // Five lines give two entries: the indented driver lines add none, and the last controller has
  // no space after its colon. The carriage return must not end up in the first name.
  linux_gpus(
      "00:02.0 VGA compatible controller: Intel Corporation UHD 630\r\n"
      "\tKernel driver in use: i915\n"
      "01:00.0 3D controller: NVIDIA Corporation GA104 [RTX 3070]\n"
      "\tKernel modules: nouveau\n"
      "02:00.0 Display controller:without space\n",
      gpus);
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].name, "Intel Corporation UHD 630");
  EXPECT_EQ(gpus[1].name, "NVIDIA Corporation GA104 [RTX 3070]");
  EXPECT_FALSE(gpus[1].driverVersion);

  // The first record differs from entry 0 only in case, so it fills that entry. The second matches
  // no name and is appended, and the third updates it from 550 to 551, leaving 2 + 1 = 3 entries.
  merge_device(gpus, GpuInfo{"intel corporation uhd 630", "1.0", 1024, "8.6"});
  merge_device(gpus, GpuInfo{"NVIDIA GeForce RTX 3070", "550", 8192, "8.6"});
  merge_device(gpus, GpuInfo{"NVIDIA GeForce RTX 3070", "551", 8192, "8.6"});
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].driverVersion, "1.0");
  EXPECT_EQ(gpus[2].driverVersion, "551");
}

TEST(HardwareProbe, CollectWithoutToolsKeepsTheDefaultsAndFinishingPutsTheRunDeviceLast) {
  auto dir = std::filesystem::temp_directory_path() / ("tz-hw-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "os-release") << "NAME=TestOS\nVERSION_ID=7\n";
  ProbeSources sources{(dir / "os-release").string(), "no-such-lspci-tool", false};
  Environment env = collect(std::chrono::seconds(5), sources);
  EXPECT_EQ(
      env.to_json().dump(),
      R"({"system":{"name":"TestOS","version":"7","arch":"x86_64"},"gpus":[],"actualDevice":null})");
  std::filesystem::remove_all(dir);

  for (int i = 0; i < 20; ++i) env.gpus.push_back(GpuInfo{"gpu " + std::to_string(i), {}, {}, {}});
  env.gpus.push_back(GpuInfo{"RTX secretbox", {}, {}, {}});
  pipeline::BrushDeviceSnapshot device{"rtx secretbox", 8192, "550 secretbox"};
  // The list holds 21 entries and the run's device matches the last one ignoring case. The result
  // keeps gpu 0 to gpu 14 and puts the device sixteenth, spelled and versioned as in the snapshot,
  // with the private value masked.
  Environment done = finish_environment(env, {"secretbox"}, device);
  ASSERT_EQ(done.gpus.size(), 16u);
  EXPECT_EQ(done.gpus.back().name, "rtx [REDACTED]");
  EXPECT_EQ(done.gpus.back().driverVersion, "550 [REDACTED]");
  EXPECT_FALSE(done.gpus.back().computeCapability);
  EXPECT_EQ(done.actualDevice, "rtx [REDACTED]");
  EXPECT_EQ(done.gpus[14].name, "gpu 14");
}

}  // namespace
}  // namespace tz::app::reports
