#pragma once
// The phone link's TLS listener: the TLS configuration from the certificate pair (TLS 1.2 and
// 1.3, no client certificate, no ALPN), the bind to the first free port of 47820 to 47829 on all
// IPv4 interfaces, the accept loop on a thread of its own and one thread per connection. Only
// peers on loopback or a private network are served: at most `max_connections` of paired phones
// and `max_untrusted` others at once, each of those for `untrusted` at most.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/phone_link/state/store.h"
#include "app/phone_link/transport/connection.h"
#include "app/phone_link/transport/http.h"

namespace tz::app::phone_link {

inline constexpr uint16_t kFirstPort = 47820;
inline constexpr uint16_t kLastPort = 47829;

// Loopback (127/8), the private ranges (10/8, 172.16/12, 192.168/16) and link-local
// (169.254/16); the address in host byte order.
bool peer_allowed(uint32_t ipv4);

struct ServerOptions {
  ServerLimits limits;
  uint16_t first_port = kFirstPort;  // 0 with last_port 0: any free port (tests)
  uint16_t last_port = kLastPort;
  uint32_t bind_address = INADDR_ANY;  // host byte order
  // The peer address as the filter sees it (host byte order); tests put another in its place.
  std::function<uint32_t(uint32_t)> peer_address;
};

class Server {
 public:
  // Binds and starts accepting; the error is the text the start answers with.
  static std::expected<std::unique_ptr<Server>, std::string> start(const CertificatePair& pair,
                                                                   std::shared_ptr<HttpApp> app,
                                                                   ServerOptions options);
  // Stops accepting and cuts every connection off; waits half a second at most for their threads
  // to end (they hold what they use).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  size_t open_connections() const;
  size_t refused_connections() const;

  struct State;

 private:
  Server() = default;
  void accept_loop();

  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread thread_;
};

// The TLS configuration, or the library's error text.
std::expected<std::shared_ptr<SSL_CTX>, std::string> tls_context(const CertificatePair& pair);

}  // namespace tz::app::phone_link
