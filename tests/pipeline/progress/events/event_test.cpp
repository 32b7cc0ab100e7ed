/*
 * Checks the JSON text of a PipelineEvent in both directions: to_compact and to_json write it,
 * event_from_line and events_from_json read it back, and compact_size measures it without building
 * it. Most tests start from one small event made by sink_event, change a few fields or a piece of
 * its text, and compare whole strings, so key order and number format are part of what is pinned.
 * The global operator new is replaced for the whole test binary, but it counts only while a thread
 * raises g_counting. That lets the byte measure test prove that measuring does not allocate.
 */
#include "pipeline/progress/events/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "core/result_checks.h"
#include "core/text/time.h"

// Counts the allocations of the calling thread while asked to (the byte measure makes none).
// Left out where a sanitizer brings its own allocator.
#if defined(__SANITIZE_ADDRESS__)
#define TZ_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TZ_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef TZ_COUNT_ALLOCATIONS
// Reached when neither branch above defined the switch, which includes a compiler that has
// __has_feature but reports no address sanitizer. The macro is therefore 0 or 1 on every path, and
// the #if tests below can rely on it.
#define TZ_COUNT_ALLOCATIONS 1
#endif

namespace {
// Thread-local, so allocations made by other threads during a measurement cannot disturb the
// count, and the counter needs no lock or atomic.
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

#if TZ_COUNT_ALLOCATIONS
// The replacement pairs malloc with free; GCC, seeing the library's operator new inlined, would
// take the free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (g_counting) ++g_allocations;
  // A request for zero bytes becomes one byte, because malloc(0) may return null while operator
  // new must return a usable pointer or throw.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// The compiler may call the sized form instead of the plain one. It has to end in free as well,
// since the memory came from malloc.
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace tz::pipeline {
namespace {

// Fields not set here keep their defaults, and the expected text in the first event test depends
// on that. 12.5 has an exact float value, so it is written without rounding digits.
PipelineEvent sink_event() {
  PipelineEvent e;
  e.sequence = 7;
  e.timestamp = value_of(timefmt::parse_rfc3339("2026-08-01T10:00:00Z"));
  e.kind = EventKind::Progress;
  e.stage = PipelineStage::Matching;
  e.progress = 12.5f;
  e.message = "matching";
  e.elapsedMs = 1500;
  return e;
}

TEST(PipelineStageTest, EveryStageRoundTripsAndOnlyExactNamesRead) {
  for (size_t i = 0; i < kStageCount; ++i) {
    auto s = static_cast<PipelineStage>(i);
    // Passes through real JSON text, not just the enum name, so quoting and parsing are covered
    // too.
    json::Value v(project::to_json_string(s));
    auto back = project::pipeline_stage_from_json(json::parse(v.dump()).value());
    ASSERT_TRUE(back) << v.dump();
    EXPECT_EQ(*back, s);
  }
  // Pins the position of this stage as well as its name: inserting or moving a stage before it
  // changes the index and fails here.
  EXPECT_EQ(stage_index(value_of(project::pipeline_stage_from_json(json::Value("trainingSplats")))),
            8);
  EXPECT_EQ(display_name(PipelineStage::TrainingSplats), "TrainingSplats");
  // The display name differs from the JSON name only in its first letter, so a reader that ignored
  // case would wrongly accept the first entry.
  for (const char* bad : {"TrainingSplats", "training", "", "Created"})
    EXPECT_FALSE(project::pipeline_stage_from_json(json::Value(bad))) << bad;
  EXPECT_TRUE(is_terminal(PipelineStage::Cancelled));
  EXPECT_TRUE(is_terminal(PipelineStage::Failed));
  EXPECT_FALSE(is_terminal(PipelineStage::Exporting));
}

TEST(PipelineEventTest, SinkEventLeavesOutOperationSubstageAndRuntimeAndWritesNulls) {
  // Two kinds of absence are told apart: an unset operation, substage or runtime drops its key,
  // while an unset taskId, engine, unit and the like stay as null.
  EXPECT_EQ(to_compact(sink_event()),
            R"({"taskId":null,"runId":null,"revision":0,"sequence":7,)"
            R"("timestamp":"2026-08-01T10:00:00Z","kind":"progress","level":"info",)"
            R"("stage":"matching","engine":null,"progress":12.5,"stageProgress":null,)"
            R"("indeterminate":false,"message":"matching","current":null,"total":null,)"
            R"("unit":null,"elapsedMs":1500,"acceleration":null})");
}

TEST(PipelineEventTest, FullEventKeepsKeyOrderAndRoundTrips) {
  PipelineEvent e = sink_event();
  e.operation = PipelineOperation{"cam-a", 3, 1};
  e.taskId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.runId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  e.revision = 9;
  e.substage = "training";
  e.engine = PipelineEngine::Brush;
  e.progress = 100.0f;
  e.stageProgress = 0.0025f;
  e.current = 10;
  e.total = 20;
  e.unit = "images";
  // Mixes multi-byte characters with a quote, a backslash and a newline. The newline must come out
  // escaped, since one event has to stay on one line.
  e.message = "引号\" 反斜杠\\ 换行\n";
  e.runtime = RuntimeSnapshot{};
  const std::string text = to_compact(e);
  std::vector<std::string> keys;
  const json::Value v = e.to_json();
  for (const auto& m : v.members()) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "operation",     "taskId",        "runId",   "revision", "sequence", "timestamp",
                "kind",          "level",         "stage",   "substage", "engine",   "progress",
                "stageProgress", "indeterminate", "message", "current",  "total",    "unit",
                "elapsedMs",     "acceleration",  "runtime"}));
  EXPECT_NE(text.find(R"("operation":{"sourceId":"cam-a","id":3,"attempt":1})"), std::string::npos);
  // A whole number keeps its ".0", and 0.0025f is written as the short decimal, not as the longer
  // expansion of the nearest float.
  EXPECT_NE(text.find(R"("progress":100.0,"stageProgress":0.0025)"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(compact_size(e), text.size());
  auto back = event_from_line(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(to_compact(*back), text);

  // Without a source id its key is dropped, but attempt 0 is still written: zero is a value here,
  // not an absence.
  e.operation = PipelineOperation{std::nullopt, 4, 0};
  EXPECT_NE(to_compact(e).find(R"("operation":{"id":4,"attempt":0})"), std::string::npos);
}

TEST(PipelineEventTest, ReaderRules) {
  const std::string line = to_compact(sink_event());
  // Replaces the first match in the valid line. The searched text must occur in it, otherwise find
  // gives npos and replace throws std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = line;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto no_revision = event_from_line(with(R"("revision":0,)", ""));
  ASSERT_TRUE(no_revision);
  EXPECT_EQ(no_revision->revision, 0u);
  // Unknown keys are skipped together with their nested values, and they are not kept: writing the
  // event again gives the original line.
  auto extra = event_from_line(with(R"("sequence")", R"("x":{"a":[1,{}]},"y":[2],"sequence")"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(to_compact(*extra), line);
  auto null_engine = event_from_line(line);
  ASSERT_TRUE(null_engine);
  EXPECT_FALSE(null_engine->engine);
  // 18:00:00.5 at +08:00 is 10:00:00.5 in UTC. The writer normalises to Z and pads the fraction to
  // three digits, giving .500.
  auto east = event_from_line(with("2026-08-01T10:00:00Z", "2026-08-01T18:00:00.5+08:00"));
  ASSERT_TRUE(east);
  EXPECT_NE(to_compact(*east).find(R"("timestamp":"2026-08-01T10:00:00.500Z")"), std::string::npos);

  struct Bad {
    std::string text;
    const char* why;
  };
  // Each entry departs from the valid line in one respect, so a refusal can be tied to the rule
  // named beside it. A repeated key is refused even though both values would be valid alone.
  for (const Bad& b : {
           Bad{with(R"(,"elapsedMs":1500)", ""), "elapsedMs"},
           Bad{with(R"("kind":"progress")", R"("kind":"Heartbeat")"), "kind case"},
           Bad{with(R"("engine":null)", R"("engine":"trainer")"), "engine"},
           Bad{with(R"("sequence":7)", R"("sequence":"7")"), "sequence type"},
           Bad{with(R"("sequence":7)", R"("sequence":-7)"), "negative"},
           Bad{with(R"("sequence":7)", R"("sequence":7,"sequence":8)"), "twice"},
           Bad{with(R"("taskId":null)", R"("operation":{"id":1},"taskId":null)"), "attempt"},
           Bad{line + line, "two records"},
       })
    EXPECT_FALSE(event_from_line(b.text)) << b.why;
  // White space after the record is accepted, unlike the second record in the table above.
  EXPECT_TRUE(event_from_line(line + "  \n"));
}

// Events of every shape: the byte measure is the length of the compact text, which is the text
// the value writer gives (tasks.json), and reads back to itself.
TEST(PipelineEventTest, ByteMeasureEqualsTheWrittenLength) {
  std::vector<PipelineEvent> table;
  table.push_back(sink_event());
  {
    PipelineEvent e = sink_event();
    // Covers short escapes, control bytes without a short form, DEL and a four-byte character, the
    // places where a measured length most easily drifts from the written one.
    e.message = "引号\" 反斜杠\\ 换行\n 回车\r 制表\t \b\f \x01\x1f\x7f 😀 完成";
    e.unit = "帧\"/\\";
    e.substage = "trainingPreparation";
    e.level = EventLevel::Warning;
    table.push_back(e);
  }
  {
    PipelineEvent e = sink_event();
    // Both numbers are the largest of their types. The 64-bit one is beyond what a double holds
    // exactly, so it survives the round trip only if it is handled as an integer.
    e.operation = PipelineOperation{"源\"a\\", std::numeric_limits<uint64_t>::max(), 4294967295u};
    e.taskId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    e.runId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    e.revision = 12345678901234ull;
    e.timestamp = value_of(timefmt::parse_rfc3339("2026-08-01T10:00:00.123456789Z"));
    e.kind = EventKind::Runtime;
    e.engine = PipelineEngine::Brush;
    e.progress = 99.999f;
    // NaN has no JSON number form and never equals itself, which is one reason the round trip
    // below compares texts, not events.
    e.stageProgress = std::nanf("");
    e.indeterminate = true;
    e.message = "";
    e.current = 0;
    e.total = std::numeric_limits<uint64_t>::max();
    RuntimeSnapshot r;
    r.processId = 4242;
    r.phase = "训练中";
    r.updatedAt = value_of(timefmt::parse_rfc3339("2026-08-01T10:00:01.5Z"));
    r.training = TrainingRuntime{100, 30000, 0, 2, 12.5, 1e-7, 1500000, 31.25, 0.987654321};
    r.device = "NVIDIA GeForce \"RTX\"";
    r.config = {{"b\tkey", "值\n"}, {"a", ""}};
    process::ProcessResources res;
    res.sampled_at = "2026-08-01T10:00:01.000001Z";
    res.process_id = 4242;
    res.cpu_percent = 37.5f;
    res.memory_bytes = 1ull << 40;
    res.gpus = {process::GpuResources{"GPU-1", "T4, \"PCIe\"", 1e13f, 1024, std::nullopt}};
    res.gpu_status = "available";
    r.resources = res;
    e.runtime = r;
    table.push_back(e);
  }
  {
    PipelineEvent e = sink_event();
    e.kind = EventKind::Capability;
    e.engine = PipelineEngine::Colmap;
    e.progress = 0;
    // One millisecond before the Unix epoch, so a time counted from there is negative and has to
    // be rounded down to find its second and day.
    e.timestamp = value_of(timefmt::parse_rfc3339("1969-12-31T23:59:59.999Z"));
    engines::ColmapAccelerationStatus a;
    a.backend = engines::ColmapBackend::Gpu;
    a.reason = "驱动 \"580.00\" 以上\\";
    a.device = engines::GpuDeviceInfo{1, "RTX 4080", "580.65", "8.9", 16376};
    a.requirements = engines::AccelerationRequirements{"580.00", "7.5"};
    a.detectedNvidiaDeviceCount = 2;
    e.acceleration = a;
    table.push_back(e);
  }
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    const PipelineEvent& e = table[i];
    const std::string text = to_compact(e);
    EXPECT_EQ(text, e.to_json().dump());
    EXPECT_EQ(compact_size(e), text.size());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = event_from_line(text);
    ASSERT_TRUE(back) << back.error().display() << "\n" << text;
    EXPECT_EQ(to_compact(*back), text);
#if TZ_COUNT_ALLOCATIONS
    (void)compact_size(e);
    // The counter runs around a single call. First-use costs were already paid by the uncounted
    // call before it, and the checks wait until the flag is down because the test macros may
    // allocate.
    g_allocations = 0;
    g_counting = true;
    const size_t measured = compact_size(e);
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u);
    EXPECT_EQ(measured, text.size());
#endif
  }
}

TEST(PipelineEventTest, ListReadsFromArray) {
  auto v = json::parse("[" + to_compact(sink_event()) + "," + to_compact(sink_event()) + "]");
  ASSERT_TRUE(v);
  auto list = events_from_json(*v);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

}  // namespace
}  // namespace tz::pipeline
