/*
 * Pins the JSON and display forms of the records that describe a finished or running process. Text
 * goes through json::from_text() into a record and back through to_json(), and the exact strings
 * matter, including key order and which unset values are written. Two derived answers are checked
 * as well: whether a termination was abnormal, and which captured output explains a failure.
 */
#include "core/process/process_records.h"

#include <gtest/gtest.h>

namespace tz::process {
namespace {

TEST(ProcessTermination, JsonAndDisplay) {
  auto t = json::from_text<ProcessTermination>(R"({"exitCode": null})");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, ProcessTermination{});
  // exitCode is written even when unset, as null; the other three keys are left out, as the next
  // case shows too.
  EXPECT_EQ(t->to_json().dump(), R"({"exitCode":null})");
  EXPECT_EQ(t->display(), "exit_code: None");

  ProcessTermination zero{0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(zero.to_json().dump(), R"({"exitCode":0})");
  EXPECT_EQ(zero.display(), "exit_code: Some(0)");

  ProcessTermination all{std::nullopt, "0xC0000005", 9, false};
  EXPECT_EQ(all.to_json().dump(),
            R"({"exitCode":null,"windowsStatus":"0xC0000005","signal":9,"coreDumped":false})");
  EXPECT_EQ(all.display(), "exit_code: None (0xC0000005); signal: 9; core_dumped: Some(false)");
  EXPECT_EQ(json::from_text<ProcessTermination>(all.to_json().dump()), all);

  // No key is required, so an object with just an unknown one reads as an empty record. A repeated
  // key or a number given as a string is still refused.
  EXPECT_TRUE(json::from_text<ProcessTermination>(R"({"other": 1})"));
  EXPECT_FALSE(json::from_text<ProcessTermination>(R"({"signal": 1, "signal": 2})"));
  EXPECT_FALSE(json::from_text<ProcessTermination>(R"({"exitCode": "1"})"));
}

TEST(ProcessTermination, Abnormal) {
  auto with_status = [](const char* s) {
    ProcessTermination t;
    t.windows_status = s;
    return t.abnormal();
  };
  EXPECT_TRUE(with_status("0xC0000005"));
  // The status is compared as text, case included: the same value with a small c does not match.
  EXPECT_FALSE(with_status("0xc0000005"));
  EXPECT_TRUE(with_status("0x80000003"));
  EXPECT_FALSE(with_status("0xC0000001"));
  // A plain nonzero exit code is an ordinary failure; ending by a signal is abnormal.
  EXPECT_FALSE((ProcessTermination{3, std::nullopt, std::nullopt, std::nullopt}.abnormal()));
  EXPECT_TRUE((ProcessTermination{std::nullopt, std::nullopt, 15, std::nullopt}.abnormal()));
}

TEST(ProcessOutput, FailureDetail) {
  ProcessOutput o;
  std::string e;
  // Each é takes two bytes, so this makes 10000, and the 8192 kept are 4096 whole characters.
  for (int i = 0; i < 5000; ++i) e += "é";
  o.stderr_text = e;
  EXPECT_EQ(o.failure_detail().size(), 8192u);
  // Blank stderr counts as empty, so the detail falls back to stdout, trimmed.
  o.stderr_text = " \n \n";
  o.stdout_text = "  out \n";
  EXPECT_EQ(o.failure_detail(), "out");
  o.stdout_text = "";
  EXPECT_EQ(o.failure_detail(), "");
}

TEST(ProcessResources, Json) {
  ProcessResources r;
  r.process_id = 42;
  r.sampled_at = "2026-01-02T03:04:05.5Z";
  r.memory_bytes = 1024;
  r.gpus.push_back(GpuResources{"GPU-1", "RTX", 37.5f, 1024, std::nullopt});
  r.gpu_status = "available";
  const std::string text =
      R"({"processId":42,"sampledAt":"2026-01-02T03:04:05.5Z","cpuPercent":null,"memoryBytes":1024,)"
      R"("gpus":[{"uuid":"GPU-1","name":"RTX","utilizationPercent":37.5,"memoryUsedMib":1024,"memoryTotalMib":null}],"gpuStatus":"available"})";
  // Unlike in ProcessTermination, unset values appear here as null.
  EXPECT_EQ(r.to_json().dump(), text);
  EXPECT_EQ(json::from_text<ProcessResources>(text), r);

  // Optional keys may be missing; unknown keys are ignored; the array form reads too.
  auto lean = json::from_text<ProcessResources>(
      R"({"processId":1,"sampledAt":"2026-01-02T03:04:05Z","gpus":[],"gpuStatus":"unsupported","x":1})");
  ASSERT_TRUE(lean) << lean.error().display();
  EXPECT_EQ(lean->cpu_percent, std::nullopt);
  // The array form goes by position in the order of the written keys: 7 is processId, 12.5
  // cpuPercent and null memoryBytes. The inner GPU array works the same way.
  auto arr = json::from_text<ProcessResources>(
      R"([7,"2026-01-02T03:04:05Z",12.5,null,[["GPU-2","T4",null,null,15360]],"available"])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->cpu_percent, 12.5f);
  EXPECT_EQ(arr->gpus.at(0).memory_total_mib, 15360u);

  // cpuPercent and memoryBytes may be missing, but gpuStatus may not, and the error names the key.
  auto missing = json::from_text<ProcessResources>(
      R"({"processId":1,"sampledAt":"2026-01-02T03:04:05Z","gpus":[]})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().find("missing field `gpuStatus`") != std::string::npos);
  auto dup = json::from_text<ProcessResources>(
      R"({"processId":1,"processId":2,"sampledAt":"2026-01-02T03:04:05Z","gpus":[],"gpuStatus":"x"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().display().find("duplicate field `processId`") != std::string::npos);
  // sampledAt has to read as a time, although the record is filled with text.
  EXPECT_FALSE(json::from_text<ProcessResources>(
      R"({"processId":1,"sampledAt":"yesterday","gpus":[],"gpuStatus":"x"})"));
}

}  // namespace
}  // namespace tz::process
