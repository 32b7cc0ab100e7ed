#include "pipeline/progress/events/event.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "core/text/time.h"

namespace tz::pipeline {
namespace {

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
    json::Value v(project::to_json_string(s));
    auto back = project::pipeline_stage_from_json(json::parse(v.dump()).value());
    ASSERT_TRUE(back) << v.dump();
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(stage_index(value_of(project::pipeline_stage_from_json(json::Value("trainingSplats")))),
            8);
  EXPECT_EQ(display_name(PipelineStage::TrainingSplats), "TrainingSplats");
  for (const char* bad : {"TrainingSplats", "training", "", "Created"})
    EXPECT_FALSE(project::pipeline_stage_from_json(json::Value(bad))) << bad;
  EXPECT_TRUE(is_terminal(PipelineStage::Cancelled));
  EXPECT_TRUE(is_terminal(PipelineStage::Failed));
  EXPECT_FALSE(is_terminal(PipelineStage::Exporting));
}

TEST(PipelineEventTest, SinkEventLeavesOutOperationSubstageAndRuntimeAndWritesNulls) {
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
  EXPECT_NE(text.find(R"("progress":100.0,"stageProgress":0.0025)"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(compact_size(e), text.size());
  auto back = event_from_line(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(to_compact(*back), text);

  e.operation = PipelineOperation{std::nullopt, 4, 0};
  EXPECT_NE(to_compact(e).find(R"("operation":{"id":4,"attempt":0})"), std::string::npos);
}

TEST(PipelineEventTest, ReaderRules) {
  const std::string line = to_compact(sink_event());
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = line;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto no_revision = event_from_line(with(R"("revision":0,)", ""));
  ASSERT_TRUE(no_revision);
  EXPECT_EQ(no_revision->revision, 0u);
  auto extra = event_from_line(with(R"("sequence")", R"("x":{"a":[1,{}]},"y":[2],"sequence")"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(to_compact(*extra), line);
  auto null_engine = event_from_line(line);
  ASSERT_TRUE(null_engine);
  EXPECT_FALSE(null_engine->engine);
  auto east = event_from_line(with("2026-08-01T10:00:00Z", "2026-08-01T18:00:00.5+08:00"));
  ASSERT_TRUE(east);
  EXPECT_NE(to_compact(*east).find(R"("timestamp":"2026-08-01T10:00:00.500Z")"), std::string::npos);

  struct Bad {
    std::string text;
    const char* why;
  };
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
  EXPECT_TRUE(event_from_line(line + "  \n"));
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
