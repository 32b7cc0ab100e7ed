#pragma once
// The HTTP/1.1 side of the loopback servers (the MCP endpoint, the editor's web server): one
// request per connection on 127.0.0.1. A connection is judged at accept, before any byte of it is
// read: one from another local user is answered 403 and closed without a thread of its own. The
// head must arrive whole within a short deadline and within a hard size limit; the headers that
// decide how a request is read or whether it passes (Host, Origin, Content-Length,
// Transfer-Encoding, Range) may appear once only. A body has one deadline for all of it. Stopping
// the server shuts every open connection down, so it returns at once whatever the clients do.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace tz::http {

inline constexpr size_t kMaxHeadBytes = 64 * 1024;  // the request line, headers and blank line

struct Head {
  std::string method;
  std::string target;
  // Header names lower-cased; values with the surrounding blanks removed, bytes otherwise kept.
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> first(std::string_view name) const;
};

// Why a head could not be read: the connection ended or its deadline passed (no answer), the
// head is malformed or repeats a single header (400), or it is larger than the limit (431).
enum class HeadFault { Closed, Malformed, TooLarge };

// Reads a head from `data` as it arrives; what follows the blank line is the body's start.
struct HeadParse {
  std::optional<Head> head;
  std::optional<HeadFault> fault;  // set when the text can never become a head
  size_t consumed = 0;             // bytes of `data` the head took (with its blank line)
};
HeadParse parse_head(std::string_view data, size_t limit = kMaxHeadBytes);

// The Host/Origin rule of the loopback servers: Host names 127.0.0.1 or localhost with the
// server's port, and an Origin, when present, the same over http.
bool local_request_allowed(const std::optional<std::string>& host,
                           const std::optional<std::string>& origin, uint16_t port);

// One accepted connection, handed to the request handler after its head was read.
class Connection {
 public:
  Connection(int fd, std::chrono::steady_clock::time_point body_deadline, std::string start);
  // Reads the body to exactly `length` bytes (those that came with the head first); false when
  // the connection ends or the body's deadline passes first.
  bool read_body(size_t length, std::string& body);
  // Writes everything or gives up (false) when the peer stops reading.
  bool write(std::string_view data);
  // A whole answer: the status line, "Connection: close", `extra` header lines (each ending
  // "\r\n"), a Content-Type when the body is not empty, and the Content-Length.
  void respond(int status, std::string_view body, std::string_view content_type = {},
               std::string_view extra = {});
  // The status line and headers of an answer whose `length` body bytes the caller writes.
  bool respond_head(int status, std::string_view extra, uint64_t length);

 private:
  int fd_;
  std::chrono::steady_clock::time_point body_deadline_;
  std::string start_;
};

std::string_view reason_text(int status);

struct ServerOptions {
  uint16_t port = 0;  // 0: a free port of the kernel's choice
  std::chrono::milliseconds head_deadline{3000};
  std::chrono::milliseconds body_deadline{10000};
  int max_connections = 128;
  // Whether the connection from address:port belongs to this program's user; none: the kernel
  // is asked (core/net/peer_user.h).
  std::function<bool(const std::string& address, uint16_t port)> peer_check;
};

using Handler = std::function<void(Connection&, const Head&)>;

class Server {
 public:
  // Binds 127.0.0.1 at the options' port and serves on a thread of its own; the error is the
  // bind's.
  static Result<std::unique_ptr<Server>> start(ServerOptions options, Handler handler);
  // Stops accepting, shuts every open connection down and waits for their handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tz::http
