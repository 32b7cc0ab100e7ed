/*
 * Checks how a list of NVIDIA devices, or a failed probe, becomes a decision between GPU and CPU,
 * and how that decision is stored and reused. The first tests call the pure functions and the JSON
 * conversion directly. The later ones drive the probe service through hooks that replace the
 * device query, the clock and the sleep, so retries and expiry run without hardware or real
 * waiting. Each service keeps its last successful decision, so the order of probes within a test
 * matters.
 */
#include "engines/colmap/acceleration.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "core/result_checks.h"
#include "engines/fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;

using testing::EnginesTest;
using C = AccelerationReasonCode;

const AccelerationRequirements kReq{"580.00", "7.5"};

GpuDeviceInfo dev(uint32_t index, std::string driver, std::string cc, std::string name = "GPU") {
  return GpuDeviceInfo{index, std::move(name), std::move(driver), std::move(cc), 8192};
}

TEST(ChooseAcceleration, Table) {
  // device is the index of the GPU the status names, which is also set when that GPU was rejected.
  // count is 3 in the third case although only device 1 qualifies, but 0 in each CPU case, even
  // with devices listed.
  struct Case {
    std::vector<GpuDeviceInfo> devices;
    C code;
    std::optional<uint32_t> device;
    uint64_t count;
    std::string reason;
  };
  // Among usable GPUs the highest Compute Capability wins, and a tie goes to the lower index
  // whatever the list order. Limits are inclusive: 7.5 passes against 7.5. When none qualifies,
  // the reason comes from the device that got furthest: with driver 560.00 on one GPU and an
  // unreadable capability on the other, the second is reported, because its driver passed.
  const std::vector<Case> cases = {
      {{dev(0, "580.95.05", "8.6"), dev(1, "580.95.05", "8.9", "RTX 4090")},
       C::GpuReady,
       1,
       2,
       "已启用 RTX 4090（驱动 580.95.05，Compute Capability 8.9）"},
      {{dev(1, "580.95.05", "8.6"), dev(0, "580.95.05", "8.6")}, C::GpuReady, 0, 2, ""},
      {{dev(0, "575.57.08", "8.9"), dev(1, "580.95.05", "7.5"), dev(2, "N/A", "8.9")},
       C::GpuReady,
       1,
       3,
       ""},
      {{dev(0, "580.95.05", "7.0", "V100"), dev(1, "580.95.05", "7.2")},
       C::ComputeCapabilityTooLow,
       1,
       0,
       ""},
      {{dev(0, "580.95.05", "6.1", "P4")},
       C::ComputeCapabilityTooLow,
       0,
       0,
       "P4 的 Compute Capability 6.1 低于最低要求 7.5，已使用 CPU"},
      {{dev(0, "560.00", "8.9"), dev(1, "580.95.05", "N/A", "X")},
       C::ComputeCapabilityUnknown,
       1,
       0,
       "无法读取 X 的 Compute Capability，已使用 CPU"},
      {{dev(0, "550.1", "8.9"), dev(1, "575.57.08", "8.9")},
       C::DriverTooOld,
       1,
       0,
       "NVIDIA 驱动 575.57.08 低于最低要求 580.00，已使用 CPU"},
      {{dev(0, "[N/A]", "8.9"), dev(1, "x", "8.9")},
       C::DriverVersionUnknown,
       0,
       0,
       "无法读取 NVIDIA 驱动版本，已使用 CPU"},
      {{}, C::DriverVersionUnknown, std::nullopt, 0, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto s = choose_acceleration(c.devices, kReq);
    EXPECT_EQ(s.reasonCode, c.code) << i;
    // Comparing optional indexes keeps a missing device apart from device 0.
    EXPECT_EQ(s.device ? std::optional<uint32_t>(s.device->index) : std::nullopt, c.device) << i;
    EXPECT_EQ(s.detectedNvidiaDeviceCount, c.count) << i;
    EXPECT_EQ(s.backend, c.code == C::GpuReady ? ColmapBackend::Gpu : ColmapBackend::Cpu) << i;
    EXPECT_EQ(s.detectionState,
              c.code == C::GpuReady ? GpuDetectionState::Ready : GpuDetectionState::Unavailable);
    EXPECT_EQ(s.requirements, kReq);
    // An empty reason means that the case leaves the wording unchecked.
    if (!c.reason.empty()) {
      EXPECT_EQ(s.reason, c.reason) << i;
    }
  }
}

TEST(ProbeErrorStatus, Table) {
  using S = GpuDetectionState;
  struct Case {
    ProbeError e;
    C code;
    S state;
    const char* reason;
  };
  // A missing tool or GPU is a settled answer and reads as Unavailable. A failure, a timeout or
  // unreadable output says nothing lasting about the machine, so it reads as
  // TemporarilyUnavailable.
  const Case cases[] = {
      {ProbeError::NotFound, C::NvidiaSmiNotFound, S::Unavailable,
       "未检测到 NVIDIA 驱动，已使用 CPU"},
      {ProbeError::Failed, C::ProbeFailed, S::TemporarilyUnavailable,
       "NVIDIA 显卡检测失败，已使用 CPU"},
      {ProbeError::Timeout, C::ProbeTimeout, S::TemporarilyUnavailable,
       "NVIDIA 显卡检测超时，已使用 CPU"},
      {ProbeError::NoGpu, C::NoNvidiaGpu, S::Unavailable, "未检测到 NVIDIA 显卡，已使用 CPU"},
      {ProbeError::InvalidOutput, C::ComputeCapabilityUnknown, S::TemporarilyUnavailable,
       "无法读取显卡驱动或 Compute Capability，已使用 CPU"},
  };
  for (const auto& c : cases) {
    auto s = probe_error_status(c.e, kReq);
    EXPECT_EQ(s.reasonCode, c.code);
    EXPECT_EQ(s.detectionState, c.state);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.backend, ColmapBackend::Cpu);
    EXPECT_FALSE(s.device);
  }
}

