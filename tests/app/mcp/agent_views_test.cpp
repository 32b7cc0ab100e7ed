// The pure parts of the agent's tools: the task view, the dictionary lookup, the questions and
// the answer check of one input, list paging and the GPU rule with its stored preference.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/mcp/agent/gpu.h"
#include "app/mcp/agent/task_tools.h"
#include "app/mcp/agent/task_view.h"
#include "app/mcp/intake/single.h"
#include "app/mcp/intake/texts.h"
#include "app/mcp/server.h"
#include "core/records/crypto.h"
#include "engines/gpu/inventory.h"
#include "project/settings/settings.h"
#include "project/test_env.h"

namespace tz::app::mcp {
namespace {

using json::Value;

// A text that does not parse is recorded as a failure with the text itself, and a null Value is
// returned so that the caller can go on without dereferencing an empty result.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Builds a record whose lists each sit one past what the view keeps: nine executions against
// eight, 65 camera ids against 64. It also holds texts and members that must not come out. The
// test below relies on these exact numbers, so a change here has to be carried over there.
tasks::TaskRecord record_with_runs() {
  tasks::TaskRecord r;
  r.task_id = crypto::uuid_v4();
  r.revision = 1;
  // An unusual text, so that a search through the whole dumped view finds it under whatever member
  // it might appear.
  r.client_request_id = "secret-key";
  r.request_parameters = parsed(R"({"input_path":"/x"})");
  r.error = tasks::TaskError{};
  r.error->code = "TASK_ERROR";
  // The query part of the address is what the view must drop from the message; the test looks for
  // "token=1" there.
  r.error->message = "see https://example.invalid/a?token=1 for details";
  tasks::TaskRun run;
  run.run_id = crypto::uuid_v4();
  run.kind = "generation";
  // Exit codes run from 0 to 8 in order, so the first code left in the view tells which end of the
  // list was cut.
  for (int i = 0; i < 9; ++i) {
    pipeline::BrushExecutionSnapshot e;
    e.processId = 100 + i;
    e.exitCode = i;
    run.brush_executions.push_back(e);
  }
  r.runs.push_back(run);
  Value camera_ids = Value::array();
  for (int i = 0; i < 65; ++i) camera_ids.push_back(Value(i));
  Value source = Value::object();
  source.set("id", "input");
  // The view replaces the names by their number: these two give a prepared_count of 2 and no names
  // member.
  source.set("names", Value::array({Value("a.png"), Value("b.png")}));
  source.set("cameraIds", std::move(camera_ids));
  source.set("video", parsed(R"({"width":320})"));
  // The plan takes the sampling rate and the estimate from here; the list of selected frames is
  // left out of it.
  source.set("frames",
             parsed(R"({"samplingFps":2.0,"estimatedFrames":8,"selectedFrames":[1,2,3]})"));
  Value inputs = Value::object();
  inputs.set("version", 3);
  // Not one of the members the view lists, so it must vanish, while version beside it stays.
  inputs.set("secretPaths", Value::array());
  inputs.set("sources", Value::array({source}));
  Value actual = Value::object();
  actual.set("inputs", std::move(inputs));
  r.actual_configuration = std::move(actual);
  return r;
}

// The record goes through public_task once, and the checks then walk down the result: top-level
// members, the run, the inputs, the source and the frame plan. Names stored in camel case are
// looked up in snake case, since the view renames as it copies.
TEST(AgentTaskView, KeepsTheLastEightExecutionsCountsListsAndHidesTheRequest) {
  auto view = public_task(record_with_runs());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->find("client_request_id"), nullptr);
  EXPECT_EQ(view->find("request_parameters"), nullptr);
  EXPECT_EQ(view->find("recent_events"), nullptr);
  // Searches the whole dump and not just one member, so the key would also be found if it were
  // copied under another name.
  EXPECT_EQ(view->dump().find("secret-key"), std::string::npos);
  EXPECT_EQ(view->find("error")->find("message")->as_string().find("token=1"), std::string::npos)
      << view->find("error")->dump();

  const Value& run = view->find("runs")->items().at(0);
  // The cut is told apart from a short list by this flag; without it a reader could not know that
  // eight entries stand for more.
  EXPECT_EQ(*run.find("brush_executions_truncated"), Value(true));
  const auto& executions = run.find("brush_executions")->items();
  ASSERT_EQ(executions.size(), 8u);
  EXPECT_EQ(*executions.front().find("exit_code"), Value(1)) << "the first of nine is dropped";
  // The process id was set on every execution, so its absence shows that the view leaves it out
  // and not that the record lacked it.
  EXPECT_EQ(executions.front().find("process_id"), nullptr);

