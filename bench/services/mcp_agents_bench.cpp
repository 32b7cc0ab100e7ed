// Many agents on the MCP endpoint at once: 50 clients (threads, each a fresh connection per
// request, as the SDK's streamable HTTP client makes them) call get_app_status and tools/list in
// turn against the real endpoint, with a real task service and the build's engines folder (real
// FFmpeg and FFprobe, the stand-in COLMAP and trainer), after each agent's start. Prints each
// call's p50/p99 and the ratio of the two p99s.
//
//   mcp_agents_bench [agents=50] [calls per agent=40]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/mcp/server.h"
#include "engines/paths.h"
#include "tasks/registry.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string call(uint16_t port, std::string_view body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
      port, body.size(), body);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int agents = argc > 1 ? std::atoi(argv[1]) : 50;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 40;
  const stdfs::path dir = stdfs::temp_directory_path() / fmt::format("mcp-agents-{}", ::getpid());
  stdfs::create_directories(dir);

  tz::app::mcp::McpTools tools;
  tools.settings.enabled = true;
  tools.tasks = tz::tasks::TaskService::at(dir / "svc");
  const auto engines = tz::engines::EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines");
  tools.engine_paths = [engines] { return engines; };
  uint16_t port = 0;
  std::unique_ptr<tz::app::mcp::Endpoint> endpoint;
  for (port = static_cast<uint16_t>(47000 + ::getpid() % 2000); !endpoint; ++port) {
    auto e = tz::app::mcp::Endpoint::start(tools, port);
    if (e) endpoint = std::move(*e);
  }
  --port;

  const std::string status =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_app_status","arguments":{}}})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  // Each agent starts as a client does (initialize, the tool list, a first status); the
  // measured calls come after.
  {
    std::vector<std::thread> warm;
    for (int a = 0; a < agents; ++a)
      warm.emplace_back([&] {
        call(port, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
        call(port, list);
        call(port, status);
      });
    for (auto& t : warm) t.join();
  }
  std::mutex lock;
  std::vector<double> status_ms, list_ms;
  int failures = 0;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int a = 0; a < agents; ++a)
    threads.emplace_back([&] {
      std::vector<double> s, l;
      int failed = 0;
      for (int i = 0; i < calls; ++i) {
        for (bool is_status : {true, false}) {
          const auto t0 = Clock::now();
          const std::string answer = call(port, is_status ? status : list);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (!answer.starts_with("HTTP/1.1 200")) ++failed;
          (is_status ? s : l).push_back(ms);
        }
      }
      std::lock_guard guard(lock);
      status_ms.insert(status_ms.end(), s.begin(), s.end());
      list_ms.insert(list_ms.end(), l.begin(), l.end());
      failures += failed;
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  endpoint.reset();
  stdfs::remove_all(dir);

  const double status_p99 = percentile(status_ms, 0.99);
  const double list_p99 = percentile(list_ms, 0.99);
  std::printf("agents %d, calls %zu in %.1f s, failures %d\n", agents,
              status_ms.size() + list_ms.size(), seconds, failures);
  std::printf("get_app_status p50 %.1f ms p99 %.1f ms\n", percentile(status_ms, 0.5), status_p99);
  std::printf("tools/list     p50 %.1f ms p99 %.1f ms\n", percentile(list_ms, 0.5), list_p99);
  std::printf("p99 ratio (status / list) %.2f\n", list_p99 > 0 ? status_p99 / list_p99 : 0.0);
  return failures == 0 ? 0 : 1;
}
