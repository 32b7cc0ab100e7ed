#include "app/phone_link/transport/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>

namespace tz::app::phone_link {

using Clock = std::chrono::steady_clock;

// One open connection. Its descriptor is shut down (never closed) by others, and only under the
// state's mutex while the entry is listed, so it always names this connection's socket.
struct Connection {
  int fd = -1;
  Clock::time_point accepted;
  ConnectionMark mark;
  bool evicted = false;  // shut down to make room; it leaves the list when its thread ends
};

struct Server::State {
  std::shared_ptr<SSL_CTX> tls;
  std::shared_ptr<HttpApp> app;
  ServerOptions options;
  int stop_fd = -1;
  CancellationToken stopping;
  std::atomic<size_t> open{0};
  std::atomic<size_t> refused{0};
  std::mutex mutex;
  std::condition_variable ended;
  std::list<std::shared_ptr<Connection>> connections;  // under `mutex`

  // Makes room for a new connection, under `mutex`: false when it must be refused. Connections
  // of paired phones have their own budget; an unknown peer's new connection pushes out the
  // oldest unknown one, an idle one before one that is being served.
  bool admit() {
    const ServerLimits& limits = options.limits;
    size_t untrusted = 0;
    std::shared_ptr<Connection> oldest_idle, oldest;  // the list is in the order of accept
    for (const auto& c : connections) {
      if (c->evicted || c->mark.trusted) continue;
      ++untrusted;
      if (!oldest) oldest = c;
      if (!oldest_idle && !c->mark.busy) oldest_idle = c;
    }
    if (untrusted < limits.max_untrusted) return true;
    const auto victim = oldest_idle ? oldest_idle : oldest;
    if (!victim) return false;  // no budget for unknown peers at all
    victim->evicted = true;
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
  }
  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

bool peer_allowed(uint32_t a) {
  const auto in = [a](uint32_t net, int bits) {
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) ||
         in(0xa9fe0000, 16);
}

std::expected<std::shared_ptr<SSL_CTX>, std::string> tls_context(const CertificatePair& pair) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(openssl_error("TLS configuration failed"));
  if (!SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION))
    return std::unexpected(openssl_error("TLS versions refused"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // Read whole socket buffers rather than one record header and body at a time.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), 256 * 1024);
  const auto* cert = reinterpret_cast<const unsigned char*>(pair.certificate.data());
  if (SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(pair.certificate.size()), cert) != 1)
    return std::unexpected(openssl_error("the certificate was refused"));
  const auto* key = reinterpret_cast<const unsigned char*>(pair.key.data());
  PKCS8_PRIV_KEY_INFO* p8 =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key, static_cast<long>(pair.key.size()));
  EVP_PKEY* pkey = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  const bool used = pkey && SSL_CTX_use_PrivateKey(ctx.get(), pkey) == 1 &&
                    SSL_CTX_check_private_key(ctx.get()) == 1;
  EVP_PKEY_free(pkey);
  if (!used) return std::unexpected(openssl_error("the private key was refused"));
  return ctx;
}

// Leaves a handler someone installed in place; only the default, which ends the process, goes.
static void ignore_broken_pipes() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(const CertificatePair& pair,
                                                                  std::shared_ptr<HttpApp> app,
                                                                  ServerOptions options) {
  auto ctx = tls_context(pair);
  if (!ctx) return std::unexpected(ctx.error());
  // TLS writes go through write(2): a phone that drops its connection while an answer is on its
  // way would raise SIGPIPE and end the whole program. Its write then fails with EPIPE instead.
  ignore_broken_pipes();
  std::unique_ptr<Server> server(new Server());
  for (uint32_t port = options.first_port; port <= options.last_port; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(options.bind_address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd, 128) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      server->listen_fd_ = fd;
      server->port_ = ntohs(addr.sin_port);
      break;
    }
    ::close(fd);
  }
  if (server->listen_fd_ < 0)
    return std::unexpected(std::string("No free network port between ") +
                           std::to_string(options.first_port) + " and " +
                           std::to_string(options.last_port) + ".");
  auto state = std::make_shared<State>();
  state->tls = std::move(*ctx);
  state->app = std::move(app);
  state->options = std::move(options);
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) {
    ::close(server->listen_fd_);
    return std::unexpected(std::string("cannot create the stop event"));
  }
  server->state_ = std::move(state);
  server->thread_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

size_t Server::open_connections() const {
  return state_->open.load();
}
size_t Server::refused_connections() const {
  return state_->refused.load();
}

Server::~Server() {
  if (state_) {
    // The descriptor first: a handler that sees the token has its answer refused, not sent.
    const uint64_t one = 1;
    (void)!::write(state_->stop_fd, &one, sizeof one);
    state_->stopping.cancel();
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (state_) {
    // No draining: every connection is cut off now. Their threads end as soon as they see it;
    // they keep what they use alive, so the stop waits for them only briefly.
    std::unique_lock lock(state_->mutex);
    for (const auto& c : state_->connections) ::shutdown(c->fd, SHUT_RDWR);
    state_->ended.wait_for(lock, std::chrono::milliseconds(500),
                           [this] { return state_->open.load() == 0; });
  }
}

void Server::accept_loop() {
  State& st = *state_;
  for (;;) {
    pollfd fds[2] = {{st.stop_fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[0].revents & POLLIN)) return;
    if (!(fds[1].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const auto accepted = Clock::now();
    uint32_t address = ntohl(peer.sin_addr.s_addr);
    if (st.options.peer_address) address = st.options.peer_address(address);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->accepted = accepted;
    {
      std::lock_guard lock(st.mutex);
      const ServerLimits& limits = st.options.limits;
      if (peer.sin_family != AF_INET || !peer_allowed(address) ||
          st.open.load() >= limits.max_connections + limits.max_untrusted || !st.admit()) {
        ++st.refused;
        ::close(fd);
        continue;
      }
      st.connections.push_back(connection);
      ++st.open;
    }
    // Window updates and answers are small writes that must not wait for the peer's ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread([state = state_, connection] {
        serve_connection(state->tls.get(), connection->fd, {state->stop_fd, &state->stopping},
                         connection->mark, *state->app, state->options.limits,
                         connection->accepted);
        std::lock_guard lock(state->mutex);
        state->connections.remove(connection);
        ::close(connection->fd);
        --state->open;
        state->ended.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(st.mutex);
      st.connections.remove(connection);
      ::close(fd);
      --st.open;
    }
  }
}

}  // namespace tz::app::phone_link
