/*
 * Checks how events waiting to be sent for a task are limited and merged, and what a task looks
 * like once reduced for the interface. The pending tests push events into a PendingTask, directly
 * or through PendingNotifications, which holds one per task and run, then move it into
 * into_events() to get the surviving events and the number dropped. The view tests pass a
 * TaskRecord through TaskView::from_record and read its JSON. TaskUpdate joins both halves: a
 * view, events and a drop count in one payload.
 */
#include "tasks/notifications/pending.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "tasks/task_fixture.h"

namespace tz::tasks {
namespace {

using pipeline::EventKind;

pipeline::PipelineEvent event(EventKind kind, uint64_t sequence, std::string message = "m") {
  pipeline::PipelineEvent e;
  e.kind = kind;
  e.sequence = sequence;
  e.message = std::move(message);
  return e;
}

// Reduces events to their sequence numbers, so one comparison checks both which events survived
// and their order.
std::vector<uint64_t> sequences(const std::vector<pipeline::PipelineEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

TEST(PendingNotifications, SingleKindsKeepTheNewestBySequence) {
  PendingTask t;
  // 7919 shares no factor with 1000, so this pushes each sequence from 1 to 1000 once in scrambled
  // order, 920 first and 1 last. Keeping the latest arrival instead of the highest sequence would
  // leave 1.
  for (uint64_t i = 1; i <= 1000; ++i) t.push(event(EventKind::Progress, (i * 7919) % 1000 + 1));
  t.push(event(EventKind::Stage, 7));
  t.push(event(EventKind::Stage, 5));  // older: discarded
  t.push(event(EventKind::Heartbeat, 9));
  t.push(event(EventKind::Heartbeat, 0, "restart"));  // 0 always replaces
  auto [events, dropped] = std::move(t).into_events();
  EXPECT_EQ(dropped, 0u);
  // One event per kind is left, in ascending sequence rather than push order. Replaced events do
  // not count as dropped.
  EXPECT_EQ(sequences(events), (std::vector<uint64_t>{0, 7, 1000}));
  EXPECT_EQ(events[0].message, "restart");
}

TEST(PendingNotifications, LogEventsStayWithinTheirBounds) {
  PendingTask small;
  // The count limit is 200 and the oldest go first: of 250 events, 1 to 50 are evicted and 51
  // leads.
  for (uint64_t i = 1; i <= 250; ++i) small.push(event(EventKind::Log, i));
  auto [events, dropped] = std::move(small).into_events();
  EXPECT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().sequence, 51u);
  EXPECT_EQ(dropped, 50u);

  // The size of the event around an empty message. Each 'x' adds one byte, so 65,536 - base of
  // them bring the whole event exactly to the byte limit.
  const size_t base = pipeline::compact_size(event(EventKind::Log, 99, ""));
  PendingTask big;
  for (uint64_t i = 1; i <= 3; ++i) big.push(event(EventKind::Log, i));
  big.push(event(EventKind::Log, 99, std::string(65'536 - base, 'x')));  // exactly 65,536 bytes
  EXPECT_EQ(big.queued_bytes(), 65'536u);
  // An event that fills the limit alone is still accepted, at the price of the three queued before
  // it.
  EXPECT_EQ(big.dropped(), 3u);
  // Too large even for an empty queue, so it is dropped itself and 99 stays. Evicting before
  // checking its size would lose both.
  big.push(event(EventKind::Log, 100, std::string(65'537 - base, 'x')));
  EXPECT_EQ(big.dropped(), 4u);
  auto [kept, lost] = std::move(big).into_events();
  EXPECT_EQ(sequences(kept), (std::vector<uint64_t>{99}));
  EXPECT_EQ(lost, 4u);
}

TEST(PendingNotifications, AnotherRunResetsTheEntry) {
  PendingNotifications pending;
  const Uuid task = testing::task_uuid(1);
  for (uint64_t i = 1; i <= 250; ++i) pending.task(task, "run-a").push(event(EventKind::Log, i));
  // A new run id discards what was held for run-a, including its count of 50 dropped logs, so one
  // run never reports another's losses.
  pending.task(task, "run-b").push(event(EventKind::Stage, 3));
  auto entry = pending.take(task);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->run_id(), "run-b");
  auto [events, dropped] = std::move(*entry).into_events();
  EXPECT_EQ(sequences(events), (std::vector<uint64_t>{3}));
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(pending.empty());
}

TEST(TaskView, ReducesTheRecordToWhatTheInterfaceShows) {
  TaskRecord r = testing::make_task(1, TaskStatus::Running);
  for (int i = 1; i <= 3; ++i) r.runs.push_back(testing::make_run(i));
  r.runs[1].kind = "continue";
  // The current run is the middle of three, so a view that took the first or last run would fail.
  r.run_id = r.runs[1].run_id;
  r.recent_events.push_back(pipeline::PipelineEvent{});
  r.actual_configuration = value_of(
      json::parse(R"({"inputs":{"gpsAssistance":{"detectedSourceIds":["s1"],"status":"enabled"},)"
                  R"("importedReconstruction":true}})"));
  const json::Value view = TaskView::from_record(r).to_json();
  ASSERT_TRUE(view.is_object());
  std::vector<std::string> keys;
  for (const auto& m : view.members()) keys.push_back(m.key);
  EXPECT_EQ(keys.front(), "gps_assistance");
  EXPECT_EQ(keys[1], "imported_reconstruction");
  EXPECT_EQ(keys[2], "task_id");
  EXPECT_EQ(keys.back(), "recent_events");
  EXPECT_EQ(keys.size(), 2u + 33u + 2u);
  EXPECT_EQ(view.find("recent_events")->dump(), "[]");
  EXPECT_EQ(view.find("runs")->dump(),
            R"([{"run_id":")" + r.runs[1].run_id + R"(","kind":"continue"}])");
  EXPECT_TRUE(view.find("imported_reconstruction")->as_bool());
  EXPECT_TRUE(view.find("error")->is_null());
  for (auto left_out : {"configuration", "request_parameters", "gpu_selection", "schema_version"})
    EXPECT_FALSE(view.find(left_out)) << left_out;

  struct Case {
    std::string name;
    std::optional<std::string> run_id;
    std::optional<json::Value> actual, request;
    bool gps, imported;
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"no run", std::nullopt, std::nullopt, std::nullopt, false, false, 0},
      {"unknown run", "00000000-0000-4000-8000-00000000ffff", std::nullopt, std::nullopt, false,
       false, 0},
      {"gps that does not read", r.run_id,
       value_of(json::parse(R"({"inputs":{"gpsAssistance":{"status":"sometimes"},)"
                            R"("importedReconstruction":"yes"}})")),
       std::nullopt, false, false, 1},
      {"colmap request", r.run_id, std::nullopt,
       value_of(json::parse(R"({"inputs":{"mode":"colmap"}})")), false, true, 1},
  };
  for (const auto& c : cases) {
    TaskRecord rc = r;
    rc.run_id = c.run_id;
    rc.actual_configuration = c.actual;
    rc.request_parameters = c.request;
    const json::Value v = TaskView::from_record(rc).to_json();
    // The gps_assistance key is absent when there is no readable value, so its presence is tested,
    // while imported_reconstruction is compared by value. The string "yes" does not count as true;
    // without an actual configuration, the request's colmap mode does.
    EXPECT_EQ(v.find("gps_assistance") != nullptr, c.gps) << c.name;
    EXPECT_EQ(v.find("imported_reconstruction")->as_bool(), c.imported) << c.name;
    EXPECT_EQ(v.find("runs")->items().size(), c.runs) << c.name;
  }
}

TEST(TaskUpdate, PayloadIsCompactInKeyOrder) {
  TaskRecord r = testing::make_task(1);
  TaskUpdate u{TaskView::from_record(r), {event(EventKind::Stage, 2)}, 4};
  const std::string text = u.payload();
  // With no GPS data in the record, imported_reconstruction becomes the first key of the task.
  EXPECT_TRUE(text.starts_with(R"({"task":{"imported_reconstruction":false,"task_id":")"));
  EXPECT_NE(text.find(R"(],"dropped_event_count":4})"), std::string::npos);
  EXPECT_NE(text.find(R"("events":[{)"), std::string::npos);
}

}  // namespace
}  // namespace tz::tasks
