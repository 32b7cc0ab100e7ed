// The desktop program for the window tests of the maker's services (usage statistics, reports,
// the update check). It is quintavor with one difference: before the services start it sends the
// maker's hosts to the test's loopback TLS stub, named by the environment:
//   TZ_STUB_SERVICE_HOST, TZ_STUB_WEBSITE_HOST  the hosts the stub's leaf is made for
//   TZ_STUB_CA_FILE                              the stub's CA
//   TZ_STUB_PORT                                 the stub's port on 127.0.0.1
// Only this test program reads them; the installed program has the build's hosts alone.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/operations/desktop.h"
#include "app/shell/window/assets.h"
#include "app/shell/window/window.h"
#include "core/net/maker_endpoints.h"

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  tz::maker::Endpoints e;
  e.service_host = variable("TZ_STUB_SERVICE_HOST");
  e.website_host = variable("TZ_STUB_WEBSITE_HOST");
  e.transport.ca_file = variable("TZ_STUB_CA_FILE");
  const std::string port = variable("TZ_STUB_PORT");
  for (const std::string& host : {e.service_host, e.website_host, "www." + e.website_host})
    if (!host.empty() && host != "www.")
      e.transport.connect_to.push_back(host + ":443:127.0.0.1:" + port);
  if (auto used = tz::maker::use_loopback_endpoints(std::move(e)); !used) {
    std::fprintf(stderr, "quintavor (stubbed): %s\n", used.error().display().c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // as quintavor
  tz::app::start_desktop_services();
  const auto options = tz::app::shell::take_shell_options(argc, argv);
  return tz::app::shell::run_app(argc, argv, options, tz::app::shell::ui_assets());
}
