#pragma once
// Desktop-only services of the quintavor program (window shell, commands, MCP, phone link).
namespace tz::app {
const char* desktop_services_name();
}
