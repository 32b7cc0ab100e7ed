#include "engines/gpu/inventory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "engines/fixture.h"
#include "engines/gpu/selection.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;
using testing::EnginesTest;

// Writes one adapter the way the trainer's log prints it. A record counts only inside an "adapters
// [" list, which the caller has to add.
std::string info(const std::string& name, const std::string& type, const std::string& bus = "",
                 int vendor = 4318, const std::string& extra = "") {
  return "AdapterInfo { name: \"" + name + "\", vendor: " + std::to_string(vendor) +
         ", device: 9860, device_type: " + type + ", device_pci_bus_id: \"" + bus +
         "\", driver: \"\"" + extra + " }";
}

TEST(ParseAdapterRecords, Grammar) {
  EXPECT_TRUE(parse_adapter_records(info("A", "DiscreteGpu")).empty());  // no "adapters ["
  // Five adapters go in and three come out: the CPU adapter is skipped and the unfinished D is
  // dropped. Indices count separately for each kind, so A is discrete 0, B is integrated 0 and C
  // is discrete 1.
  auto r =
      parse_adapter_records("log adapters [" + info("A", "DiscreteGpu", "0000:00:00.0") + ", " +
                            info("Cpu", "Cpu") + ", " + info("B", "IntegratedGpu", "0000:00:02.0") +
                            ", " + info("C", "DiscreteGpu", "", 0) + ", AdapterInfo { name: \"D\"");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].name, "A");
  EXPECT_EQ(r[0].devicePciBusId, std::nullopt);  // all-zero bus id counts as absent
  EXPECT_EQ(r[0].driver, "");                    // an empty driver stays an empty text
  EXPECT_EQ(r[0].adapterIndex, 0u);
  EXPECT_EQ(r[1].kind, BrushDeviceKind::IntegratedGpu);
  EXPECT_EQ(r[1].adapterIndex, 0u);
  EXPECT_EQ(r[1].devicePciBusId, "0000:00:02.0");
  EXPECT_EQ(r[2].adapterIndex, 1u);
  EXPECT_EQ(r[2].vendor, 0u);
  auto hex = parse_adapter_records(
      "adapters [AdapterInfo { name: \"H\", vendor: 0x10de, device_type: DiscreteGpu }]");
  // A record without device, bus id and driver is still accepted. The vendor is read as decimal
  // only: 0x10de equals 4318, NVIDIA's number, but gives 0 here and so the name "Other".
  ASSERT_EQ(hex.size(), 1u);
  EXPECT_EQ(hex[0].vendor, 0u);
  EXPECT_EQ(vendor_name(hex[0].vendor), "Other");
}

TEST(InventoryHelpers, VersionsNamesAndBusIds) {
  EXPECT_TRUE(version_at_least("580.95.05", "580.00"));
  EXPECT_TRUE(version_at_least("7.5", "7.5"));
  // Parts compare as numbers; as text, 12.0 would sort before 7.5.
  EXPECT_TRUE(version_at_least("12.0", "7.5"));
  EXPECT_TRUE(version_at_least("7.5.0", "7.5"));
  // A version without numbers counts as too old, not as an error.
  EXPECT_FALSE(version_at_least("N/A", "580.00"));
  EXPECT_FALSE(version_at_least("", "7.5"));
  EXPECT_EQ(normalize_name("NVIDIA GeForce RTX 4090"), "nvidiageforcertx4090");
  // The NVIDIA identities write the PCI domain with eight digits and the adapters with four.
  // Dropping the domain, trimming spaces and lowering the case gives both the same key.
  EXPECT_EQ(normalize_bus_id(" 00000000:01:00.0"), "01:00.0");
  EXPECT_EQ(normalize_bus_id("0000:0A:00.0"), "0a:00.0");
  EXPECT_EQ(vendor_name(4098), "AMD");
  EXPECT_EQ(vendor_name(32902), "Intel");
}

// The index names the NVIDIA device that COLMAP would use, and build_inventory recommends the
// adapter matched to it.
ColmapAccelerationStatus gpu_status(uint32_t index) {
  ColmapAccelerationStatus s =
      cpu_status(AccelerationReasonCode::GpuReady, "", default_requirements());
  s.backend = ColmapBackend::Gpu;
  s.device = GpuDeviceInfo{index, "NVIDIA GeForce RTX 4090", "580.95.05", "8.9", 24564};
  return s;
}

