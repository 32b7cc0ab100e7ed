// Phone-link upload throughput: one 2 GiB file uploaded over loopback HTTP/2 (Node's http2
// client, 16 MiB chunks) to the phone link, against curl uploading the same file over HTTP/1.1
// to a plain TLS file sink (a TLS accept that writes the request body to a file) on the same
// machine. Prints both rates and their ratio. `phone_link_upload_bench [MiB]` (default 2048).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/phone_link/controller.h"
#include "core/records/crypto.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tz::app::phone_link;

// Returns what the shell command writes to standard output, read up to end of file. pclose then
// waits for the child, so a caller's clock around this covers the whole process. The exit status
// is dropped; a caller has to judge success from the text, which is empty when popen fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// Accepts one TLS connection, writes the body of its one HTTP/1.1 request to `out` and answers;
// false when the listener was shut down.
bool tls_sink(SSL_CTX* ctx, int listen_fd, const stdfs::path& out) {
  // Blocks until a client connects or main shuts the listener down; the shutdown makes accept
  // fail, which is how the sink thread ends.
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // A failed handshake skips the body but still returns true, so the sink goes on to the next
  // connection.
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
        // The headers may span several reads, so they gather here until the blank line; the read
        // that completes them may already carry body bytes.
        head.append(buf, static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const size_t cl = head.find("Content-Length: ");
        length = std::stoull(head.substr(cl + 16));
        // curl holds the body back for a while after sending this header; the interim reply starts
        // it at once, and the wait stays out of its rate.
        if (head.find("Expect: 100-continue") != std::string::npos)
          SSL_write(ssl, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        // The 4 skips the blank line's "\r\n\r\n". With 1000 bytes gathered and end at 196, the
        // body starts at 200, so 800 bytes are written and counted.
        std::fwrite(head.data() + end + 4, 1, head.size() - end - 4, f);
        got = head.size() - end - 4;
        in_body = true;
      } else {
        std::fwrite(buf, 1, static_cast<size_t>(n), f);
        got += static_cast<uint64_t>(n);
      }
      // Stops by count, because the client keeps the connection open for its answer and another
      // SSL_read would block.
      if (in_body && got >= length) break;
    }
    std::fclose(f);
    const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, ok, static_cast<int>(std::strlen(ok)));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  return true;
}

// Deletes paths on a thread of its own, so that removing a finished 2 GiB file is timed by
// neither side.
class Cleaner {
 public:
  Cleaner() : thread_([this] { run(); }) {}
  // stop_ is set under the mutex so the worker cannot miss it between testing its condition and
  // going to sleep. The join returns only after the queued paths have been worked through.
  ~Cleaner() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void remove(stdfs::path p) {
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(std::move(p));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !paths_.empty(); });
      // Waking with an empty list means stop_ is set; paths still queued at that point are deleted
      // first.
      if (paths_.empty()) return;
      stdfs::path p = std::move(paths_.back());
      paths_.pop_back();
      // Deletes without the lock, so that remove() does not hold up an upload in progress.
      lock.unlock();
      std::error_code ec;
      stdfs::remove_all(p, ec);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<stdfs::path> paths_;
  bool stop_ = false;
  // Declared last: members are initialised in this order, and the thread uses all the others as
  // soon as it starts.
  std::thread thread_;
};

// Reads the number after "name": in the client's output; the 3 counts two quotes and the colon. A
// missing name gives 0, which main treats as a failed upload for sendSeconds.
double json_number(const std::string& out, const std::string& name) {
  const auto p = out.find("\"" + name + "\":");
  return p == std::string::npos ? 0 : std::stod(out.substr(p + name.size() + 3));
}

