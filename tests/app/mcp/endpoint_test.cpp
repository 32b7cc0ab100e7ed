// The MCP endpoint over real sockets on 127.0.0.1: the Host/Origin guard and the body limit seen
// from a raw socket, the same-user check from a child running as another user, and the
// controller starting, moving and failing to bind the endpoint.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/mcp/controller.h"
#include "app/mcp/server.h"
#include "app/slow_clients.h"
#include "loopback_socket.h"

namespace tz::app::mcp {
namespace {

using ::tz::testing::connect_loopback;

namespace stdfs = std::filesystem;

// A port that nothing listens on right now (bound once by the kernel's choice, then freed).
uint16_t free_port() {
  // Binding with sin_port left at 0 makes the kernel choose the port. getsockname then writes the
  // choice back into the same struct in network byte order, which is why the return converts it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Repeats because send may take just part of the data. A failed write ends it quietly: a server
// that refuses early may close while bytes are still going out, and the tests judge by the answer.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill the
// test process.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or `timeout_ms` passes without a byte.
std::string read_answer(int fd, int timeout_ms = 5000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; in both cases what
    // has arrived so far is still returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A status of 0 means that no connection was made or no status line came back, so it never equals
// an expected HTTP code.
struct Raw {
  int status = 0;
  std::string body;
};

Raw parse_raw(const std::string& text) {
  Raw r;
  // "HTTP/1.1 " takes 9 characters, so the code sits at offsets 9 to 11: "HTTP/1.1 403 Forbidden"
  // gives 403. Shorter text keeps status 0.
  if (text.size() > 12) r.status = std::atoi(text.substr(9, 3).c_str());
  if (auto end = text.find("\r\n\r\n"); end != std::string::npos) r.body = text.substr(end + 4);
  return r;
}

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// One POST with the given header lines (each ending "\r\n") and the ping body.
Raw post(uint16_t port, std::string_view header_lines, std::string_view body = kPing) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  // The caller's header lines go out byte for byte, so a test can leave out Host, repeat a header
  // or send non-ASCII bytes, which an HTTP client library might correct or reject.
  send_all(fd, fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Type: application/json\r\n"
                           "Content-Length: {}\r\n\r\n{}",
                           header_lines, body.size(), body));
  Raw r = parse_raw(read_answer(fd));
  ::close(fd);
  return r;
}

// Gives each test its own endpoint on a fresh port. A failed start ends the test in SetUp, before
// its body could use an empty endpoint_.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    auto e = Endpoint::start({}, port_);
    ASSERT_TRUE(e) << e.error().display();
    endpoint_ = std::move(*e);
  }
  // The line ends in CRLF so that it can be joined directly with further header lines.
  std::string host() const { return fmt::format("Host: 127.0.0.1:{}\r\n", port_); }
  uint16_t port_ = 0;
  std::unique_ptr<Endpoint> endpoint_;
};

TEST_F(EndpointTest, EveryGuardCaseIsRefusedWithAnEmptyBody) {
  const std::string p = std::to_string(port_);
  // A neighbouring port that stays in range: 65535 steps down to 65534, any other port steps up by
  // one. The port is then the sole thing wrong with that Host line.
  const std::string other = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
  // Each entry departs from an accepted form in one detail. Matching is strict on spelling:
  // upper-case LOCALHOST, a trailing dot after the port or a trailing slash on the Origin is
  // enough for a refusal, and an Origin that is present but empty is not treated as absent.
  const std::vector<std::string> refused = {
      "",  // no Host
      "Host: 127.0.0.1\r\n",
      "Host: LOCALHOST:" + p + "\r\n",
      "Host: [::1]:" + p + "\r\n",
      "Host: 127.0.0.1:" + other + "\r\n",
      "Host: 127.0.0.1:" + p + ".\r\n",
      "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "/\r\n",
      "Host: 127.0.0.1:" + p + "\r\nOrigin: https://127.0.0.1:" + p + "\r\n",
      "Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n",
      "Host: 127.0.0.1:" + p + "\r\nOrigin: \r\n",
      "Host: 127.0.0.1:" + p + "\xC3\xA9\r\n",
      "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\xFF\r\n",
  };
  for (const auto& headers : refused) {
    Raw r = post(port_, headers);
    EXPECT_EQ(r.status, 403) << headers;
    EXPECT_EQ(r.body, "") << headers;
  }
  const std::vector<std::string> allowed = {
      "Host: 127.0.0.1:" + p + "\r\n",
      "Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n",
      "Host: localhost:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n",
  };
  for (const auto& headers : allowed) {
    Raw r = post(port_, headers);
    EXPECT_EQ(r.status, 200) << headers;
    // Compared as exact text, so this also relies on the reply's keys being written in
    // alphabetical order, unlike the request's.
    EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})") << headers;
  }
}

