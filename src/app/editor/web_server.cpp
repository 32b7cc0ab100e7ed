#include "app/editor/web_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/peer_user.h"
#include "core/record_codecs.h"

namespace tz::app::editor {

namespace {

std::string fresh_id() {
  return json::uuid_simple(crypto::uuid_v4());
}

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

bool header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// A file opened for one answer, closed when the answer is done.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct EditorWebServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string key = fresh_id();
  WebRoot web_root;
  std::mutex mutex;
  std::map<std::string, std::filesystem::path> files;
  std::map<std::string, std::string> tokens;  // one-time token -> the editor address it opens
  std::function<bool(const std::string&, int)> peer_check;
};

EditorWebServer::EditorWebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EditorWebServer::~EditorWebServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<EditorWebServer>> EditorWebServer::start(WebRoot web_root) {
  auto impl = std::make_unique<Impl>();
  impl->web_root = std::move(web_root);
  Impl* s = impl.get();
  s->peer_check = [s](const std::string& address, int port) {
    return port > 0 && port < 65536 &&
           peer::loopback_peer_is_me(address, static_cast<uint16_t>(port),
                                     static_cast<uint16_t>(s->port));
  };
  s->server.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    std::function<bool(const std::string&, int)> check;
    {
      std::lock_guard lock(s->mutex);
      check = s->peer_check;
    }
    if (check(req.remote_addr, req.remote_port)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  s->server.Get(R"(/editor/(.+))", [s](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1];
    if (!plain_components(path)) return void(res.status = 404);
    auto asset = s->web_root("editor/" + path);
    if (!asset) return void(res.status = 404);
    res.status = 200;
    res.body = std::move(asset->first);
    if (header_value(asset->second)) res.set_header("Content-Type", asset->second);
    res.set_header("Cache-Control", "no-store");
  });
  s->server.Get(
      R"(/([^/]+)/file/([^/]+)/([^/]+))", [s](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::filesystem::path> path;
        {
          std::lock_guard lock(s->mutex);
          if (!crypto::equal_constant_time(std::string(req.matches[1]), s->key))
            return void(res.status = 404);
          auto it = s->files.find(req.matches[2]);
          if (it != s->files.end()) path = it->second;
        }
        if (!path) return void(res.status = 404);
        auto file = std::make_shared<OpenFile>();
        file->fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))
          return void(res.status = 404);
        res.status = 200;
        // Streamed in pieces from the open file, never read whole.
        res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                   char buf[65536];
                                   ssize_t n = ::pread(file->fd, buf, std::min(length, sizeof buf),
                                                       static_cast<off_t>(offset));
                                   if (n <= 0) return false;
                                   return sink.write(buf, static_cast<size_t>(n));
                                 });
      });
  s->server.Get(R"(/open/([0-9a-f]{32}))",
                [s](const httplib::Request& req, httplib::Response& res) {
                  std::string target;
                  {
                    std::lock_guard lock(s->mutex);
                    auto it = s->tokens.find(req.matches[1]);
                    if (it == s->tokens.end()) return void(res.status = 404);
                    target = std::move(it->second);
                    s->tokens.erase(it);
                  }
                  res.status = 303;
                  res.set_header("Location", target);
                  res.set_header("Cache-Control", "no-store");
                  res.set_header("Referrer-Policy", "no-referrer");
                });

  s->port = s->server.bind_to_any_port("127.0.0.1");
  if (s->port <= 0)
    return fail_message(
        fmt::format("editor-server: cannot listen on 127.0.0.1 ({})", std::strerror(errno)));
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  return std::unique_ptr<EditorWebServer>(new EditorWebServer(std::move(impl)));
}

uint16_t EditorWebServer::port() const {
  return static_cast<uint16_t>(impl_->port);
}

std::string EditorWebServer::register_file(std::filesystem::path path) {
  std::string id = fresh_id();
  std::lock_guard lock(impl_->mutex);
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
