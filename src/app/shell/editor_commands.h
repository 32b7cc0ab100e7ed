#pragma once
// open_editor_in_browser: the editor page of the embedded web build in an ordinary browser
// window, served by the editor's loopback web server.
#include "app/bus/ipc.h"
#include "app/editor/web_server.h"
#include "app/shell/window/assets.h"

namespace tz::app::shell {

// The web root over the embedded assets: a path, else path + ".html", else path +
// "/index.html", else the interface's own index.html.
editor::WebRoot embedded_web_root(AssetTable assets);
void add_editor_browser_commands(bus::CommandTable& table, AssetTable assets);

}  // namespace tz::app::shell