TEST_F(EndpointTest, ABadHostIsRefusedBeforeAnyBodyByteIsSent) {
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  send_all(fd,
           "POST /mcp HTTP/1.1\r\nHost: evil.example:80\r\nContent-Type: application/json\r\n"
           "Content-Length: 4194305\r\n\r\n");
  // Not one body byte has been written: the answer must come on the headers alone.
  Raw r = parse_raw(read_answer(fd, 3000));
  ::close(fd);
  // A server that waited for the promised body would stay silent for the 3 seconds, read_answer
  // would return nothing and the status would be 0.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
}

TEST_F(EndpointTest, AnOversizedBodyIsRefusedAndAnExactLimitBodyIsRead) {
  std::string big(kMaxRequestBody + 1, ' ');
  // The refusal may come while the body is still being written; send_all accepts the failed write,
  // so post goes on to read the answer.
  Raw over = post(port_, host(), big);
  EXPECT_EQ(over.status, 413);
  // At the limit the body is read: padding after the message makes it no parse error.
  std::string at_limit(kPing);
  at_limit.resize(kMaxRequestBody, ' ');
  Raw ok = post(port_, host(), at_limit);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST_F(EndpointTest, RepeatedDecidingHeadersAndAHeadOverTheLimitAreRefused) {
  const std::string p = std::to_string(port_);
  const std::string origin = "Origin: http://127.0.0.1:" + p + "\r\n";
  // Identical repeats are refused just like conflicting ones. In the last case post adds its own
  // Content-Length, which is also 40 because kPing is 40 bytes long, and the answer is still 400.
  for (const std::string& repeated :
       {host() + host(), host() + origin + origin,
        host() + "Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n",
        host() + "Content-Length: 40\r\n"}) {
    Raw r = post(port_, repeated);
    EXPECT_EQ(r.status, 400) << repeated;
    EXPECT_EQ(r.body, "") << repeated;
  }
  // A head of exactly the limit (request line to blank line) passes; one byte more is 431.
  auto head_of = [&](size_t size) {
    std::string text = fmt::format(
        "POST /mcp HTTP/1.1\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\nX-Pad: ",
        host(), kPing.size());
    // Four bytes are kept back for the closing CRLF pairs. With 120 bytes of text and a size of
    // 65536, 65412 bytes of padding are added: 120 + 65412 + 4 = 65536. The size must be at least
    // the fixed text plus 4, or the unsigned subtraction wraps.
    text.append(size - text.size() - 4, 'p');
    return text + "\r\n\r\n";
  };
  for (const auto& [size, status] : {std::pair{size_t{65536}, 200}, std::pair{size_t{65537}, 431},
                                     std::pair{size_t{70000}, 431}}) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // The body follows the head and does not count towards its size; the Content-Length in the
    // head already announces it.
    send_all(fd, head_of(size) + std::string(kPing));
    EXPECT_EQ(parse_raw(read_answer(fd)).status, status) << size;
    ::close(fd);
  }
}

TEST_F(EndpointTest, SlowConnectionsOfAnotherUserDoNotStarveTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  testing_support::SlowClients attack;
  ASSERT_TRUE(attack.start(port_, 130));
  // The agent keeps being answered, each request promptly, all through the attack.
  int answered = 0;
  for (int i = 0; i < 35; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Raw r = post(port_, host());
    // A request counts only if it is both answered with 200 and done in under 2 seconds; a failed
    // connection gives status 0 and is not counted. The 50 ms pauses spread the 35 requests over
    // at least 1.75 seconds.
    if (r.status == 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
      ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answered, 35);
}

TEST_F(EndpointTest, GetAndDeleteAre405) {
  for (std::string_view method : {"GET", "DELETE"}) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // host() already ends its line, so the extra CRLF forms the blank line that closes the head.
    // The Host is a valid one, which keeps the guard's 403 from hiding the 405.
    send_all(fd, fmt::format("{} /mcp HTTP/1.1\r\n{}\r\n", method, host()));
    EXPECT_EQ(parse_raw(read_answer(fd)).status, 405) << method;
    ::close(fd);
  }
}

