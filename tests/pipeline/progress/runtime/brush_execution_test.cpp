/*
 * Checks the record kept of one Brush process: how runtime snapshots update its device facts, how
 * finish closes it, and how it is shown as a diagnostic line, as JSON and as a public list. A
 * record starts from fresh, takes snapshots through update, and is frozen by the first finish.
 * Updates count only when their process id matches, which is why the helpers share the id 42. The
 * order of updates matters in the device test, since each step builds on the device state left by
 * the one before.
 */
#include "pipeline/progress/runtime/brush_execution.h"
#include "core/result_checks.h"

#include <gtest/gtest.h>

namespace tz::pipeline {
namespace {

RuntimeSnapshot snapshot(std::optional<std::string> device,
                         std::map<std::string, std::string> config = {}) {
  RuntimeSnapshot s;
  s.processId = 42;
  s.device = std::move(device);
  s.backend = "Vulkan";
  s.config = std::move(config);
  return s;
}

// Builds a resource sample from name and memory pairs, leaving the other GPU fields at their
// defaults.
process::ProcessResources gpus(std::initializer_list<std::pair<const char*, uint64_t>> list) {
  process::ProcessResources r;
  r.process_id = 42;
  for (auto [name, mib] : list) {
    process::GpuResources g;
    g.name = name;
    g.memory_total_mib = mib;
    r.gpus.push_back(g);
  }
  return r;
}

BrushExecutionSnapshot fresh() {
  BrushExecutionSnapshot x;
  x.processId = 42;
  x.startedAt = value_of(timefmt::parse_rfc3339("2026-08-01T10:00:00Z"));
  return x;
}

TEST(BrushExecutionTest, DeviceMemoryAndAmbiguity) {
  BrushExecutionSnapshot x = fresh();
  x.update(snapshot("RTX", {{"device_total_memory_mb", "8192"}, {"device_driver_version", "550"}}));
  ASSERT_TRUE(x.device);
  EXPECT_EQ(x.device->totalMemoryMb, 8192u);
  EXPECT_EQ(x.device->driverVersion, "550");

  RuntimeSnapshot two = snapshot("rtx", {{"device_total_memory_mb", "8192"}});
  // Names are matched without regard to case, so both GPUs fit "rtx". With two candidates the
  // memory is dropped, although the configuration gives 8192 and both GPUs have that size.
  two.resources = gpus({{"RTX", 8192}, {"Rtx", 8192}});
  x.update(two);
  EXPECT_TRUE(x.deviceAmbiguous);
  EXPECT_EQ(x.device->name, "rtx");
  EXPECT_FALSE(x.device->totalMemoryMb);
  x.update(snapshot("RTX", {{"device_total_memory_mb", "8192"}}));
  EXPECT_TRUE(x.deviceAmbiguous);  // same device, no sample naming one GPU
  EXPECT_FALSE(x.device->totalMemoryMb);
  RuntimeSnapshot one = snapshot("RTX");
  // One matching name settles the ambiguity, and the memory comes from the sample: 24564, with
  // nothing about it in the configuration.
  one.resources = gpus({{"rtx", 24564}, {"Other", 1}});
  x.update(one);
  EXPECT_FALSE(x.deviceAmbiguous);
  EXPECT_EQ(x.device->totalMemoryMb, 24564u);

  // Ignored memory and driver texts keep the earlier values of the same device.
  for (const char* bad : {"0", "", "12a"}) {
    x.update(snapshot("RTX", {{"device_total_memory_mb", bad}, {"device_driver_version", "beta"}}));
    EXPECT_EQ(x.device->totalMemoryMb, 24564u) << bad;
  }
  // A new device name discards the old device's memory, so an unreadable value leaves it empty
  // instead of carrying 24564 over.
  x.update(snapshot("Other GPU", {{"device_total_memory_mb", "x"}}));
  EXPECT_FALSE(x.device->totalMemoryMb);

  // A snapshot without a device clears the stored one. The empty state then makes it visible that
  // the following snapshot, from process 7, is ignored.
  x.update(snapshot(std::nullopt));
  EXPECT_FALSE(x.device);
  RuntimeSnapshot other = snapshot("RTX");
  other.processId = 7;
  x.update(other);
  EXPECT_FALSE(x.device);
  x.finish(3);
  const auto ended = x.endedAt;
  // The first finish wins: neither a second exit code nor a later snapshot changes the record.
  x.finish(5);
  x.update(snapshot("RTX"));
  EXPECT_EQ(x.exitCode, 3);
  EXPECT_EQ(x.endedAt, ended);
  EXPECT_FALSE(x.device);
}

TEST(BrushExecutionTest, DiagnosticSummary) {
  BrushExecutionSnapshot x = fresh();
  // The argument counts from zero and the text from one, so 0 prints as attempt 1. Missing facts
  // appear as "unknown" or None, and the preset part is left out without a configuration.
  EXPECT_EQ(x.diagnostic_summary(0),
            "Brush attempt 1: device=unknown; backend=unknown; totalMemoryMiB=unknown; "
            "driver=unknown; exitCode=None");
  // Numeric texts are shown as they came, so "+300" keeps its sign, while "7x" and the name entry
  // do not reach the summary. The memory entry appears only as totalMemoryMiB.
  x.update(snapshot("RTX", {{"max_splats", "+300"},
                            {"seed", "7x"},
                            {"name", "1"},
                            {"total_iters", "30000"},
                            {"device_total_memory_mb", "8192"}}));
  presets::ResolvedBrushTrainingPreset p;
  p.profile = presets::BrushTrainingProfile::HighStandard;
  p.preset.max_resolution = 1920;
  p.preset.total_steps = 30000;
  p.preset.max_splats = 4000000;
  p.preset.densification = presets::BrushDensificationPreset{0.0002f, 0.2f, 15000};
  x.configuration = p;
  x.finish(0);
  // The planned limit from the preset and the max_splats reported by the process are separate
  // facts and may differ, here 4000000 against +300.
  EXPECT_EQ(x.diagnostic_summary(1),
            "Brush attempt 2: device=RTX; backend=Vulkan; totalMemoryMiB=8192; driver=unknown; "
            "exitCode=Some(0); profile=high-standard; plannedMaxSplats=Some(4000000); "
            "maxResolution=1920; totalSteps=30000; growthGradThreshold=0.0002; "
            "growthSelectFraction=0.2; growthStopIter=15000; total_iters=30000; max_splats=+300");
}

TEST(BrushExecutionTest, JsonLeavesOutFalseAmbiguityAndRoundTrips) {
  BrushExecutionSnapshot x = fresh();
  x.operation = PipelineOperation{std::nullopt, 2, 0};
  EXPECT_EQ(x.to_json().dump(),
            R"({"operation":{"id":2,"attempt":0},"processId":42,)"
            R"("startedAt":"2026-08-01T10:00:00Z","endedAt":null,"exitCode":null,)"
            R"("backend":null,"device":null,"config":{},"configuration":null})");
  auto back = BrushExecutionSnapshot::from_json(x.to_json());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->deviceAmbiguous);
  EXPECT_EQ(*back, x);
  x.deviceAmbiguous = true;
  x.device = BrushDeviceSnapshot{"RTX", std::nullopt, std::nullopt};
  EXPECT_EQ(BrushExecutionSnapshot::from_json(json::parse(x.to_json().dump()).value()).value(), x);
  // The reader needs more than the process id and start time; a record with just these two is
  // refused.
  EXPECT_FALSE(BrushExecutionSnapshot::from_json(
      json::parse(R"({"processId":1,"startedAt":"2026-08-01T10:00:00Z"})").value()));

  std::vector<BrushExecutionSnapshot> runs(10, fresh());
  // The exit code marks each run's position. Of ten runs the last eight remain in order, so the
  // first one shown has code 2.
  for (size_t i = 0; i < runs.size(); ++i) runs[i].exitCode = static_cast<int32_t>(i);
  json::Value view = public_executions(runs);
  ASSERT_EQ(view.items().size(), 8u);
  // The public form has its own snake_case keys in alphabetical order, and leaves out the process
  // id and the config.
  EXPECT_EQ(view.items()[0].dump(),
            R"({"backend":null,"configuration":null,"device":null,"ended_at":null,)"
            R"("exit_code":2,"operation":null,"started_at":"2026-08-01T10:00:00Z"})");
}

}  // namespace
}  // namespace tz::pipeline