  const Value& actual = *view->find("actual_configuration");
  const Value& inputs = *actual.find("inputs");
  EXPECT_EQ(inputs.find("secret_paths"), nullptr);
  EXPECT_EQ(*inputs.find("version"), Value(3));
  // The record never set this member. A listed member that is missing is written as null, while an
  // unlisted one, such as the secret paths above, is not written at all.
  EXPECT_TRUE(inputs.find("unused")->is_null());
  const Value& source = inputs.find("sources")->items().at(0);
  EXPECT_EQ(*source.find("prepared_count"), Value(2));
  EXPECT_EQ(source.find("camera_ids")->items().size(), 64u);
  // The count is taken from the full list before it is cut: 65 ids are reported while 64 are
  // shown.
  EXPECT_EQ(*source.find("camera_count"), Value(65));
  EXPECT_EQ(source.find("names"), nullptr);
  // The frame data lies inside the source in the record, but the plan is read here beside the
  // inputs, directly under the actual configuration.
  const Value& plan = *actual.find("frame_plan");
  EXPECT_EQ(*plan.find("estimated_frames"), Value(8));
  EXPECT_EQ(plan.find("selected_frames"), nullptr);
  EXPECT_TRUE(plan.find("rescue_max_frames")->is_null());
}

// Stored documents may hold any shape, so a source that is not an object still gives a summary
// with null members. A frame plan is stricter: video and frames must both be objects. With either
// one null or an array there is no plan, while two empty objects give a plan with all of its eight
// members.
TEST(AgentTaskView, SourceSummariesTolerateOddShapes) {
  const Value none = public_input_source(Value("not an object"));
  EXPECT_TRUE(none.find("id")->is_null());
  EXPECT_TRUE(none.find("camera_count")->is_null());
  EXPECT_EQ(none.find("frame_plan"), nullptr);
  EXPECT_FALSE(bounded_source_frame_plan(parsed(R"({"video":null,"frames":{}})")));
  EXPECT_FALSE(bounded_source_frame_plan(parsed(R"({"video":{},"frames":[]})")));
  auto plan = bounded_source_frame_plan(parsed(R"({"video":{},"frames":{}})"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->members().size(), 8u);
}

// The recipe is copied by a list of known members at both levels: secretPath at the top and
// sourceRoot inside the options are dropped. The initial object is kept with its content.
TEST(AgentTaskView, TheRecipeKeepsItsListedMembersAndATextThatIsNotUtf8IsInvalidData) {
  tasks::TaskRecord r;
  r.task_id = crypto::uuid_v4();
  r.revision = 1;
  Value actual = Value::object();
  actual.set("reshootRecipe",
             parsed(R"({"version":2,"normalParametersVersion":1,"initial":{"a":1},)"
                    R"("secretPath":"/home/u/x","options":{"condition":"good",)"
                    R"("cameraRelation":"same","allowFallback":true,"sourceRoot":"/p"}})"));
  r.actual_configuration = actual;
  auto view = public_task(r);
  ASSERT_TRUE(view) << view.error().display();
  const Value* recipe = view->find("actual_configuration")->find("reshoot_recipe");
  ASSERT_TRUE(recipe);
  // Comparing the whole sorted text means that a member too many fails the test just as a missing
  // one does, whatever order the view wrote them in.
  EXPECT_EQ(recipe->dump_sorted(),
            R"({"initial":{"a":1},"normal_parameters_version":1,"options":{"allow_fallback":true,)"
            R"("camera_relation":"same","condition":"good"},"version":2})");

  // A text that cannot be sent is refused with the writer's error.
  tasks::TaskRecord bad = r;
  // The configuration is replaced and not extended, so the one thing that differs in kind from the
  // good record is the note below.
  bad.actual_configuration = Value::object();
  // The byte E9 opens a multi-byte sequence in UTF-8, but the text ends right after it, so the
  // text is not valid UTF-8.
  bad.actual_configuration->set("note", std::string("caf\xE9"));
  auto refused = public_task(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_DATA");
}

// The small dictionary is laid out to catch loose matching. One key is the beginning of another,
// the two languages list their keys in different orders, one value is a number, one key exists in
// a single language, and the English block carries a type annotation.
TEST(AgentTexts, LooksUpOwnQuotedKeysPerLanguageAndFillsEveryCount) {
  constexpr std::string_view dict =
      "const zh = {\n  \"a.b\": \"甲 {count} 与 {count}\",\n  \"a.bc\": \"乙\",\n"
      "  \"only.zh\": \"仅中文\",\n  \"odd\": 5,\n};\nconst en: X = {\n  \"a.bc\": \"B "
      "\\\"q\\\"\",\n"
      "  \"a.b\": \"A {count}/{count}\",\n};\n";
  // The key a.b must not be taken for a.bc, which comes first in the English block. Both places
  // that hold {count} are filled, so 12 gives "A 12/12".
  EXPECT_EQ(text_in(dict, "a.b", 12).dump(), R"({"en":"A 12/12","zh-CN":"甲 12 与 12"})");
  // The escaped quotes belong to the text: the lookup must read past them and not end the string
  // at the first one.
  EXPECT_EQ(text_in(dict, "a.bc", 0).dump(), R"({"en":"B \"q\"","zh-CN":"乙"})");
  // A language without the key gives an empty text, not an error and not the other language's
  // text.
  EXPECT_EQ(text_in(dict, "only.zh", 0).dump(), R"({"en":"","zh-CN":"仅中文"})");
  // A value that is not a quoted string counts as no text, so both languages come out empty, the
  // same as for a key that is missing.
  EXPECT_EQ(text_in(dict, "odd", 0).dump(), R"({"en":"","zh-CN":""})");
  EXPECT_EQ(text_in(dict, "missing", 0).dump(), R"({"en":"","zh-CN":""})");
  // Every key the questions name has both texts in the interface's dictionary.
  for (std::string_view key :
       {"reshoot.conditionTitle", "reshoot.condition.goodHint", "source.chooseType",
        "panorama.ambiguous", "source.ambiguousImages", "dialog.smallSequence",
        "preflight.acceptWarning", "preflight.imageOrderDescription", "reshoot.camera.unsure"}) {
    // An unknown key would silently give empty texts, as shown above, so a renamed key in the
    // dictionary would be noticed only through a check like this one.
    const Value t = text(key, 3);
    EXPECT_FALSE(t.find("en")->as_string().empty()) << key;
    EXPECT_FALSE(t.find("zh-CN")->as_string().empty()) << key;
  }
}

// A one-image-set inspection as the cache holds it, without files.
intake::Inspection image_set(uint64_t count, bool reshoot = false, bool confirmed_erp = false) {
  // The analysis is stored twice, once on the inspection and once in the preflight's materials,
  // and the re-shoot source likewise. Both copies are made at the end, after the fields are filled
  // in; a field set later would reach only one of them.
  intake::Inspection i;
  i.input_path = "/nowhere/shots";
  i.input_source_identity = "identity";
  i.preflight_id = crypto::uuid_v4();
  i.analysis.id = "input";
  i.analysis.imageSequence = media::ImageSequenceInfo{count, 64, 48, false, false};
  i.analysis.projectionDetection.confirmed_erp = confirmed_erp;
  // Detection sets two flags. They move together here, so a confirmed panorama is also a supported
  // one in these tests.
  i.analysis.projectionDetection.supported_erp = confirmed_erp;
  if (reshoot) i.reshoot_source = pipeline::reshoot_source::ReshootSourceInfo{};
  pipeline::MaterialInput m;
  // The material carries the same id as the analysis above, so that the two can be matched.
  m.id = "input";
  m.source = pipeline::InputSource::image_folder(i.input_path);
  i.preflight.inputs = pipeline::GenerationInputs::materials({m});
  i.preflight.materials = {i.analysis};
  i.preflight.source = i.reshoot_source;
  return i;
}

// Reduces the questions to their keys in the order asked, so a comparison checks the order as well
// as the choice.
std::vector<std::string> keys(const Value& questions) {
  std::vector<std::string> out;
  for (const Value& q : questions.items()) out.push_back(q.find("key")->as_string());
  return out;
}

// The pairs of counts stand on either side of each limit. 29 images ask about the small number and
// 30 do not; 100 ask nothing and 101 ask about the order. A null second argument means that no
// answers were given yet.
TEST(SingleInputAnswers, QuestionsFollowTheImageCountAndTheSource) {
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(intake::single_questions(image_set(29), nullptr)), V{"small_images"});
  EXPECT_EQ(keys(intake::single_questions(image_set(30), nullptr)), V{});
  EXPECT_EQ(keys(intake::single_questions(image_set(100), nullptr)), V{});
  EXPECT_EQ(keys(intake::single_questions(image_set(101), nullptr)), V{"image_order"});
  // Ten images are below 30, but for a re-shoot the question about few images is not asked; the
  // model's condition and the camera relation are asked instead.
  EXPECT_EQ(keys(intake::single_questions(image_set(10, true), nullptr)),
            (V{"model_condition", "camera_relation"}));
  // A refusal does not settle the question: answering false leaves it open, exactly as no answer
  // would.
  intake::Answers declined;
  declined.small_images = false;
  EXPECT_EQ(keys(intake::single_questions(image_set(29), &declined)), V{"small_images"});
}

// The checks use 40 images where the count should not matter, since between 30 and 100 no question
// about the count gets in the way of the rule being tested.
TEST(SingleInputAnswers, ValidationRefusesAutoAndWrongProjectionsAndResolvesTheOrder) {
  intake::Answers automatic;
  automatic.input_projection = media::VideoProjection::Auto;
  // Auto can be a starting value but not an answer: it is refused even though 40 images leave no
  // question open.
  auto a = intake::validate_answers(image_set(40), automatic);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "INVALID_ARGUMENT: Projection answers must be explicit");

