#pragma once
// The editor's web server for an ordinary browser window: a loopback HTTP server that serves the
// embedded editor page under "/editor/" (no-store) and the model files the desktop registered,
// under an address that holds this run's access key. The key and the file ids never reach a
// command line: the browser is given a one-time address that the server exchanges for the
// editor address once. Connections from another local user are refused at accept, requests whose
// Host or Origin is not this server's are 403; a file is always answered whole (streamed, not
// read into memory), whatever Range is asked for; anything unknown is 404 with an empty body.
// A file is opened and read in blocking jobs: one that ends without an answer before the answer
// has started is a 404.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/error.h"

namespace tz::app::editor {

// The blocking jobs of a file's answer, by name: its open, and the read of one piece.
inline constexpr std::string_view kEditorFileOpenJob = "editor-file-open";
inline constexpr std::string_view kEditorFileReadJob = "editor-file-read";

// The web root: an asset path ("editor/index.html") to its bytes and MIME type, or nothing.
using WebRoot =
    std::function<std::optional<std::pair<std::string, std::string>>(std::string_view path)>;

class EditorWebServer {
 public:
  // Binds 127.0.0.1 on a free port and serves until the object goes.
  static Result<std::unique_ptr<EditorWebServer>> start(WebRoot web_root);
  ~EditorWebServer();

  uint16_t port() const;
  // Registers a file for this run and returns its id (32 hex digits); ids are never reused.
  std::string register_file(std::filesystem::path path);
  // A one-time address "http://127.0.0.1:PORT/open/TOKEN": the first GET of it redirects to the
  // editor page, with the file's keyed address when a file is given; every later GET is 404.
  std::string one_time_address(const std::optional<std::pair<std::string, std::string>>& file);

  // The keyed file address (for tests and the redirect): http://127.0.0.1:PORT/KEY/file/ID/NAME.
  std::string file_address(const std::string& id, const std::string& name) const;

  // For tests: the check of a connection's owner (the real one reads /proc/net/tcp).
  void set_peer_check(std::function<bool(const std::string& address, int port)> check);

 private:
  struct Impl;
  explicit EditorWebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~.
std::string url_encode(std::string_view text);

}  // namespace tz::app::editor
