/*
 * Returns a fixed name for the desktop services; the literal stays valid throughout.
 */
#include "app/desktop.h"

namespace tz::app {
const char* desktop_services_name() { return "quintavor desktop services"; }
}  // namespace tz::app