TEST(TransientProbeStatus, KeepsTheRecentDecision) {
  auto recent = choose_acceleration({dev(0, "580.95.05", "8.9")}, kReq);
  // Backend, device, requirements and device count come from the recent decision, while the state
  // and reason code come from the new error. The requirements passed here differ on purpose: the
  // result must still carry kReq.
  auto s = transient_probe_status(ProbeError::Timeout, {"1", "1"}, recent);
  EXPECT_EQ(s.backend, ColmapBackend::Gpu);
  EXPECT_EQ(s.detectionState, GpuDetectionState::TemporarilyUnavailable);
  EXPECT_EQ(s.reasonCode, C::ProbeTimeout);
  EXPECT_EQ(s.reason,
            "NVIDIA 显卡暂时无法检测；继续显示本次运行中最近一次有效结果。NVIDIA "
            "显卡检测超时，已使用 CPU");
  EXPECT_EQ(s.device, recent.device);
  EXPECT_EQ(s.requirements, kReq);
  EXPECT_EQ(s.detectedNvidiaDeviceCount, 1u);
}

TEST(ColmapAccelerationStatusJson, WriteAndRead) {
  auto s = choose_acceleration({dev(0, "580.95.05", "8.9", "A")}, kReq);
  const std::string text = s.to_json().dump();
  // The whole text is compared, so the order of the keys is part of the expected format.
  EXPECT_EQ(
      text,
      R"({"backend":"gpu","detectionState":"ready","reasonCode":"gpuReady","reason":"已启用 A（驱动 580.95.05，Compute Capability 8.9）","device":{"index":0,"name":"A","driverVersion":"580.95.05","computeCapability":"8.9","totalMemoryMb":8192},"requirements":{"minimumDriverVersion":"580.00","minimumComputeCapability":"7.5"},"detectedNvidiaDeviceCount":1})");
  EXPECT_EQ(value_of(json::from_text<ColmapAccelerationStatus>(text)), s);
  auto cpu = probe_error_status(ProbeError::NoGpu, kReq);
  // A missing device is written as null, not left out.
  EXPECT_NE(cpu.to_json().dump().find(R"("device":null)"), std::string::npos);

  // The device and the count may be absent, an unknown key is ignored, and an enum value may also
  // be an object with the variant as its key and null inside.
  auto minimal = json::from_text<ColmapAccelerationStatus>(
      R"({"backend":"cpu","detectionState":{"unavailable":null},"reasonCode":"macOsCpuOnly","reason":"r","requirements":{"minimumDriverVersion":"1","minimumComputeCapability":"2"},"extra":0})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->detectedNvidiaDeviceCount, 0u);
  EXPECT_FALSE(minimal->device);
  // The array form goes by position, in the order of the written keys. Only the trailing count is
  // left off here, and the nested requirements may be an array as well.
  auto six = json::from_text<ColmapAccelerationStatus>(
      R"(["cpu","unavailable","noNvidiaGpu","r",null,["1","2"]])");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->reasonCode, C::NoNvidiaGpu);

  struct Bad {
    const char* text;
    const char* error;
  };
  // Values are checked as they are read, so a wrong variant is reported before the fields that are
  // missing after it. Five array elements are too few, since the requirements come sixth.
  const Bad bad[] = {
      {R"({"backend":"cpu","detectionState":"ready","reasonCode":"gpuReady","requirements":{"minimumDriverVersion":"1","minimumComputeCapability":"2"}})",
       "missing field `reason`"},
      {R"(["cpu","ready","gpuReady","r",null])",
       "expected struct ColmapAccelerationStatus with 7 elements"},
      {R"("cpu")", "expected struct ColmapAccelerationStatus"},
      {R"({"backend":"Cpu"})", "unknown variant `Cpu`"},
      {R"({"backend":"cpu","detectionState":"ready","reasonCode":"nope"})",
       "unknown variant `nope`"},
      {R"({"backend":"cpu","backend":"cpu"})", "duplicate field `backend`"},
      {R"({"backend":1})", "invalid type"},
  };
  for (const auto& b : bad) {
    auto r = json::from_text<ColmapAccelerationStatus>(b.text);
    ASSERT_FALSE(r) << b.text;
    // Only a fragment is searched for, so the message may carry more text around it.
    EXPECT_NE(r.error().display().find(b.error), std::string::npos) << r.error().display();
  }
}

