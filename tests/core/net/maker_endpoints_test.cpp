#include "core/net/maker_endpoints.h"

#include <gtest/gtest.h>

#include "core/maker_hosts.h"

namespace tz::maker {
namespace {

// A test program may send the maker's hosts only to a loopback stub it trusts by its own CA;
// anything else is refused and leaves the build's hosts in place.
TEST(MakerEndpoints, OnlyALoopbackStubWithItsOwnCaReplacesTheBuildsHosts) {
  struct Case {
    const char* what;
    std::optional<std::filesystem::path> ca;
    std::vector<std::string> connect_to;
  };
  const Case cases[] = {
      {"no CA file", std::nullopt, {"maker.test:443:127.0.0.1:4443"}},
      {"an empty CA file name", std::filesystem::path(), {"maker.test:443:127.0.0.1:4443"}},
      {"no connection named", "/tmp/ca.pem", {}},
      {"an outside address", "/tmp/ca.pem", {"maker.test:443:192.0.2.7:443"}},
      {"a name, not an address", "/tmp/ca.pem", {"maker.test:443:localhost:443"}},
      {"a loopback prefix of another host", "/tmp/ca.pem", {"maker.test:443:127.0.0.10:443"}},
      {"no port", "/tmp/ca.pem", {"maker.test:443:127.0.0.1:"}},
      {"one good, one outside",
       "/tmp/ca.pem",
       {"maker.test:443:127.0.0.1:4443", "www.maker.test:443:198.51.100.1:443"}},
  };
  for (const Case& c : cases) {
    Endpoints e;
    e.service_host = "service.maker.test";
    e.transport.ca_file = c.ca;
    e.transport.connect_to = c.connect_to;
    EXPECT_FALSE(use_loopback_endpoints(e)) << c.what;
    EXPECT_EQ(endpoints().service_host, kServiceHost) << c.what;
    EXPECT_TRUE(endpoints().transport.connect_to.empty()) << c.what;
    EXPECT_FALSE(endpoints().transport.ca_file) << c.what;
  }
}

}  // namespace
}  // namespace tz::maker
