/*
 * Drives perform() against a TlsStub whose callback picks the reply to each request, while
 * stub.transport() carries what makes the invented hosts reachable and their certificate accepted.
 * A case builds its request with get(), adjusts limits, redirects or the token, and checks either
 * the answer or the kind of the error. An HTTP status such as 500 is an answer; broken caps,
 * refused redirects, bad URLs, transport trouble and cancellation are errors. URL splitting and
 * resolving are tested without a server.
 */
#include "core/net/https_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tls_stub.h"

namespace tz::https {
namespace {

using testing::http_reply;
using testing::redirect_reply;
using testing::StubReply;
using testing::StubRequest;
using testing::TlsStub;
using namespace std::chrono_literals;

// The default cap of 1024 is the size the /exact and /over replies are built around, so the two
// must change together.
Request get(std::string url, size_t limit = 1024) {
  Request r;
  r.url = std::move(url);
  r.body_limit = limit;
  r.total_timeout = 10s;
  return r;
}

TEST(HttpsUrl, SplitsAndNormalises) {
  // Scheme and host fold to lower case, but the path keeps its capital L. Port 443 is the https
  // default and reads as no port, while 8443 below is kept.
  auto u = parse_url("HTTPS://Example.TEST:443/download/Linux?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.test");
  EXPECT_FALSE(u->port);
  EXPECT_EQ(u->path, "/download/Linux");
  EXPECT_FALSE(u->has_user);

  auto other = parse_url("https://a.test:8443/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->port, 8443);
  // A password can stand without a user name, so a check for credentials has to look at both
  // flags.
  auto pass = parse_url("https://:secret@a.test/");
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->has_password);
  EXPECT_FALSE(pass->has_user);
  EXPECT_FALSE(parse_url("not a url"));

  // The new text is built from the normalised parts: :443, the old path, the query and the
  // fragment are all gone.
  auto next = resolve_url(*u, "/other");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "https://example.test/other");
}

TEST(HttpsClient, ReadsABodyUpToItsCapAndRefusesOneByteMore) {
  TlsStub stub({"maker.test"}, [](const StubRequest& r) {
    return http_reply(200, std::string(r.target == "/exact" ? 1024 : 1025, 'x'));
  });
  auto exact = perform(get("https://maker.test/exact"), stub.transport());
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body.size(), 1024u);

  auto over = perform(get("https://maker.test/over"), stub.transport());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Failure::TooLarge);
}

TEST(HttpsClient, RefusesADeclaredLengthOverTheCapBeforeTheBody) {
  // The answer declares 70,000 bytes and sends none: a client that read on would wait for them.
  TlsStub stub({"maker.test"}, [](const StubRequest&) {
    return StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", true};
  });
  auto start = std::chrono::steady_clock::now();
  auto r = perform(get("https://maker.test/big", 65536), stub.transport());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::TooLarge);
  // 5 s lies below the 10 s total timeout from get(), so a client that merely timed out could not
  // pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpsClient, AnswersOutsideTwoHundredsComeBackWithoutTheirBody) {
  TlsStub stub({"maker.test"}, [](const StubRequest&) { return http_reply(500, "oops"); });
  auto r = perform(get("https://maker.test/"), stub.transport());
  // The transfer itself worked, so a 500 is a value and not an error; the four bytes of "oops" are
  // dropped although they fit the cap.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body.empty());
}

TEST(HttpsClient, PostsItsBodyAndHeaders) {
  TlsStub stub({"maker.test"}, [](const StubRequest&) { return http_reply(204); });
  Request r = get("https://maker.test/api");
  r.method = "POST";
  r.body = R"({"a":1})";
  r.headers = {"content-type: application/json"};
  r.user_agent = "Quintavor/0.9.1";
  auto answer = perform(r, stub.transport());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "Quintavor/0.9.1");
}

TEST(HttpsClient, FollowsRedirectsUpToTheLimitAndByTheRule) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  TlsStub stub({"maker.test", "www.maker.test", "other.test"}, [](const StubRequest& r) {
    if (r.target == "/hop/0") return http_reply(200, "done");
    if (r.target == "/away") return redirect_reply("https://other.test/hop/0");
    // Skips the five characters of "/hop/": "/hop/3" gives 3 and redirects to /hop/2. std::stoi
    // throws on a target without a number there.
    int n = std::stoi(r.target.substr(5));
    return redirect_reply("https://www.maker.test/hop/" + std::to_string(n - 1));
  });
  Request r = get("https://maker.test/hop/3");
  // /hop/3 takes exactly three redirects (2, 1, 0), so it just fits; /hop/4 needs a fourth.
  r.max_redirects = 3;
  r.redirect_allowed = [](const Url& u) {
    return u.host == "maker.test" || u.host == "www.maker.test";
  };
  auto three = perform(r, stub.transport());
  ASSERT_TRUE(three) << three.error().text;
  EXPECT_EQ(three->body, "done");

  r.url = "https://maker.test/hop/4";
  auto four = perform(r, stub.transport());
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().kind, Failure::RedirectRefused);

  // One redirect is within the limit of 3 and other.test would answer 200, so the refusal can come
  // only from the host rule.
  r.url = "https://maker.test/away";
  auto away = perform(r, stub.transport());
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, Failure::RedirectRefused);

  // Without redirects allowed the 3xx answer itself comes back.
  r.url = "https://maker.test/hop/1";
  // Zero differs from running over a positive limit: the caller gets the 302 as an answer, not
  // RedirectRefused.
  r.max_redirects = 0;
  auto raw = perform(r, stub.transport());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
}

TEST(HttpsClient, RefusesPlainHttpAndAnUntrustedCertificate) {
  auto http = perform(get("http://maker.test/"));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().kind, Failure::InvalidUrl);

  TlsStub stub({"maker.test"}, [](const StubRequest&) { return http_reply(200, "x"); });
  Transport untrusted = stub.transport();
  // Just the CA is taken away; the rest of the transport still leads to the stub, so it is the
  // certificate that fails.
  untrusted.ca_file.reset();
  auto r = perform(get("https://maker.test/"), untrusted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Transport);
}

TEST(HttpsClient, ASilentServerTimesOut) {
  TlsStub stub({"maker.test"}, [](const StubRequest&) { return StubReply{{}, true}; });
  Request r = get("https://maker.test/");
  r.total_timeout = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = perform(r, stub.transport());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Failure::Transport);
  // A timeout has no kind of its own and arrives as Transport. The 8 s bound is under the 10 s
  // default of get(), which shows that the shorter timeout took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(HttpsClient, CancellationFromTheTokenEndsTheTransfer) {
  TlsStub stub({"maker.test"}, [](const StubRequest&) { return StubReply{{}, true}; });
  CancellationToken token;
  Request r = get("https://maker.test/");
  // Twice the 30 s bound below, so an end within that bound is the token's doing.
  r.total_timeout = 60s;
  r.cancel = &token;
  std::thread canceller([&] {
    // Waits for the request to reach the stub, so that the cancel meets a transfer under way and
    // not one still to start.
    stub.wait_for_requests(1, 20s);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = perform(r, stub.transport());
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Failure::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace tz::https