// Two of these records differ only in bus id and adapter index, like two identical cards in one
// machine.
AdapterRecord rtx(std::optional<std::string> bus, uint64_t idx) {
  return AdapterRecord{"NVIDIA GeForce RTX 4090",   bus, "NVIDIA", idx, 4318, 9860,
                       BrushDeviceKind::DiscreteGpu};
}

const std::vector<GpuDeviceInfo> kTwoDevices = {
    {0, "NVIDIA GeForce RTX 4090", "580.95.05", "8.9", 24564},
    {1, "NVIDIA GeForce RTX 4090", "580.95.05", "8.9", 24564}};
const std::vector<LocalGpuIdentity> kTwoIds = {
    {0, "NVIDIA GeForce RTX 4090", "00000000:01:00.0", "GPU-a"},
    {1, "NVIDIA GeForce RTX 4090", "00000000:02:00.0", "GPU-b"}};

TEST(BuildInventory, IdenticalCardsWithAndWithoutBusIds) {
  // The adapters are listed against the bus order. Adapter 0 sits on 02:00.0, which is NVIDIA
  // device 1, and adapter 1 sits on 01:00.0, which is device 0.
  auto pci = build_inventory({rtx("0000:02:00.0", 0), rtx("0000:01:00.0", 1)}, kTwoDevices, kTwoIds,
                             gpu_status(0));
  ASSERT_EQ(pci.devices.size(), 2u);
  EXPECT_EQ(pci.devices[0].selectionConfidence, SelectionConfidence::PciIdentity);
  EXPECT_EQ(pci.devices[0].colmapGpuIndex, 1u);  // matched by bus id, not by order
  EXPECT_TRUE(pci.devices[0].duplicateModel);
  EXPECT_NE(pci.devices[0].localDeviceId, pci.devices[1].localDeviceId);
  EXPECT_EQ(pci.recommendedDeviceId, pci.devices[1].localDeviceId);  // the status names index 0
  EXPECT_TRUE(pci.devices[1].recommended);
  EXPECT_FALSE(pci.devices[0].recommended);

  // Without the NVIDIA identities the same cards are "ordered" with the same identifiers.
  auto ordered = build_inventory({rtx("0000:02:00.0", 0), rtx("0000:01:00.0", 1)}, kTwoDevices, {},
                                 gpu_status(0));
  // The NVIDIA devices carry no bus ids themselves, so without the identities the cards can only
  // be paired by position. The identifier must not depend on that, or a selection made earlier
  // would no longer find its card.
  EXPECT_EQ(ordered.devices[0].selectionConfidence, SelectionConfidence::Ordered);
  EXPECT_EQ(ordered.devices[0].localDeviceId, pci.devices[0].localDeviceId);

  // Here the adapters lack the bus ids, so the identities cannot be matched and adapters 0 and 1
  // take devices 0 and 1 in order. The identifiers must differ even though only the adapter index
  // tells the records apart.
  auto no_bus = build_inventory({rtx(std::nullopt, 0), rtx(std::nullopt, 1)}, kTwoDevices, kTwoIds,
                                gpu_status(0));
  EXPECT_EQ(no_bus.devices[0].colmapGpuIndex, 0u);
  EXPECT_EQ(no_bus.devices[1].colmapGpuIndex, 1u);
  EXPECT_EQ(no_bus.devices[1].selectionConfidence, SelectionConfidence::Ordered);
  EXPECT_NE(no_bus.devices[0].localDeviceId, no_bus.devices[1].localDeviceId);
  EXPECT_TRUE(no_bus.devices[0].localDeviceId.starts_with("gpu-"));
  // The prefix gpu- has 4 characters and 16 more follow, which makes 20.
  EXPECT_EQ(no_bus.devices[0].localDeviceId.size(), 20u);
}

