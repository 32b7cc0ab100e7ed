#pragma once
// The phone link's HTTPS API under "/v1/": the shared state every endpoint reaches, the route
// table, the error value with its JSON form, bearer-key authentication, pairing and hello; the
// upload endpoints are in uploads.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/phone_link/state/captures.h"
#include "app/phone_link/state/store.h"
#include "app/phone_link/transport/http.h"
#include "core/records/crypto.h"

namespace tz::app::phone_link {

using MonotonicClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kCodeLifetime{300};
// JSON bodies are small, but for a capture's announcement: up to 2,000 files of up to 2 KiB
// each as JSON (a long name, its size and its digest), and the title.
inline constexpr uint64_t kJsonBodyLimit = 64 * 1024;
inline constexpr uint64_t kAnnouncementBodyLimit = 2000 * 2048 + kJsonBodyLimit;
// The unfinished captures a phone may hold; one left unfinished this long no longer counts (and
// is no longer found) but stays on disk.
inline constexpr size_t kMaxUnfinishedCaptures = 32;
inline constexpr int64_t kUnfinishedLifetimeSeconds = 7 * 24 * 3600;

struct RunningDigest {
  uint64_t bytes = 0;  // how much of the part file it covers, from its start
  std::shared_ptr<crypto::Sha256> sha;
};

struct PairingCode {
  std::string code;
  MonotonicClock::time_point created;
};

struct Shared {
  explicit Shared(Store s) : store(std::move(s)) {}

  Store store;
  std::function<void(const CaptureSession&)> on_capture;

  // Serialises every read-modify-write of the device list and of capture sessions. The upload
  // claims below live under it.
  std::mutex lock;
  // No request waits for these: a request that meets one is answered at once.
  std::set<std::string> writing;     // part files a chunk is being streamed into
  std::set<std::string> completing;  // sessions whose completion is hashing their files
  // The digest so far of part files written in order by this process, by part path: a
  // completion uses it instead of reading a file again whose every byte it has seen.
  std::map<std::string, RunningDigest> digests;

  std::mutex pairing_lock;
  std::optional<PairingCode> pairing;

  // The clocks, replaceable by tests: the monotonic one for code ages, Unix seconds for records.
  std::function<MonotonicClock::time_point()> monotonic = [] { return MonotonicClock::now(); };
  std::function<int64_t()> unix_seconds;
  // Bytes free for new captures; none when unknown (the check is then skipped).
  std::function<std::optional<uint64_t>()> free_space;
};

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;

  HttpResponse response() const;
};

ApiError bad_request(std::string message);
// The answer to a failure on the PC: a generic text to the phone, the detail to the log.
ApiError internal(std::string_view detail);

// The authenticated device of a request, from its "authorization" header.
std::expected<Device, ApiError> authed(Shared& shared, const HttpRequest& request);

// The HTTP application of the whole API.
std::shared_ptr<HttpApp> router(std::shared_ptr<Shared> shared);

// The upload endpoints (uploads.cpp), each after the route matched.
Dispatch create_session(Shared& shared, const HttpRequest& request);
Dispatch file_status(Shared& shared, const HttpRequest& request, const std::string& id,
                     uint64_t index);
Dispatch put_chunk(Shared& shared, const HttpRequest& request, const std::string& id,
                   uint64_t index);
Dispatch complete(Shared& shared, const HttpRequest& request, const std::string& id);

// Content-Range "bytes START-END/TOTAL".
struct ByteRange {
  uint64_t start = 0, end = 0, total = 0;
};
std::optional<ByteRange> parse_range(std::string_view text);

// A JSON body route: the content type from the head, then the body (at most `limit` bytes),
// parsed and decoded with T::from_json, refused in the plain-text forms of the body reader.
template <class T, class F>
Dispatch json_body(const HttpRequest& request, F handle, uint64_t limit = kJsonBodyLimit);

// Whether the media type is application/json or application/...+json.
bool json_content_type(const HttpRequest& request);
std::optional<HttpResponse> json_reader_refusal(const std::string& body, json::Value& out);

template <class T, class F>
Dispatch json_body(const HttpRequest& request, F handle, uint64_t limit) {
  if (!json_content_type(request))
    return Dispatch::now(
        HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
  if (request.content_length && *request.content_length > limit)
    return Dispatch::now(BufferedBody<int>::too_large());
  auto done = [handle = std::move(handle)](std::string body) -> HttpResponse {
    json::Value value;
    if (auto refused = json_reader_refusal(body, value)) return *refused;
    auto decoded = T::from_json(value);
    if (!decoded)
      return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " +
                                         decoded.error().display());
    return handle(std::move(*decoded));
  };
  return Dispatch::body(std::make_unique<BufferedBody<decltype(done)>>(limit, std::move(done)));
}

}  // namespace tz::app::phone_link
