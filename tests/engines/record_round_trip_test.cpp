// The records described in engines/: each read from a compact text writes the same bytes back.
#include <string>

#include <gtest/gtest.h>

#include "record_round_trip.h"

#include "engines/colmap/acceleration.h"
#include "engines/colmap/mapper/mapper_selection_record.h"
#include "engines/colmap/temporary_png_focal_workaround.h"
#include "engines/gpu/hardware_plan.h"
#include "engines/gpu/probe.h"
#include "engines/gpu/selection.h"
#include "engines/manifest.h"

namespace tz::engines {
namespace {

using testing::round_trip;
using testing::RoundTrip;

// The comparison covers the whole serialised text, so a changed key order, a number spelled
// another way or an absent field turned into null fails just as a lost value does. A new field
// that gets written out has to be added to its row at the place where the writer puts it.
TEST(EngineRecords, EveryRecordRoundTripsByteForByte) {
  struct Case {
    const char* text;
    // Holds the instantiation for the row's own record type, which lets records of unrelated types
    // share one table and one loop.
    RoundTrip round_trip;
  };
  // Absent and null differ here: the second GpuDeviceInfo row leaves out totalMemoryMb and must
  // not gain it, while brushTotalMemoryMb and device are null and must stay written. The plan row
  // gives selectionConfidence two values, pciIdentity inside selection and uniqueModel outside, so
  // mixing up the levels would show. In the last row 500.0 must not shrink to 500.
  const Case cases[] = {
      {R"({"minimumDriverVersion":"580.00","minimumComputeCapability":"7.5"})",
       round_trip<AccelerationRequirements>},
      {R"({"index":1,"name":"RTX","driverVersion":"581.2","computeCapability":"8.6","totalMemoryMb":8192})",
       round_trip<GpuDeviceInfo>},
      {R"({"index":0,"name":"RTX","driverVersion":"581.2","computeCapability":"8.6"})",
       round_trip<GpuDeviceInfo>},
      {R"({"localDeviceId":"gpu-1","deviceKind":"integratedGpu","selectionConfidence":"ordered"})",
       round_trip<GpuSelection>},
      {R"({"selection":{"localDeviceId":"gpu-0","deviceKind":"discreteGpu","selectionConfidence":"pciIdentity"},"deviceName":"RTX","deviceVendor":"NVIDIA","brushDevice":"cuda:0","brushTotalMemoryMb":null,"colmapBackend":"gpu","colmapGpuIndex":0,"baBackend":"casparEligible","deviceSummary":"RTX on cuda:0","selectionConfidence":"uniqueModel"})",
       round_trip<ResolvedHardwarePlan>},
      {R"({"backend":"gpu","detectionState":"ready","reasonCode":"gpuReady","reason":"ok","device":{"index":0,"name":"RTX","driverVersion":"581.2","computeCapability":"8.6","totalMemoryMb":8192},"requirements":{"minimumDriverVersion":"580.00","minimumComputeCapability":"7.5"},"detectedNvidiaDeviceCount":2})",
       round_trip<ColmapAccelerationStatus>},
      {R"({"backend":"cpu","detectionState":"temporarilyUnavailable","reasonCode":"nvidiaSmiNotFound","reason":"none","device":null,"requirements":{"minimumDriverVersion":"580.00","minimumComputeCapability":"7.5"},"detectedNvidiaDeviceCount":0})",
       round_trip<ColmapAccelerationStatus>},
      {R"({"version":1,"model":"0","files":[{"name":"cameras.bin","bytes":1,"sha256":"a"},{"name":"images.bin","bytes":2,"sha256":"b"},{"name":"points3D.bin","bytes":3,"sha256":"c"}]})",
       round_trip<initialization_selection::Selection>},
      {R"({"version":1,"imageName":"a.png","sha256":"ab","width":640,"height":480,"cameraParams":[500.0,500.5,320.0,240.0]})",
       round_trip<temporary_png_focal_workaround::Checkpoint>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.text), c.text);
}

}  // namespace
}  // namespace tz::engines
