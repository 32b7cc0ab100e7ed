// The desktop program: one window showing the embedded web interface.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/operations/desktop.h"
#include "app/shell/window/assets.h"
#include "app/shell/window/window.h"
#include "core/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("quintavor %s\n", tz::kVersion);
    return 0;
  }
  // The program's servers and engine pipes report a vanished peer as a write error.
  signal(SIGPIPE, SIG_IGN);
  tz::app::start_desktop_services();
  const auto options = tz::app::shell::take_shell_options(argc, argv);
  return tz::app::shell::run_app(argc, argv, options, tz::app::shell::ui_assets());
}
