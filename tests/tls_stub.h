#pragma once
// A loopback HTTPS stub for the tests of the HTTPS client and its callers: a test CA and a leaf
// for the given host names are made with OpenSSL at test time (the CA file lands in a temporary
// folder), and one server thread on 127.0.0.1 answers each request with what the test's handler
// returns: raw response bytes, or a hang that holds the connection open without a word until the
// stub goes away. The client reaches it through CURLOPT_CONNECT_TO entries that keep the URL's
// host and port 443 while the connection stays on loopback. A StubRoutes table answers by target
// for tests that set the answers as they go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/net/https_client.h"

namespace tz::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubReply {
  std::string bytes;  // the raw HTTP/1.1 answer (or its beginning)
  bool hang = false;  // then say no more and keep the connection open
};

inline StubReply http_reply(int status, std::string body = {},
                            std::vector<std::string> headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Stub\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return {out, false};
}

inline StubReply redirect_reply(const std::string& location) {
  return http_reply(302, {}, {"Location: " + location});
}

// The head declares all of `body`, only its first `sent` bytes follow, then silence.
inline StubReply stalled_reply(int status, const std::string& body, size_t sent) {
  StubReply r = http_reply(status, body);
  r.bytes.resize(r.bytes.size() - body.size() + std::min(sent, body.size()));
  r.hang = true;
  return r;
}

// Fixed answers by request target, changeable while the stub runs; any other target gets 404.
class StubRoutes {
 public:
  void set(const std::string& target, StubReply reply) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(reply);
  }
  // The stub's handler; the table must outlive the stub.
  auto handler() {
    return [this](const StubRequest& r) {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(r.target);
      return it == routes_.end() ? http_reply(404, "not here") : it->second;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, StubReply> routes_;
};

class TlsStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  // hosts: the DNS names of the leaf; the first is its common name.
  TlsStub(std::vector<std::string> hosts, Handler handler)
      : hosts_(std::move(hosts)), handler_(std::move(handler)) {
    // A client that gives up mid-body must not end the test program (restored at the end, so
    // that children of later tests start with the default disposition).
    previous_sigpipe_ = ::signal(SIGPIPE, SIG_IGN);
    dir_ = std::filesystem::temp_directory_path() /
           ("tz-tls-stub-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    make_pki();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("stub cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsStub() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ::signal(SIGPIPE, previous_sigpipe_);
  }

  uint16_t port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // The client's transport: the stub's CA, every host of the leaf sent to this stub.
  https::Transport transport() const {
    https::Transport t;
    t.ca_file = ca_file();
    for (const auto& h : hosts_)
      t.connect_to.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    return t;
  }
  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Waits (up to the timeout) until at least n requests have arrived.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }

  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                         long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (!issuer) {
      add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_ext(cert, signer, NID_subject_key_identifier, "hash");
    }
    (void)issuer_key;
    return cert;
  }

  void make_pki() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "Quintavor Test CA", nullptr, nullptr, 1);
    X509_sign(ca, ca_key, EVP_sha256());
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    X509* leaf = make_cert(leaf_key, hosts_.front(), ca, ca_key, 2);
    std::string san;
    for (const auto& h : hosts_) san += (san.empty() ? "DNS:" : ",DNS:") + h;
    add_ext(leaf, ca, NID_subject_alt_name, san.c_str());
    add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
    add_ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
    X509_sign(leaf, ca_key, EVP_sha256());

    FILE* f = std::fopen(ca_file().c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf);
    SSL_CTX_use_PrivateKey(ctx_, leaf_key);
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_key);
  }

  static bool read_request(SSL* ssl, StubRequest& out) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    out.method = first.substr(0, s1);
    out.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers[name] = value;
      }
      pos = end + 2;
    }
    out.body = data.substr(head_end + 4);
    size_t length = 0;
    if (auto it = out.headers.find("content-length"); it != out.headers.end())
      length = std::stoul(it->second);
    while (out.body.size() < length) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      out.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
      }
      timeval tv{15, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      StubRequest request;
      if (SSL_accept(ssl) == 1 && read_request(ssl, request)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        cv_.notify_all();
        StubReply reply = handler_(request);
        size_t sent = 0;
        while (sent < reply.bytes.size()) {
          int n = SSL_write(ssl, reply.bytes.data() + sent,
                            static_cast<int>(std::min<size_t>(reply.bytes.size() - sent, 16384)));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        if (reply.hang) {
          // Until the client goes away or the stub does.
          for (;;) {
            {
              std::unique_lock lock(mutex_);
              if (cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; }))
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
              char buf[512];
              if (SSL_read(ssl, buf, sizeof buf) <= 0) break;  // closed, or its close_notify
            }
          }
        } else {
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::vector<std::string> hosts_;
  Handler handler_;
  std::filesystem::path dir_;
  sighandler_t previous_sigpipe_ = SIG_DFL;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<StubRequest> requests_;
};

}  // namespace tz::testing
