#pragma once
// The window test harness: drives the real quintavor window through WebDriver. It starts
// WebKitWebDriver on a free loopback port (its output, and the program's, go to a log file the
// tests can read), opens a session whose browser is quintavor with its automation switch, and
// offers the few WebDriver commands the tests use: find, click, text, scripts, navigation,
// window handles and screenshots. Needs a display and a session bus (the test command runs it
// on a display of its own, tests/app/shell/window/xvfb-session, and under dbus-run-session);
// without them it fails, it never skips.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "core/records/json.h"

namespace tz::desktop_testing {

namespace stdfs = std::filesystem;

class WebDriver {
 public:
  // Starts the driver with `env` added to this process's environment (the program inherits it).
  static Result<std::unique_ptr<WebDriver>> start(const stdfs::path& log_path,
                                                  process::Environment env);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // A session whose browser is `program` started with `args` (webkitgtk:browserOptions).
  Status new_session(const stdfs::path& program, const std::vector<std::string>& args);
  Status end_session();

  // One WebDriver command of the session: method, path below /session/{id}, JSON body. The
  // command's "value", or its error text.
  Result<json::Value> command(std::string_view method, std::string_view path,
                              const json::Value& body = json::Value::object());

  Result<std::string> find(std::string_view css);  // the element id of the first match
  Result<std::vector<std::string>> find_all(std::string_view css);
  Result<std::string> text(const std::string& element);
  Status click(const std::string& element);
  // The first match's text once `ready` accepts it (polled for up to `timeout`).
  Result<std::string> wait_for_text(std::string_view css, bool (*ready)(const std::string&),
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
  Result<json::Value> execute(std::string_view script, json::Value args = json::Value::array());
  // An asynchronous script: its last argument is the callback that ends it.
  Result<json::Value> execute_async(std::string_view script,
                                    json::Value args = json::Value::array());
  Result<std::string> screenshot_png();
  Result<std::string> url();
  Status navigate(std::string_view url);
  // Reloads the page and waits until the new document runs: until then a look at the page could
  // still see the old document's state.
  Status reload();
  Result<std::vector<std::string>> window_handles();

  const stdfs::path& log_path() const { return log_path_; }
  // The log's text so far (driver and program output).
  std::string log_text() const;

 private:
  WebDriver() = default;
  Result<json::Value> http(std::string_view method, const std::string& path,
                           const json::Value& body);

  int port_ = 0;
  stdfs::path log_path_;
  std::optional<std::string> session_;
  process::ProcessManager processes_;
  std::thread runner_;
};

// A loopback port that was free a moment ago.
int free_loopback_port();

// The colour the window shows inside the first element `css` matches: its left end, halfway down
// (inside its border, before any text), from a screenshot of the window (RGB); none when the
// element or the screenshot is missing.
std::optional<std::array<int, 3>> colour_inside(WebDriver& d, std::string_view css);

}  // namespace tz::desktop_testing
