#pragma once
// The desktop program's window shell: one GTK window labelled "main" with one WebKit web view
// showing the embedded web interface, the single-instance guard (a second launch brings the
// window forward and exits), the page, IPC and asset schemes, the plug-in operations of the
// page API, events to the page and the setup work at start.
#include "app/shell/window/assets.h"

namespace tz::app::shell {

struct ShellOptions {
  // Test switch "--automation": lets a WebDriver session drive the main view.
  bool automation = false;
  // Test switch "--devtools": the web inspector.
  bool devtools = false;
};

// Removes the shell's own switches from argv and returns them.
ShellOptions take_shell_options(int& argc, char** argv);

// Runs the program until its window is closed; returns the exit status.
int run_app(int argc, char** argv, ShellOptions options, AssetTable assets);

}  // namespace tz::app::shell