  // Empty answers on 29 images fail with the open questions in the error's details, so the caller
  // can show them without another inspection.
  auto open = intake::validate_answers(image_set(29), intake::Answers{});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code, "CONFIRMATION_REQUIRED");
  ASSERT_TRUE(open.error().details);
  EXPECT_EQ(open.error().details->find("questions")->items().size(), 1u);

  intake::Answers perspective;
  perspective.input_projection = media::VideoProjection::Perspective;
  // The images are a confirmed panorama, so an explicit perspective answer contradicts the
  // detection and is refused, not followed.
  auto erp = intake::validate_answers(image_set(40, false, true), perspective);
  ASSERT_FALSE(erp);
  EXPECT_EQ(erp.error().code, "INVALID_PROJECTION");
  // The same images with no projection answer are accepted, and the projection comes from the
  // detection.
  auto panorama = intake::validate_answers(image_set(40, false, true), intake::Answers{});
  ASSERT_TRUE(panorama) << panorama.error().display();
  EXPECT_EQ(panorama->projection, media::VideoProjection::Equirectangular);

  intake::Answers ordered;
  ordered.image_order = project::ImageMatchingStrategy::Sequential;
  // The order is an answer to a question asked only above 100 images. At exactly 100 the
  // sequential answer is ignored and matching stays exhaustive; at 101 it takes effect.
  auto hundred = intake::validate_answers(image_set(100), ordered);
  ASSERT_TRUE(hundred);
  EXPECT_EQ(hundred->image_matching_strategy, project::ImageMatchingStrategy::Exhaustive);
  auto more = intake::validate_answers(image_set(101), ordered);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->image_matching_strategy, project::ImageMatchingStrategy::Sequential);

  // A re-shoot of a panorama carries no camera relation, whatever was answered.
  intake::Answers reshoot;
  reshoot.model_condition = project::ModelCondition::Good;
  reshoot.camera_relation = project::CameraRelation::Same;
  auto options = intake::validate_answers(image_set(40, true, true), reshoot);
  ASSERT_TRUE(options) << options.error().display();
  ASSERT_TRUE(options->reshoot);
  EXPECT_FALSE(options->reshoot->camera_relation);
}

// Every test here starts with three tasks in a store of its own. The totals expected further down,
// such as 3 or 5, include these three, so changing their number changes those tests too.
class AgentTaskList : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    tools.tasks = tasks::TaskService::at(dir / "svc");
    std::filesystem::create_directories(dir / "projects");
    // Creating a task directly through the service succeeds with this file, so the tests need no
    // real video.
    write(dir / "a.mp4", "not a video");
    for (int i = 0; i < 3; ++i) {
      tasks::CreateRequest c;
      c.input_path = dir / "a.mp4";
      c.projects_root = dir / "projects";
      c.source = "mcp";
      auto made = tools.tasks->create(c);
      // A fatal failure during set-up makes gtest skip the test body, so no test runs on a
      // half-filled store.
      ASSERT_TRUE(made) << made.error().display();
    }
  }
  // Calls task_tool directly and not through dispatch, so the refusals seen by the paging test are
  // the tool's own.
  ServiceResult<Value> list(std::string_view args) {
    return task_tool(tools, "list_tasks", parsed(args));
  }
  McpTools tools;
};