TEST_F(EndpointTest, AnotherLocalUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // fork copies just the calling thread, so the parent's endpoint serves this request. The child
  // leaves through _exit, which skips the destructors and test reporting it inherited from the
  // parent.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, because after setuid has given up root the process may no longer
    // change it. Exit code 3 leaves the pipe unwritten.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    Raw r = post(port_, host());
    int answer[2] = {r.status, static_cast<int>(r.body.size())};
    (void)!::write(pipe_fds[1], answer, sizeof answer);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The size starts at -1 so that an unfilled answer cannot pass for an empty body.
  int answer[2] = {0, -1};
  // The parent has closed its own write end, so a child that dies without writing makes this read
  // return 0 and the assertion fail instead of blocking forever.
  ASSERT_EQ(::read(pipe_fds[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(answer[0], 403);
  EXPECT_EQ(answer[1], 0);
  // The same request from this user passes.
  EXPECT_EQ(post(port_, host()).status, 200);
}

TEST(TcpPeerUid, FindsTheOwnerOfThePeerSocketByItsTwoEnds) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:9BC5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1000 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:9BC5 01 00000000:00000000 00:00000000 00000000 65534        "
      "0 1001 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:9BC5 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        "
      "0 1002 1 0000000000000000 20 4 30 10 -1\n";
  // 0x9BC5 = 39877, 0xD431 = 54321.
  auto peer = tcp_peer_uid(table, "127.0.0.1", 54321, 39877);
  ASSERT_TRUE(peer);
  // The peer's socket has the peer's port as its local one, so row 1 must match. Row 2 holds the
  // same two ends swapped and would give uid 0, the server's own user.
  EXPECT_EQ(*peer, 65534u);
  // One wrong port, one wrong address and one unparsable address each give no value, not a default
  // uid.
  EXPECT_FALSE(tcp_peer_uid(table, "127.0.0.1", 54322, 39877));
  EXPECT_FALSE(tcp_peer_uid(table, "127.0.0.2", 54321, 39877));
  EXPECT_FALSE(tcp_peer_uid(table, "not an address", 54321, 39877));
}

// Points HOME at a scratch folder while a test runs, so that files located through the environment
// land there and not in the real user's folders. The XDG variables are cleared as well because
// they take precedence over HOME.
class ControllerEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = stdfs::temp_directory_path() / fmt::format("mcp-home-{}", ::getpid());
    stdfs::remove_all(home_);
    stdfs::create_directories(home_);
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"}) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer that
      // getenv returned.
      if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
      ::unsetenv(var);
    }
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HOME");
    // Only variables that were set before are restored. HOME is unset first, so if it had no
    // earlier value the scratch path does not remain in the environment.
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    stdfs::remove_all(home_);
  }
  stdfs::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ControllerEndpoint, EnablingListensMovingThePortClosesTheOldOneDisablingStops) {
  McpController controller;
  project::McpSettings settings;
  settings.enabled = true;
  settings.port = free_port();
  auto first = controller.configure(settings);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(first->listening);
  EXPECT_EQ(first->address, fmt::format("http://127.0.0.1:{}/mcp", settings.port));
  EXPECT_FALSE(first->error);
  EXPECT_TRUE(first->settings.input_roots.empty());  // the default root is not stored
  const std::string old_host = fmt::format("Host: 127.0.0.1:{}\r\n", settings.port);
  EXPECT_EQ(post(settings.port, old_host).status, 200);

  const uint16_t old_port = settings.port;
  // The first endpoint still holds its port at this point, so the kernel has to choose a different
  // one and the move is a real one.
  settings.port = free_port();
  auto moved = controller.configure(settings);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->listening);
  EXPECT_LT(connect_loopback(old_port), 0);  // nothing listens on the old port
  // The new endpoint refuses requests that still name the old port.
  EXPECT_EQ(post(settings.port, old_host).status, 403);
  EXPECT_EQ(post(settings.port, fmt::format("Host: 127.0.0.1:{}\r\n", settings.port)).status, 200);

  settings.enabled = false;
  auto off = controller.configure(settings);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->listening);
  EXPECT_FALSE(off->address);
  EXPECT_FALSE(off->error);
  EXPECT_LT(connect_loopback(settings.port), 0);
}

