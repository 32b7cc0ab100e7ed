#pragma once
// The local MCP endpoint: streamable HTTP at "/mcp" on 127.0.0.1, stateless, one JSON body per
// answer. A request passes only when its Host names the loopback address with the endpoint's
// port and its Origin (when present) the same over http; every other request gets 403 with an
// empty body before its body is read. A connection from another local user is refused at accept,
// before a byte of it is read (core/net/loopback_http.h).
// The JSON-RPC handling is a function of the request body, testable without a socket.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/tools.h"
#include "core/errors/error.h"
#include "core/net/loopback_http.h"
#include "core/net/peer_user.h"
#include "core/version.h"

namespace tz::app::mcp {

inline constexpr size_t kMaxRequestBody = 4 * 1024 * 1024;
inline constexpr std::string_view kServerName = "Quintavor";
inline constexpr std::string_view kServerVersion = kVersion;
inline constexpr std::string_view kLatestProtocolVersion = "2026-07-28";

// True when the version is one the endpoint speaks.
bool supported_protocol_version(std::string_view version);

// The Host/Origin rule on the "host" and "origin" header values (none when absent).
using http::local_request_allowed;

// The owner of a loopback connection's other end (core/net/peer_user.h).
using peer::tcp_peer_uid;

struct HttpAnswer {
  int status = 200;
  std::string body;  // a JSON text, or empty (202)
};

// One POST body: a JSON-RPC request (answered), a notification or a response (202), or a
// malformed message (the standard error codes). `protocol_version` is the request's
// "MCP-Protocol-Version" header when it has one.
HttpAnswer handle_post(const McpTools& tools, std::string_view body,
                       const std::optional<std::string>& protocol_version);

// A running endpoint: bound at start, served on its own thread, stopped and joined on
// destruction.
class Endpoint {
 public:
  // Binds 127.0.0.1:port; the error is the bind's.
  static Result<std::unique_ptr<Endpoint>> start(McpTools tools, uint16_t port);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  struct Impl;

 private:
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tz::app::mcp