// Three tasks with a limit of 2 give a page of two and a page of one. The cursor is the id of the
// last task on a page, and the next page starts after it; on the last page it is null.
TEST_F(AgentTaskList, PagesByTaskIdAndRefusesBadLimitsAndCursors) {
  for (std::string_view bad : {R"({"limit":0})", R"({"limit":101})"}) {
    auto r = list(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "INVALID_ARGUMENT: limit 必须为 1–100") << bad;
  }
  auto first = list(R"({"limit":2})");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->find("tasks")->items().size(), 2u);
  EXPECT_EQ(*first->find("has_more"), Value(true));
  const Value cursor = *first->find("next_cursor");
  EXPECT_EQ(cursor, *first->find("tasks")->items()[1].find("task_id"));
  // The dumped cursor already carries its JSON quotes, so it goes into the text without any of its
  // own. Doubled braces are how fmt writes a single one.
  auto second = list(fmt::format(R"({{"limit":2,"cursor":{}}})", cursor.dump()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->find("tasks")->items().size(), 1u);
  EXPECT_EQ(*second->find("has_more"), Value(false));
  EXPECT_TRUE(second->find("next_cursor")->is_null());

  // Two kinds of bad cursor share one code but differ in message: a text that is not an id, and a
  // well-formed id that no task has.
  auto not_uuid = list(R"({"cursor":""})");
  ASSERT_FALSE(not_uuid);
  EXPECT_EQ(not_uuid.error().display(), "INVALID_CURSOR: 分页 cursor 无效");
  auto gone = list(R"({"cursor":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11"})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "INVALID_CURSOR: 分页任务不存在");
}

// The whole HTTP path is used because the names are judged in the final body. The stored
// configuration has a _comment object keyed by language, and those keys are data and not names of
// the answer.
TEST_F(AgentTaskList, KeysInsideAStoredDocumentsCommentAreNotRenamed) {
  const HttpAnswer a = handle_post(
      tools,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":{"limit":1}}})",
      std::nullopt);
  ASSERT_EQ(a.status, 200);
  auto answer = json::parse(a.body);
  ASSERT_TRUE(answer);
  const Value& task = answer->find("result")->find("structuredContent")->find("tasks")->items()[0];
  const Value* configuration = task.find("configuration");
  ASSERT_TRUE(configuration && configuration->is_object()) << task.dump();
  const Value* comment = configuration->find("_comment");
  ASSERT_TRUE(comment && comment->is_object()) << configuration->dump();
  EXPECT_TRUE(comment->find("zh-CN")) << comment->dump();
  // This is what the key zh-CN would become if the renaming reached it: each capital turned into
  // an underscore and its small letter.
  EXPECT_EQ(a.body.find("zh-_c_n"), std::string::npos);
  // The answer's own names are still converted.
  EXPECT_TRUE(task.find("task_id"));
  EXPECT_EQ(a.body.find("taskId"), std::string::npos);
}

// Three sets of engines are tried: complete, absent, and complete except for one program that
// exists as a file but cannot run. The last one shows that finding the file is not enough.
TEST_F(AgentTaskList, ATaskMayStartOnlyWhenEveryEngineCanStart) {
  const std::filesystem::path built = std::filesystem::path(TZ_BINARY_DIR) / "engines";
  std::filesystem::create_directories(dir / "broken");
  write(dir / "broken/trainer", "not a program");
  struct Case {
    const char* name;
    std::function<engines::EnginePaths()> paths;
    bool can_start;
  };
  const std::vector<Case> cases = {
      {"the build's engines", [&] { return engines::EnginePaths::from_root(built); }, true},
      {"no engines", [&] { return engines::EnginePaths::from_root(dir / "none"); }, false},
      {"a trainer that cannot start",
       [&] {
         auto p = engines::EnginePaths::from_root(built);
         // Only this path is changed, so the refusal can come from nothing but the trainer.
         p.brush = dir / "broken/trainer";
         return p;
       },
       false},
  };
  for (const auto& c : cases) {
    // The paths come from a function, so replacing it is enough to give the next status call other
    // engines on the same tools object.
    tools.engine_paths = c.paths;
    auto status = tools.dispatch("get_app_status", Value::object());
    ASSERT_TRUE(status) << c.name << ": " << status.error().display();
    EXPECT_EQ(*status->find("can_start_task"), Value(c.can_start)) << c.name;
    // The list keeps an entry for each of the four engines even when none is found, so the caller
    // can tell which are missing.
    EXPECT_EQ(status->find("engines")->items().size(), 4u) << c.name;
  }
}

// The arguments name no GPU. The answer is still about the task, which shows that it is looked up
// before any GPU question could be asked.
TEST_F(AgentTaskList, AnUnknownTaskIsRefusedBeforeAGpuIsStored) {
  auto r = task_tool(tools, "start_task",
                     parsed(R"({"task_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "TASK_NOT_FOUND: 任务不存在");
  auto logs = task_tool(tools, "read_task_logs",
                        parsed(R"({"task_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11"})"));
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().code, "TASK_NOT_FOUND");
  // The tool's schema allows 32 sources: a 33rd is an invalid argument, before the task is
  // looked for and whichever kind of source they are.
  for (const auto& [count, error] : {std::pair{32, "TASK_NOT_FOUND: 任务不存在"},
                                     std::pair{33, "INVALID_ARGUMENT: 工具参数无效"}}) {
    // The same source is repeated to reach the count. With 32 the call passes the argument check
    // and gets as far as the unknown task; with 33 it stops earlier, which the different error
    // proves.
    json::Value sources = json::Value::array();
    for (int i = 0; i < count; ++i) sources.push_back(json::Value("activity"));
    json::Value args = parsed(R"({"task_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11"})");
    args.set("sources", std::move(sources));
    auto many = tools.dispatch("read_task_logs", args);
    ASSERT_FALSE(many) << count;
    EXPECT_EQ(many.error().display(), error) << count;
  }
}

