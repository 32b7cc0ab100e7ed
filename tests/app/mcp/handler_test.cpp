// The JSON-RPC handling of one POST body, the tool dispatch, the tool catalogue and its schemas,
// and the agent-safe transforms, without a socket.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/mcp/agent_safe.h"
#include "app/mcp/catalogue.h"
#include "app/mcp/server.h"
#include "app/mcp/tools.h"

namespace tz::app::mcp {
namespace {

// A text that does not parse is recorded as a failure with the text itself, but the test runs on:
// the caller gets a default-constructed value, and its next expectations fail on that instead of
// dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A missing key yields one shared default value, so a lookup can be compared without a null check.
// The result is a reference into `v`, so it must not outlive it. That is why `at(parse(...), ...)`
// is copied into a `json::Value` before the temporary is destroyed, and why values that are looked
// into repeatedly are held in named variables.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* m = v.find(key);
  return m ? *m : missing;
}

TEST(HandlePost, AnswersEachKindOfMessageWithItsStandardForm) {
  struct Case {
    std::string_view body;
    int status;
    std::string_view answer;  // exact JSON text; empty for none
  };
  // The rows fix where a fault is reported. Text that is not JSON, or not a valid message, gets
  // status 400. A well-formed request with an unknown method or bad params gets 200 with the error
  // in the body. Notifications, and a response sent by the client, get 202 and an empty body. The
  // id comes back with its own type, 1 as a number and "a" as a string, and is null where none
  // could be read.
  const Case cases[] = {
      {"{not json", 400,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"[]", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})", 200,
       R"({"error":{"code":-32602,"message":"Invalid params"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", 200,
       R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", 202, ""},
  };
  for (const auto& c : cases) {
    // The third argument is the protocol version given apart from the body. It stays empty here,
    // so that each status comes from the body alone.
    HttpAnswer a = handle_post({}, c.body, std::nullopt);
    EXPECT_EQ(a.status, c.status) << c.body;
    // The comparison is on text, not on parsed values, so it also pins the member order: error or
    // id first, then jsonrpc, then result.
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
}

TEST(HandlePost, InitializeDescribesTheServerAndNegotiatesTheVersion) {
  // A version the server supports is echoed, and one it does not know is answered with the
  // server's own choice: asking for 1999-01-01 yields 2026-07-28 and still status 200, leaving the
  // client to decide whether to go on.
  for (auto [asked, answered] :
       {std::pair{"2025-03-26", "2025-03-26"}, std::pair{"2024-11-05", "2024-11-05"},
        std::pair{"1999-01-01", "2026-07-28"}}) {
    HttpAnswer a =
        handle_post({},
                    fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{)"
                                R"("protocolVersion":"{}","capabilities":{{}},)"
                                R"("clientInfo":{{"name":"c","version":"1"}}}}}})",
                                asked),
                    std::nullopt);
    ASSERT_EQ(a.status, 200);
    json::Value result = at(parse(a.body), "result");
    EXPECT_EQ(at(result, "protocolVersion"), json::Value(answered));
    EXPECT_EQ(at(result, "capabilities").dump(), R"({"tools":{}})");
    EXPECT_EQ(at(result, "serverInfo").dump_sorted(), R"({"name":"Quintavor","version":"0.9.1"})");
    const std::string& instructions = at(result, "instructions").as_string();
    // The size is in bytes, not characters: the dash in the range searched for below takes three
    // bytes in UTF-8. Rewording the instructions means changing this number here and in
    // sdk_peer_test.cpp, which expects the same size after the SDK has decoded the text.
    EXPECT_EQ(instructions.size(), 253u);
    EXPECT_NE(instructions.find("15\u201330"), std::string::npos);
  }
  // The same ping is answered with 200 when no separate version is given, so the 400 comes from
  // the version alone. Unlike in initialize, an unsupported version is refused here, not
  // negotiated.
  HttpAnswer refused =
      handle_post({}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", std::string("2023-01-01"));
  EXPECT_EQ(refused.status, 400);
}

// Sends one tools/call through the whole handler and returns a copy of its result. Empty
// `arguments` leave the member out altogether, while "{}" sends an empty object: `call("x", "{}")`
// gives the params {"name":"x","arguments":{}}. Both strings go in unescaped, so a name must hold
// no quote or backslash, and `arguments` must be valid JSON.
json::Value call(std::string_view name, std::string_view arguments = {}) {
  std::string body =
      fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}"{}}}}})",
                  name, arguments.empty() ? "" : fmt::format(R"(,"arguments":{})", arguments));
  HttpAnswer a = handle_post({}, body, std::nullopt);
  // Holds for refused calls too, since a tool's failure travels inside the result and not as an
  // HTTP or protocol error.
  EXPECT_EQ(a.status, 200) << body;
  return at(parse(a.body), "result");
}