TEST_F(ControllerEndpoint, SwitchingOffReturnsAtOnceWhileClientsTrickleTheirBodies) {
  McpController controller;
  project::McpSettings settings;
  settings.enabled = true;
  settings.port = free_port();
  ASSERT_TRUE(controller.configure(settings));
  // Three clients send a head promising a body, then one byte of it every 100 ms.
  std::vector<std::thread> clients;
  // Each client would trickle for about 10 seconds (100 rounds of 100 ms) and send at most 100 of
  // the 100000 bytes it promised. No body ever completes, so a switch-off that waited for the
  // clients would far exceed the 1 second allowed below.
  for (int i = 0; i < 3; ++i) {
    int fd = connect_loopback(settings.port);
    ASSERT_GE(fd, 0);
    clients.emplace_back([fd, port = settings.port] {
      send_all(fd, fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                               "Content-Length: 100000\r\n\r\n",
                               port));
      for (int n = 0; n < 100; ++n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) break;  // the server closed the connection
        if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
      }
      ::close(fd);
    });
  }
  // Gives the heads and the first body bytes time to arrive, so the endpoint is in the middle of
  // these requests when it is switched off.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  settings.enabled = false;
  const auto start = std::chrono::steady_clock::now();
  // The settings read in the meantime waits for the switch, no longer.
  std::chrono::steady_clock::duration read_took{};
  // Runs alongside the configure call below and is timed from the same start. Its result may be
  // read only after the join, which orders the thread's write before the check.
  std::thread reader([&] {
    (void)controller.status();
    read_took = std::chrono::steady_clock::now() - start;
  });
  auto off = controller.configure(settings);
  const auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_LT(read_took, std::chrono::seconds(1));
  ASSERT_TRUE(off) << off.error().debug();
  EXPECT_FALSE(off->listening);
  EXPECT_LT(took, std::chrono::seconds(1));
  for (auto& t : clients) t.join();
}

TEST_F(ControllerEndpoint, APortHeldByAnotherSocketAnswersNotListeningWithTheReason) {
  // sin_port is 0, so the kernel picks the port, and getsockname reveals it for the settings. The
  // socket stays open until configure has returned, so the port is taken during the whole attempt.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  McpController controller;
  project::McpSettings settings;
  settings.enabled = true;
  settings.port = ntohs(a.sin_port);
  auto r = controller.configure(settings);
  ::close(holder);
  // A port that cannot be bound is not a failed call: configure succeeds and the reason is carried
  // in the status it returns.
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(r->listening);
  EXPECT_FALSE(r->address);
  EXPECT_EQ(r->error, fmt::format("无法监听 127.0.0.1:{}，端口可能已被占用", settings.port));
}

// The template of an endpoint carries the engines found when it started: requests use them and
// never search again; the next start searches afresh.
TEST_F(ControllerEndpoint, TheEnginesAreFoundOnceForEachEndpointStart) {
  // Declared before the controller so that it outlives the callback holding a reference to it, and
  // atomic because the callback may run on a thread other than the test's.
  std::atomic<int> searches{0};
  McpController controller;
  // Attached before configure, so the search function is already in place when the endpoint starts
  // and the first count is 1.
  controller.attach(tasks::TaskService::at(home_ / "svc"), [&searches] {
    ++searches;
    return engines::EnginePaths::from_root("/nonexistent");
  });
  project::McpSettings settings;
  settings.enabled = true;
  settings.port = free_port();
  auto started = controller.configure(settings);
  ASSERT_TRUE(started) << started.error().debug();
  ASSERT_TRUE(started->listening);
  EXPECT_EQ(searches, 1);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", settings.port);
  constexpr std::string_view kStatus =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_app_status"}})";
  for (int i = 0; i < 2; ++i) {
    Raw r = post(settings.port, host, kStatus);
    EXPECT_EQ(r.status, 200);
    // The status call succeeds even though the engines' root folder does not exist.
    EXPECT_NE(r.body.find(R"("isError":false)"), std::string::npos) << r.body;
  }
  EXPECT_EQ(searches, 1);
  // The settings are the same as before, yet configuring again starts the endpoint anew, and the
  // second search shows it.
  ASSERT_TRUE(controller.configure(settings));
  EXPECT_EQ(searches, 2);
}

}  // namespace
}  // namespace tz::app::mcp