// The path named in the arguments is never created. Every refusal is nevertheless about the
// arguments, so they must be judged before the input is opened.
TEST_F(AgentTaskList, CreationArgumentsAreCheckedBeforeAnyInputIsRead) {
  // One byte over the limit of 256, and the empty id in the case before it is the other edge.
  const std::string key257(257, 'k');
  struct Case {
    std::string arguments;
    std::string error;
  };
  // Each case is valid except for one point: a null or an unknown value where answers are
  // expected, an unknown member, options without their project, an id of a wrong length, a policy
  // that does not hold together, or two ways of naming the input at once. The expected texts show
  // which check refused the call.
  const std::vector<Case> cases = {
      {R"({"input_path":"/x.mp4","quality":"fast","client_request_id":"a","answers":null})",
       "INVALID_ARGUMENT: 工具参数无效"},
      {R"({"input_path":"/x.mp4","quality":"fast","client_request_id":"a","extra":1})",
       "INVALID_ARGUMENT: 工具参数无效"},
      {R"({"input_path":"/x.mp4","quality":"fast","client_request_id":"a",)"
       R"("answers":{"image_order":"random"}})",
       "INVALID_ARGUMENT: 工具参数无效"},
      {R"({"input_path":"/x.mp4","quality":"fast","client_request_id":"a","reshoot_options":)"
       R"({"condition":"good","allowFallback":true,"sourceIdentity":"s","inputIdentity":"i",)"
       R"("projection":"perspective"}})",
       "INVALID_ARGUMENT: reshoot_options requires source_project_id"},
      {R"({"input_path":"/x.mp4","quality":"fast","client_request_id":""})",
       "INVALID_ARGUMENT: client_request_id must contain 1–256 bytes"},
      {fmt::format(R"({{"input_path":"/x.mp4","quality":"fast","client_request_id":"{}"}})",
                   key257),
       "INVALID_ARGUMENT: client_request_id must contain 1–256 bytes"},
      {R"({"input_path":"/x.mp4","quality":"fast","client_request_id":"a",)"
       R"("generation_policy":{"version":8}})",
       "TASK_ERROR: 外部进程执行失败：Invalid generation policy"},
      {R"({"input_path":"/x.mp4","quality":"fast","client_request_id":"a",)"
       R"("generation_policy":{"version":3,"frameSamplingFps":2}})",
       "TASK_ERROR: 外部进程执行失败：Invalid generation policy"},
      {R"({"inputs":{"mode":"materials","items":[]},"quality":"fast","client_request_id":"a",)"
       R"("input_path":"/x.mp4"})",
       "INVALID_ARGUMENT: 工具参数无效"},
  };
  for (const Case& c : cases) {
    auto r = tools.dispatch("create_generation_task", parsed(c.arguments));
    ASSERT_FALSE(r) << c.arguments;
    EXPECT_EQ(r.error().display(), c.error) << c.arguments;
  }
  // The three tasks are those of the set-up.
  auto all = tools.tasks->all();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u) << "nothing was created";
}

// Inspections are kept for the 64 newest inputs: a creation that names the preflight of an
// inspection pushed out since is refused as stale, never answered from a different record.
TEST_F(AgentTaskList, APreflightPushedOutOfTheCacheIsStale) {
  // Resolves symbolic links, so that the permitted root and the paths sent below it are spelled
  // the same way.
  const std::filesystem::path root = std::filesystem::canonical(dir);
  tools.settings.input_roots = {root};
  tools.engine_paths = [] {
    return engines::EnginePaths::from_root(std::string(TZ_BINARY_DIR) + "/engines");
  };
  auto folder = [&](int i) { return root / fmt::format("set-{:02d}", i); };
  std::string first_id;
  // 65 folders are one more than the cache keeps, so the last inspection pushes out the first.
  for (int i = 0; i < 65; ++i) {
    for (uint16_t k = 0; k < 2; ++k)
      write(folder(i) / fmt::format("{}.png", k), project::testing::png(8, 6, i * 2 + k));
    auto inspected = intake::inspect(tools, folder(i).string(), presets::Quality::Fast,
                                     std::nullopt, std::nullopt);
    ASSERT_TRUE(inspected) << inspected.error().display();
    // The repeat is made at once, before any other folder is inspected, so the first folder is
    // still the oldest entry when the cache overflows.
    if (i == 0) {
      first_id = inspected->preflight_id;
      // The same request again finds the same inspection.
      auto again = intake::inspect(tools, folder(0).string(), presets::Quality::Fast, std::nullopt,
                                   std::nullopt);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->preflight_id, first_id);
    }
  }
  // The files of the first folder have not changed and the question about few images is answered.
  // The only thing left to refuse is the preflight id, which the cache no longer knows.
  auto r = tools.dispatch(
      "create_generation_task",
      parsed(fmt::format(R"({{"input_path":{},"quality":"fast","client_request_id":"stale",)"
                         R"("preflight_id":"{}","answers":{{"small_images":true}}}})",
                         Value(folder(0).string()).dump(), first_id)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "INPUT_CHANGED: Preflight is stale or expired; inspect and confirm again.");
}

