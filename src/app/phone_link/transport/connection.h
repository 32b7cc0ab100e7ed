#pragma once
// One accepted TLS connection of the phone link: the handshake under its time limit, then
// HTTP/2 for a client that opens with the HTTP/2 connection preface (no ALPN is offered) and
// HTTP/1.1 for every other, each request handed to the HTTP application. Blocking I/O on a
// non-blocking socket: every wait is bounded by a time-out and ends at once when the server's
// stop descriptor becomes readable.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>

#include "app/phone_link/transport/http.h"
#include "core/threads/cancel.h"

namespace tz::app::phone_link {

struct ServerLimits {
  std::chrono::milliseconds handshake{10000};  // from accept to the end of the TLS handshake
  std::chrono::milliseconds header{20000};     // from a request's first byte to its whole head
  std::chrono::milliseconds idle{60000};       // no byte between requests, or in a stalled body
  // From accept until a request of the connection carries a paired phone's key: the handshake
  // and the first request's head (a pairing) must fit in it.
  std::chrono::milliseconds untrusted{10000};
  size_t max_connections = 64;  // connections of paired phones
  size_t max_untrusted = 16;    // the others; the oldest idle one makes room for a new one
  uint32_t max_streams = 16;    // concurrent HTTP/2 streams per connection
};

// The request-body limit of every route: 16 MiB plus 64 KiB.
inline constexpr uint64_t kBodyLimit = 16842752;

// The server's stop as a connection sees it: a descriptor its waits poll, and the token its
// handlers' long work checks.
struct StopSignal {
  int fd = -1;
  const CancellationToken* token = nullptr;
};

// Serves the connection on `fd` (non-blocking) until it ends, the limits cut it off or the stop
// comes; closes nothing it did not open (the caller closes `fd`).
void serve_connection(SSL_CTX* tls, int fd, StopSignal stop, ConnectionMark& mark, HttpApp& app,
                      const ServerLimits& limits, std::chrono::steady_clock::time_point accepted);

}  // namespace tz::app::phone_link
