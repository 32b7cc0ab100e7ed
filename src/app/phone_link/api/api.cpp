/*
 * Answers a request by splitting its path, matching the segments to a route, checking the method
 * and calling pairing, hello or an upload endpoint. Pairing trades a short-lived code for a random
 * key, of which the device list keeps only the SHA-256 digest. Later requests send that key in
 * their header, and authentication hashes it again to find the device. The list is read from the
 * store on each use, and pairing rewrites it under the shared lock, while the code has a lock of
 * its own.
 */
#include "app/phone_link/api/api.h"

#include <spdlog/spdlog.h>

#include <ctime>

#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/text/utf8.h"

namespace tz::app::phone_link {

namespace {

std::string reader_text(const Error& e) {
  if (const std::string* t = e.text()) return *t;
  return e.display();
}

struct PairBody {
  std::string pair;
  std::string deviceName;
  std::string deviceId;
  static Result<PairBody> from_json(const json::Value& v);
};

constexpr auto kPairBody = json::record<PairBody>(
    "PairBody", json::array_form, json::field("pair", &PairBody::pair, json::required),
    json::field("deviceName", &PairBody::deviceName, json::required),
    json::field("deviceId", &PairBody::deviceId, json::required));

// Compares the whole length whatever the first difference.
bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && crypto::equal_constant_time(a, b);
}

std::string clean_device_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    // The cap counts kept characters, so dropped ones do not use it up: "a_b" becomes "ab", and an
    // id with nothing usable becomes empty, which pairing refuses.
    if (out.size() == 64) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
      out.push_back(c);
  }
  return out;
}

std::string clean_device_name(std::string_view name) {
  std::string out;
  // Counts code points, not bytes, so 60 three-byte characters give a 180-byte name and no
  // character is cut in half.
  size_t kept = 0;
  size_t pos = 0;
  while (pos < name.size() && kept < 60) {
    const char32_t c = utf8::decode_at(name, pos);
    // Drops the control characters 0 to 31 and 127 to 159. Skipping relies on the decode above
    // having moved `pos` on, as nothing else in the loop does.
    if (c < 32 || (c >= 127 && c < 160)) continue;
    utf8::append(out, c);
    ++kept;
  }
  return out;
}

int64_t unix_now(const Shared& shared) {
  return shared.unix_seconds ? shared.unix_seconds() : static_cast<int64_t>(std::time(nullptr));
}

HttpResponse ok_json(const json::Value& v) {
  return HttpResponse::json(200, v.dump());
}

HttpResponse pair(Shared& shared, const PairBody& body) {
  const ApiError wrong{401, "unauthorized",
                       "The pairing code is wrong or expired. Show a new code on the PC."};
  {
    // Check and reset share one hold of the lock, so two requests with the same code cannot both
    // pass. It is released before the device list's lock is taken, so the two are not nested here.
    std::lock_guard lock(shared.pairing_lock);
    const bool valid = shared.pairing && same_bytes(body.pair, shared.pairing->code) &&
                       shared.monotonic() - shared.pairing->created < kCodeLifetime;
    if (!valid) return wrong.response();
    // The code is spent before the steps below, so a request that then fails, for example for an
    // empty device id, needs a new code.
    shared.pairing.reset();  // each code pairs at most one phone
  }
  const std::string id = clean_device_id(body.deviceId);
  if (id.empty()) return bad_request("Missing device id.").response();
  const std::string name = clean_device_name(body.deviceName);
  auto key = random_token();
  if (!key) return internal(key.error().message).response();
  // Held from the load to the save: two pairings that interleaved would each write back their own
  // copy of the list, and one phone would be lost.
  std::lock_guard lock(shared.lock);
  auto state = shared.store.load_state();
  if (!state) return internal(state.error().message).response();
  // Pairing the same device id again replaces its entry, so the key it had before stops working.
  std::erase_if(state->devices, [&](const Device& d) { return d.deviceId == id; });
  state->devices.push_back(Device{id, utf8::trim(name).empty() ? "Phone" : name,
                                  crypto::sha256_hex(*key), unix_now(shared)});
  // The key goes out only once its digest is saved. The reply is the one place it appears in full,
  // so a phone that loses it has to pair again.
  if (auto saved = shared.store.save_state(*state); !saved)
    return internal(saved.error().message).response();
  json::Value reply = json::Value::object();
  reply.set("deviceKey", *key);
  reply.set("name", state->pcName);
  reply.set("pcId", state->pcId);
  return ok_json(reply);
}

HttpResponse hello(Shared& shared, const HttpRequest& request) {
  auto device = authed(shared, request);
  if (!device) return device.error().response();
  auto state = shared.store.load_state();
  if (!state) return internal(state.error().message).response();
  json::Value reply = json::Value::object();
  reply.set("name", state->pcName);
  reply.set("pcId", state->pcId);
  reply.set("v", 1);
  return ok_json(reply);
}

std::optional<uint64_t> parse_index(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the sum below cannot overflow. Leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path[0] != '/') return parts;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    // Empty segments are kept: "/v1/hello/" gives "v1", "hello" and "", three parts, and so
    // matches no route. The parts are views into the request's path and must not outlive it.
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