// A creation answered once is answered the same after a restart, when the record is read back
// from tasks.json; a record made without the agents' intent is matched by the request it holds.
TEST_F(AgentTaskList, ARepeatedCreationAfterARestartAnswersTheSameTask) {
  const std::filesystem::path root = std::filesystem::canonical(dir);
  tools.settings.input_roots = {root};
  tools.engine_paths = [] {
    return engines::EnginePaths::from_root(std::string(TZ_BINARY_DIR) + "/engines");
  };
  const std::filesystem::path folder = root / "set";
  for (uint16_t k = 0; k < 2; ++k)
    write(folder / fmt::format("{}.png", k), project::testing::png(8, 6, k));
  const std::string args =
      fmt::format(R"({{"input_path":{},"quality":"fast","client_request_id":"again",)"
                  R"("generation_policy":{{"version":7,"autoRetryEnabled":false}},)"
                  R"("answers":{{"small_images":true}}}})",
                  Value(folder.string()).dump());
  // The inspection's input is the analysis of the folder, named by the answer's identity.
  auto inspected = tools.dispatch("inspect_generation_input",
                                  parsed(fmt::format(R"({{"input_path":{},"quality":"fast"}})",
                                                     Value(folder.string()).dump())));
  ASSERT_TRUE(inspected) << inspected.error().display();
  // The input's identity is not repeated as a member of its own: it appears as the source of the
  // projection detection and must equal the one at the top of the answer.
  const Value& input = *inspected->find("input");
  EXPECT_EQ(input.find("input_type")->as_string(), "images") << input.dump();
  EXPECT_EQ(input.find("image_sequence")->find("image_count")->as_uint(), 2u) << input.dump();
  EXPECT_TRUE(input.find("video")->is_null());
  EXPECT_EQ(input.find("identity"), nullptr) << input.dump();
  EXPECT_EQ(*input.find("projection_detection")->find("source_identity"),
            *inspected->find("input_source_identity"));

  auto first = tools.dispatch("create_generation_task", parsed(args));
  ASSERT_TRUE(first) << first.error().display();

  // An earlier record under another key, made without the agents' intent.
  tasks::CreateRequest legacy;
  legacy.input_path = folder;
  legacy.projects_root = dir / "projects";
  legacy.source = "mcp";
  legacy.client_request_id = "legacy";
  // This is the same request as the plain one below in another form: other member order, and
  // explicit nulls where the request leaves members out. A comparison of the raw texts would not
  // match them.
  legacy.parameters =
      parsed(fmt::format(R"({{"quality":"fast","input_path":{},"generationPolicy":{{)"
                         R"("frameSamplingFps":null,"autoRetryEnabled":false,)"
                         R"("frameSamplingRatio":null,"version":7}}}})",
                         Value(folder.string()).dump()));
  auto made = tools.tasks->create(legacy);
  ASSERT_TRUE(made) << made.error().display();
  // Leaves out the answers, though two images would normally raise the question about few images.
  // The call succeeds because it is recognised as a repeat of the stored request.
  const std::string plain =
      fmt::format(R"({{"input_path":{},"quality":"fast","client_request_id":"legacy",)"
                  R"("generation_policy":{{"version":7,"autoRetryEnabled":false}}}})",
                  Value(folder.string()).dump());

  // A new service on the same directory takes the place of a restart: from here on the tasks have
  // to come from what was stored.
  tools.tasks = tasks::TaskService::at(dir / "svc");
  auto again = tools.dispatch("create_generation_task", parsed(args));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again->find("task_id"), *first->find("task_id"));
  ASSERT_TRUE(first->find("revision"));
  // An equal revision shows that repeating the creation did not modify the record.
  EXPECT_EQ(*again->find("revision"), *first->find("revision"));
  auto replayed = tools.dispatch("create_generation_task", parsed(plain));
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_EQ(replayed->find("task_id")->as_string(), made->task_id);
  // Another quality under the same key is still another request.
  std::string other = args;
  // Six characters are replaced: the word fast with its two quotes. The key stays the same, so
  // only the quality differs.
  other.replace(other.find(R"("fast")"), 6, R"("high")");
  auto refused = tools.dispatch("create_generation_task", parsed(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "IDEMPOTENCY_CONFLICT");
  // Three from the set-up, one created through the tool and one made directly; neither the repeats
  // nor the conflict added any.
  EXPECT_EQ(tools.tasks->all()->size(), 5u);
}

// Each record of the intake may come as the array of all its members in their order: the
// answers, the inspection's arguments. An array with a member too many or too few is refused.
TEST_F(AgentTaskList, RecordsMayComeAsArraysOfTheirMembers) {
  const std::filesystem::path root = std::filesystem::canonical(dir);
  tools.settings.input_roots = {root};
  tools.engine_paths = [] {
    return engines::EnginePaths::from_root(std::string(TZ_BINARY_DIR) + "/engines");
  };
  const std::filesystem::path folder = root / "set";
  for (uint16_t k = 0; k < 2; ++k)
    write(folder / fmt::format("{}.png", k), project::testing::png(8, 6, k));
  const std::string path = Value(folder.string()).dump();
  // The members are given by position: the path, the quality and two optional ones as null. The
  // optional ones must still take their places, since the length has to match.
  auto inspected = tools.dispatch("inspect_generation_input",
                                  parsed(fmt::format(R"([{},"fast",null,null])", path)));
  ASSERT_TRUE(inspected) << inspected.error().display();
  auto too_long = tools.dispatch("inspect_generation_input",
                                 parsed(fmt::format(R"([{},"fast",null,null,1])", path)));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "INVALID_ARGUMENT: 工具参数无效");
  // The answers are inserted as raw JSON, so the same request can carry arrays of different
  // lengths.
  const auto create = [&](std::string_view key, std::string_view answers) {
    return parsed(
        fmt::format(R"({{"input_path":{},"quality":"fast","client_request_id":"{}","answers":{}}})",
                    path, key, answers));
  };
  // The answers have five members, so six and two are both refused. The shorter array does contain
  // the value that matters, which shows that trailing members are not filled in.
  for (const char* answers : {"[null,true,null,null,null,1]", "[null,true]"}) {
    auto refused = tools.dispatch("create_generation_task", create("k1", answers));
    ASSERT_FALSE(refused) << answers;
    EXPECT_EQ(refused.error().display(), "INVALID_ARGUMENT: 工具参数无效") << answers;
  }
  // The second place is small_images: false there leaves the question open, while true in the next
  // call creates the task. Each uses a key of its own, so neither can be answered as a repeat of
  // the other.
  auto open = tools.dispatch("create_generation_task", create("k2", "[null,false,null,null,null]"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code, "CONFIRMATION_REQUIRED");
  auto created =
      tools.dispatch("create_generation_task", create("k3", "[null,true,null,null,null]"));
  ASSERT_TRUE(created) << created.error().display();
}