TEST(ToolCall, AFailedToolIsAToolResultWithTheSafeErrorNeverAProtocolError) {
  json::Value r = call("no_such_tool");
  EXPECT_EQ(at(r, "isError"), json::Value(true));
  // `run_id` and `task_id` are written as null when the error concerns no task, so a reader finds
  // both keys in this answer.
  EXPECT_EQ(
      at(r, "structuredContent").dump_sorted(),
      R"({"error":{"code":"UNKNOWN_TOOL","message":"未知工具","run_id":null,"task_id":null}})");
  // The one text item is the compact sorted JSON of the structured content, Chinese unescaped.
  ASSERT_EQ(at(r, "content").items().size(), 1u);
  EXPECT_EQ(at(at(r, "content").items()[0], "type"), json::Value("text"));
  EXPECT_EQ(at(at(r, "content").items()[0], "text"),
            json::Value(at(r, "structuredContent").dump_sorted()));
  EXPECT_EQ(r.find("_meta"), nullptr);
}

// The handler is given nothing to run the tools with, so a call that passes the name and argument
// checks ends in the unavailable error. That code therefore marks arguments that were accepted,
// and INVALID_ARGUMENT marks arguments stopped earlier.
TEST(ToolCall, DispatchRefusesByNameAndArgumentsBeforeAnyArm) {
  const std::string unavailable = std::string(kToolUnavailableCode);
  struct Case {
    std::string_view name;
    std::string_view arguments;  // empty: the call carries none
    std::string code;
    std::string_view message;
  };
  // Names match exactly: another case, a trailing space or one wrong letter makes a tool unknown.
  // Null is judged per argument: a null `limit`, `retry_failed_run_id` or `gpu_selection` gets
  // through, but a null `expected_run_id` is refused, and so is leaving it out of `cancel_task`.
  // Numbers must be whole and not negative, so -1 and 2.5 both fail as a `limit`.
  const Case cases[] = {
      {"Get_app_status", "{}", "UNKNOWN_TOOL", "未知工具"},
      {"get_app_status ", "{}", "UNKNOWN_TOOL", "未知工具"},
      {"", "{}", "UNKNOWN_TOOL", "未知工具"},
      {"get_app_statux", "{}", "UNKNOWN_TOOL", "未知工具"},
      {"get_app_status", R"({"a":1})", "INVALID_ARGUMENT", "该工具不接受参数"},
      {"get_app_status", "", unavailable, kToolUnavailable},
      {"get_app_status", "{}", unavailable, kToolUnavailable},
      {"get_task_status", R"({"task_id":"nope"})", "INVALID_ARGUMENT", "工具参数无效"},
      {"get_task_status", R"({"task_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11","x":1})",
       "INVALID_ARGUMENT", "工具参数无效"},
      {"list_tasks", R"({"limit":-1})", "INVALID_ARGUMENT", "工具参数无效"},
      {"list_tasks", R"({"limit":2.5})", "INVALID_ARGUMENT", "工具参数无效"},
      {"list_tasks", R"({"cursor":5})", "INVALID_ARGUMENT", "工具参数无效"},
      {"list_tasks", R"({"limit":null})", unavailable, kToolUnavailable},
      {"resume_task",
       R"({"task_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11","expected_run_id":null})",
       "INVALID_ARGUMENT", "工具参数无效"},
      {"cancel_task", R"({"task_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11"})", "INVALID_ARGUMENT",
       "工具参数无效"},
      {"start_task",
       R"({"task_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11","retry_failed_run_id":null,"gpu_selection":null})",
       unavailable, kToolUnavailable},
      {"inspect_reshoot_input",
       R"({"source_project_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11","input_path":"/x","quality":"best"})",
       "INVALID_ARGUMENT", "工具参数无效"},
      {"cancel_model_export", R"({"export_id":"3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11"})",
       "EXPORT_EXECUTOR_UNAVAILABLE", "Desktop application required"},
  };
  for (const auto& c : cases) {
    json::Value r = call(c.name, c.arguments);
    EXPECT_EQ(at(r, "isError"), json::Value(true)) << c.name << c.arguments;
    const json::Value& error = at(at(r, "structuredContent"), "error");
    EXPECT_EQ(at(error, "code"), json::Value(c.code)) << c.name << " " << c.arguments;
    EXPECT_EQ(at(error, "message"), json::Value(c.message)) << c.name << " " << c.arguments;
  }
}

