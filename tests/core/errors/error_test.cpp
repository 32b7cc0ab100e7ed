/*
 * Checks how Error values turn into display text, gather I/O diagnostics and earlier attempts, are
 * recognised as running out of memory, and become IPC values. The attempt tests start from
 * failure_with, which gives engine failures that differ only in their detail text. Attaching a
 * previous attempt depends on the kinds of both errors: it may extend a list, add a context or
 * change nothing. Display strings are compared in full in several places, so a change of wording,
 * line order or numbering shows up here.
 */
#include "core/errors/error.h"

#include <gtest/gtest.h>

#include "core/errors/error_ipc.h"
#include "core/errors/failure.h"

namespace tz {
namespace {

// Termination fields other than the exit code keep their defaults, which is why the header
// rendered for such a failure ends in "exit_code: Some(1)" with no signal part.
EngineProcessFailure failure_with(std::string detail) {
  EngineProcessFailure f;
  f.label = "mapper";
  f.detail = std::move(detail);
  f.engine = kEngineColmap;
  f.termination.exit_code = 1;
  return f;
}

TEST(Error, DisplayTexts) {
  struct Case {
    Error e;
    const char* text;
  };
  const Case cases[] = {
      {Error::unsupported_input(InputAdmissionReason::ColmapDisabled),
       "暂不支持导入 COLMAP 文件或文件夹。"},
      {Error::engine_not_found("/opt/colmap"), "找不到本地处理引擎：/opt/colmap"},
      {Error::engine_start_failed("/x", "Permission denied (os error 13)"),
       "本地处理引擎无法启动：/x（Permission denied (os error 13)）"},
      {Error::invalid_video("bad"), "视频无效：bad"},
      {Error::unsupported_path("/a b"), "不支持的文件路径：/a b"},
      {Error::cancelled(), "任务已取消"},
      {Error::message("m"), "外部进程执行失败：m"},
      {Error::trainer_out_of_memory("t"), "Brush 显存不足：t"},
      {Error::engine_interface_unsupported("v"), "当前引擎版本不支持安全接入：v"},
      {Error::io_errno(ENOENT), "文件读写失败：No such file or directory (os error 2)"},
      {Error::json("j"), "无法解析引擎输出：j"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
  // Only the end is compared: the caller's text has to stand on a line of its own after the
  // advice.
  EXPECT_TRUE(Error::gpu_device_lost("x").display().ends_with("后重试。\nx"));
}

TEST(Error, IoDiagnosticsNestOutward) {
  // Each call adds its line below the earlier ones, so "a" comes before "b", and the original
  // errno stays readable through the wrapping.
  Error e = Error::io_errno(EACCES).with_io_diagnostic("a").with_io_diagnostic("b");
  EXPECT_EQ(e.display(), "文件读写失败：Permission denied (os error 13)\na\nb");
  EXPECT_EQ(e.io_error()->code, EACCES);
  // Only I/O errors take a diagnostic here; a message error comes back with its text unchanged.
  Error m = Error::message("x").with_io_diagnostic("dropped");
  EXPECT_EQ(m.display(), "外部进程执行失败：x");
}

TEST(Error, PreviousAttempts) {
  // Both failed engine runs: the earlier one is attached.
  Error both = Error::engine_failed(failure_with("two"))
                   .with_previous_attempt(Error::engine_failed(failure_with("one")));
  ASSERT_TRUE(both.engine_failure());
  EXPECT_EQ(both.engine_failure()->earlier_attempts.size(), 1u);
  // The attempt number is one more than the count of attached earlier attempts: one attached gives
  // 2, and a failure with none is shown as attempt 1.
  EXPECT_TRUE(both.display().starts_with("COLMAP mapper attempt 2: "));

  // An I/O error gets the earlier failure as sanitized context.
  Error io = Error::io_errno(EIO).with_previous_attempt(
      Error::engine_failed(failure_with("open /home/me/db failed\npassword=1")));
  ASSERT_TRUE(io.context_payload());
  const std::string& diag = io.context_payload()->diagnostic;
  // Redaction works at two levels: a private path is replaced within its line, so "open" and
  // "failed" survive, while a line holding a password is replaced whole.
  EXPECT_EQ(diag,
            "previous_attempt_context_only=true\nCOLMAP mapper attempt 1: exit_code: Some(1)\n"
            "open [REDACTED] failed\n[REDACTED_PRIVATE_LINE]");
  // The cut is 2048 characters, not bytes.
  Error big = Error::io_errno(EIO).with_previous_attempt(
      Error::engine_failed(failure_with(std::string(3000, 'x'))));
  // The last newline ends the attempt header, so what follows is the run of x. The 44-character
  // header counts towards the limit and the marker line above it does not, which leaves 2048 - 44
  // = 2004 of the 3000 characters.
  size_t nl = big.context_payload()->diagnostic.rfind('\n');
  EXPECT_EQ(big.context_payload()->diagnostic.size() - nl - 1,
            2048 - std::string("COLMAP mapper attempt 1: exit_code: Some(1)\n").size());

  // A cancellation stays a cancellation; an earlier engine failure must not turn it into something
  // a caller would report as a failure.
  EXPECT_TRUE(Error::cancelled()
                  .with_previous_attempt(Error::engine_failed(failure_with("x")))
                  .is(Error::Kind::Cancelled));
  // Only engine failures enter the list of earlier attempts, so an I/O error given as the previous
  // attempt leaves it empty.
  EXPECT_TRUE(Error::engine_failed(failure_with("x"))
                  .with_previous_attempt(Error::io_errno(EIO))
                  .engine_failure()
                  ->earlier_attempts.empty());
}

TEST(Error, BrushOom) {
  // The check looks through nested contexts, here two levels deep.
  EXPECT_TRUE(
      Error::context("a", Error::context("b", Error::trainer_out_of_memory("x"))).is_brush_oom());
  // For an engine failure the kind field decides. The detail is the same in both checks, and a
  // plain message that merely spells the kind's name does not count.
  EngineProcessFailure f = failure_with("d");
  f.kind = "brush_out_of_memory";
  EXPECT_TRUE(Error::engine_failed(f).is_brush_oom());
  f.kind = "brush_gpu";
  EXPECT_FALSE(Error::engine_failed(f).is_brush_oom());
  EXPECT_FALSE(Error::message("brush_out_of_memory").is_brush_oom());
}

TEST(Error, IpcForm) {
  // Unsupported input becomes an object with its keys in the order code, reason, message, while a
  // cancellation is a bare JSON string holding the display text. Readers of this form have to
  // accept both shapes.
  EXPECT_EQ(
      error_to_ipc(Error::unsupported_input(InputAdmissionReason::ColmapDisabled)).dump(),
      R"({"code":"UNSUPPORTED_INPUT","reason":"colmap_disabled","message":"暂不支持导入 COLMAP 文件或文件夹。"})");
  EXPECT_EQ(error_to_ipc(Error::cancelled()).dump(), R"("任务已取消")");
}

}  // namespace
}  // namespace tz
