/*
 * Answers loopback HTTP requests for the embedded page, for registered files and for one-time
 * addresses. serve() checks a request and routes it by its path segments to a handler, which
 * writes the answer itself. register_file and one_time_address fill the two maps that the handlers
 * look things up in, and one mutex guards both maps and the peer check. File work goes to blocking
 * jobs outside that lock. A token is erased when it is exchanged, while a registered file stays
 * for the life of the object.
 */
#include "app/editor/web_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/net/loopback_http.h"
#include "core/net/peer_user.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "presets/await_blocking.h"

namespace tz::app::editor {

namespace {

std::string fresh_id() {
  return json::uuid_simple(crypto::uuid_v4());
}

// Refuses an empty or absolute path, a ".." part and a part that starts with a dot, except a lone
// "." after the first non-empty part. Empty parts are skipped, so "a//b" and "a/./b" pass while
// "./a", "a/../b" and "a/.b" do not.
bool plain_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == path.npos ? path.npos : end - start);
    if (!part.empty()) {
      if (part == ".." || (part.front() == '.' && (first || part != "."))) return false;
      first = false;
    }
    if (end == path.npos) break;
    start = end + 1;
  }
  return true;
}

// A CR or LF would end the header line the value is put in; tab and bytes above 0x7F pass.
bool header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// A registered file is answered in pieces of this size.
constexpr uint64_t kPiece = 1'024'000;

}  // namespace