TEST(ToolCall, TheMultiInputListIsBounded) {
  std::string items;
  // The `<=` is deliberate: it builds kMaxMaterials + 1 items, the smallest list that is too long.
  // The comma goes before every item but the first, which keeps the array valid JSON.
  for (size_t i = 0; i <= kMaxMaterials; ++i)
    items +=
        fmt::format(R"({}{{"id":"m{}","source":{{"kind":"video","path":"/v"}}}})", i ? "," : "", i);
  McpTools tools;
  auto over = tools.dispatch(
      "inspect_generation_input",
      parse(fmt::format(R"({{"quality":"fast","inputs":{{"mode":"materials","items":[{}]}}}})",
                        items)));
  // Must stop the test when the dispatch succeeds, because the next line reads `error()`, which
  // exists only on failure.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "INVALID_ARGUMENT");
  // An image list beyond its bounds is refused as well, before any path is looked at.
  for (size_t count : {size_t{1}, kMaxListedImages + 1}) {
    // The two counts lie on either side of the allowed range: a single image is too few for a
    // list, and kMaxListedImages + 1 is one too many.
    std::string paths;
    for (size_t i = 0; i < count; ++i) paths += fmt::format(R"({}"/i{}.jpg")", i ? "," : "", i);
    for (std::string_view tool : {"inspect_generation_input", "create_generation_task"}) {
      auto r = tools.dispatch(
          tool, parse(fmt::format(R"({{"quality":"fast","inputs":{{"mode":"materials","items":[)"
                                  R"({{"id":"m","source":{{"kind":"images","paths":[{}]}}}}]}}}})",
                                  paths)));
      ASSERT_FALSE(r) << count;
      EXPECT_EQ(r.error().code, "INVALID_ARGUMENT") << tool << " " << count;
    }
  }
  // An explicit null for `inputs` is no argument error: the call gets as far as the unavailable
  // answer.
  auto null_inputs = tools.dispatch("inspect_generation_input", parse(R"({"inputs":null})"));
  ASSERT_FALSE(null_inputs);
  EXPECT_EQ(null_inputs.error().code, kToolUnavailableCode);
}

