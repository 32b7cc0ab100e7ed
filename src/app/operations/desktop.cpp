#include "app/operations/desktop.h"

#include "core/files/private_umask.h"
#include "pipeline/publication/publish.h"

namespace tz::app {

const char* desktop_services_name() {
  return "quintavor desktop services";
}

void start_desktop_services() {
  // What the program and its engines write is the user's alone, whatever the umask; before any
  // thread, so that every one of them has it.
  fs::keep_private_umask();
  pipeline::install_publication_checker();
}

}  // namespace tz::app