// A record crafted into tasks.json under the agent's key, with the agent's intent but another
// input (or the same input as it was before it changed), never answers a repeated creation: one
// input or several, the call is a conflict and the crafted task is not handed out.
TEST_F(AgentTaskList, ACraftedRecordWithTheAgentsIntentButAnotherInputIsAConflict) {
  const std::filesystem::path root = std::filesystem::canonical(dir);
  tools.settings.input_roots = {root};
  tools.engine_paths = [] {
    return engines::EnginePaths::from_root(std::string(TZ_BINARY_DIR) + "/engines");
  };
  // Both folders get images from the same calls, so the folder they lie in is what tells them
  // apart.
  for (const char* set : {"mine", "theirs"})
    for (uint16_t k = 0; k < 2; ++k)
      write(root / set / fmt::format("{}.png", k), project::testing::png(8, 6, k));
  const std::string path = Value((root / "mine").string()).dump();
  // The key is left as a marker and filled in for each call, so one text serves every key without
  // passing through fmt again.
  const std::string single =
      fmt::format(R"({{"input_path":{},"quality":"fast","client_request_id":"@KEY@",)"
                  R"("answers":{{"small_images":true}}}})",
                  path);
  const std::string several = fmt::format(
      R"({{"inputs":{{"mode":"materials","items":[{{"id":"a","source":{{"kind":"imageFolder",)"
      R"("path":{}}}}}]}},"quality":"fast","client_request_id":"@KEY@",)"
      R"("answers":{{"inputs":{{"a":{{"small_images":true}}}}}}}})",
      path);
  for (const std::string& form : {single, several}) {
    SCOPED_TRACE(form);
    const auto args = [&](std::string_view key) {
      std::string text = form;
      text.replace(text.find("@KEY@"), 5, key);
      return parsed(text);
    };
    // The two forms differ in length, which gives each round its own keys in the store that both
    // share.
    const std::string key = fmt::format("made-{}", form.size());
    auto made = tools.dispatch("create_generation_task", args(key));
    ASSERT_TRUE(made) << made.error().display();
    // The crafted records start from this genuine one, so they carry exactly the intent the
    // agent's creation stores.
    auto record = tools.tasks->get(made->find("task_id")->as_string());
    ASSERT_TRUE(record);
    // The honest replay answers the same task.
    auto replay = tools.dispatch("create_generation_task", args(key));
    ASSERT_TRUE(replay) << replay.error().display();
    EXPECT_EQ(*replay->find("task_id"), *made->find("task_id"));

    // Copies the genuine parameters and changes only the path and identity of the first item, then
    // stores them under another key. A record for a single input is edited the same way, as it
    // also holds an items list. A failed assertion leaves only this function and not the test.
    const auto craft = [&](const std::string& key, const std::filesystem::path& input,
                           const std::string& identity) {
      Value params = *record->request_parameters;
      Value* items = params.find("inputs")->find("items");
      Value* item = &items->items()[0];
      item->find("source")->set("path", input.string());
      item->set("identity", identity);
      tasks::CreateRequest c;
      c.input_path = input;
      c.projects_root = dir / "projects";
      c.source = "mcp";
      c.client_request_id = key;
      c.parameters = std::move(params);
      auto crafted = tools.tasks->create(c);
      ASSERT_TRUE(crafted) << crafted.error().display();
    };
    auto theirs = pipeline::InputSource::image_folder(root / "theirs").identity();
    ASSERT_TRUE(theirs);
    // The identity has to be taken before the image is rewritten below; taken afterwards, it would
    // match the folder and the record would be a proper one.
    auto mine = pipeline::InputSource::image_folder(root / "mine").identity();
    ASSERT_TRUE(mine);
    craft(fmt::format("other-{}", form.size()), root / "theirs", *theirs);
    craft(fmt::format("stale-{}", form.size()), root / "mine", *mine);
    // The folder changes after the stale record was made.
    write(root / "mine/1.png", project::testing::png(8, 6, form.size() % 200 + 3));
    // Counted after both crafted records are stored, so that the comparison at the end covers only
    // what the refused calls might add.
    const size_t before = tools.tasks->all()->size();
    // The first key holds a record of the other folder, the second one of the right folder with
    // its former identity. An equal path alone is therefore not enough for a match.
    for (const char* key : {"other-", "stale-"}) {
      auto r =
          tools.dispatch("create_generation_task", args(fmt::format("{}{}", key, form.size())));
      ASSERT_FALSE(r) << key << ": handed out " << r->dump();
      EXPECT_EQ(r.error().code, "IDEMPOTENCY_CONFLICT") << key;
    }
    EXPECT_EQ(tools.tasks->all()->size(), before);
  }
}

// Two stand-in adapters: the stored default decides, and one that is gone is dropped from the
// settings with the question turned on.
class AgentGpuChoice : public project::testing::TempHome {
 protected:
  // The mode has to be in the environment before the inventory is taken, because the number of
  // adapters depends on it. The devices found are kept, so the tests can name real selections.
  void SetUp() override {
    TempHome::SetUp();
    ::setenv("TZ_STANDIN_BRUSH_MODE", "two-gpus", 1);
    tools.engine_paths = [] {
      return engines::EnginePaths::from_root(std::string(TZ_BINARY_DIR) + "/engines");
    };
    auto inv = engines::inventory(tools.engines(), true);
    ASSERT_TRUE(inv) << inv.error().display();
    ASSERT_EQ(inv->devices.size(), 2u);
    devices = inv->devices;
  }
  void TearDown() override {
    ::unsetenv("TZ_STANDIN_BRUSH_MODE");
    // The next test's inventory starts from the stand-in's one adapter again.
    (void)engines::inventory(tools.engines(), true);
    // The base is torn down last, since the inventory above still uses the tools and their paths.
    TempHome::TearDown();
  }
  // Writes the default and the ask flag together, so each step of a test starts from a known pair.
  // An empty selection clears the default.
  void store(std::optional<engines::GpuSelection> default_gpu, bool ask) {
    auto saved = project::update_settings([&](project::AppSettings& s) -> Status {
      s.hardware.default_gpu = default_gpu;
      s.hardware.ask_on_multiple_gpus = ask;
      return {};
    });
    ASSERT_TRUE(saved) << saved.error().display();
  }
  McpTools tools;
  std::vector<engines::GpuDeviceOption> devices;
};