TEST(Catalogue, FourteenToolsInOrderWithTheirFlagsAndNoExtraMembers) {
  const auto tools = definitions();
  // The order is part of the contract. The checks after the loop pick tools by position (1, 3, 4,
  // 5, 7 and 13), so inserting or moving a tool means adjusting those indexes as well as the
  // count.
  ASSERT_EQ(tools.size(), 14u);
  const std::set<std::string> read_only = {"get_app_status",
                                           "inspect_generation_input",
                                           "inspect_reshoot_input",
                                           "get_model_export_status",
                                           "list_tasks",
                                           "get_task_status",
                                           "read_task_logs"};
  for (size_t i = 0; i < tools.size(); ++i) {
    const json::Value& t = tools[i];
    const std::string& name = at(t, "name").as_string();
    EXPECT_EQ(name, tool_names()[i]);
    std::vector<std::string> keys;
    for (const auto& m : t.members()) keys.push_back(m.key);
    // Sorted because only the set of members matters here; their order in the listing is checked
    // by the next test.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "description", "inputSchema", "name",
                                              "outputSchema"}));
    const json::Value& a = at(t, "annotations");
    // The expected hints follow from the name alone. For `cancel_task` they are false, true, true,
    // false: not read-only, destructive, idempotent, closed world. `dump()` keeps the stored
    // order, so the order of the hints is checked too.
    EXPECT_EQ(
        a.dump(),
        fmt::format(
            R"({{"readOnlyHint":{},"destructiveHint":{},"idempotentHint":{},"openWorldHint":false}})",
            read_only.contains(name), name == "cancel_task" || name == "cancel_model_export",
            name != "confirm_model_export"))
        << name;
    const std::string& description = at(t, "description").as_string();
    const bool generation = name == "inspect_generation_input" || name == "create_generation_task";
    EXPECT_EQ(
        description.ends_with(" Importing COLMAP files or folders is temporarily unavailable."),
        generation)
        << name;
    EXPECT_EQ(at(t, "outputSchema"), output_schema(name));
  }
  EXPECT_EQ(at(tools[0], "inputSchema").dump_sorted(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(at(at(tools[4], "inputSchema"), "required").dump(), R"(["task_id"])");
  EXPECT_NE(at(at(tools[4], "inputSchema"), "properties").find("gpu_selection"), nullptr);
  EXPECT_EQ(at(at(tools[5], "inputSchema"), "required").dump(), R"(["task_id","expected_run_id"])");
  EXPECT_EQ(at(at(tools[1], "inputSchema"), "required").dump(), R"(["quality"])");
  EXPECT_EQ(at(at(tools[3], "inputSchema"), "required").dump(),
            R"(["quality","client_request_id"])");
  // Sorted members, required list in its own order; the zero bound written as a float.
  EXPECT_EQ(
      at(tools[13], "inputSchema").dump_sorted(),
      R"({"additionalProperties":false,"properties":{"run_id":{"format":"uuid","type":"string"},)"
      R"("task_id":{"format":"uuid","type":"string"}},"required":["task_id","run_id"],"type":"object"})");
  EXPECT_NE(at(tools[1], "inputSchema").dump_sorted().find(R"("frameRemovalFps":{"minimum":0.0,)"),
            std::string::npos);
  for (size_t i : {size_t{4}, size_t{7}})
    EXPECT_NE(at(tools[i], "description").as_string().find("15\u201330"), std::string::npos);
  // Two listings are equal.
  EXPECT_EQ(json::Value::array(definitions()), json::Value::array(definitions()));
}

// On the wire a tool record keeps the protocol's member order and its hints theirs, while every
// schema inside lists its keys in ascending order at every depth.
TEST(Catalogue, TheListingWritesRecordsInTheProtocolsOrderAndSchemasSorted) {
  HttpAnswer a = handle_post({}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", std::nullopt);
  ASSERT_EQ(a.status, 200);
  const json::Value body = parse(a.body);
  const json::Value& tools = at(at(body, "result"), "tools");
  ASSERT_EQ(tools.items().size(), 14u);
  for (const json::Value& t : tools.items()) {
    std::vector<std::string> keys;
    for (const auto& m : t.members()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "outputSchema",
                                              "annotations"}));
    std::vector<std::string> hints;
    for (const auto& m : at(t, "annotations").members()) hints.push_back(m.key);
    EXPECT_EQ(hints, (std::vector<std::string>{"readOnlyHint", "destructiveHint", "idempotentHint",
                                               "openWorldHint"}));
    // The two dumps can be equal only if the members are already stored in ascending order at
    // every depth, so this proves the order without spelling out any schema.
    for (std::string_view schema : {"inputSchema", "outputSchema"})
      EXPECT_EQ(at(t, schema).dump(), at(t, schema).dump_sorted()) << at(t, "name").as_string();
  }
  // Searches the raw body, so the order is confirmed on the bytes sent and not only on what the
  // parser made of them.
  EXPECT_TRUE(a.body.find(R"("inputSchema":{"additionalProperties":false,"properties":{},)"
                          R"("required":[],"type":"object"})") != std::string::npos);
}

TEST(Catalogue, OutputSchemasShareTheirFragmentsAndEndInTheErrorAlternative) {
  const json::Value task = output_schema("get_task_status");
  EXPECT_EQ(output_schema("cancel_task"), task);
  EXPECT_EQ(output_schema("create_generation_task"), task);
  EXPECT_EQ(output_schema("start_task"), output_schema("resume_task"));
  EXPECT_EQ(output_schema("start_model_export"), output_schema("cancel_model_export"));
  EXPECT_EQ(output_schema("get_model_export_status"), output_schema("confirm_model_export"));
  // The first alternative describes a successful answer and the second the error. This reference
  // points into `task`, which therefore has to stay alive to the end of the test.
  const json::Value& task_data = at(task, "anyOf").items()[0];
  EXPECT_EQ(at(at(at(output_schema("list_tasks"), "anyOf").items()[0], "properties"), "tasks")
                .find("items")
                ->dump(),
            task_data.dump());
  // A task that may be absent is written as a choice between the shared task fragment and null, in
  // that order.
  EXPECT_EQ(at(at(at(at(output_schema("get_app_status"), "anyOf").items()[0], "properties"),
                  "running_task"),
               "anyOf")
                .dump(),
            json::Value::array({task_data, parse(R"({"type":"null"})")}).dump());
  // A name without a schema of its own still gets both alternatives, with a plain object as the
  // first. The lookup is exact, so wrong case or a trailing space lands here too.
  for (std::string_view other : {"nope", "GET_TASK_STATUS", "list_tasks ", ""})
    EXPECT_EQ(at(output_schema(other), "anyOf").items()[0].dump(), R"({"type":"object"})") << other;
  EXPECT_EQ(
      at(task, "anyOf").items()[1].dump_sorted(),
      R"({"properties":{"error":{"properties":{"code":{"type":"string"},"details":{"type":["object","null"]},)"
      R"("message":{"type":"string"},"reason":{"enum":["colmap_disabled","unsupported_input"],"type":"string"}},)"
      R"("required":["code","message"],"type":"object"}},"required":["error"],"type":"object"})");
  // Null has to appear in both lists: JSON Schema applies `enum` and `type` independently, and a
  // value must satisfy both.
  EXPECT_EQ(at(at(task_data, "properties"), "source").dump_sorted(),
            R"({"enum":["gui","mcp",null],"type":["string","null"]})");
  const json::Value reshoot = at(output_schema("inspect_reshoot_input"), "anyOf").items()[0];
  EXPECT_EQ(at(at(reshoot, "properties"), "source").dump(), R"({"type":["object","null"]})");
  const json::Value inspection = at(output_schema("inspect_generation_input"), "anyOf").items()[0];
  EXPECT_EQ(at(at(inspection, "properties"), "plan_is_estimate").dump(), R"({"const":true})");
  EXPECT_EQ(at(at(inspection, "properties"), "max_splats").dump(), R"({"type":"null"})");
}

