/*
 * Checks the JSON forms of task records: the file form kept in tasks.json, the compact form, and
 * what happens when keys are missing, repeated or unknown. Most tests start from busy_task or
 * training_task, turn the record into JSON, sometimes damage it, and read it back through
 * Registry::parse or TaskRecord::from_json. Some absent keys have defaults, while one missing
 * required key refuses the whole registry. The rest covers status names, how registry keys
 * identify tasks, and the bodies of a start receipt and a busy error.
 */
#include "tasks/records.h"

#include <gtest/gtest.h>

#include "core/records/json.h"
#include "task_fixture.h"

namespace tz::tasks {
namespace {

using testing::make_run;
using testing::make_task;
using testing::task_uuid;

// Gives the JSON tree and not text, so that a test can remove keys from it before parsing.
json::Value registry_of(const TaskRecord& r) {
  Registry reg;
  reg.tasks.emplace(r.task_id, r);
  return reg.to_json();
}

// A record one step through its life: a run with an error, a log and a trainer execution.
TaskRecord busy_task() {
  TaskRecord r = make_task(1, TaskStatus::Failed);
  TaskRun run = make_run(1);
  run.ended_at = testing::at_second(200);
  run.logs.emplace("colmap", json::parse(R"({"path":"/p/logs/colmap.log"})").value());
  TaskError e;
  e.code = "TASK_ERROR";
  e.message = "引擎运行失败";
  e.failed_stage = PipelineStage::Matching;
  // Names the log entered in the run above by its key.
  e.log_sources = {"colmap"};
  // The same error goes into the run and the task, so both places where an error can stand are
  // written and read.
  run.error = e;
  r.error = e;
  r.run_id = run.run_id;
  r.runs.push_back(run);
  // As a float this is not exactly 0.0025, so printing it widened to a double would show more
  // digits. The round trip test expects the short form.
  r.progress = 0.0025f;
  r.stage = PipelineStage::Failed;
  return r;
}

// The same task as it stood while training: the pipeline records it carries, typed.
TaskRecord training_task() {
  // Starts from busy_task, so the status stays Failed and the error remains; only the pipeline
  // records are added.
  TaskRecord r = busy_task();
  // One operation is used for the task, its event and the execution, so each place that carries it
  // writes the same value.
  pipeline::PipelineOperation op{"clip", 3, 1};
  pipeline::RuntimeSnapshot runtime;
  runtime.processId = 4242;
  runtime.phase = "training";
  runtime.updatedAt = testing::at_second(150);
  runtime.training = pipeline::TrainingRuntime{};
  runtime.training->remainingSeconds = 12.5;
  pipeline::PipelineEvent e;
  e.operation = op;
  e.kind = pipeline::EventKind::Progress;
  e.stage = PipelineStage::TrainingSplats;
  e.engine = PipelineEngine::Brush;
  e.progress = 61.3f;
  e.stageProgress = 0.1f;
  e.message = "训练中";
  e.timestamp = testing::at_second(151);
  e.runtime = runtime;
  r.operation = op;
  r.runtime = runtime;
  r.recent_events = {e};
  pipeline::BrushExecutionSnapshot execution;
  execution.processId = 4242;
  execution.startedAt = testing::at_second(140);
  execution.operation = op;
  r.runs[0].brush_executions = {execution};
  // An index into brush_executions, pointing at the single entry set above.
  r.runs[0].current_brush_execution = 0;
  // Differs from the event's Brush engine, so the "colmap" read back in the compact form can only
  // come from this field.
  r.runs[0].last_engine = PipelineEngine::Colmap;
  return r;
}

// A registry of the one record in its file form, and what reads back from it.
std::pair<std::string, Result<Registry>> through_file(const TaskRecord& r) {
  Registry reg;
  reg.tasks.emplace(r.task_id, r);
  // The text has to be parsed before it is moved into the returned pair.
  std::string file = reg.to_file_text().value();
  auto back = Registry::parse(file);
  return {std::move(file), std::move(back)};
}

// The typed pipeline records keep their JSON forms: tasks.json reads back to the same bytes, and
// the compact form writes each record as its own writer does.
TEST(TaskRecords, CarriedPipelineRecordsKeepTheirForms) {
  const TaskRecord r = training_task();
  const auto [file, back] = through_file(r);
  ASSERT_TRUE(back) << back.error().display();
  // Comparing bytes and not only values also catches a change in key order or number format.
  EXPECT_EQ(back->to_file_text().value(), file);
  // Refers into the parsed registry, so it is valid only while back lives.
  const TaskRecord& read = back->tasks.begin()->second;
  EXPECT_EQ(read.recent_events, r.recent_events);
  EXPECT_EQ(read.runs[0].brush_executions, r.runs[0].brush_executions);
  EXPECT_EQ(read.runtime, r.runtime);

  const json::Value compact = r.to_json();
  // The expected text comes from each record's own writer, so the task record cannot drift into a
  // second form of the same data.
  EXPECT_EQ(compact.find("recent_events")->items()[0].dump(),
            pipeline::to_compact(r.recent_events[0]));
  EXPECT_EQ(compact.find("operation")->dump(), r.operation->to_json().dump());
  EXPECT_EQ(compact.find("runs")->items()[0].find("last_engine")->as_string(), "colmap");
}

TEST(TaskRecords, FileAndCompactFormsRoundTrip) {
  const TaskRecord r = busy_task();
  const auto [file, back] = through_file(r);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->tasks.size(), 1u);
  // The records are compared through their JSON, which covers every field that is written.
  EXPECT_EQ(back->tasks.begin()->second.to_json(), r.to_json());

