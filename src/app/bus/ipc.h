#pragma once
// The IPC bus between the embedded web interface and the native core, without any window code:
// a request (a command name with a JSON argument object, or a raw body with its headers), the one
// answer it gets, the reader of a command's arguments with the page-facing error texts, the
// command table that routes names to bodies, and the sink through which native code sends events
// to the page. The window shell carries requests and answers; everything else lives here.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"

namespace tz::app::bus {

// A raw-body request's payload and its request headers (names in lower case).
struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;
};

struct Request {
  std::string name;
  json::Value args = json::Value::object();  // the argument object (empty for raw bodies)
  std::optional<RawBody> raw;
};

// What goes back to the page: a JSON value, the raw bytes of a chunk, or an error value (a JSON
// string or object, in the form of the failing command's error type).
struct Answer {
  enum class Kind { Value, Bytes, Error };
  Kind kind = Kind::Value;
  json::Value value;
  std::string bytes;

  static Answer ok(json::Value v) { return {Kind::Value, std::move(v), {}}; }
  static Answer raw(std::string b) { return {Kind::Bytes, json::Value(), std::move(b)}; }
  static Answer error(json::Value v) { return {Kind::Error, std::move(v), {}}; }
  static Answer error_text(std::string text) { return error(json::Value(std::move(text))); }
  // The three error forms of the command layer at the IPC boundary.
  static Answer library_error(const Error& e);
  static Answer service_error(const ServiceError& e);

  // The answer's JSON text for the page. A text that is not valid UTF-8 (a path from the file
  // system, say) is written lossily, each invalid sequence as U+FFFD, so that no answer is ever
  // unwritable; the bytes of a chunk are not JSON and are not touched.
  std::string json_text() const;
};

// The one answer of a request. Copies share one slot: the first answer is delivered, any later
// one is dropped with a logged warning; when the last copy goes away unanswered, the request is
// answered with "command {name} ended without an answer", so that every request is answered
// exactly once.
class Reply {
 public:
  using Deliver = std::function<void(Answer)>;
  Reply(std::string command, Deliver deliver);
  void operator()(Answer answer) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// The argument errors every command body gives: "command {name} missing required key {key}" and
// "invalid args `{key}` for command `{name}`: {reason}" (the error's own text where it has one).
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, const Error& e);

// Reads a command's JSON arguments by key. A missing required key gives "command {name} missing
// required key {key}", a value that does not convert "invalid args `{key}` for command `{name}`:
// {reason}"; an optional key may be missing or null, both meaning not given.
class Args {
 public:
  Args(std::string_view command, const json::Value& object) : command_(command), object_(object) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return convert<T>(key, *v);
  }
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = convert<T>(key, *v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }

 private:
  const json::Value* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, const Error& e) const;
  // A text holding a NUL anywhere in the value (a path would be read cut short at it).
  std::optional<std::string> nul_refusal(std::string_view key, const json::Value& v) const;
  template <class T>
  std::expected<T, std::string> convert(std::string_view key, const json::Value& v) const {
    if (auto refused = nul_refusal(key, v)) return std::unexpected(std::move(*refused));
    auto r = json::decode<T>(v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::move(*r);
  }

  std::string command_;
  const json::Value& object_;
};

// A UUID argument in any standard text form, kept in its hyphenated lower-case form.
struct UuidArg {
  std::string text;
  static Result<UuidArg> from_json(const json::Value& v);
};

// A command body: reads its arguments and answers once through the reply. Bodies run on the
// command pool, never on the window's event loop.
using Body = std::function<void(const Request&, const Reply&)>;

class CommandTable {
 public:
  void add(std::string name, Body body);
  // A command whose body runs inside dispatch, on the caller's thread, and answers before
  // dispatch returns: for a body that only flips a flag (a stop request), which must take effect
  // at once even while every worker of the command pool is busy.
  void add_inline(std::string name, Body body);
  // A command whose body is not built yet: it answers "Command {name} is not available in this
  // build", never "not found".
  void add_unbuilt(std::string name);

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;
  // Exact, case-sensitive match. A known command's body is started on the command pool (an
  // inline one is run here) and true is returned at once; an unknown name returns false and runs
  // nothing (the caller answers it with not_found_text).
  bool dispatch(Request request, Reply reply) const;

 private:
  struct Entry {
    Body body;
    bool inline_body = false;
  };
  std::map<std::string, Entry, std::less<>> bodies_;
};

std::string not_found_text(std::string_view name);  // "Command {name} not found"
std::string unbuilt_text(std::string_view name);  // "Command {name} is not available in this build"

// Native code's way to the page: an event name with its JSON payload, delivered to every
// listener of the page in the main web view. Implementations may be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

}  // namespace tz::app::bus