// Sorts its own copy; an even count gives the upper middle value, so four values yield the third.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool serve = argc > 1 && std::string(argv[1]) == "--serve";
  if (serve) ++arg;
  const uint64_t mib = argc > arg ? std::stoull(argv[arg]) : 2048;
  const int rounds = argc > arg + 1 ? std::stoi(argv[arg + 1]) : 3;
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("phone-link-bench-" + tz::crypto::uuid_v4());
  stdfs::create_directories(dir);
  const stdfs::path file = dir / "big.mp4";
  {
    std::string block = *tz::crypto::random_bytes(1 << 20);
    std::ofstream f(file, std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i) {
      // Changes one byte per MiB so neighbouring blocks differ; the value repeats after 256
      // blocks.
      block[0] = static_cast<char>(i);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string sha = tz::crypto::hex(*tz::crypto::sha256_file(file));
  // Decimal megabytes: 2048 MiB is about 2147.5 MB.
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
  auto cleaner = std::make_unique<Cleaner>();

  ControllerOptions o;
  o.local_data = [dir]() -> std::expected<stdfs::path, std::string> { return dir / "data"; };
  o.captures = dir / "captures";
  o.server.first_port = 0;
  o.server.last_port = 0;
  o.server.bind_address = INADDR_LOOPBACK;
  PhoneLinkController link(o);
  if (auto s = link.start(); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().c_str());
    return 1;
  }
  auto shared = *link.shared();
  // No upload has started: the completion hook is not in use yet.
  shared->on_capture = [&cleaner](const CaptureSession& s) { cleaner->remove(s.folder); };
  const std::string key = *random_token();
  auto state = *shared->store.load_state();
  // The store gets only the key's hash; the key itself goes to the client on its command line.
  state.devices.push_back({"bench", "Bench", tz::crypto::sha256_hex(key), 0});
  (void)shared->store.save_state(state);
  auto pair = *shared->store.certificate();
  const std::string pin = tz::crypto::sha256_hex(pair.certificate);

  // The baseline: a plain TLS file sink, one connection after the other, each to a new file.
  auto ctx = tls_context(pair);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4);
  // The bind left the port at zero, so the kernel chose one; it is read back into a for curl's
  // URL.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread sink([&] {
    for (int n = 0;; ++n) {
      const stdfs::path out = dir / ("sink-" + std::to_string(n) + ".bin");
      if (!tls_sink(ctx->get(), lfd, out)) return;
      cleaner->remove(out);
    }
  });

  const std::string node =
      "/usr/bin/node " + std::string(TZ_SOURCE_DIR) + "/bench/phone_link/upload.mjs ";
  auto phone = [&](const char* proto) {
    return node + proto + " " + std::to_string(*link.port()) + " " + pin + " " + key + " " +
           file.string() + " " + sha;
  };
  const std::string curl = "/usr/bin/curl -sk --http1.1 -o /dev/null -T " + file.string() +
                           " https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/sink";
  if (serve) {
    std::printf("phone (HTTP/2): %s\nphone (HTTP/1.1): %s\ncurl: %s\n", phone("h2").c_str(),
                phone("h1").c_str(), curl.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  } else {
    std::vector<double> h2_send, h2_whole, h1_send, h1_whole, curl_rate;
    for (int r = 0; r < rounds; ++r) {
      // Order: HTTP/2 sending, HTTP/2 with completion, then the same two for HTTP/1.1.
      double rates[4] = {};
      for (int which = 0; which < 2; ++which) {
        const std::string out = run(phone(which == 0 ? "h2" : "h1"));
        const double send = json_number(out, "sendSeconds");
        const double done = json_number(out, "completeSeconds");
        if (send <= 0 || out.find("\"status\":200") == std::string::npos) {
          std::fprintf(stderr, "upload failed: %s", out.c_str());
          return 1;
        }
        rates[which * 2] = mb / send;
        // For 2147.5 MB, 2 s of sending and 0.5 s of completion give 1074 MB/s above and 859 MB/s
        // here.
        rates[which * 2 + 1] = mb / (send + done);
      }
      // curl is timed from outside, process start and handshake included, while the phone rates
      // use the seconds its client reports.
      const auto t0 = std::chrono::steady_clock::now();
      run(curl);
      const double curl_mb =
          mb / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Each ratio uses the curl rate of its own round, so slow drift of the machine largely
      // cancels out.
      h2_send.push_back(rates[0] / curl_mb);
      h2_whole.push_back(rates[1] / curl_mb);
      h1_send.push_back(rates[2] / curl_mb);
      h1_whole.push_back(rates[3] / curl_mb);
      curl_rate.push_back(curl_mb);
      std::printf(
          "round %d: HTTP/2 %.0f MB/s sending, %.0f with completion; HTTP/1.1 %.0f, %.0f; "
          "curl to a TLS file sink %.0f MB/s\n",
          r + 1, rates[0], rates[1], rates[2], rates[3], curl_mb);
      std::fflush(stdout);
    }
    std::printf(
        "medians of %d interleaved rounds: curl %.0f MB/s; ratio to curl, HTTP/2 %.2f sending, "
        "%.2f with completion; HTTP/1.1 %.2f sending, %.2f with completion\n",
        rounds, median(curl_rate), median(h2_send), median(h2_whole), median(h1_send),
        median(h1_whole));
  }
  // The link and the sink both hand paths to the cleaner, so both must end before it is reset.
  link.stop();
  ::shutdown(lfd, SHUT_RDWR);
  sink.join();
  ::close(lfd);
  // Waits for pending deletions, so the worker is not deleting inside the folder while it is
  // removed below.
  cleaner.reset();
  stdfs::remove_all(dir);
  return 0;
}
