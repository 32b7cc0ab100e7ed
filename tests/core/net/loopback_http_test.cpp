// The loopback servers' HTTP side: the head rules on text, and over real sockets the deadlines
// of a head and a body and a stop that does not wait for clients.
#include "core/net/loopback_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "loopback_socket.h"

namespace tz::http {
namespace {

using ::tz::testing::connect_loopback;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Host, Origin, Content-Length, Transfer-Encoding and Range may each appear once, whatever the
// case of the name and even when both values agree. Accept may repeat.
TEST(ParseHead, RefusesRepeatedDecidingHeadersAndKeepsOthers) {
  struct Case {
    std::string headers;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {"Host: a\r\nHost: a\r\n", true},
      {"Host: a\r\nOrigin: x\r\norigin: x\r\n", true},
      {"Content-Length: 1\r\nContent-Length: 1\r\n", true},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true},
      {"Range: bytes=0-1\r\nRANGE: bytes=0-1\r\n", true},
      {" Host: a\r\n", true},  // a folded line
      {"NoColon\r\n", true},
      {"Accept: a\r\nAccept: b\r\nHost: a\r\n", false},
  };
  for (const auto& c : cases) {
    // The headers of a case bring their own line ends, so the last CRLF here is the blank line
    // that closes the head.
    const std::string text = "GET / HTTP/1.1\r\n" + c.headers + "\r\n";
    auto parsed = parse_head(text);
    EXPECT_EQ(parsed.fault == HeadFault::Malformed, c.malformed) << c.headers;
    EXPECT_EQ(parsed.head.has_value(), !c.malformed) << c.headers;
  }
  auto kept = parse_head("GET /x HTTP/1.1\r\nAccept: a\r\nAccept: b\r\n\r\nBODY");
  ASSERT_TRUE(kept.head);
  EXPECT_EQ(kept.head->target, "/x");
  EXPECT_EQ(kept.head->first("accept"), "a");
  // Counts the head through its blank line, 41 of the 45 bytes here; the four of BODY are left for
  // whoever reads the body.
  EXPECT_EQ(kept.consumed,
            std::string_view("GET /x HTTP/1.1\r\nAccept: a\r\nAccept: b\r\n\r\n").size());
}

TEST(ParseHead, TheSizeLimitHoldsExactlyWithTheBlankLine) {
  auto head_of = [](size_t size) {
    std::string text = "GET / HTTP/1.1\r\nX-Pad: ";
    // The 4 is the closing "\r\n\r\n". For size 100 the 23 bytes already there leave 73 of
    // padding: 23 + 73 + 4 = 100. A size under 27 would wrap the unsigned subtraction.
    text.append(size - text.size() - 4, 'p');
    return text + "\r\n\r\n";
  };
  EXPECT_TRUE(parse_head(head_of(kMaxHeadBytes)).head);
  EXPECT_EQ(parse_head(head_of(kMaxHeadBytes + 1)).fault, HeadFault::TooLarge);
  // Without its end yet: undecided below the limit, too large at it.
  const std::string open = head_of(kMaxHeadBytes + 1).substr(0, kMaxHeadBytes);
  EXPECT_FALSE(parse_head(open.substr(0, kMaxHeadBytes - 1)).fault);
  // This text lacks just its final newline, but with the limit used up no ending can fit any more.
  EXPECT_EQ(parse_head(open).fault, HeadFault::TooLarge);
}

// Sends `prefix`, then one byte every 100 ms until the server closes the connection or `limit`
// passes; the time until the close.
Clock::duration trickle(int fd, std::string_view prefix, Clock::duration limit) {
  const auto start = Clock::now();
  (void)!::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL);
  while (Clock::now() - start < limit) {
    pollfd p{fd, POLLIN, 0};
    // The poll is both the pause between bytes and the watch for a close: it returns 0 after 100
    // ms of quiet, and then one more byte goes out.
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      // Zero is an orderly close and a negative result a reset; both end the wait. Reply bytes are
      // thrown away and reading goes on.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test program.
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
  }
  return Clock::now() - start;
}

// Answers every request with its body after reading Content-Length bytes of it.
Result<std::unique_ptr<Server>> echo_server(ServerOptions options) {
  return Server::start(std::move(options), [](Connection& c, const Head& head) {
    std::string body;
    // No Content-Length counts as an empty body. When the body does not arrive in full, the
    // handler returns without an answer.
    if (!c.read_body(std::stoul(head.first("content-length").value_or("0")), body)) return;
    c.respond(200, body, "text/plain");
  });
}

TEST(LoopbackServer, AHeadAndABodyEachHaveOneDeadlineHoweverTheyTrickle) {
  ServerOptions options;
  // The two deadlines differ so that the measured times tell them apart. If each byte restarted
  // the clock, a byte every 100 ms would hold the connection until the 5 s limit and break the 2 s
  // bounds.
  options.head_deadline = 500ms;
  options.body_deadline = 800ms;
  auto server = echo_server(options);
  ASSERT_TRUE(server) << server.error().display();
  const uint16_t port = (*server)->port();

  int head = connect_loopback(port);
  ASSERT_GE(head, 0);
  const auto head_time = trickle(head, "POST / HTTP/1.1\r\nX-Slow: ", 5s);
  ::close(head);
  EXPECT_GE(head_time, 400ms);
  EXPECT_LT(head_time, 2s);

  int body = connect_loopback(port);
  ASSERT_GE(body, 0);
  // The head is complete at once, so the body deadline is what counts: 1000 bytes at about ten a
  // second would take some 100 s.
  const auto body_time = trickle(body, "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 5s);
  ::close(body);
  EXPECT_GE(body_time, 700ms);
  EXPECT_LT(body_time, 2s);
}

TEST(LoopbackServer, StoppingShutsTricklingClientsDownAtOnce) {
  auto server = echo_server({});
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  std::vector<std::thread> clients;
  for (const char* prefix :
       {"POST / HTTP/1.1\r\nX-Slow: ", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"}) {
    // Three clients stall inside the head and three inside the body, so the stop has to break off
    // both kinds of read.
    for (int i = 0; i < 3; ++i) {
      int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      // The thread owns its descriptor and closes it; prefix points to a string literal, which
      // outlives the loop.
      clients.emplace_back([fd, prefix] {
        trickle(fd, prefix, 15s);
        ::close(fd);
      });
    }
  }
  std::this_thread::sleep_for(300ms);  // every connection is being served
  const auto start = Clock::now();
  // This resets the unique_ptr inside the Result, so the time measured is that of destroying the
  // Server.
  server->reset();
  EXPECT_LT(Clock::now() - start, 1s);
  for (auto& t : clients) t.join();
}

TEST(LoopbackServer, AConnectionRefusedAtAcceptIsAnswered403AndNeverHandled) {
  ServerOptions options;
  options.peer_check = [](const std::string&, uint16_t) { return false; };
  // Declared before the server, so it is destroyed after it and outlives the handler that refers
  // to it.
  std::atomic<bool> handled = false;
  auto server = Server::start(options, [&](Connection& c, const Head&) {
    handled = true;
    c.respond(200, "no");
  });
  ASSERT_TRUE(server);
  int fd = connect_loopback((*server)->port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reads until the server closes, as the answer may come in pieces; 3 s of silence gives up.
    if (::poll(&p, 1, 3000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace tz::http
