#pragma once
// QuintavorError: the one error value of the pipeline library, with the zh-CN display texts that
// users see, and Result<T>, the return type of every fallible library operation.
#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/records/box.h"

namespace tz {

struct EngineProcessFailure;  // core/errors/failure.h

// Why an input was refused.
enum class InputAdmissionReason { ColmapDisabled, UnsupportedInput };
std::string_view to_json_string(InputAdmissionReason r);
std::string_view debug_name(InputAdmissionReason r);
std::string_view display_text(InputAdmissionReason r);
std::optional<InputAdmissionReason> input_admission_reason_from(std::string_view s);

// An operating-system I/O error: the errno value (0 for a custom error) and its text.
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int err);                 // "No such file or directory (os error 2)"
  static IoError custom(std::string message, int code = 0);  // message only
  bool not_found() const { return code == ENOENT; }
  std::string display() const;
};

class QuintavorError {
 public:
  enum class Kind {
    UnsupportedInput = 0,
    Context,
    EngineNotFound,
    EngineStartFailed,
    InvalidVideo,
    UnsupportedPath,
    Cancelled,
    Message,
    EngineFailed,
    TrainerOutOfMemory,
    GpuDeviceLost,
    EngineInterfaceUnsupported,
    Io,
    Json,
  };

  struct ContextPayload {
    std::string diagnostic;
    Box<QuintavorError> inner;
  };
  struct StartFailedPayload {
    std::string program;
    std::string os_error;
  };

  // Constructors, one per case.
  static QuintavorError unsupported_input(InputAdmissionReason r);
  static QuintavorError context(std::string diagnostic, QuintavorError inner);
  static QuintavorError engine_not_found(std::string program);
  static QuintavorError engine_start_failed(std::string program, std::string os_error);
  static QuintavorError invalid_video(std::string text);
  static QuintavorError unsupported_path(std::filesystem::path path);
  static QuintavorError cancelled();
  static QuintavorError message(std::string text);
  static QuintavorError engine_failed(EngineProcessFailure failure);
  static QuintavorError trainer_out_of_memory(std::string text);
  static QuintavorError gpu_device_lost(std::string text);
  static QuintavorError engine_interface_unsupported(std::string text);
  static QuintavorError io(IoError e);
  static QuintavorError io_errno(int err) { return io(IoError::from_errno(err)); }
  static QuintavorError json(std::string text);

  QuintavorError(const QuintavorError&);
  QuintavorError(QuintavorError&&) noexcept;
  QuintavorError& operator=(const QuintavorError&);
  QuintavorError& operator=(QuintavorError&&) noexcept;
  ~QuintavorError();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool is_cancelled() const { return innermost().kind() == Kind::Cancelled; }

  // Payload access; each returns nullptr when the case differs.
  const InputAdmissionReason* admission_reason() const;
  const ContextPayload* context_payload() const;
  const std::string* text() const;  // the single text of cases 2, 4, 7, 9, 10, 11, 13
  const StartFailedPayload* start_failed() const;
  const std::filesystem::path* path() const;
  const EngineProcessFailure* engine_failure() const;
  EngineProcessFailure* engine_failure();

  // The innermost error: Context layers followed to the first other case.
  const QuintavorError& innermost() const;
  // The I/O error when the innermost error is Io.
  const IoError* io_error() const;

  // The zh-CN text shown to the user.
  std::string display() const;

  // Wraps an I/O failure in a Context layer with a block of key=value diagnostic lines; any other
  // error is returned unchanged.
  QuintavorError with_io_diagnostic(std::string_view diagnostic) &&;
  // Attaches the failure of the previous attempt of the same external step to a retry's error.
  QuintavorError with_previous_attempt(QuintavorError previous) &&;
  // True when the trainer ran out of GPU memory.
  bool is_brush_oom() const;

 private:
  struct Cancelled_ {};
  using Text = std::string;
  struct NotFound_ { Text v; };
  struct InvalidVideo_ { Text v; };
  struct Message_ { Text v; };
  struct Oom_ { Text v; };
  struct DeviceLost_ { Text v; };
  struct Interface_ { Text v; };
  struct Json_ { Text v; };
  using Variant = std::variant<InputAdmissionReason, ContextPayload, NotFound_, StartFailedPayload,
                               InvalidVideo_, std::filesystem::path, Cancelled_, Message_,
                               Box<EngineProcessFailure>, Oom_, DeviceLost_, Interface_, IoError,
                               Json_>;
  explicit QuintavorError(Variant v);
  Variant v_;
};

using Error = QuintavorError;

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_message(std::string text) {
  return std::unexpected<Error>(Error::message(std::move(text)));
}
inline std::unexpected<Error> fail_errno(int err) {
  return std::unexpected<Error>(Error::io_errno(err));
}

// Unwraps a Result inside a function that itself returns a Result or Status.
#define TZ_TRY(var, expr)                                       \
  auto var##_result_ = (expr);                                  \
  if (!var##_result_) return std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)
#define TZ_CHECK(expr)                                          \
  do {                                                          \
    auto tz_check_result_ = (expr);                             \
    if (!tz_check_result_) return std::unexpected(std::move(tz_check_result_).error()); \
  } while (0)

}  // namespace tz
