/*
 * Lets tests exercise the phone link's HTTP routes in-process, with no socket. A `Link` owns a
 * throwaway folder, the shared state and the router over it. Its helpers build requests and pass
 * them to `call`, which returns the status and body. `pair` comes first, because `announce` and
 * `put` send the device key it returns as a bearer header, and `put` also needs a session's id and
 * a file's index in it.
 */
#pragma once
// A phone link over temporary folders: the shared state with a settable clock, a router called
// directly (head, then the body through its sink), and helpers to pair a phone and to upload.
#include <filesystem>
#include <string>
#include <vector>

#include "app/phone_link/api/api.h"
#include "core/records/crypto.h"
#include "core/records/json.h"

namespace tz::app::phone_link::testing {

namespace stdfs = std::filesystem;

struct Answer {
  int status = 0;
  std::string body;
  json::Value json() const {
    // Text that isn't JSON becomes a default value instead of a failure, which is why `error`
    // checks for an object before looking up "message".
    auto v = json::parse(body);
    return v ? *v : json::Value();
  }
  std::string error() const {
    auto v = json();
    return v.is_object() && v.find("message") ? v.find("message")->as_string() : "";
  }
};

inline Answer call(HttpApp& app, std::string method, std::string path,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::optional<std::string> body = std::nullopt) {
  HttpRequest r{std::move(method), std::move(path), std::move(headers), std::nullopt};
  if (body)
    r.content_length = body->size();
  else
    r.content_length = 0;
  // The app may answer from the head alone, and then the body is never written. Otherwise the
  // whole body goes in as one write whose result is dropped, so the answer comes from `finish`.
  Dispatch d = app.begin(r);
  if (d.answer) return {d.answer->status, d.answer->body};
  if (body) (void)d.sink->write(*body);
  HttpResponse res = d.sink->finish(true);
  return {res.status, res.body};
}

struct Link {
  stdfs::path dir;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<HttpApp> app;
  MonotonicClock::time_point now = MonotonicClock::now();

  Link() {
    dir = stdfs::temp_directory_path() / ("phone-link-" + crypto::uuid_v4());
    shared = std::make_shared<Shared>(Store(dir / "phone-link", dir / "captures"));
    // The clock reads `now` through `this`, so a test moves time by changing that field. The
    // `Link` must stay where it was built.
    shared->monotonic = [this] { return now; };
    app = router(shared);
  }
  ~Link() { stdfs::remove_all(dir); }

  std::string new_code() {
    std::string code = *random_token();
    shared->pairing = PairingCode{code, now};
    return code;
  }
  // Pairs a phone and returns its device key.
  std::string pair(std::string device_id = "phone-1", std::string name = "Pixel") {
    json::Value body = json::Value::object();
    body.set("pair", new_code());
    body.set("deviceName", name);
    body.set("deviceId", device_id);
    auto a = call(*app, "POST", "/v1/pair", {{"content-type", "application/json"}}, body.dump());
    return a.json().find("deviceKey")->as_string();
  }
  static std::vector<std::pair<std::string, std::string>> bearer(const std::string& key) {
    return {{"authorization", "Bearer " + key}};
  }
  Answer announce(const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& files,
                  std::string title = "Desk") {
    json::Value list = json::Value::array();
    for (const auto& [name, bytes] : files) {
      json::Value f = json::Value::object();
      f.set("name", name);
      // Size and hash come from the bytes given here, so an upload matches only if `put` later
      // sends the same content.
      f.set("size", static_cast<uint64_t>(bytes.size()));
      f.set("sha256", crypto::sha256_hex(bytes));
      list.push_back(std::move(f));
    }
    json::Value body = json::Value::object();
    body.set("title", title);
    body.set("mode", "walkaround");
    body.set("files", std::move(list));
    auto h = bearer(key);
    h.push_back({"content-type", "application/json"});
    return call(*app, "POST", "/v1/sessions", h, body.dump());
  }
  Answer put(const std::string& key, const std::string& id, size_t index, uint64_t start,
             std::string_view bytes, uint64_t total) {
    auto h = bearer(key);
    // The range's end is inclusive: 10 bytes from 5 of 20 give "bytes 5-14/20". `bytes` must not
    // be empty, as the end is start + size - 1.
    h.push_back({"content-range", "bytes " + std::to_string(start) + "-" +
                                      std::to_string(start + bytes.size() - 1) + "/" +
                                      std::to_string(total)});
    return call(*app, "PUT", "/v1/sessions/" + id + "/files/" + std::to_string(index), h,
                std::string(bytes));
  }
};

}  // namespace tz::app::phone_link::testing
