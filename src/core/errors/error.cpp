/*
 * Builds, inspects and renders the library's error value, a variant whose index doubles as its
 * kind. Factories, accessors and the text lookup all address alternatives by number, so the Kind
 * enum, the variant's type list and these indexes must change together. Context layers wrap an
 * error in diagnostic text; innermost looks through them, and io_error and is_brush_oom build on
 * it, whereas the other payload accessors see only the outermost case. The rvalue-qualified
 * methods consume the error and return its replacement.
 */
#include "core/errors/error.h"

#include <cstring>

#include <fmt/format.h>

#include "core/errors/failure.h"
#include "core/text/redact.h"
#include "core/text/utf8.h"

namespace tz {

// input_admission_reason_from parses these strings back, so both must stay in step. The
// conditional treats every value but ColmapDisabled as unsupported input, here and in the next two
// functions, so a third reason needs its own branch in each.
std::string_view to_json_string(InputAdmissionReason r) {
  return r == InputAdmissionReason::ColmapDisabled ? "colmap_disabled" : "unsupported_input";
}
std::string_view debug_name(InputAdmissionReason r) {
  return r == InputAdmissionReason::ColmapDisabled ? "ColmapDisabled" : "UnsupportedInput";
}
std::string_view display_text(InputAdmissionReason r) {
  return r == InputAdmissionReason::ColmapDisabled
             ? "暂不支持导入 COLMAP 文件或文件夹。"
             : "不支持所选文件或文件夹，请选择当前入口支持的文件类型。";
}
// The match is exact: the debug spelling "ColmapDisabled" yields nullopt.
std::optional<InputAdmissionReason> input_admission_reason_from(std::string_view s) {
  if (s == "colmap_disabled") return InputAdmissionReason::ColmapDisabled;
  if (s == "unsupported_input") return InputAdmissionReason::UnsupportedInput;
  return std::nullopt;
}

IoError IoError::from_errno(int err) {
  return IoError{err, fmt::format("{} (os error {})", std::strerror(err), err)};
}
// The code is kept for callers to test but is not added to the text, unlike in from_errno.
IoError IoError::custom(std::string message, int code) { return IoError{code, std::move(message)}; }
std::string IoError::display() const { return message; }

// The special members are defined here because the header only forward-declares
// EngineProcessFailure, and copying or destroying the boxed failure needs its complete type.
QuintavorError::QuintavorError(Variant v) : v_(std::move(v)) {}
QuintavorError::QuintavorError(const QuintavorError&) = default;
QuintavorError::QuintavorError(QuintavorError&&) noexcept = default;
QuintavorError& QuintavorError::operator=(const QuintavorError&) = default;
QuintavorError& QuintavorError::operator=(QuintavorError&&) noexcept = default;
QuintavorError::~QuintavorError() = default;

// The explicit index selects the alternative, and kind() is that same number cast to the enum.
QuintavorError QuintavorError::unsupported_input(InputAdmissionReason r) { return QuintavorError(Variant(std::in_place_index<0>, r)); }
// The inner error is boxed because a variant cannot directly contain the type it is part of.
QuintavorError QuintavorError::context(std::string diagnostic, QuintavorError inner) {
  return QuintavorError(Variant(std::in_place_index<1>, ContextPayload{std::move(diagnostic), Box<QuintavorError>(std::move(inner))}));
}
QuintavorError QuintavorError::engine_not_found(std::string program) { return QuintavorError(Variant(std::in_place_index<2>, NotFound_{std::move(program)})); }
QuintavorError QuintavorError::engine_start_failed(std::string program, std::string os_error) {
  return QuintavorError(Variant(std::in_place_index<3>, StartFailedPayload{std::move(program), std::move(os_error)}));
}
QuintavorError QuintavorError::invalid_video(std::string text) { return QuintavorError(Variant(std::in_place_index<4>, InvalidVideo_{std::move(text)})); }
QuintavorError QuintavorError::unsupported_path(std::filesystem::path path) { return QuintavorError(Variant(std::in_place_index<5>, std::move(path))); }
QuintavorError QuintavorError::cancelled() { return QuintavorError(Variant(std::in_place_index<6>, Cancelled_{})); }
QuintavorError QuintavorError::message(std::string text) { return QuintavorError(Variant(std::in_place_index<7>, Message_{std::move(text)})); }
QuintavorError QuintavorError::engine_failed(EngineProcessFailure failure) {
  return QuintavorError(Variant(std::in_place_index<8>, Box<EngineProcessFailure>(std::move(failure))));
}
QuintavorError QuintavorError::trainer_out_of_memory(std::string text) { return QuintavorError(Variant(std::in_place_index<9>, Oom_{std::move(text)})); }
QuintavorError QuintavorError::gpu_device_lost(std::string text) { return QuintavorError(Variant(std::in_place_index<10>, DeviceLost_{std::move(text)})); }
QuintavorError QuintavorError::engine_interface_unsupported(std::string text) { return QuintavorError(Variant(std::in_place_index<11>, Interface_{std::move(text)})); }
QuintavorError QuintavorError::io(IoError e) { return QuintavorError(Variant(std::in_place_index<12>, std::move(e))); }
QuintavorError QuintavorError::json(std::string text) { return QuintavorError(Variant(std::in_place_index<13>, Json_{std::move(text)})); }

const InputAdmissionReason* QuintavorError::admission_reason() const { return std::get_if<0>(&v_); }
const QuintavorError::ContextPayload* QuintavorError::context_payload() const { return std::get_if<1>(&v_); }
const QuintavorError::StartFailedPayload* QuintavorError::start_failed() const { return std::get_if<3>(&v_); }
const std::filesystem::path* QuintavorError::path() const { return std::get_if<5>(&v_); }
// Finds a failure only when it is the outermost case; one wrapped in a Context layer gives
// nullptr. The double dereference goes from the variant's slot to the box, then to the failure.
const EngineProcessFailure* QuintavorError::engine_failure() const {
  auto* b = std::get_if<8>(&v_);
  return b ? &**b : nullptr;
}
EngineProcessFailure* QuintavorError::engine_failure() {
  auto* b = std::get_if<8>(&v_);
  return b ? &**b : nullptr;
}

// The I/O case is absent because its message comes with a code; io_error() gives access to both.
const std::string* QuintavorError::text() const {
  switch (v_.index()) {
    case 2: return &std::get<2>(v_).v;
    case 4: return &std::get<4>(v_).v;
    case 7: return &std::get<7>(v_).v;
    case 9: return &std::get<9>(v_).v;
    case 10: return &std::get<10>(v_).v;
    case 11: return &std::get<11>(v_).v;
    case 13: return &std::get<13>(v_).v;
    default: return nullptr;
  }
}

// The reference points into this error, so it must not outlive it or be used after the error is
// moved from.
const QuintavorError& QuintavorError::innermost() const {
  const QuintavorError* e = this;
  while (auto* c = e->context_payload()) e = &*c->inner;
  return *e;
}

const IoError* QuintavorError::io_error() const { return std::get_if<12>(&innermost().v_); }

std::string QuintavorError::display() const {
  switch (kind()) {
    case Kind::UnsupportedInput: return std::string(display_text(std::get<0>(v_)));
    case Kind::Context: {
      const auto& c = std::get<1>(v_);
      // The inner text comes first, so with nested layers the outermost diagnostic ends up last:
      // "b" around "a" around an I/O error prints the I/O sentence, then "a", then "b".
      return c.inner->display() + "\n" + c.diagnostic;
    }
    case Kind::EngineNotFound: return fmt::format("找不到本地处理引擎：{}", std::get<2>(v_).v);
    case Kind::EngineStartFailed: {
      const auto& s = std::get<3>(v_);
      return fmt::format("本地处理引擎无法启动：{}（{}）", s.program, s.os_error);
    }
    case Kind::InvalidVideo: return fmt::format("视频无效：{}", std::get<4>(v_).v);
    case Kind::UnsupportedPath: return fmt::format("不支持的文件路径：{}", std::get<5>(v_).string());
    case Kind::Cancelled: return "任务已取消";
    case Kind::Message: return fmt::format("外部进程执行失败：{}", std::get<7>(v_).v);
    case Kind::EngineFailed: return std::get<8>(v_)->display();
    case Kind::TrainerOutOfMemory: return fmt::format("Brush 显存不足：{}", std::get<9>(v_).v);
    case Kind::GpuDeviceLost:
      return fmt::format(
          "Splat 训练期间显卡设备连接中断。请接通电源、关闭占用显卡的软件，并在 Windows 图形设置中将 "
          "brush_app.exe 设为高性能后重试。\n{}",
          std::get<10>(v_).v);
    case Kind::EngineInterfaceUnsupported: return fmt::format("当前引擎版本不支持安全接入：{}", std::get<11>(v_).v);
    case Kind::Io: return fmt::format("文件读写失败：{}", std::get<12>(v_).display());
    case Kind::Json: return fmt::format("无法解析引擎输出：{}", std::get<13>(v_).v);
  }
  // The switch has no default; this line only covers a value outside the enumerators.
  return {};
}

QuintavorError QuintavorError::with_io_diagnostic(std::string_view diagnostic) && {
  // The test looks through existing layers, so an I/O error that is already wrapped gains a
  // further layer.
  if (!io_error()) return std::move(*this);
  return context(std::string(diagnostic), std::move(*this));
}

// Only a previous error whose outermost case is an engine failure is attached. How depends on this
// error: an engine failure stores it as a structured earlier attempt, an I/O error gets it as
// diagnostic text, and any other kind is returned unchanged.
QuintavorError QuintavorError::with_previous_attempt(QuintavorError previous) && {
  EngineProcessFailure* prev = previous.engine_failure();
  if (!prev) return std::move(*this);
  if (EngineProcessFailure* mine = engine_failure()) {
    // Moves the whole failure, including any earlier attempts it carries itself.
    mine->earlier_attempts.push_back(std::move(*prev));
    return std::move(*this);
  }
  if (!io_error()) return std::move(*this);
  // Caps the quoted text at 2048 characters so that a long engine report does not swamp the I/O
  // error.
  std::string text(utf8::first_chars(prev->display(), 2048));
  std::string clean = redact::sanitize(text, {});
  // The leading marker line tells a reader that what follows describes the earlier attempt, not
  // the cause of this error.
  return std::move(*this).with_io_diagnostic("previous_attempt_context_only=true\n" + clean);
}

// Memory exhaustion has two forms: its own error kind, or an engine failure whose optional kind
// string is "brush_out_of_memory". An engine failure with no kind set counts as false.
bool QuintavorError::is_brush_oom() const {
  const QuintavorError& e = innermost();
  if (e.kind() == Kind::TrainerOutOfMemory) return true;
  if (const auto* f = e.engine_failure()) return f->kind && *f->kind == "brush_out_of_memory";
  return false;
}

}  // namespace tz
