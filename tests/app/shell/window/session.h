#pragma once
// What every window session starts from: a temporary root with the home and XDG folders the
// program is sent to, optionally a private engines folder and the program's settings, and the
// WebDriver that opens the window on it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/process/process.h"
#include "project/settings/settings.h"
#include "shell/window/webdriver.h"

namespace tz::desktop_testing {

struct SessionOptions {
  // A private copy of the stand-in engines (with the vocabulary tree), whose modes the cases may
  // change; otherwise the build's engines folder.
  bool own_engines = false;
  // Settings written before the program starts, with the projects root under the session root.
  std::function<void(project::AppSettings&)> settings = {};
  process::Environment extra_env = {};
};

struct SessionRoot {
  stdfs::path root;
  process::Environment env;
  stdfs::path data() const { return root / "data" / "Korvanthium"; }
};

// Makes /tmp/quintavor-{name}-{pid} afresh. Fatal failures are reported through gtest.
void make_session_root(std::string_view name, const SessionOptions& options, SessionRoot* out);

// Starts WebDriver with the session's environment and opens the program's window; waits for the
// page's brand when asked.
void open_window(const SessionRoot& where, const stdfs::path& program, bool wait_for_brand,
                 std::unique_ptr<WebDriver>* out);

// The program's process of this session (quintavor, or the stubbed build where the test has
// one), found by its executable and the session's HOME; 0 when none runs.
pid_t program_pid(const SessionRoot& where);

// Ends the WebDriver session, whatever its answer, and waits until the program that served it
// has ended: a start while it is still leaving would meet it on the session bus.
Status end_window(WebDriver& driver, const SessionRoot& where,
                  std::chrono::seconds limit = std::chrono::seconds(90));

// Removes the root unless a case failed, so that a failure leaves its logs to read.
void remove_session_root(const SessionRoot& where);

// True when the text holds a CJK character or full-width punctuation (U+3000-U+9FFF,
// U+FF00-U+FFEF): what an English window must not show.
bool has_cjk(std::string_view text);

}  // namespace tz::desktop_testing