// A probe service with scripted device probes, a hand-moved clock and recorded sleeps.
class ServiceTest : public EnginesTest {
 protected:
  // Each probe attempt takes one entry from the front. A test must queue at least as many entries
  // as the attempts it causes, since front() on an empty deque is undefined.
  std::deque<ProbeResult<std::vector<GpuDeviceInfo>>> script;
  // Time stands still unless a test moves it, which makes the age of a decision exact.
  AccelerationProbeService::Clock::time_point now{std::chrono::hours(1)};
  std::vector<int64_t> sleeps;
  int probes = 0;
  // The hooks use the members above through this. Declared last, the service is built after them
  // and destroyed before them.
  AccelerationProbeService service{AccelerationProbeService::Hooks{
      [this]() -> ProbeResult<std::vector<GpuDeviceInfo>> {
        ++probes;
        auto r = script.front();
        script.pop_front();
        return r;
      },
      [this] { return now; }, [this](std::chrono::seconds s) { sleeps.push_back(s.count()); }}};

  // Leaves a GPU decision in the service and one probe on the counter. The log is removed so that
  // later checks see only the lines of the probe under test.
  void store_gpu_decision() {
    script.push_back(std::vector<GpuDeviceInfo>{dev(0, "580.95.05", "8.9")});
    service.probe(kReq, AccelerationProbePolicy::ProbeNow);
    stdfs::remove(health_log());
  }
};

TEST_F(ServiceTest, FreshnessEndsAfterExactly600Seconds) {
  EXPECT_FALSE(service.fresh_status());
  store_gpu_decision();
  now += std::chrono::seconds(600);
  // The limit itself still counts as fresh; one nanosecond more does not.
  EXPECT_TRUE(service.fresh_status());
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(service.fresh_status());
}

TEST_F(ServiceTest, ReuseRecentReturnsTheStoredDecisionWithoutProbing) {
  store_gpu_decision();
  now += std::chrono::seconds(100);
  // Even requirements loaded from another manifest get the stored decision.
  auto s = service.probe({"1.0", "1.0"}, AccelerationProbePolicy::ReuseRecent);
  EXPECT_EQ(s.reasonCode, C::GpuReady);
  EXPECT_EQ(s.requirements, kReq);
  // The one probe is the one that stored the decision.
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(stdfs::exists(health_log()));
}

