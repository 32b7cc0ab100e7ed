/*
 * Opens the editor page in a Chrome or Chromium app window, served by a web server inside this
 * process. open_editor_in_browser finds a browser on PATH, starts the server if needed, registers
 * the optional file, gets a one-time address, prepares a separate browser profile and starts the
 * browser. One server is shared by all openings and lives as long as the process. Errors are short
 * texts, some with a detail after a colon.
 */
#include "app/editor/browser_launch.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/files/atomic_write.h"
#include "core/process/spawn.h"
#include "core/text/utf8.h"
#include "project/shared/users_folder.h"

namespace tz::app::editor {

std::string_view editor_icon_png_bytes();  // generated from assets/quintavor-icon.png

namespace {

namespace stdfs = std::filesystem;

// Walks the colon-separated list and returns the first directory that holds a regular file of that
// name. With "/usr/bin::/bin" the parts start at 0, 9 and 10; the one at 9 is empty and skipped,
// so the current directory is not searched. The error_code overload makes an unreadable directory
// count as no match instead of throwing.
std::optional<stdfs::path> on_path(std::string_view path_variable, std::string_view name) {
  size_t start = 0;
  while (start <= path_variable.size()) {
    size_t end = path_variable.find(':', start);
    std::string_view dir = path_variable.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::error_code ec;
    stdfs::path candidate = stdfs::path(std::string(dir)) / std::string(name);
    if (!dir.empty() && stdfs::is_regular_file(candidate, ec)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BrowserCommand> find_browser(const char* path_variable) {
  if (!path_variable) return std::nullopt;
  // The name order outranks the PATH order: google-chrome-stable in the last directory wins over
  // chromium in the first.
  for (const char* name : {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"})
    if (auto p = on_path(path_variable, name)) return BrowserCommand{*p, {}};
  // Inside a distrobox container the browser may exist only on the host. The helper is then the
  // program and google-chrome its first argument, ahead of the browser's own; whether the host has
  // it is not checked here.
  if (auto p = on_path(path_variable, "distrobox-host-exec"))
    return BrowserCommand{*p, {"google-chrome"}};
  return std::nullopt;
}

// The separate user data directory keeps this window out of the user's running browser, which
// would otherwise take over the address and let the new process end at once. The class must equal
// StartupWMClass in the desktop entry, or the desktop cannot match the window to its icon.
std::vector<std::string> browser_arguments(const stdfs::path& profile, const std::string& address) {
  return {"--user-data-dir=" + profile.string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--enable-unsafe-webgpu",
          "--enable-features=Vulkan,VulkanFromANGLE,DefaultANGLEVulkan",
          "--use-angle=vulkan",
          "--ozone-platform=x11",
          "--class=" + std::string(kEditorWindowClass),
          "--app=" + address};
}

// Gives the editor window its icon through a hidden desktop entry; Exec=true does nothing, as the
// entry is not meant for launching. The profile folder must exist already, since the icon is
// written into it. Failures are ignored, so the editor opens without an icon rather than not at
// all.
void install_editor_desktop_entry(const stdfs::path& profile) {
  stdfs::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"))
    data_home = xdg;
  else if (const char* home = std::getenv("HOME"))
    data_home = stdfs::path(home) / ".local/share";
  else
    return;
  const stdfs::path icon = profile / "quintavor-editor.png";
  (void)fs::write_file_atomic(icon, editor_icon_png_bytes());
  const stdfs::path applications = data_home / "applications";
  std::error_code ec;
  stdfs::create_directories(applications, ec);
  // The entry's folder is not the program's own: it is written only where that folder is the
  // user's alone, never through what is at its name.
  (void)project::write_in_users_folder(
      applications, "quintavor-editor.desktop",
      "[Desktop Entry]\nType=Application\nName=Quintavor Editor\nIcon=" + icon.string() +
          "\nExec=true\nNoDisplay=true\nStartupWMClass=" + std::string(kEditorWindowClass) + "\n",
      project::kApplicationsFolder);
}

Result<EditorWebServer*> ensure_editor_server(const WebRoot& web_root) {
  static std::mutex slot_mutex;
  static std::unique_ptr<EditorWebServer> slot;  // lives as long as the process
  // Held across the test and the start, so two openings at once cannot start two servers.
  std::lock_guard lock(slot_mutex);
  if (!slot) {
    auto started = EditorWebServer::start(web_root);
    // The slot stays empty on failure, so the next opening tries again. Once a server runs, the
    // web_root of later calls has no effect.
    if (!started) return std::unexpected(std::move(started).error());
    slot = std::move(*started);
  }
  return slot.get();
}

std::expected<pid_t, std::string> open_editor_in_browser(const OpenRequest& request,
                                                         const WebRoot& web_root) {
  // Looked up first, so that without a browser no server is started and no file is registered.
  auto browser = find_browser(std::getenv("PATH"));
  if (!browser) return std::unexpected("browser-not-found");
  auto server = ensure_editor_server(web_root);
  if (!server)
    return std::unexpected(server.error().text() ? *server.error().text()
                                                 : server.error().display());
  std::optional<std::pair<std::string, std::string>> file;
  // A missing or empty path opens the editor without a file; a given path must name a regular
  // file.
  if (request.file_path && !request.file_path->empty()) {
    std::error_code ec;
    if (!stdfs::is_regular_file(*request.file_path, ec))
      return std::unexpected("editor-file-missing");
    // Without a given name the last path part is used, so "/data/scene.ply" shows as "scene.ply".
    // File names are raw bytes on Linux, hence the conversion to valid UTF-8.
    std::string name = request.filename && !request.filename->empty()
                           ? *request.filename
                           : utf8::lossy(stdfs::path(*request.file_path).filename().native());
    file = std::pair{(*server)->register_file(*request.file_path), name};
  }
  // The key and file id reach the browser only through this one-time address.
  const std::string address = (*server)->one_time_address(file);
  if (!request.local_data_folder)
    return std::unexpected("editor-profile: the local data folder cannot be found");
  const stdfs::path profile = *request.local_data_folder / "editor-browser";
  std::error_code ec;
  stdfs::create_directories(profile, ec);
  if (ec) return std::unexpected("editor-profile: " + ec.message());
  install_editor_desktop_entry(profile);

  // The leading arguments must come first: with the host helper they hold the browser's name, and
  // everything after it is meant for the browser.
  std::vector<std::string> args = browser->leading;
  for (auto& a : browser_arguments(profile, address)) args.push_back(std::move(a));
  // The browser is started in a session of its own, untied to this program, so that the editor
  // window stays open when the desktop program quits; a thread of its own waits for it, so that
  // it is reaped when it ends first (no zombie stays).
  auto started = std::make_shared<std::promise<process::detail::SpawnResult>>();
  auto result = started->get_future();
  std::thread([program = browser->program, args = std::move(args), started] {
    process::detail::SpawnRequest spawn;
    spawn.program = program;
    spawn.args = args;
    spawn.stdin_null = true;
    spawn.outlive_starter = true;
    auto child = process::detail::spawn(spawn);
    started->set_value(child);
    if (child.pid > 0) {
      int status = 0;
      // A signal can interrupt the wait, so it is repeated on EINTR; any other failure ends it.
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
  // Waits only until the spawn has succeeded or failed, not for the browser to end.
  auto child = result.get();
  if (child.pid <= 0)
    return std::unexpected("browser-start: " + std::string(std::strerror(child.error)));
  // With the host helper this is the helper's process id. The waiting thread reaps the child, so
  // the id may already be stale when the caller uses it.
  return child.pid;
}

}  // namespace tz::app::editor
