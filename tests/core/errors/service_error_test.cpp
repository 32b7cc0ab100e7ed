/*
 * Checks how errors from the library, file I/O and the JSON reader become a ServiceError, and how
 * that is shown as text, JSON and debug output. A conversion picks a code and a message, and a
 * reason is added for unsupported input. display() then joins code and message, while to_json()
 * and to_ipc() write sorted keys. Front ends match on the codes, so the tables compare them
 * literally.
 */
#include "core/errors/service_error.h"

#include <gtest/gtest.h>

#include "core/records/json.h"

namespace tz {
namespace {

// One row per conversion road: the library error, then the code, message and display form the
// front ends show.
TEST(ServiceError, LibraryErrorsConvertToCodeMessageAndDisplay) {
  // The message is an owning string because some rows take it from the display() of a temporary; a
  // pointer into that would dangle once the table is built.
  struct Case {
    Error error;
    const char* code;
    std::string message;
  };
  // A message becomes a code only if it is a known code, alone or followed by a colon and text. A
  // shortened code such as INPUT_CHANGE, lower case or ordinary prose falls back to TASK_ERROR
  // with the library's display text.
  const Case cases[] = {
      {Error::message("INPUT_CHANGED"), "INPUT_CHANGED", "INPUT_CHANGED"},
      {Error::message("INPUT_CHANGED: 素材文件已发生变化"), "INPUT_CHANGED",
       "INPUT_CHANGED: 素材文件已发生变化"},
      {Error::message("CONFIRMATION_REQUIRED"), "CONFIRMATION_REQUIRED", "CONFIRMATION_REQUIRED"},
      {Error::message("INPUT_CHANGE"), "TASK_ERROR", Error::message("INPUT_CHANGE").display()},
      {Error::message("input_changed: x"), "TASK_ERROR",
       Error::message("input_changed: x").display()},
      {Error::message("Invalid generation policy"), "TASK_ERROR",
       Error::message("Invalid generation policy").display()},
      {Error::cancelled(), "TASK_ERROR", Error::cancelled().display()},
      {Error::unsupported_input(InputAdmissionReason::ColmapDisabled), "UNSUPPORTED_INPUT",
       "暂不支持导入 COLMAP 文件或文件夹。"},
      {Error::unsupported_input(InputAdmissionReason::UnsupportedInput), "UNSUPPORTED_INPUT",
       "不支持所选文件或文件夹，请选择当前入口支持的文件类型。"},
  };
  for (const Case& c : cases) {
    const ServiceError e = ServiceError::from_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
    // The message keeps its own code prefix, so the code can appear twice: "INPUT_CHANGED:
    // INPUT_CHANGED: ..." is expected for the second row.
    EXPECT_EQ(e.display(), std::string(c.code) + ": " + c.message);
    EXPECT_FALSE(e.task_id || e.run_id || e.details);
    // A reason is present exactly for the UNSUPPORTED_INPUT rows.
    EXPECT_EQ(e.reason.has_value(), std::string_view(c.code) == "UNSUPPORTED_INPUT");
  }
}

TEST(ServiceError, FixedCodesAndTheirDisplayForms) {
  EXPECT_EQ(ServiceError("TASK_NOT_FOUND", "任务不存在").display(), "TASK_NOT_FOUND: 任务不存在");
  EXPECT_EQ(ServiceError::from_io(IoError::from_errno(ENOENT)).code, "IO_ERROR");
  EXPECT_EQ(ServiceError::from_io(IoError::from_errno(ENOENT)).message,
            IoError::from_errno(ENOENT).display());

  // A JSON reader error keeps its own text, line and column included, not the engine-output
  // wrapper of the library's display text.
  auto bad = json::parse("{\"a\": }");
  // Stops the test here if the text parsed after all, since the next step reads the error.
  ASSERT_FALSE(bad);
  const ServiceError e = ServiceError::from_json_error(bad.error());
  EXPECT_EQ(e.code, "INVALID_DATA");
  EXPECT_EQ(e.message, *bad.error().text());
  EXPECT_NE(e.message.find("line 1 column"), std::string::npos);

  const ServiceError busy = ServiceError::task_busy("6f1b2c3d-0000-4000-8000-000000000001", {});
  EXPECT_EQ(busy.display(), "TASK_BUSY: 已有任务正在运行");
  // The second argument was empty, and the run id still appears, as null.
  EXPECT_EQ(busy.to_json().dump(),
            R"({"code":"TASK_BUSY","message":"已有任务正在运行","run_id":null,)"
            R"("task_id":"6f1b2c3d-0000-4000-8000-000000000001"})");
}

TEST(ServiceError, JsonFormSortsKeysAndLeavesOutAbsentReasonAndDetails) {
  const ServiceError refused =
      ServiceError::from_error(Error::unsupported_input(InputAdmissionReason::ColmapDisabled));
  // Absent fields are handled in two ways: task_id and run_id are written as null, so the keys can
  // be relied on, while details is left out altogether.
  EXPECT_EQ(refused.to_json().dump(),
            R"({"code":"UNSUPPORTED_INPUT","message":"暂不支持导入 COLMAP 文件或文件夹。",)"
            R"("reason":"colmap_disabled","run_id":null,"task_id":null})");

  ServiceError detailed("IO_ERROR", "x");
  detailed.run_id = "00000000-0000-4000-8000-00000000000a";
  json::Value details = json::Value::object();
  details.set("operation", "read_retry_state");
  detailed.details = details;
  // With details present, its key takes its sorted place between code and message.
  EXPECT_EQ(detailed.to_ipc().dump(),
            R"({"code":"IO_ERROR","details":{"operation":"read_retry_state"},"message":"x",)"
            R"("run_id":"00000000-0000-4000-8000-00000000000a","task_id":null})");

  // The details' own objects list their keys sorted too, at every level.
  ServiceError nested("IO_ERROR", "x");
  json::Value inner = json::Value::object();
  // The keys are set in reverse alphabetical order on purpose: output in insertion order would put
  // pathRole first. The same object is placed under a key and inside an array, so sorting has to
  // reach through both.
  inner.set("pathRole", "project_state");
  inner.set("operation", "read_retry_state");
  json::Value outer = json::Value::object();
  outer.set("preparation", inner);
  outer.set("list", json::Value::array({inner}));
  outer.set("code", "IO_ERROR");
  nested.details = outer;
  EXPECT_EQ(nested.to_ipc().dump(),
            R"({"code":"IO_ERROR","details":{"code":"IO_ERROR","list":[{"operation":)"
            R"("read_retry_state","pathRole":"project_state"}],"preparation":{"operation":)"
            R"("read_retry_state","pathRole":"project_state"}},"message":"x","run_id":null,)"
            R"("task_id":null})");
  // The debug form keeps a fixed field order with reason before message, unlike the sorted JSON,
  // and shows absent fields as None instead of dropping them.
  EXPECT_EQ(detailed.debug(),
            "ServiceError { code: \"IO_ERROR\", reason: None, message: \"x\", task_id: None, "
            "run_id: Some(\"00000000-0000-4000-8000-00000000000a\"), details: "
            "Some({\"operation\":\"read_retry_state\"}) }");
}

}  // namespace
}  // namespace tz