TEST(Snake, ConvertsMemberNamesAtEveryDepthAndKeepsTexts) {
  const json::Value in = parse(
      R"({"taskId":1,"logsDirectory":2,"sha256Hex":3,"points3D":4,"GPUName":5,"URL":6,"Id":7,)"
      R"("already_snake":8,"kebab-case":9,"\u00c9cole":10,"list":[[{"runId":"someValue"}]]})");
  // Each ASCII capital becomes an underscore and its small letter, even at the start or within a
  // run: GPUName turns into _g_p_u_name and points3D into points3_d. Digits, hyphens and the
  // accented capital stay as they are. Only keys change, so the text "someValue" is kept.
  EXPECT_EQ(
      snake(in).dump_sorted(),
      R"({"_g_p_u_name":5,"_id":7,"_u_r_l":6,"already_snake":8,"kebab-case":9,"list":[[{"run_id":"someValue"}]],)"
      R"("logs_directory":2,"points3_d":4,"sha256_hex":3,"task_id":1,"École":10})");
  // Both keys map to task_id. The member already in that form wins whichever comes first, so the
  // value is 2 in both orders and the key appears once.
  EXPECT_EQ(snake(parse(R"({"taskId":1,"task_id":2})")).dump(), R"({"task_id":2})");
  EXPECT_EQ(snake(parse(R"({"task_id":2,"taskId":1})")).dump(), R"({"task_id":2})");
}

TEST(SanitizeServiceError, DropsPathMembersOnlyInsideDisplayValues) {
  ServiceError e("ENGINE_FAILED", "failed at /home/someone/projects/a.mp4");
  e.task_id = "t";
  // The details put similar members at two levels: the top level, which has to pass through
  // unchanged, and `pipelineError`, where path members are removed and the message text is
  // cleaned.
  e.details = parse(
      R"({"input_path":"/home/someone/x.mp4","Message":"/home/someone/y",)"
      R"("pipelineError":{"projectPath":"/p","logsDirectory":"/l","message":"at /home/someone/z","engine":"colmap"},)"
      R"("detail":7})");
  ServiceError safe = sanitize_service_error(e);
  EXPECT_EQ(safe.code, e.code);
  EXPECT_EQ(safe.task_id, e.task_id);
  EXPECT_EQ(safe.message.find("/home/someone"), std::string::npos);
  const json::Value& d = *safe.details;
  // `input_path` keeps its full path at this level, while `projectPath` inside `pipelineError`
  // disappears: the place decides, not the name alone.
  EXPECT_EQ(at(d, "input_path"), json::Value("/home/someone/x.mp4"));
  EXPECT_EQ(at(d, "Message"), json::Value("/home/someone/y"));
  EXPECT_EQ(at(d, "detail"), json::Value(7));
  const json::Value& pe = at(d, "pipelineError");
  EXPECT_EQ(pe.find("projectPath"), nullptr);
  EXPECT_EQ(pe.find("logsDirectory"), nullptr);
  EXPECT_EQ(at(pe, "message").as_string().find("/home/someone"), std::string::npos);
  EXPECT_EQ(at(pe, "engine"), json::Value("colmap"));
  // What counts is how the name ends, in upper or lower case: path, directory, root or roots. No
  // word boundary is needed, as xroot shows, and a match at the start is not enough, so pathCount
  // and rootCause are kept.
  for (std::string_view name : {"projectPath", "project_path", "PATH", "logsDirectory",
                                "input_roots", "xroot", "directory"})
    EXPECT_TRUE(path_like(name)) << name;
  for (std::string_view name : {"rootCause", "pathCount", "log-dir", "dir", "source"})
    EXPECT_FALSE(path_like(name)) << name;
}

}  // namespace
}  // namespace tz::app::mcp
