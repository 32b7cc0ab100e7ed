/*
 * Holds one process-wide set of endpoints, which starts as the build's hosts with an empty
 * transport. A replacement is stored only after its whole transport passes, so a refused one
 * leaves the current set as it was.
 */
#include "core/net/maker_endpoints.h"

#include <string_view>

#include "core/maker_hosts.h"

namespace tz::maker {
namespace {

// Built on first use. endpoints() hands out this same object, so a replacement also shows through
// references taken earlier.
Endpoints& current() {
  static Endpoints e{kServiceHost, kWebsiteHost, kQuarkShareHost, {}};
  return e;
}

// "host:port:127.0.0.1:port", the only form of CONNECT_TO a test may use.
bool loopback_entry(std::string_view entry) {
  const auto host_end = entry.find(':');
  if (host_end == std::string_view::npos || host_end == 0) return false;
  const auto port_end = entry.find(':', host_end + 1);
  if (port_end == std::string_view::npos) return false;
  std::string_view rest = entry.substr(port_end + 1);
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (!rest.starts_with(kLoopback)) return false;
  rest.remove_prefix(kLoopback.size());
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

const Endpoints& endpoints() {
  return current();
}

Result<void> use_loopback_endpoints(Endpoints e) {
  if (!e.transport.ca_file || e.transport.ca_file->empty())
    return fail_message("loopback endpoints need the stub's CA file");
  // An empty list would pass the loop below without one check.
  if (e.transport.connect_to.empty())
    return fail_message("loopback endpoints need a connection to the stub");
  for (const auto& entry : e.transport.connect_to)
    if (!loopback_entry(entry))
      return fail_message("a loopback endpoint must connect to 127.0.0.1: " + entry);
  current() = std::move(e);
  return {};
}

}  // namespace tz::maker