TEST_F(AgentGpuChoice, TheStoredDefaultDecidesAndAMissedOneAsksAndIsForgotten) {
  // The second device is stored and not the first, so simply taking the first one listed would
  // fail the test.
  store(devices[1].selection(), false);
  auto chosen = resolve_gpu_selection(tools, std::nullopt, std::nullopt);
  ASSERT_TRUE(chosen) << chosen.error().display();
  EXPECT_EQ(*chosen, devices[1].selection());

  engines::GpuSelection gone = devices[1].selection();
  // Everything else still describes a real device, so changing this id alone must be enough to
  // make the selection unlisted.
  gone.localDeviceId = "gpu-0000000000000000";
  store(gone, false);
  // The stored flag says not to ask, yet the missing default leads to a question. Its details list
  // both devices to choose from.
  auto asked = resolve_gpu_selection(tools, std::nullopt, std::nullopt);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().code, "CONFIRMATION_REQUIRED");
  ASSERT_TRUE(asked.error().details);
  EXPECT_EQ(
      asked.error().details->find("question")->find("options")->find("devices")->items().size(),
      2u);
  // A default the inventory does not list is forgotten, as the desktop's view and the command
  // line do, and the user is asked from then on.
  auto settings = project::load_settings();
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->hardware.default_gpu);
  EXPECT_TRUE(settings->hardware.ask_on_multiple_gpus);

  // A named GPU is taken as listed (its confidence the device's); one not listed is refused.
  engines::GpuSelection named = devices[0].selection();
  named.selectionConfidence = engines::SelectionConfidence::Ordered;
  auto taken = resolve_gpu_selection(tools, named, std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, devices[0].selection());
  // A GPU named in the request is a firm choice, so its absence is an error. The missing default
  // above led to a question instead.
  auto refused = resolve_gpu_selection(tools, gone, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "GPU_SELECTION_UNAVAILABLE: The selected GPU is no longer available");
  // A saved GPU that has gone asks even though the request names none.
  auto saved_gone = resolve_gpu_selection(tools, std::nullopt, gone);
  ASSERT_FALSE(saved_gone);
  EXPECT_EQ(saved_gone.error().code, "CONFIRMATION_REQUIRED");
}

// The rule at its edges, one stand-in trainer mode at a time: one adapter (whatever the settings
// say, discrete or integrated) and two, with the question on or no default.
class AgentGpuEdges : public project::testing::TempHome {
 protected:
  // The mode is cleared first and the inventory taken again, so that what the last case left
  // behind does not reach a later test. The base goes last.
  void TearDown() override {
    ::unsetenv("TZ_STANDIN_BRUSH_MODE");
    (void)engines::inventory(tools.engines(), true);
    TempHome::TearDown();
  }
  McpTools tools;
};

TEST_F(AgentGpuEdges, OneAdapterIsTakenAndTwoWithoutADefaultAsk) {
  tools.engine_paths = [] {
    return engines::EnginePaths::from_root(std::string(TZ_BINARY_DIR) + "/engines");
  };
  struct Case {
    const char* mode;     // empty: the stand-in's default single adapter
    bool ask;             // the stored "ask on several GPUs"
    std::string outcome;  // "chosen" or the refusal's code
  };
  const std::vector<Case> cases = {
      {"", true, "chosen"},
      {"integrated", true, "chosen"},
      {"two-gpus", true, "CONFIRMATION_REQUIRED"},
      {"two-gpus", false, "CONFIRMATION_REQUIRED"},  // several and no default: asked
  };
  // Within each round the mode and the settings come first, then the inventory, and only then the
  // two calls under test, so that both see the adapters of this case and not those of the one
  // before.
  for (const auto& c : cases) {
    if (*c.mode)
      ::setenv("TZ_STANDIN_BRUSH_MODE", c.mode, 1);
    else
      ::unsetenv("TZ_STANDIN_BRUSH_MODE");
    auto saved = project::update_settings([&](project::AppSettings& s) -> Status {
      // Cleared in every round, so that the outcome rests on the number of adapters and the flag
      // alone.
      s.hardware.default_gpu.reset();
      s.hardware.ask_on_multiple_gpus = c.ask;
      return {};
    });
    ASSERT_TRUE(saved);
    auto inv = engines::inventory(tools.engines(), true);
    auto r = resolve_gpu_selection(tools, std::nullopt, std::nullopt);
    auto shown = gpu_inventory_public(tools);
    ASSERT_TRUE(inv) << c.mode << ": " << inv.error().display();
    if (c.outcome == "chosen") {
      ASSERT_TRUE(r) << c.mode << ": " << r.error().display();
      // Taken without a question although the flag says to ask: with one device there is nothing
      // to choose.
      ASSERT_EQ(inv->devices.size(), 1u) << c.mode;
      EXPECT_EQ(*r, inv->devices[0].selection()) << c.mode;
    } else {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().code, c.outcome) << c.mode << ": " << r.error().display();
    }
    ASSERT_TRUE(shown) << c.mode;
    // The public list shows as many devices as the inventory, whether the choice was made or still
    // has to be asked for.
    EXPECT_EQ(shown->find("devices")->items().size(), inv->devices.size()) << c.mode;
  }
}

}  // namespace
}  // namespace tz::app::mcp
