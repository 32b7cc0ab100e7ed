/*
 * Runs a one-thread TLS server inside the test process. The constructor makes the certificates,
 * loads them, binds a loopback port and only then starts the thread, which takes connections one
 * after another. Each connection gets one answer, copied from the route table under the mutex, so
 * a test may change routes while the server runs. The destructor raises the stop flag, wakes the
 * thread and joins it before releasing what it uses.
 */
#pragma once
// A loopback HTTPS server for the model download: a test CA and a leaf certificate for the
// download hosts are made with the openssl program, and each path answers as the test sets it
// (a status and body, or part of a body and then silence until the client gives up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "image/test_support.h"

namespace tz::engines::testing {

// Content-Length announces the whole body even when stall_after cuts it: with a 100-byte body and
// stall_after 40, the client is promised 100 bytes, gets 40 and keeps waiting.
struct StubRoute {
  int status = 200;
  std::string body;
  std::optional<size_t> stall_after;  // send this many body bytes, then nothing
};

class TlsStub {
 public:
  // Must agree with the subjectAltName list in make_certificates(), or host name checks fail for
  // the name left out.
  static constexpr const char* kHosts[] = {"models.example.test", "mirror.example.test"};

  explicit TlsStub(const std::filesystem::path& dir) : dir_(dir) {
    // A client that gives up mid-body must not end the test program (restored at the end, so
    // that children of later tests start with the default disposition).
    previous_sigpipe_ = ::signal(SIGPIPE, SIG_IGN);
    make_certificates();
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The certificate goes in before the key, because OpenSSL compares a new key with the
    // certificate already loaded.
    SSL_CTX_use_certificate_chain_file(ctx_, (dir_ / "leaf.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir_ / "leaf.key").c_str(), SSL_FILETYPE_PEM);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    // sin_port was left 0, so the kernel chose a free port; it is read back here for connect_to().
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve() uses ctx_ and listen_fd_ at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsStub() {
    // Set before the shutdown, so that when accept4 fails serve() finds the flag and returns
    // instead of retrying.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    ::signal(SIGPIPE, previous_sigpipe_);
  }

  void route(const std::string& path, StubRoute r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // Each entry reads host:443:address:port, sending a connection meant for port 443 of that host
  // to the stub while the URL and the checked host name stay unchanged.
  std::vector<std::string> connect_to() const {
    std::vector<std::string> out;
    for (const char* h : kHosts)
      out.push_back(std::string(h) + ":443:127.0.0.1:" + std::to_string(port_));
    return out;
  }
  // Counts completed handshakes, before any answer is sent, so a client holding its answer has
  // already been counted.
  int requests() const { return requests_; }

 private:
  void make_certificates() {
    using tz::testing::run_quiet;
    auto p = [&](const char* n) { return (dir_ / n).string(); };
    tz::testing::write_bytes(dir_ / "leaf.ext",
                             "subjectAltName=DNS:models.example.test,DNS:mirror.example.test\n");
    run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"), "-out",
               p("ca.pem"), "-days", "2", "-subj", "/CN=Cut-out Test CA"});
    run_quiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", p("leaf.key"), "-out", p("leaf.csr"), "-subj",
               "/CN=models.example.test"});
    // x509 -req does not take the names from the request by default, so the extension file
    // supplies them.
    run_quiet({"openssl", "x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey",
               p("ca.key"), "-CAcreateserial", "-out", p("leaf.pem"), "-days", "2", "-extfile",
               p("leaf.ext")});
  }

  void serve() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string path;
      // The path lies between the first two spaces: in "GET /m.bin HTTP/1.1" they are at 3 and 10,
      // giving the 6 characters "/m.bin".
      if (auto sp = request.find(' '); sp != std::string::npos)
        path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      StubRoute r{404, "not here", std::nullopt};
      {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(r.status) +
                         " X\r\nContent-Length: " + std::to_string(r.body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      size_t n = r.stall_after ? std::min(*r.stall_after, r.body.size()) : r.body.size();
      for (size_t off = 0; off < n;) {
        int w =
            SSL_write(ssl, r.body.data() + off, static_cast<int>(std::min<size_t>(n - off, 16384)));
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      if (r.stall_after) {
        // Silence until the client hangs up (or the stub ends).
        pollfd p{fd, POLLIN, 0};
        // The 50 ms poll lets the loop notice stop_ even if the client stays connected and silent.
        while (!stop_) {
          int got = ::poll(&p, 1, 50);
          if (got > 0) {
            char c;
            // Reads the raw socket, discarding leftover TLS bytes one at a time until end of
            // stream or an error.
            if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) break;
          }
        }
      } else {
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
  }

  std::filesystem::path dir_;
  sighandler_t previous_sigpipe_ = SIG_DFL;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, StubRoute> routes_;
  std::thread thread_;
};

}  // namespace tz::engines::testing
