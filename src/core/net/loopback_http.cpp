#include "core/net/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/net/peer_user.h"

namespace tz::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 5> kSingleHeaders = {"host", "origin", "content-length",
                                                            "transfer-encoding", "range"};
// A refused connection is kept open (its bytes read and dropped) this long so that its 403
// reaches the peer instead of a reset; at most this many are kept at once.
constexpr auto kRefusedLinger = std::chrono::milliseconds(1000);
constexpr size_t kMaxRefusedKept = 256;
// After an answer the peer's remaining bytes are drained this long before the close.
constexpr auto kDrainAfterAnswer = std::chrono::milliseconds(2000);

// A header value counts as text only when every byte is printable ASCII or a tab.
bool header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

int millis_until(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// `until` is a fixed moment, so a retry after a signal waits only for the rest. A closed peer
// counts as readable too; the recv() that follows reports the end.
bool wait_readable(int fd, Clock::time_point until) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int left = millis_until(until);
    if (left <= 0) return false;
    const int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

std::optional<std::pair<std::string, uint16_t>> peer_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
    return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::pair{std::string(text), ntohs(a.sin_port)};
}

// `extra` goes in as it is, so it must be empty or whole header lines, each with its own CRLF.
std::string status_head(int status, std::string_view extra, uint64_t length,
                        std::string_view content_type) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n{}", status, reason_text(status), extra);
  if (!content_type.empty()) out += fmt::format("Content-Type: {}\r\n", content_type);
  out += fmt::format("Content-Length: {}\r\n\r\n", length);
  return out;
}

}  // namespace

// The match is exact and parse_head() stores names in lower case, so `name` must be lower case
// too. Of repeated headers the first is given.
std::optional<std::string> Head::first(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// Gives a head, a fault, or neither, which means that more bytes are needed: the caller then calls
// again with everything received so far.
HeadParse parse_head(std::string_view data, size_t limit) {
  HeadParse out;
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // When `limit` bytes hold no terminator, the head can no longer end within the limit, so more
    // bytes would not help.
    if (data.size() >= limit) out.fault = HeadFault::TooLarge;
    return out;
  }
  if (end + 4 > limit) {
    out.fault = HeadFault::TooLarge;
    return out;
  }
  out.consumed = end + 4;
  const std::string_view text = data.substr(0, end);
  const size_t line_end = text.find("\r\n");
  const std::string_view request_line = text.substr(0, line_end);
  // "GET /a HTTP/1.1" has its spaces at 3 and 6, which gives the method "GET" and the target "/a".
  // A line with a single space lacks a part and is malformed.
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0) {
    out.fault = HeadFault::Malformed;
    return out;
  }
  Head head;
  head.method = request_line.substr(0, sp1);
  head.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string_view::npos ? text.size() : line_end + 2;
  while (pos < text.size()) {
    size_t next = text.find("\r\n", pos);
    if (next == std::string_view::npos) next = text.size();
    const std::string_view line = text.substr(pos, next - pos);
    pos = next + 2;
    const size_t colon = line.find(':');
    // A leading blank marks a folded continuation of the line above, which is refused rather than
    // joined.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
        line.front() == '\t') {
      out.fault = HeadFault::Malformed;
      return out;
    }
    std::string name(line.substr(0, colon));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const bool single =
        std::find(kSingleHeaders.begin(), kSingleHeaders.end(), name) != kSingleHeaders.end();
    // Head::first() would silently pick one of two values, so a repeat of these headers is refused
    // even when both are equal.
    if (single && head.first(name)) {
      out.fault = HeadFault::Malformed;
      return out;
    }
    head.headers.emplace_back(std::move(name), std::string(value));
  }
  out.head = std::move(head);
  return out;
}

// With port 8080, "localhost:8080" passes and a bare "localhost" does not. A missing Host is
// refused, while a missing Origin passes, as many clients send none. The Host test turns away a
// page that reached this port under another name.
bool local_request_allowed(const std::optional<std::string>& host,
                           const std::optional<std::string>& origin, uint16_t port) {
  const std::string host_text = host && header_text(*host) ? *host : std::string();
  if (host_text != fmt::format("127.0.0.1:{}", port) &&
      host_text != fmt::format("localhost:{}", port))
    return false;
  if (!origin) return true;
  if (!header_text(*origin)) return false;
  return *origin == fmt::format("http://127.0.0.1:{}", port) ||
         *origin == fmt::format("http://localhost:{}", port);
}

std::string_view reason_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 206:
      return "Partial Content";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

Connection::Connection(int fd, Clock::time_point body_deadline, std::string start)
    : fd_(fd), body_deadline_(body_deadline), start_(std::move(start)) {}

// Begins with the body bytes that came along with the head: with 5 of 8 there, at most 3 more are
// received; with 10 there, the surplus 2 are cut. On a time-out, an error or an early close it
// gives false and `body` holds only a part.
bool Connection::read_body(size_t length, std::string& body) {
  body = std::move(start_);
  start_.clear();
  char buf[65536];
  while (body.size() < length) {
    if (!wait_readable(fd_, body_deadline_)) return false;
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, length - body.size()), 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  body.resize(length);
  return true;
}

