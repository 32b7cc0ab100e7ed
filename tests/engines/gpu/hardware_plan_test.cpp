/*
 * Checks how a chosen GPU becomes a hardware plan: the JSON forms of the selection and the plan,
 * the lookup of a selection in an inventory, and plan_for_entry, which joins one device with the
 * COLMAP status. Where these need devices or statuses, option() and status() build them in memory.
 * The last test instead goes the whole way over the build's engines folder: it takes an inventory,
 * makes a selection from the first device and has resolve_hardware_plan find that device again.
 */
#include "engines/gpu/hardware_plan.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "engines/fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;
using testing::EnginesTest;

// Reading accepts more than writing produces. A selection may be an object or an array of its
// three values in field order, an enum may be a string or an object with one null member, and
// unknown members such as x are ignored. Writing gives just the first object form, compared here
// as exact text.
TEST(GpuSelectionJson, ObjectAndArrayForms) {
  GpuSelection s{"gpu-0123456789abcdef", BrushDeviceKind::IntegratedGpu,
                 SelectionConfidence::Ordered};
  const std::string text = s.to_json().dump();
  EXPECT_EQ(
      text,
      R"({"localDeviceId":"gpu-0123456789abcdef","deviceKind":"integratedGpu","selectionConfidence":"ordered"})");
  EXPECT_EQ(value_of(json::from_text<GpuSelection>(text)), s);
  EXPECT_EQ(value_of(json::from_text<GpuSelection>(
                R"(["gpu-0123456789abcdef","integratedGpu","ordered"])")),
            s);
  EXPECT_EQ(
      value_of(json::from_text<GpuSelection>(
          R"({"localDeviceId":"gpu-0123456789abcdef","deviceKind":{"integratedGpu":null},"selectionConfidence":"ordered","x":1})")),
      s);
  // In order: an element short, an element too many, a snake_case key, an enum in the wrong case,
  // an unknown confidence, a repeated key and a bare string. The repeated key is refused, so
  // neither of its two values wins silently.
  const char* bad[] = {
      R"(["gpu-1","integratedGpu"])",
      R"(["gpu-1","integratedGpu","ordered",1])",
      R"({"local_device_id":"gpu-1","deviceKind":"discreteGpu","selectionConfidence":"ordered"})",
      R"({"localDeviceId":"gpu-1","deviceKind":"DiscreteGpu","selectionConfidence":"ordered"})",
      R"({"localDeviceId":"gpu-1","deviceKind":"discreteGpu","selectionConfidence":"exact"})",
      R"({"localDeviceId":"gpu-1","localDeviceId":"gpu-2","deviceKind":"discreteGpu","selectionConfidence":"ordered"})",
      R"("gpu-1")",
  };
  for (const char* b : bad) EXPECT_FALSE(json::from_text<GpuSelection>(b)) << b;
  auto missing = json::from_text<GpuSelection>(
      R"({"deviceKind":"discreteGpu","selectionConfidence":"ordered"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("missing field `localDeviceId`"), std::string::npos);
}

// gpu_index also decides the driver, compute capability and memory: with an index they are filled
// in, without one they are null. Compatibility is a separate argument, so a device can have an
// index and still be incompatible. The selection confidence is left at its default, which the
// plan's JSON below shows as uniqueModel.
GpuDeviceOption option(std::string id, BrushDeviceKind kind, uint64_t idx, bool compatible,
                       std::optional<uint32_t> gpu_index) {
  GpuDeviceOption o;
  o.localDeviceId = std::move(id);
  o.name = "NVIDIA GeForce RTX 4090";
  o.vendor = "NVIDIA";
  o.deviceKind = kind;
  o.adapterIndex = idx;
  o.colmapCompatible = compatible;
  o.colmapGpuIndex = gpu_index;
  o.driver = gpu_index ? std::optional<std::string>("580.95.05") : std::nullopt;
  o.computeCapability = gpu_index ? std::optional<std::string>("8.9") : std::nullopt;
  o.totalMemoryMb = gpu_index ? std::optional<uint64_t>(24564) : std::nullopt;
  return o;
}

// Gives either a GPU status with two NVIDIA devices or a CPU status with none. No device is set
// here, so the device index that the plan tests expect comes from the option's gpu_index.
ColmapAccelerationStatus status(ColmapBackend b) {
  auto s = cpu_status(b == ColmapBackend::Gpu ? AccelerationReasonCode::GpuReady
                                              : AccelerationReasonCode::ColmapCudaUnavailable,
                      "r", default_requirements());
  s.backend = b;
  s.detectedNvidiaDeviceCount = b == ColmapBackend::Gpu ? 2 : 0;
  return s;
}

TEST(GpuSelectionLookups, ByIdAndBySelection) {
  GpuInventory inv;
  inv.devices = {option("gpu-a", BrushDeviceKind::DiscreteGpu, 0, false, {}),
                 option("gpu-b", BrushDeviceKind::IntegratedGpu, 1, false, {})};
  inv.recommendedDeviceId = "gpu-a";
  EXPECT_EQ(inv.devices[1].cubecl_device(), "IntegratedGpu(1)");
  // Only the identifier and the kind have to match: PciIdentity differs from the device's own
  // confidence and the device is still found. The result points into inv.devices, so changing that
  // vector can leave it dangling.
  EXPECT_EQ(find_by_selection(
                inv, {"gpu-b", BrushDeviceKind::IntegratedGpu, SelectionConfidence::PciIdentity}),
            &inv.devices[1]);
  EXPECT_EQ(
      find_by_selection(inv, {"gpu-b", BrushDeviceKind::DiscreteGpu, SelectionConfidence::Ordered}),
      nullptr);
  EXPECT_EQ(find_by_device_id(inv, "gpu-b"), &inv.devices[1]);
  // The [recommended] mark follows recommendedDeviceId; option() does not set the device's own
  // recommended flag. As both names are equal, the identifiers are what tells the choices apart.
  EXPECT_EQ(confirmation_required_message(inv),
            "CONFIRMATION_REQUIRED: multiple GPUs are available; pass --gpu <device-id>. Options: "
            "gpu-a (NVIDIA GeForce RTX 4090) [recommended], gpu-b (NVIDIA GeForce RTX 4090)");
  // A known identifier with another kind means the device changed, while an unknown identifier
  // means it is gone. Each case has its own code, so a caller can tell them apart.
  auto changed = resolve_selection_entry(
      inv, {"gpu-b", BrushDeviceKind::DiscreteGpu, SelectionConfidence::Ordered});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "外部进程执行失败：GPU_SELECTION_CHANGED");
  auto gone = resolve_selection_entry(
      inv, {"gpu-z", BrushDeviceKind::DiscreteGpu, SelectionConfidence::Ordered});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "外部进程执行失败：GPU_SELECTION_UNAVAILABLE");
}

