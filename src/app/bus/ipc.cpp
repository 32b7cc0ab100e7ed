/*
 * Routes named commands to their bodies and sees that each request gets one answer. The command
 * table looks up the name and runs the body on the calling thread or on the pool. The body answers
 * through a reply whose copies share one slot, so it may keep a copy and answer later. The
 * remaining functions word the errors for missing, invalid or unknown input.
 */
#include "app/bus/ipc.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "core/errors/error_ipc.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "core/threads/pool.h"

namespace tz::app::bus {

Answer Answer::library_error(const Error& e) {
  return error(error_to_ipc(e));
}

Answer Answer::service_error(const ServiceError& e) {
  return error(e.to_json());
}

std::string Answer::json_text() const {
  // Every structural character of JSON is ASCII, so decoding the whole text lossily touches
  // only the bytes inside strings that were not UTF-8 to begin with.
  return utf8::lossy(value.dump());
}

// State shared by the copies of a Reply. When the last copy goes unanswered, the destructor
// delivers an error, so the sender is not left waiting.
struct Reply::Slot {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  ~Slot() {
    if (!answered.load()) {
      spdlog::error("IPC command {} ended without an answer", command);
      deliver(Answer::error_text(fmt::format("command {} ended without an answer", command)));
    }
  }
};

Reply::Reply(std::string command, Deliver deliver)
    : slot_(std::make_shared<Slot>(std::move(command), std::move(deliver))) {}

void Reply::operator()(Answer answer) const {
  // The atomic exchange lets just one of several racing callers see false and deliver.
  if (slot_->answered.exchange(true)) {
    spdlog::warn("IPC command {} answered twice; the second answer is dropped", slot_->command);
    return;
  }
  slot_->deliver(std::move(answer));
}

bool Reply::answered() const {
  return slot_->answered.load();
}

const json::Value* Args::find(std::string_view key) const {
  // Arguments that are not an object behave as if the key were absent.
  return object_.is_object() ? object_.find(key) : nullptr;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, const Error& e) {
  const std::string* text = e.text();
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command,
                     text ? *text : e.display());
}

std::string Args::missing(std::string_view key) const {
  return missing_key_text(command_, key);
}

namespace {

bool holds_nul(const json::Value& v) {
  if (v.is_string()) return v.as_string().find('\0') != std::string::npos;
  // Recurses through arrays and objects, checking member names as well as values.
  for (const auto& item : v.items())
    if (holds_nul(item)) return true;
  for (const auto& m : v.members())
    if (m.key.find('\0') != std::string::npos || holds_nul(m.value)) return true;
  return false;
}

}  // namespace

std::optional<std::string> Args::nul_refusal(std::string_view key, const json::Value& v) const {
  if (!holds_nul(v)) return std::nullopt;
  return invalid(key, Error::message("text holds a NUL character"));
}

std::string Args::invalid(std::string_view key, const Error& e) const {
  return invalid_arg_text(command_, key, e);
}

Result<UuidArg> UuidArg::from_json(const json::Value& v) {
  auto id = json::read_uuid(v);
  if (!id) return std::unexpected(std::move(id).error());
  return UuidArg{std::move(*id)};
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string unbuilt_text(std::string_view name) {
  return fmt::format("Command {} is not available in this build", name);
}

// Registering a name again replaces both the earlier body and its inline setting.
void CommandTable::add(std::string name, Body body) {
  bodies_.insert_or_assign(std::move(name), Entry{std::move(body), false});
}

void CommandTable::add_inline(std::string name, Body body) {
  bodies_.insert_or_assign(std::move(name), Entry{std::move(body), true});
}

void CommandTable::add_unbuilt(std::string name) {
  // The text is built before the name is moved away. The command still counts as known: dispatch
  // returns true and the answer is an error.
  std::string text = unbuilt_text(name);
  add(std::move(name),
      [text](const Request&, const Reply& reply) { reply(Answer::error_text(text)); });
}

bool CommandTable::contains(std::string_view name) const {
  return bodies_.find(name) != bodies_.end();
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, body] : bodies_) out.push_back(name);
  return out;
}

namespace {

void run_body(const Body& body, const Request& request, const Reply& reply) {
  try {
    body(request, reply);
  } catch (const std::exception& e) {
    spdlog::error("IPC command {} failed: {}", request.name, e.what());
    // If the body had already answered before throwing, this second answer is dropped with a
    // warning.
    reply(Answer::error_text(fmt::format("command {} failed: {}", request.name, e.what())));
  }
}

}  // namespace

// False means the name is unknown and nothing was answered; a caller that wants its own error text
// must keep a copy of the reply. True means the body ran inline or was queued, not that it
// succeeded.
bool CommandTable::dispatch(Request request, Reply reply) const {
  auto it = bodies_.find(request.name);
  if (it == bodies_.end()) return false;
  if (it->second.inline_body) {
    run_body(it->second.body, request, reply);
    return true;
  }
  // The task owns copies of what it needs, since it may run after this call has returned.
  Body body = it->second.body;
  pool::submit([body = std::move(body), request = std::move(request), reply = std::move(reply)] {
    run_body(body, request, reply);
  });
  return true;
}

}  // namespace tz::app::bus