  // The compact form keeps declaration order and the absent-value rules of each field.
  const std::string compact = ipc_body(r).value();
  // A reverse search limited to position 0 matches only at the very start, which also pins down
  // the first two keys.
  EXPECT_EQ(compact.rfind(R"({"schema_version":1,"task_id":")", 0), 0u) << compact;
  EXPECT_NE(compact.find(R"("project_id":null)"), std::string::npos);
  EXPECT_NE(compact.find(R"("progress":0.0025)"), std::string::npos);
  // Absent values follow two rules: these keys are left out altogether, while project_id and
  // failure_id are written as null. A reader of the compact form can tell the two apart, so a
  // field must not switch between them.
  for (const char* left_out : {"gpu_selection", "resolved_hardware", "brush_executions",
                               "termination", "classification_version", "creation_intent"})
    EXPECT_EQ(compact.find(std::string("\"") + left_out + "\""), std::string::npos) << left_out;
  EXPECT_NE(compact.find(R"("failure_id":null)"), std::string::npos);

  // The file form lists every object's keys sorted, nested records included.
  const size_t at = file.find("\"actual_configuration\"");
  EXPECT_LT(at, file.find("\"automatically_retried\""));
  EXPECT_LT(file.find("\"code\""), file.find("\"message\""));
  EXPECT_LT(file.find("\"ended_at\""), file.find("\"kind\""));
}

TEST(TaskRecords, MissingKeysReadAsTheirDefaults) {
  json::Value v = busy_task().to_json();
  // busy_task sets run_id and error, so finding them empty afterwards shows that the values came
  // from the defaults and not from the fixture.
  for (const char* key :
       {"input_type", "project_deleted", "configuration_inferred", "automatically_retried",
        "elapsed_offset_ms", "recent_events", "run_id", "error", "source"})
    v.erase(key);
  v.find("runs")->items()[0].erase("brush_executions");
  // An unknown key does not refuse the record, but it is not kept either: writing the record again
  // leaves it out.
  v.set("from_a_later_version", "x");
  auto r = TaskRecord::from_json(v);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->input_type, project::ProjectInputType::Video);
  EXPECT_FALSE(r->project_deleted || r->configuration_inferred || r->automatically_retried);
  EXPECT_EQ(r->elapsed_offset_ms, 0u);
  EXPECT_TRUE(r->recent_events.empty());
  EXPECT_FALSE(r->run_id || r->error || r->source);
  EXPECT_TRUE(r->runs[0].brush_executions.empty());
  EXPECT_EQ(r->to_json().find("from_a_later_version"), nullptr);
}

TEST(TaskRecords, AMissingRequiredKeyRefusesTheWholeRegistry) {
  struct Case {
    const char* where;  // "task", "run" or "error"
    const char* key;
  };
  // These keys have no default. A single record lacking one of them makes the whole file
  // unreadable, so moving a key into this group would refuse files written without it.
  const Case cases[] = {
      {"task", "runs"},          {"task", "status"},
      {"task", "revision"},      {"task", "sequence"},
      {"task", "elapsed_ms"},    {"task", "planner_enabled"},
      {"task", "configuration"}, {"task", "projects_root"},
      {"task", "task_kind"},     {"task", "quality"},
      {"task", "input_path"},    {"task", "schema_version"},
      {"task", "task_id"},       {"task", "created_at"},
      {"task", "updated_at"},    {"run", "run_id"},
      {"run", "kind"},           {"run", "started_at"},
      {"run", "logs"},           {"error", "code"},
      {"error", "message"},      {"error", "classification_is_heuristic"},
      {"error", "log_sources"},
  };
  for (const Case& c : cases) {
    // Built anew for each case because erasing changes the tree; the references below point into
    // it.
    json::Value reg = registry_of(busy_task());
    json::Value& task = reg.find("tasks")->members()[0].value;
    json::Value& run = task.find("runs")->items()[0];
    // The error case relies on busy_task having set an error on its run; otherwise there would be
    // nothing to dereference.
    json::Value& target = std::string_view(c.where) == "task"  ? task
                          : std::string_view(c.where) == "run" ? run
                                                               : *run.find("error");
    // Erasing must find the key, so a misspelt name in the table fails here and does not pass as a
    // test of something else.
    ASSERT_TRUE(target.erase(c.key)) << c.key;
    auto r = Registry::parse(reg.dump());
    ASSERT_FALSE(r) << c.where << "." << c.key;
    // The message has to name the missing field, since refusing the whole registry alone would not
    // show where to look.
    EXPECT_NE(r.error().display().find(std::string("missing field `") + c.key + "`"),
              std::string::npos)
        << r.error().display();
  }
}

TEST(TaskRecords, StatusValuesAndTexts) {
  ASSERT_EQ(all_task_statuses().size(), 8u);
  // Every status must come back from its own JSON name, so a value added to one direction only is
  // caught.
  for (TaskStatus s : all_task_statuses())
    EXPECT_EQ(task_status_from_json(json::Value(to_json_string(s))).value(), s);
  EXPECT_EQ(diagnostic_text(TaskStatus::Cancelling), "Cancelling");
  // The JSON names are matched with their case: "Running" is refused although it differs from a
  // valid name only in its first letter. The error lists all eight accepted names.
  for (const char* bad : {"Running", "paused"}) {
    auto r = task_status_from_json(json::Value(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().display().find("`created`, `starting`, `running`, `cancelling`, "
                                       "`completed`, `failed`, `cancelled`, `interrupted`"),
              std::string::npos)
        << r.error().display();
  }
  // A status of another JSON type names what was expected, at its line and column.
  for (const char* text : {"5", "true", "[\"running\"]"}) {
    auto r = task_status_from_json(json::parse(text).value());
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().display().find(", expected variant identifier at line 1 column "),
              std::string::npos)
        << r.error().display();
  }
  // A task being cancelled still counts as active, while one only created does not yet.
  EXPECT_TRUE(is_active(TaskStatus::Cancelling) && !is_active(TaskStatus::Created));
  EXPECT_TRUE(may_continue(TaskStatus::Interrupted) && !may_continue(TaskStatus::Completed));
}

TEST(TaskRegistryFile, EmptyFormsAndRefusedTaskKeys) {
  // A missing "tasks" key and an empty one both mean a registry without tasks, but text after the
  // closing brace is an error.
  EXPECT_TRUE(Registry::parse("{}").value().tasks.empty());
  EXPECT_TRUE(Registry::parse(R"({"tasks":{}})").value().tasks.empty());
  EXPECT_FALSE(Registry::parse(R"({"tasks":{}} x)"));

  TaskRecord first = make_task(7);
  TaskRecord later = make_task(7);
  // Both records have the same task id, so the revision is what tells which of them was kept.
  later.revision = 9;
  // Dumping the id as a JSON value adds the quotes, so the key can be pasted straight into the
  // texts below.
  const std::string key = json::Value(first.task_id).dump();

  // A record filed under another task's key is never served under that key.
  const std::string wrong =
      "{\"tasks\":{" + json::Value(task_uuid(8)).dump() + ":" + first.to_json().dump() + "}}";
  auto refused = Registry::parse(wrong);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("differs from its record's task_id"), std::string::npos);

