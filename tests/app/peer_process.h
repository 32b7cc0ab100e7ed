#pragma once
// Runs a peer's shell command line (a Node script of the peer tests) and gives back what it
// printed, with its exit status.
#include <array>
#include <cstdio>
#include <string>

namespace tz::testing {

inline std::string run_peer_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *status = ::pclose(p);
  return out;
}

}  // namespace tz::testing
