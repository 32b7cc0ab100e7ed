// Phone-link upload throughput: one 2 GiB file uploaded over loopback HTTP/2 (Node's http2
// client, 16 MiB chunks) to the phone link, against curl uploading the same file over HTTP/1.1
// to a plain TLS file sink (a TLS accept that writes the request body to a file) on the same
// machine. Prints both rates and their ratio. `phone_link_upload_bench [MiB]` (default 2048).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/phone_link/controller.h"
#include "core/crypto.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tz::app::phone_link;

// Runs the command through the shell and returns what it printed on standard output, or an empty
// string when popen fails. pclose waits for the command to end, so a caller that times this call
// measures the life of the whole process.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// Accepts one TLS connection, writes the body of its one HTTP/1.1 request to `out` and answers.
void tls_sink(SSL_CTX* ctx, int listen_fd, const stdfs::path& out) {
  // Blocks until a client connects. main has already put the socket in the listening state, so a
  // connection made before this thread gets here waits in the queue.
  int fd = ::accept(listen_fd, nullptr, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[1 << 16];
    FILE* f = std::fopen(out.c_str(), "wb");
    uint64_t length = 0, got = 0;
    bool in_body = false;
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (!in_body) {
        // The header may arrive in several reads, so the blank line is searched for in everything
        // gathered so far and not just in the latest piece.
        head.append(buf, static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const size_t cl = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; stoull then stops at the carriage return that
        // ends the line.
        length = std::stoull(head.substr(cl + 16));
        // curl can hold back a large body until it sees this interim answer, whose length is 25
        // bytes.
        if (head.find("Expect: 100-continue") != std::string::npos)
          SSL_write(ssl, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        // The read that completes the header may also hold the start of the body. With 200 bytes
        // gathered and the blank line found at 150, the last 46 bytes are body and count towards
        // `got`.
        std::fwrite(head.data() + end + 4, 1, head.size() - end - 4, f);
        got = head.size() - end - 4;
        in_body = true;
      } else {
        std::fwrite(buf, 1, static_cast<size_t>(n), f);
        got += static_cast<uint64_t>(n);
      }
      // The end is found by counting, because the client keeps the connection open while it waits
      // for the answer; reading on would leave both sides waiting.
      if (in_body && got >= length) break;
    }
    // Closing before answering flushes the buffered bytes, so curl's measured time includes
    // handing the whole body to the file system.
    std::fclose(f);
    const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, ok, static_cast<int>(std::strlen(ok)));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 2048;
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("phone-link-bench-" + tz::crypto::uuid_v4());
  stdfs::create_directories(dir);
  const stdfs::path file = dir / "big.mp4";
  {
    std::string block = *tz::crypto::random_bytes(1 << 20);
    std::ofstream f(file, std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i) {
      // Changing the first byte makes neighbouring blocks differ without drawing new random data;
      // the blocks repeat after 256.
      block[0] = static_cast<char>(i);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string sha = tz::crypto::hex(*tz::crypto::sha256_file(file));
  // Decimal megabytes: the default 2048 MiB is about 2147 MB.
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;

  ControllerOptions o;
  o.local_data = [dir]() -> std::expected<stdfs::path, std::string> { return dir / "data"; };
  o.captures = dir / "captures";
  // No fixed port is asked for; the client is given the one reported by link.port().
  o.server.first_port = 0;
  o.server.last_port = 0;
  o.server.bind_address = INADDR_LOOPBACK;
  PhoneLinkController link(o);
  if (auto s = link.start(); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().c_str());
    return 1;
  }
  auto shared = *link.shared();
  const std::string key = *random_token();
  auto state = *shared->store.load_state();
  // The stored state gets just the hash of the key, while the key itself goes to the upload
  // client. The entry has to be saved before that client starts.
  state.devices.push_back({"bench", "Bench", tz::crypto::sha256_hex(key), 0});
  (void)shared->store.save_state(state);
  auto pair = *shared->store.certificate();
  const std::string pin = tz::crypto::sha256_hex(pair.certificate);

  const std::string out =
      run("node " + std::string(TZ_SOURCE_DIR) + "/bench/phone_link/upload.mjs " +
          std::to_string(*link.port()) + " " + pin + " " + key + " " + file.string() + " " + sha);
  std::printf("phone link (HTTP/2): %s", out.c_str());
  double send = 0, complete = 0;
  // 14 is the length of the quoted name with its colon, so stod starts right at the number; the
  // longer name below needs 18.
  if (auto p = out.find("\"sendSeconds\":"); p != std::string::npos)
    send = std::stod(out.substr(p + 14));
  if (auto p = out.find("\"completeSeconds\":"); p != std::string::npos)
    complete = std::stod(out.substr(p + 18));
  // Stopped before the baseline so that the two servers do not compete for the machine.
  link.stop();

  // The baseline: curl to a plain TLS file sink.
  auto ctx = tls_context(pair);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  // The port was left at zero in bind, so the kernel chose one; getsockname writes it back into
  // `a` for curl's URL.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread sink(tls_sink, ctx->get(), lfd, dir / "sink.bin");
  const auto t0 = std::chrono::steady_clock::now();
  run("curl -sk --http1.1 -o /dev/null -T " + file.string() +
      " https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/sink");
  const double curl_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The thread uses the context and the listening socket, so it has to end before either goes
  // away.
  sink.join();
  ::close(lfd);

  std::printf(
      "phone link: %.0f MB/s sending, %.0f MB/s with completion (%.2f s hashing, syncing)\n",
      mb / send, mb / (send + complete), complete);
  std::printf("curl to a TLS file sink: %.0f MB/s\n", mb / curl_s);
  std::printf("ratio (sending / curl): %.2f; with completion: %.2f\n", (mb / send) / (mb / curl_s),
              (mb / (send + complete)) / (mb / curl_s));
  stdfs::remove_all(dir);
  return 0;
}