std::string url_encode(std::string_view text) {
  std::string out;
  // Works byte by byte and unsigned, so a UTF-8 character gives one escape per byte: "é" becomes
  // "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target without its query, percent-decoded; none when an escape is
// broken or decodes to a control byte.
std::optional<std::string> target_path(std::string_view target) {
  // Without a '?' find gives npos, and substr keeps the whole target.
  target = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // Both digits must lie inside the target: "%41" at the very end passes, "%4" does not.
      if (i + 2 >= target.size()) return std::nullopt;
      const int hi = hex_digit(target[i + 1]);
      const int lo = hex_digit(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%0A" is refused like the raw byte. A "%2F" becomes a '/' here and
    // separates segments like any other.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    out += c;
  }
  return out;
}

// Starts behind the leading '/', which the caller has checked, and keeps empty parts: "/a//b"
// gives "a", "" and "b". The views point into `path`, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == path.npos ? path.npos : end - start));
    if (end == path.npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

struct EditorWebServer::Impl {
  std::unique_ptr<http::Server> server;
  // Zero until start() has a bound server; the request checks and the built addresses depend on
  // it.
  std::atomic<uint16_t> port = 0;
  std::string key = fresh_id();
  WebRoot web_root;
  std::mutex mutex;
  std::map<std::string, std::filesystem::path> files;
  std::map<std::string, std::string> tokens;  // one-time token -> the editor address it opens
  std::function<bool(const std::string&, int)> peer_check;

  void serve(http::Connection& c, const http::Head& head) {
    // Comes first, so a refused request gets 403 whatever its method or path.
    if (!http::local_request_allowed(head.first("host"), head.first("origin"), port))
      return c.respond(403, {});
    if (head.method != "GET") return c.respond(405, {}, {}, "Allow: GET\r\n");
    auto path = target_path(head.target);
    if (!path || !path->starts_with("/")) return c.respond(404, {});
    const auto parts = segments(*path);
    // With two parts and the first one "editor", the path surely begins with the eight characters
    // "/editor/" that substr drops.
    if (parts.size() >= 2 && parts[0] == "editor") return serve_asset(c, path->substr(8));
    // The last part, the file name, only has to be non-empty: the file is found by key and ID
    // alone.
    if (parts.size() == 4 && parts[1] == "file" && !parts[2].empty() && !parts[3].empty())
      return serve_file(c, parts[0], parts[2]);
    if (parts.size() == 2 && parts[0] == "open") return open_once(c, parts[1]);
    c.respond(404, {});
  }

  void serve_asset(http::Connection& c, const std::string& path) {
    if (!plain_components(path)) return c.respond(404, {});
    auto asset = web_root("editor/" + path);
    if (!asset) return c.respond(404, {});
    // A MIME type that cannot stand in a header is left empty, and the asset is still served.
    c.respond(200, asset->first, header_value(asset->second) ? asset->second : "",
              "Cache-Control: no-store\r\n");
  }

  void serve_file(http::Connection& c, std::string_view key_part, std::string_view id) {
    std::optional<std::filesystem::path> path;
    {
      std::lock_guard lock(mutex);
      // A wrong key gets the same empty 404 as an unknown ID, so the answer does not tell which of
      // the two was wrong.
      if (!crypto::equal_constant_time(std::string(key_part), key)) return c.respond(404, {});
      auto it = files.find(std::string(id));
      // Copied out, so the lock is not held while the file is opened and streamed.
      if (it != files.end()) path = it->second;
    }
    if (!path) return c.respond(404, {});
    // Opened in a blocking job: a file that is gone, unreadable or not a regular file, or a job
    // that ends without an answer, answers 404.
    struct Opened {
      // Owns the descriptor until serve_file returns; the read jobs borrow it as a plain int.
      fs::Fd fd;
      uint64_t size = 0;
    };
    auto opened = presets::await_blocking(
        kEditorFileOpenJob,
        [p = *path]() -> std::optional<Opened> {
          auto fd = fs::open(p, O_RDONLY);
          struct stat st {};
          // fstat asks the open descriptor, so type and size belong to the very file that is read,
          // even if the path is replaced meanwhile.
          if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
          return Opened{std::move(*fd), static_cast<uint64_t>(st.st_size)};
        },
        [](const std::string&) { return std::optional<Opened>(); });
    if (!opened) return c.respond(404, {});
    // The whole file, whatever Range the request asks for, streamed in pieces that are each
    // read in a blocking job; a piece that cannot be read ends the answer short.
    if (!c.respond_head(200, "Content-Type: application/octet-stream\r\n", opened->size)) return;
    const int fd = opened->fd.get();
    uint64_t offset = 0;
    while (offset < opened->size) {
      // The size taken at the open sets the end, so bytes appended later are not sent. A file of
      // 2,500,000 bytes is asked for as 1,024,000, 1,024,000 and 452,000.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(opened->size - offset, kPiece));
      auto piece = presets::await_blocking(
          kEditorFileReadJob,
          [fd, offset, want]() -> std::optional<std::string> {
            std::string buf(want, '\0');
            const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
            // Zero means the file has shrunk below the announced size; going on would loop forever
            // on empty pieces.
            if (n <= 0) return std::nullopt;
            // pread may return less than asked; offset then moves by what came, and the next round
            // asks for the rest.
            buf.resize(static_cast<size_t>(n));
            return buf;
          },
          [](const std::string&) { return std::optional<std::string>(); });
      if (!piece || !c.write(*piece)) return;
      offset += piece->size();
    }
  }

  void open_once(http::Connection& c, std::string_view token) {
    std::string target;
    {
      std::lock_guard lock(mutex);
      auto it = tokens.find(std::string(token));
      if (it == tokens.end()) return c.respond(404, {});
      // Found and erased under one lock, so of two simultaneous requests for a token only one is
      // redirected.
      target = std::move(it->second);
      tokens.erase(it);
    }
    // 303 makes the browser fetch the target with GET; no-store keeps the redirect out of caches,
    // and no-referrer keeps the token address from being passed on as a referrer.
    c.respond(303, {}, {},
              fmt::format("Location: {}\r\nCache-Control: no-store\r\nReferrer-Policy: "
                          "no-referrer\r\n",
                          target));
  }
};

EditorWebServer::EditorWebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server goes first: its connections end before the state they read.
EditorWebServer::~EditorWebServer() {
  impl_->server.reset();
}

Result<std::unique_ptr<EditorWebServer>> EditorWebServer::start(WebRoot web_root) {
  auto impl = std::make_unique<Impl>();
  impl->web_root = std::move(web_root);
  // The callbacks keep this raw pointer; it stays valid because moving the unique_ptr does not
  // move the Impl.
  Impl* s = impl.get();
  http::ServerOptions options;
  options.peer_check = [s](const std::string& address, uint16_t peer_port) {
    std::function<bool(const std::string&, int)> check;
    {
      std::lock_guard lock(s->mutex);
      // Copied, so the check runs without the lock and may take its time.
      check = s->peer_check;
    }
    if (check) return check(address, peer_port);
    return peer::loopback_peer_is_me(address, peer_port, s->port);
  };
  auto server = http::Server::start(
      std::move(options), [s](http::Connection& c, const http::Head& head) { s->serve(c, head); });
  if (!server) {
    const IoError* io = server.error().io_error();
    return fail_message(
        fmt::format("editor-server: {}", io ? io->message : server.error().display()));
  }
  s->port = (*server)->port();
  s->server = std::move(*server);
  return std::unique_ptr<EditorWebServer>(new EditorWebServer(std::move(impl)));
}

uint16_t EditorWebServer::port() const {
  return impl_->port;
}

std::string EditorWebServer::register_file(std::filesystem::path path) {
  std::string id = fresh_id();
  std::lock_guard lock(impl_->mutex);
  // Registering the same path twice gives two independent ids.
  impl_->files.emplace(id, std::move(path));
  return id;
}

std::string EditorWebServer::file_address(const std::string& id, const std::string& name) const {
  return fmt::format("http://127.0.0.1:{}/{}/file/{}/{}", impl_->port, impl_->key, id,
                     url_encode(name));
}

std::string EditorWebServer::one_time_address(
    const std::optional<std::pair<std::string, std::string>>& file) {
  std::string target = fmt::format("http://127.0.0.1:{}/editor/index.html", impl_->port);
  if (file) {
    const auto& [id, name] = *file;
    // Both values are encoded twice, so one layer of escapes is left after the query is decoded
    // once: a space goes to "%20" and then "%2520". Inside the load value the name has a third
    // layer, since file_address encodes it as well.
    target += "?load=" + url_encode(url_encode(file_address(id, name))) +
              "&filename=" + url_encode(url_encode(name));
  }
  std::string token = fresh_id();
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.emplace(token, std::move(target));
  return fmt::format("http://127.0.0.1:{}/open/{}", impl_->port, token);
}

void EditorWebServer::set_peer_check(std::function<bool(const std::string&, int)> check) {
  std::lock_guard lock(impl_->mutex);
  impl_->peer_check = std::move(check);
}

}  // namespace tz::app::editor
