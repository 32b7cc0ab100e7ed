#include "app/operations/desktop.h"

#include "pipeline/publication/publish.h"

namespace tz::app {

const char* desktop_services_name() {
  return "quintavor desktop services";
}

void start_desktop_services() {
  pipeline::install_publication_checker();
}

}  // namespace tz::app