bool Connection::write(std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Connection::respond(int status, std::string_view body, std::string_view content_type,
                         std::string_view extra) {
  std::string out =
      status_head(status, extra, body.size(), body.empty() ? std::string_view() : content_type);
  out += body;
  write(out);
}

// Announces `length` body bytes without sending them; the caller sends them through write().
bool Connection::respond_head(int status, std::string_view extra, uint64_t length) {
  return write(status_head(status, extra, length, {}));
}

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  uint16_t port = 0;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::mutex lock;
  std::condition_variable idle;
  bool stopping = false;
  std::set<int> open;  // the connections being served, shut down on stop
  // Refused connections waiting for their peer to read the 403, oldest first.
  std::deque<std::pair<int, Clock::time_point>> refused;

  // A peer whose address cannot be read counts as another user. options.peer_check, when set,
  // replaces the built-in test.
  bool same_user(int fd) {
    auto peer = peer_of(fd);
    if (!peer) return false;
    if (options.peer_check) return options.peer_check(peer->first, peer->second);
    return peer::loopback_peer_is_me(peer->first, peer->second, port);
  }

  // One deadline covers the whole head, so bytes that trickle in do not extend it. When it passes
  // or the peer closes, this returns without an answer and finish() closes the connection.
  void serve(int fd) {
    std::string data;
    char buf[8192];
    const auto head_until = Clock::now() + options.head_deadline;
    HeadParse parsed;
    for (;;) {
      parsed = parse_head(data);
      if (parsed.head || parsed.fault) break;
      if (!wait_readable(fd, head_until)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    // The time for the body starts only now. Bytes received beyond the head are handed over,
    // because recv() will not give them again.
    Connection connection(fd, Clock::now() + options.body_deadline,
                          parsed.head ? data.substr(parsed.consumed) : std::string());
    if (parsed.fault)
      return connection.respond(*parsed.fault == HeadFault::TooLarge ? 431 : 400, {});
    handler(connection, *parsed.head);
  }

  void finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    // What the peer still sends is drained briefly, so that the close does not reset the answer.
    char sink[4096];
    const auto until = Clock::now() + kDrainAfterAnswer;
    while (wait_readable(fd, until) && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    // Erasing and closing share one lock, so the destructor cannot shut down a number that is
    // already closed, and accept_one() cannot insert a reused number before the old entry is gone.
    std::lock_guard guard(lock);
    open.erase(fd);
    ::close(fd);
    if (open.empty()) idle.notify_all();
  }

  void refuse(int fd) {
    // The socket is new and its send buffer empty: the short answer goes out without blocking.
    const std::string answer = status_head(403, {}, 0, {});
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (refused.size() >= kMaxRefusedKept) {
      ::close(refused.front().first);
      refused.pop_front();
    }
    refused.emplace_back(fd, Clock::now() + kRefusedLinger);
  }

  void accept_one() {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!same_user(fd)) return refuse(fd);
    {
      std::lock_guard guard(lock);
      // Over the limit the connection is closed without an answer.
      if (stopping || static_cast<int>(open.size()) >= options.max_connections) {
        ::close(fd);
        return;
      }
      // Entered before its thread starts, so that the destructor waits for it.
      open.insert(fd);
    }
    std::thread([this, fd] {
      serve(fd);
      finish(fd);
    }).detach();
  }

  void accept_loop() {
    std::vector<pollfd> polls;
    for (;;) {
      const auto now = Clock::now();
      // Every entry gets the same linger time, so the deque is in order of expiry and the scan can
      // stop at the first one not yet due.
      while (!refused.empty() && refused.front().second <= now) {
        ::close(refused.front().first);
        refused.pop_front();
      }
      polls.assign({{listener, POLLIN, 0}, {wake[0], POLLIN, 0}});
      for (const auto& entry : refused) polls.push_back({entry.first, POLLIN, 0});
      // Without refused connections the wait has no end. Otherwise it is at least 1 ms: a
      // remainder of 0.4 ms would be cut to 0 and make the loop spin.
      const int timeout = refused.empty() ? -1 : std::max(1, millis_until(refused.front().second));
      if (::poll(polls.data(), polls.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (polls[1].revents) break;
      // Bytes of refused connections are dropped; an ended one is closed.
      for (size_t i = 2; i < polls.size(); ++i) {
        if (!polls[i].revents) continue;
        char sink[4096];
        if (::recv(polls[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        auto it = std::find_if(refused.begin(), refused.end(),
                               [&](const auto& r) { return r.first == polls[i].fd; });
        if (it != refused.end()) {
          ::close(it->first);
          refused.erase(it);
        }
      }
      // Comes last because it may close a refused connection and so free its number for reuse,
      // while `polls` still lists that number for the old connection.
      if (polls[0].revents) accept_one();
    }
    for (const auto& entry : refused) ::close(entry.first);
    refused.clear();
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on a handler's thread: it waits for `open` to empty, and that thread's own entry
// goes only after the handler returns. The acceptor is joined first, so that nothing is added to
// `open` any more and the listener is out of use when it is closed.
Server::~Server() {
  const char stop = 1;
  (void)!::write(impl_->wake[1], &stop, 1);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listener);
  std::unique_lock guard(impl_->lock);
  impl_->stopping = true;
  // Every read and write of an open connection returns at once from here on.
  for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  impl_->idle.wait(guard, [&] { return impl_->open.empty(); });
  guard.unlock();
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

uint16_t Server::port() const {
  return impl_->port;
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(impl->options.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // getsockname() overwrites `a` with the bound address, so with port 0, where the kernel picks a
  // free one, the real number ends up in impl->port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  impl->listener = fd;
  impl->port = ntohs(a.sin_port);
  // The thread starts last, as it reads the listener, the pipe and the port without a lock. The
  // raw pointer holds because ~Server() joins the thread before it lets go of the Impl.
  Impl* state = impl.get();
  impl->acceptor = std::thread([state] { state->accept_loop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace tz::http