TEST(BuildInventory, AmdAloneAndRecommendation) {
  AdapterRecord amd{"AMD Radeon RX 7900",        std::nullopt, "radv", 0, 4098, 29772,
                    BrushDeviceKind::DiscreteGpu};
  // The status names an NVIDIA card that is not in the list, so the recommendation falls to the
  // only adapter there is. With no NVIDIA device to take it from, the driver is the adapter's own.
  auto inv = build_inventory({amd}, {}, {}, gpu_status(0));
  ASSERT_EQ(inv.devices.size(), 1u);
  const auto& o = inv.devices[0];
  EXPECT_EQ(o.vendor, "AMD");
  EXPECT_EQ(o.selectionConfidence, SelectionConfidence::UniqueModel);
  EXPECT_FALSE(o.colmapCompatible);
  EXPECT_EQ(o.driver, "radv");
  EXPECT_EQ(
      o.to_json().dump(),
      R"({"localDeviceId":")" + o.localDeviceId +
          R"(","name":"AMD Radeon RX 7900","vendor":"AMD","deviceKind":"discreteGpu","adapterIndex":0,"totalMemoryMb":null,"driver":"radv","colmapCompatible":false,"colmapGpuIndex":null,"recommended":true,"selectionConfidence":"uniqueModel","duplicateModel":false})");
  AdapterRecord igpu{"Intel UHD", std::nullopt, "", 0, 32902, 1, BrushDeviceKind::IntegratedGpu};
  // The recommendation follows the status, not the list order. The integrated GPU comes first, but
  // the status names index 1, whose bus id matches the second adapter.
  auto second_listed =
      build_inventory({igpu, rtx("0000:01:00.0", 0)}, {kTwoDevices[1]},
                      {{1, "NVIDIA GeForce RTX 4090", "00000000:01:00.0", "GPU-b"}}, gpu_status(1));
  EXPECT_EQ(second_listed.recommendedDeviceId, second_listed.devices[1].localDeviceId);
  EXPECT_EQ(inv.to_json().find("recommendedDeviceId")->as_string(), o.localDeviceId);
  // An empty inventory writes the field as null instead of leaving it out.
  EXPECT_TRUE(
      build_inventory({}, {}, {}, gpu_status(0)).to_json().find("recommendedDeviceId")->is_null());
}

TEST(BuildInventory, CpuOnlyColmapMakesNoDeviceCompatible) {
  auto cpu = cpu_status(AccelerationReasonCode::ColmapCudaUnavailable, "x", default_requirements());
  // The card is still matched to its NVIDIA device, which supplies the index and the 24564 MB.
  // Only the compatibility depends on COLMAP's backend.
  auto inv = build_inventory({rtx("0000:01:00.0", 0)}, {kTwoDevices[0]}, {kTwoIds[0]}, cpu);
  EXPECT_FALSE(inv.devices[0].colmapCompatible);
  EXPECT_EQ(inv.devices[0].colmapGpuIndex, 0u);
  EXPECT_EQ(inv.devices[0].totalMemoryMb, 24564u);
  auto gpu =
      build_inventory({rtx("0000:01:00.0", 0)}, {kTwoDevices[0]}, {kTwoIds[0]}, gpu_status(0));
  EXPECT_TRUE(gpu.devices[0].colmapCompatible);
}

class InventoryTest : public EnginesTest {
 protected:
  // Every call lays out a new folder, e-0, e-1 and so on, so one test can use several modes side
  // by side. Reusing a folder would throw, because the links and copies refuse to replace existing
  // files.
  EnginePaths paths(const testing::EngineDirOptions& o = {}) {
    const auto root = tmp / ("e-" + std::to_string(n_++));
    testing::make_engines_dir(root, o);
    return EnginePaths::from_root(root);
  }
  // Counts the trainer calls whose dataset path carries the probe's marker, and leaves other calls
  // out. The call log covers the whole test, so compare counts taken before and after a step.
  size_t trainer_runs() const {
    size_t n = 0;
    for (const auto& c : calls())
      n += c.starts_with("brush_app ") &&
           c.find("quintavor-gpu-probe-missing-") != std::string::npos;
    return n;
  }
  int n_ = 0;
};

TEST_F(InventoryTest, DefaultStandInOnThisMachine) {
  auto p = paths();
  auto inv = inventory(p, true);
  ASSERT_TRUE(inv) << inv.error().display();
  ASSERT_EQ(inv->devices.size(), 1u);
  const auto& d = inv->devices[0];
  EXPECT_EQ(d.name, "Stand-in GPU (no hardware)");
  EXPECT_EQ(d.vendor, "NVIDIA");
  EXPECT_EQ(d.cubecl_device(), "DiscreteGpu(0)");
  EXPECT_FALSE(d.colmapCompatible);  // no nvidia-smi here
  EXPECT_EQ(d.totalMemoryMb, std::nullopt);
  EXPECT_EQ(inv->recommendedDeviceId, d.localDeviceId);
  // The trainer saw the probe's environment and a dataset path that does not exist.
  bool seen = false;
  for (const auto& c : calls())
    if (c.starts_with("brush_app ")) {
      seen = true;
      // "brush_app " is 10 characters long, so the rest of the line is the dataset path.
      EXPECT_FALSE(stdfs::exists(c.substr(10)));
    }
  // Without this check the loop would also pass when the trainer was never called.
  EXPECT_TRUE(seen);
}