class Router final : public HttpApp {
 public:
  explicit Router(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Dispatch begin(const HttpRequest& request) override {
    Shared& shared = *shared_;
    const std::string& m = request.method;
    const auto parts = split_path(request.path);
    // Called once the path has matched, so a wrong method gives 405 instead of 404 and the
    // handler, with its authentication, does not run.
    auto only = [&](std::string_view method, auto handle) -> Dispatch {
      if (m != method) return Dispatch::now(HttpResponse::empty(405));
      return handle();
    };
    const size_t n = parts.size();
    if (n < 2 || parts[0] != "v1") return Dispatch::now(HttpResponse::empty(404));
    if (n == 2 && parts[1] == "pair")
      return only("POST", [&] {
        // The callback runs after the body has arrived and holds the shared state by reference, so
        // that state must outlive the dispatch.
        return json_body<PairBody>(request,
                                   [&shared](PairBody body) { return pair(shared, body); });
      });
    if (n == 2 && parts[1] == "hello")
      return only("GET", [&] { return Dispatch::now(hello(shared, request)); });
    if (n == 2 && parts[1] == "sessions")
      return only("POST", [&] { return create_session(shared, request); });
    if (n == 4 && parts[1] == "sessions" && parts[3] == "complete" && !parts[2].empty())
      return only("POST", [&] { return complete(shared, request, std::string(parts[2])); });
    if (n == 5 && parts[1] == "sessions" && parts[3] == "files" && !parts[2].empty()) {
      // Tested before the file number, so another method gets 405 even when the number is
      // malformed.
      if (m != "GET" && m != "PUT") return Dispatch::now(HttpResponse::empty(405));
      auto index = parse_index(parts[4]);
      if (!index)
        return Dispatch::now(
            HttpResponse::text(400, "Invalid URL: the file number is not a non-negative integer"));
      const std::string id(parts[2]);
      return m == "GET" ? file_status(shared, request, id, *index)
                        : put_chunk(shared, request, id, *index);
    }
    return Dispatch::now(HttpResponse::empty(404));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

Result<PairBody> PairBody::from_json(const json::Value& v) {
  return kPairBody.read(v);
}

HttpResponse ApiError::response() const {
  json::Value v = json::Value::object();
  v.set("error", code);
  v.set("message", message);
  return HttpResponse::json(status, v.dump());
}

ApiError bad_request(std::string message) {
  return {400, "bad_request", std::move(message)};
}

ApiError internal(std::string_view detail) {
  // The detail goes to the log alone, since it may name things on the PC that the phone has no use
  // for.
  spdlog::error("phone link: request failed: {}", detail);
  return {500, "internal", "The PC could not finish this request."};
}

std::expected<Device, ApiError> authed(Shared& shared, const HttpRequest& request) {
  const ApiError first{401, "unauthorized", "Pair this phone first."};
  const std::string* value = request.header("authorization");
  if (!value) return std::unexpected(first);
  // Read as unsigned, so that bytes from 128 up count as above 126 and are refused instead of
  // turning negative.
  for (unsigned char c : *value)
    if ((c < 32 || c > 126) && c != '\t') return std::unexpected(first);
  // The scheme is matched exactly, capital and single space included; a value shorter than seven
  // characters compares unequal and is refused before the substr below.
  if (value->compare(0, 7, "Bearer ") != 0) return std::unexpected(first);
  const std::string digest = crypto::sha256_hex(std::string_view(*value).substr(7));
  auto state = shared.store.load_state();
  if (!state) return std::unexpected(internal(state.error().message));
  for (const Device& d : state->devices)
    if (same_bytes(d.keySha256, digest)) {
      // Set only after a key has matched; a request may come without a connection object.
      if (request.connection) request.connection->trusted = true;
      return d;
    }
  return std::unexpected(ApiError{401, "unauthorized", "This phone is not paired with this PC."});
}

bool json_content_type(const HttpRequest& request) {
  const std::string* type = request.header("content-type");
  if (!type) return false;
  // Cuts parameters off first: "Application/JSON; charset=utf-8" becomes "application/json".
  // Without a semicolon, find gives npos and the whole value is kept.
  std::string media =
      utf8::ascii_lower(utf8::trim(std::string_view(*type).substr(0, type->find(';'))));
  if (media == "application/json") return true;
  return media.starts_with("application/") && media.ends_with("+json");
}

std::optional<HttpResponse> json_reader_refusal(const std::string& body, json::Value& out) {
  auto parsed = json::parse(body);
  if (!parsed)
    return HttpResponse::text(
        400, "Failed to parse the request body as JSON: " + reader_text(parsed.error()));
  // `out` is assigned only on success, and an empty result tells the caller to go on.
  out = std::move(*parsed);
  return std::nullopt;
}

std::shared_ptr<HttpApp> router(std::shared_ptr<Shared> shared) {
  return std::make_shared<Router>(std::move(shared));
}

}  // namespace tz::app::phone_link