TEST_F(ServiceTest, ReuseRecentNeverQueuesBehindARunningProbe) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  AccelerationProbeService blocking{
      AccelerationProbeService::Hooks{[&]() -> ProbeResult<std::vector<GpuDeviceInfo>> {
                                        std::unique_lock l(m);
                                        entered = true;
                                        cv.notify_all();
                                        // The wait gives up the mutex while the probe is held, so
                                        // the test thread can look at entered and later set
                                        // release.
                                        cv.wait(l, [&] { return release; });
                                        return std::unexpected(ProbeError::NoGpu);
                                      },
                                      [this] { return now; }, [](std::chrono::seconds) {}}};
  std::thread t([&] { blocking.probe(kReq, AccelerationProbePolicy::FreshRequired); });
  {
    std::unique_lock l(m);
    // Without this wait the second call could come first, run the probe itself and block in the
    // hook, with nobody left to release it.
    cv.wait(l, [&] { return entered; });
  }
  stdfs::remove(health_log());
  auto s = blocking.probe(kReq, AccelerationProbePolicy::ReuseRecent);
  // This service has stored nothing yet, so there is no decision to reuse. The caller gets the
  // status of a failed probe at once, and no attempt is logged.
  EXPECT_EQ(s.reasonCode, C::ProbeFailed);
  EXPECT_EQ(s.detectionState, GpuDetectionState::TemporarilyUnavailable);
  EXPECT_EQ(s.reason, "NVIDIA 显卡检测失败，已使用 CPU");
  EXPECT_FALSE(s.device);
  EXPECT_FALSE(stdfs::exists(health_log()));
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // The probe thread uses the local mutex, flags and service by reference, so it must end before
  // they go out of scope. NoGpu is not retried, so one release is enough.
  t.join();
}

TEST_F(ServiceTest, ProbeNowTimeoutKeepsTheRecentGpuDecision) {
  store_gpu_decision();
  now += std::chrono::seconds(100);
  script.push_back(std::unexpected(ProbeError::Timeout));
  auto s = service.probe(kReq, AccelerationProbePolicy::ProbeNow);
  EXPECT_EQ(s.backend, ColmapBackend::Gpu);
  EXPECT_EQ(s.reasonCode, C::ProbeTimeout);
  EXPECT_EQ(s.detectionState, GpuDetectionState::TemporarilyUnavailable);
  EXPECT_EQ(s.detectedNvidiaDeviceCount, 1u);
  // The mixed status is only returned, not stored: the service still holds the original GPU
  // decision.
  EXPECT_EQ(service.fresh_status()->reasonCode, C::GpuReady);
  // ProbeNow makes a single attempt, so there is no pause and one log line.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(health_lines(), std::vector<std::string>{"attempt=1 outcome=Timeout"});
}

TEST_F(ServiceTest, FreshRequiredRetriesAndIgnoresTheStoredDecision) {
  store_gpu_decision();
  for (int i = 0; i < 3; ++i) script.push_back(std::unexpected(ProbeError::Timeout));
  auto s = service.probe(kReq, AccelerationProbePolicy::FreshRequired);
  EXPECT_EQ(s.reasonCode, C::ProbeTimeout);
  EXPECT_EQ(s.backend, ColmapBackend::Cpu);
  EXPECT_FALSE(s.device);
  // Three attempts have two pauses between them, 1 s and then 2 s, and none after the last. The
  // stored GPU decision is still fresh here but does not soften the result.
  EXPECT_EQ(sleeps, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(health_lines(),
            (std::vector<std::string>{"attempt=1 outcome=Timeout", "attempt=2 outcome=Timeout",
                                      "attempt=3 outcome=Timeout"}));
}

TEST_F(ServiceTest, FinalErrorsStopAtOnceAndSuccessAfterARetryIsStored) {
  script.push_back(std::unexpected(ProbeError::NoGpu));
  auto s = service.probe(kReq, AccelerationProbePolicy::FreshRequired);
  EXPECT_EQ(s.reasonCode, C::NoNvidiaGpu);
  EXPECT_EQ(probes, 1);
  // A failed probe leaves nothing behind to reuse.
  EXPECT_FALSE(service.fresh_status());

  script.push_back(std::unexpected(ProbeError::InvalidOutput));
  script.push_back(std::vector<GpuDeviceInfo>{dev(0, "575.57.08", "8.9"), dev(1, "570", "8.9")});
  stdfs::remove(health_log());
  // With nothing stored, ReuseRecent has to probe, and it retries after the unreadable output.
  s = service.probe(kReq, AccelerationProbePolicy::ReuseRecent);
  // Both drivers are below 580.00, so the answer is CPU. The probe itself worked, though, so it is
  // logged as a success and stored like a GPU decision; devices=0 matches the zero count of CPU
  // results.
  EXPECT_EQ(s.reasonCode, C::DriverTooOld);
  EXPECT_EQ(health_lines(),
            (std::vector<std::string>{"attempt=1 outcome=InvalidOutput",
                                      "attempt=2 outcome=success backend=Cpu devices=0"}));
  EXPECT_EQ(service.fresh_status()->reasonCode, C::DriverTooOld);
}

}  // namespace
}  // namespace tz::engines