TEST_F(InventoryTest, WithTheNvidiaStandInAndACudaColmap) {
  use_nvidia_smi("two-gpus");
  auto p = paths(testing::EngineDirOptions{"cuda", "two-gpus", true});
  auto inv = inventory(p, true);
  ASSERT_TRUE(inv) << inv.error().display();
  ASSERT_EQ(inv->devices.size(), 2u);
  for (const auto& d : inv->devices) {
    EXPECT_TRUE(d.colmapCompatible);
    EXPECT_EQ(d.selectionConfidence, SelectionConfidence::PciIdentity);
    EXPECT_TRUE(d.duplicateModel);
    EXPECT_EQ(d.driver, "580.95.05");
  }
  EXPECT_EQ(inv->devices[1].colmapGpuIndex, 1u);
  EXPECT_EQ(inv->devices[1].cubecl_device(), "DiscreteGpu(1)");
  EXPECT_EQ(inv->recommendedDeviceId, inv->devices[0].localDeviceId);
}

TEST_F(InventoryTest, FailuresAndTheCache) {
  auto none = inventory(EnginePaths::from_root(tmp / "missing"), true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(Error::Kind::EngineNotFound));

  // The trainer runs but lists no adapter. inventory() makes that an error, whereas
  // build_inventory accepts an empty list.
  auto empty = inventory(paths(testing::EngineDirOptions{"", "no-adapter", true}), true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "外部进程执行失败：No Brush-compatible hardware graphics device was detected");

  auto p = paths();
  ASSERT_TRUE(inventory(p, true));
  const size_t runs = trainer_runs();
  ASSERT_TRUE(inventory(p, false));
  EXPECT_EQ(trainer_runs(), runs);  // reused from the cache
  ASSERT_TRUE(inventory(p, true));
  // A forced probe starts the trainer exactly once more, even though a usable entry is cached.
  EXPECT_EQ(trainer_runs(), runs + 1);
  // A trainer that cannot be started: the I/O error with the system's message.
  const auto unstartable = tmp / "unstartable" / "brush_app";
  testing::write_text(unstartable, "#!/bin/sh\n");
  // This replaces all permission bits. With no execute bit set, Linux refuses to start the file
  // with error 13, even for root.
  stdfs::permissions(unstartable, stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto refused = probe_brush_adapters(unstartable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "文件读写失败：Permission denied (os error 13)");

  // A failed rebuild keeps the cached entry.
  testing::write_text(p.brush.string() + ".mode", "exit-nonzero=adapters");
  // The trainer now exits with an error, so a new probe of the same folder fails. The second call
  // can succeed only from the entry stored before.
  ASSERT_FALSE(inventory(p, true));
  EXPECT_TRUE(inventory(p, false));
}

TEST_F(InventoryTest, TheAdapterListingReadsTheNullDeviceNotTheCallersInput) {
  // The trainer is wrapped so that it lists adapters only when its input is the null device; the
  // caller's own input is a pipe for the call.
  auto p = paths();
  const auto real = p.brush.string() + ".standin";
  stdfs::rename(p.brush, real);
  // With any other input the wrapper prints a line without adapters and exits with 0, so a wrong
  // input shows up as a missing adapter, not as a failed start. The doubled braces are fmt's
  // escape for the shell's own.
  testing::write_text(p.brush,
                      fmt::format("#!/bin/sh\n"
                                  "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || "
                                  "{{ echo \"input: $(readlink /proc/self/fd/0)\"; exit 0; }}\n"
                                  "exec '{}' \"$@\"\n",
                                  real));
  stdfs::permissions(p.brush, stdfs::perms::owner_all);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Keeps a copy of the test's own standard input. It is put back, and the pipe closed, before the
  // result is checked, so a failed assertion cannot leave later tests reading from the pipe.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::dup2(pipe_fds[0], 0);
  // The pipe's write end stays open and nothing is written, so a program that read the inherited
  // input would wait instead of seeing its end.
  auto inv = inventory(p, true);
  ::dup2(saved, 0);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(inv) << inv.error().display();
  EXPECT_EQ(inv->devices.size(), 1u);
}

TEST_F(InventoryTest, HangingTrainerTimesOut) {
  auto p = paths(testing::EngineDirOptions{"", "hang=adapters", true});
  auto start = std::chrono::steady_clock::now();
  auto inv = inventory(p, true);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().display(), "外部进程执行失败：GPU adapter detection timed out");
  // This is an upper bound for the whole call, not the time limit itself. It shows that a trainer
  // which never finishes is given up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
}

}  // namespace
}  // namespace tz::engines
