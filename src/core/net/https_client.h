#pragma once
// The one HTTPS client of the desktop services, over libcurl: https only, connect and whole-request
// time-outs, a cap on the bytes of a body that is read at all, redirects followed by hand so that
// the caller's rule judges every hop, and cancellation between transfer steps. The answer of a
// status outside 200..299 is returned without its body; a declared length over the cap is refused
// before a byte of the body is taken. A cancel wakes a transfer at once, even a silent one.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/threads/cancel.h"

namespace tz::https {

// A URL split into the parts the callers' rules look at. The scheme and host are lower-cased;
// a port equal to the scheme's default is dropped.
struct Url {
  std::string text;  // the normalised absolute URL
  std::string scheme;
  bool has_user = false;      // a non-empty user name
  bool has_password = false;  // a password, even an empty one after ":"
  std::string host;
  std::optional<uint16_t> port;  // explicit and not the default
  std::string path;              // as written, percent-encoded
};

std::optional<Url> parse_url(std::string_view text);
// `target` resolved against `base` (a Location header); nothing when it does not parse.
std::optional<Url> resolve_url(const Url& base, std::string_view target);

// Where the connections go and whom they trust. Empty: the system's trust store and the URL's
// own host. Tests name their own CA and send "host:443:127.0.0.1:PORT" to a loopback stub.
struct Transport {
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> connect_to;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent with POST
  std::string user_agent;            // empty: no User-Agent header
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds total_timeout{4000};  // the whole chain, redirects included
  size_t body_limit = 0;                          // bytes of a 2xx body read at most
  bool read_body = true;                          // false: stop after the 2xx headers
  int max_redirects = 0;                          // 0: a 3xx answer is returned as it is
  // A transfer slower than one byte per second for this long has stalled (a Transport failure).
  std::optional<std::chrono::seconds> stall_timeout;
  // Takes the 2xx body piece by piece instead of Response::body (still capped by body_limit);
  // false ends the transfer as Failure::Stopped.
  std::function<bool(std::string_view)> body_sink;
  // Judges each redirect target before it is followed; absent means every https target passes.
  std::function<bool(const Url&)> redirect_allowed;
  const CancellationToken* cancel = nullptr;
};

struct Response {
  long status = 0;
  std::optional<uint64_t> content_length;
  std::optional<std::string> location;
  std::string body;  // only of a 2xx answer
};

enum class Failure {
  InvalidUrl,       // the URL does not parse or is not https
  Transport,        // address, connection, TLS, time-out, a body cut short
  TooLarge,         // the declared or received body is over the cap
  RedirectRefused,  // a hop past max_redirects or one the rule refused
  Cancelled,
  Stopped,  // the body sink refused a piece
};

struct Failed {
  Failure kind = Failure::Transport;
  std::string text;  // for logs only
};

std::expected<Response, Failed> perform(const Request& request, const Transport& transport = {});

}  // namespace tz::https
