// The desktop program. Only --version exists until the window shell lands.
#include <cstdio>
#include <cstring>

#include "app/desktop.h"
#include "core/version.h"

int main(int argc, char** argv) {
  tz::app::start_desktop_services();
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("quintavor %s\n", tz::kVersion);
    return 0;
  }
  std::fprintf(stderr, "quintavor: the desktop window is not available in this build\n");
  return 1;
}