  // Keys in another UUID form are the same task, and a task given twice, in the same text or
  // another, is its later record.
  std::string upper = first.task_id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(Registry::parse("{\"tasks\":{\"" + upper + "\":" + first.to_json().dump() + "}}"));
  // The first key is written with braces around the UUID, the second is identical to the later
  // key. In both cases one task remains, with revision 9 from the record that comes last in the
  // text.
  for (const std::string& earlier : {"\"{" + first.task_id + "}\"", key}) {
    auto both = Registry::parse("{\"tasks\":{" + earlier + ":" + first.to_json().dump() + "," +
                                key + ":" + later.to_json().dump() + "}}");
    ASSERT_TRUE(both) << earlier << ": " << both.error().display();
    ASSERT_EQ(both->tasks.size(), 1u);
    EXPECT_EQ(both->tasks.begin()->second.revision, 9u);
  }
  // A key repeated anywhere else still refuses the file: the root's "tasks", a record's own key,
  // a key inside a record's free value.
  const std::string body = first.to_json().dump();
  // Without its closing brace the record can take one more key, and each text below then closes
  // the record, the tasks and the root itself.
  const std::string inner = body.substr(0, body.size() - 1);
  for (const std::string& repeated :
       {std::string("{\"tasks\":{},\"tasks\":{}}"),
        "{\"tasks\":{" + key + ":" + inner + ",\"revision\":2}}}",
        "{\"tasks\":{" + key + ":" + inner + ",\"x\":{\"a\":1,\"a\":2}}}}"}) {
    auto refused_twice = Registry::parse(repeated);
    ASSERT_FALSE(refused_twice) << repeated.substr(0, 80);
    EXPECT_NE(refused_twice.error().display().find("duplicate field"), std::string::npos)
        << refused_twice.error().display();
  }
  // The record under this key is valid, so the refusal is about the key alone.
  auto not_uuid = Registry::parse("{\"tasks\":{\"t1\":" + first.to_json().dump() + "}}");
  ASSERT_FALSE(not_uuid);
  EXPECT_NE(not_uuid.error().display().find("a formatted UUID string"), std::string::npos);
}

TEST(TaskRecords, StartReceiptAndBusyError) {
  StartReceipt receipt{true, task_uuid(3), std::nullopt, TaskStatus::Starting, 4};
  // The exact text fixes the key order and shows that a receipt without a run writes run_id as
  // null and does not leave it out.
  EXPECT_EQ(ipc_body(receipt).value(),
            R"({"accepted":true,"task_id":"00000003-0000-4000-8000-000000000000",)"
            R"("run_id":null,"status":"starting","revision":4})");
  // A busy error names the task that is in the way; here there is no run to name.
  const ServiceError busy = task_busy(make_task(3));
  EXPECT_EQ(busy.task_id, task_uuid(3));
  EXPECT_FALSE(busy.run_id);
}

}  // namespace
}  // namespace tz::tasks
