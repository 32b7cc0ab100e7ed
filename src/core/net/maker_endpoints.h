#pragma once
// Where the maker's services are reached: the hosts the build names (maker_hosts.h) and how the
// HTTPS client connects to them. A user's program always has the build's hosts and the system's
// trust store; nothing it reads at run time changes them. Only a test program may, before the
// desktop services are made, send every host to a loopback stub of its own.
#include <string>

#include "core/errors/error.h"
#include "core/net/https_client.h"

namespace tz::maker {

struct Endpoints {
  std::string service_host;      // telemetry and reports; empty: not configured
  std::string website_host;      // update manifest and download links; empty: not configured
  std::string quark_share_host;  // the cloud-drive share links; empty: none allowed
  https::Transport transport;    // empty: the system trust store and the hosts' own addresses
};

// The build's hosts, unless a test program replaced them.
const Endpoints& endpoints();

// For test programs only, called before anything reads endpoints(). Refused unless a CA file is
// named and every connection is sent to 127.0.0.1, so that a test never reaches an outside host.
Result<void> use_loopback_endpoints(Endpoints e);

}  // namespace tz::maker
