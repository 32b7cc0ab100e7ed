#pragma once
// Desktop-only services of the quintavor program (window shell, commands, MCP, phone link).
namespace tz::app {

const char* desktop_services_name();

// What the desktop program installs before it serves anything, before any thread: its private
// umask (what it writes is the user's alone), and the catalogue's check that a project's
// publication is committed and its installed model still verifies.
void start_desktop_services();

}  // namespace tz::app