TEST(PlanForEntry, ColmapGoesOnTheGpuOnlyWhenItsOwnCheckAllows) {
  const auto compatible = option("gpu-a", BrushDeviceKind::DiscreteGpu, 0, true, 1);
  auto gpu = plan_for_entry(compatible, status(ColmapBackend::Gpu));
  EXPECT_EQ(gpu.plan.colmapBackend, ColmapBackend::Gpu);
  // The two numberings are independent: COLMAP gets index 1 from gpu_index, while the trainer's
  // DiscreteGpu(0) comes from adapterIndex 0.
  EXPECT_EQ(gpu.plan.colmapGpuIndex, 1u);
  EXPECT_EQ(gpu.plan.baBackend, BaBackendPlan::CasparEligible);
  EXPECT_EQ(gpu.plan.deviceSummary, "NVIDIA GeForce RTX 4090 \u00b7 NVIDIA \u00b7 DiscreteGpu(0)");
  // The reason is written anew from the device's name, driver and compute capability; the status
  // passed in carried only "r".
  EXPECT_EQ(gpu.acceleration.reason,
            "已启用 NVIDIA GeForce RTX 4090（驱动 580.95.05，Compute Capability 8.9）");
  EXPECT_EQ(gpu.acceleration.reasonCode, AccelerationReasonCode::GpuReady);
  EXPECT_EQ(gpu.acceleration.device->index, 1u);
  EXPECT_EQ(gpu.acceleration.detectedNvidiaDeviceCount, 2u);

  // A compatible device but a COLMAP that is not a CUDA build: COLMAP stays on the CPU.
  auto cpu_colmap = plan_for_entry(compatible, status(ColmapBackend::Cpu));
  EXPECT_EQ(cpu_colmap.plan.colmapBackend, ColmapBackend::Cpu);
  // The device has index 1, but a plan that keeps COLMAP on the CPU must not name a GPU for it.
  EXPECT_EQ(cpu_colmap.plan.colmapGpuIndex, std::nullopt);
  EXPECT_EQ(cpu_colmap.plan.baBackend, BaBackendPlan::Ceres);
  EXPECT_EQ(cpu_colmap.acceleration.backend, ColmapBackend::Cpu);
  EXPECT_EQ(cpu_colmap.acceleration.reasonCode, AccelerationReasonCode::ColmapCudaUnavailable);
  EXPECT_EQ(cpu_colmap.acceleration.reason,
            "NVIDIA GeForce RTX 4090 is used for training; COLMAP uses CPU");

  // The reverse case: COLMAP is ready for the GPU, but the device is not compatible, even though
  // it has index 0. Both conditions have to hold. The status's GpuReady is replaced by
  // NoNvidiaGpu, while the acceleration still describes device 0.
  auto incompatible = plan_for_entry(option("gpu-b", BrushDeviceKind::IntegratedGpu, 1, false, 0),
                                     status(ColmapBackend::Gpu));
  EXPECT_EQ(incompatible.plan.colmapBackend, ColmapBackend::Cpu);
  EXPECT_EQ(incompatible.plan.colmapGpuIndex, std::nullopt);
  EXPECT_EQ(incompatible.plan.brushDevice, "IntegratedGpu(1)");
  EXPECT_TRUE(incompatible.plan.deviceSummary.ends_with(" \u00b7 IntegratedGpu(1)"));
  EXPECT_EQ(incompatible.acceleration.reasonCode, AccelerationReasonCode::NoNvidiaGpu);
  EXPECT_EQ(incompatible.acceleration.device->index, 0u);
}

