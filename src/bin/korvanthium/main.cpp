// The command-line program. Only --version exists until its subcommands land.
#include <cstdio>
#include <cstring>

#include "core/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("korvanthium %s\n", tz::kVersion);
    return 0;
  }
  std::fprintf(stderr, "usage: korvanthium --version\n");
  return 2;
}