TEST(ResolvedHardwarePlanJson, RoundTripAndErrors) {
  auto plan = plan_for_entry(option("gpu-b", BrushDeviceKind::DiscreteGpu, 0, false, {}),
                             status(ColmapBackend::Cpu))
                  .plan;
  const std::string text = plan.to_json().dump();
  EXPECT_EQ(
      text,
      R"j({"selection":{"localDeviceId":"gpu-b","deviceKind":"discreteGpu","selectionConfidence":"uniqueModel"},"deviceName":"NVIDIA GeForce RTX 4090","deviceVendor":"NVIDIA","brushDevice":"DiscreteGpu(0)","brushTotalMemoryMb":null,"colmapBackend":"cpu","colmapGpuIndex":null,"baBackend":"ceres","deviceSummary":"NVIDIA GeForce RTX 4090 · NVIDIA · DiscreteGpu(0)","selectionConfidence":"uniqueModel"})j");
  EXPECT_EQ(value_of(json::from_text<ResolvedHardwarePlan>(text)), plan);
  // The two nullable fields may be left out altogether and read back as null, and the unknown
  // member is ignored, so the plan is still equal.
  json::Value without = plan.to_json();
  without.erase("brushTotalMemoryMb");
  without.erase("colmapGpuIndex");
  without.set("extra", 1);
  EXPECT_EQ(value_of(ResolvedHardwarePlan::from_json(without)), plan);
  json::Value arr = json::Value::array();
  // Keeping the document in a variable holds it alive while the loop walks its members. Their
  // written order is also the order of the array form, ten values in all, so the 1 added
  // afterwards makes eleven and is refused.
  const json::Value whole = plan.to_json();
  for (const auto& m : whole.members()) arr.push_back(m.value);
  EXPECT_EQ(value_of(ResolvedHardwarePlan::from_json(arr)), plan);
  arr.push_back(1);
  EXPECT_NE(error_of(ResolvedHardwarePlan::from_json(arr))
                .display()
                .find("struct ResolvedHardwarePlan with 10 elements"),
            std::string::npos);
  // Unlike the nullable fields, the summary is required.
  json::Value no_summary = plan.to_json();
  no_summary.erase("deviceSummary");
  EXPECT_NE(ResolvedHardwarePlan::from_json(no_summary)
                .error()
                .display()
                .find("missing field `deviceSummary`"),
            std::string::npos);
  EXPECT_NE(error_of(json::from_text<ResolvedHardwarePlan>("1"))
                .display()
                .find("struct ResolvedHardwarePlan"),
            std::string::npos);
  // Only the confidence inside the selection changes. The plan's own selectionConfidence stays as
  // it was, so the comparison has to look into the nested selection to see a difference.
  auto other = plan;
  other.selection.selectionConfidence = SelectionConfidence::PciIdentity;
  EXPECT_NE(std::optional(other), std::optional(plan));
  EXPECT_NE(std::optional<ResolvedHardwarePlan>(), std::optional(plan));
}

TEST_F(EnginesTest, RunOnThisMachineSelectsTheDefaultAdapter) {
  auto paths = EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines");
  // Passing true forces a new probe, so an inventory cached earlier in the process cannot answer.
  auto inv = inventory(paths, true);
  ASSERT_TRUE(inv) << inv.error().display();
  ASSERT_FALSE(inv->devices.empty());
  auto selection = inv->devices.front().selection();
  auto resolved = resolve_hardware_plan(paths, selection);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->plan.selection, selection);
  EXPECT_EQ(resolved->plan.brushDevice, "DiscreteGpu(0)");
  EXPECT_EQ(resolved->plan.colmapBackend, ColmapBackend::Cpu);
  EXPECT_EQ(resolved->plan.baBackend, BaBackendPlan::Ceres);
  EXPECT_EQ(resolved->acceleration.reasonCode, AccelerationReasonCode::ColmapCudaUnavailable);
  // The same machine and device give an equal plan again.
  EXPECT_EQ(resolve_hardware_plan(paths, selection)->plan, resolved->plan);
  // The identifier has the usual shape, gpu- and 16 digits, so the refusal comes from the lookup
  // finding no such device.
  auto gone = resolve_hardware_plan(paths, {"gpu-0000000000000000", BrushDeviceKind::DiscreteGpu,
                                            SelectionConfidence::UniqueModel});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "外部进程执行失败：GPU_SELECTION_UNAVAILABLE");
}

}  // namespace
}  // namespace tz::engines
