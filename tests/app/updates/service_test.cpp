#include "app/updates/service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files/fs.h"
#include "core/records/record_codecs.h"
#include "tls_stub.h"

namespace tz::app::updates {
namespace {

using testing::http_reply;
using testing::redirect_reply;
using testing::StubReply;
using testing::StubRequest;
using testing::TlsStub;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kStubHosts = {"maker.test", "www.maker.test", "pan.quark.test"};

// The settings below name neither a platform nor a current version, so an UpdateAvailable answer
// relies on the defaults being linux-x86_64 and a version below 0.9.2.
std::string manifest_text(std::string version = "0.9.2", int schema = 1) {
  return R"({"schemaVersion":)" + std::to_string(schema) +
         R"(,"releases":{"linux-x86_64":{"version":")" + version +
         R"(","publishedAt":"2026-12-01T00:00:00Z","notes":{"zh-CN":["新版本"],"en":["New"]},"downloads":{"website":"https://maker.test/download/linux","quark":null,"quarkCode":null}}}})";
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run in parallel apart. Clearing first removes
  // what an earlier process with the same id may have left.
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("tz-updates-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  // Nothing in SetUp creates this folder, so the service has to create it before it can save its
  // first answer.
  stdfs::path cache() const { return dir_ / "data" / "update-notice.json"; }
  // `path` picks the stub's answer; the cache path stays the same for all services of one test.
  UpdateSettings settings(const TlsStub& stub, std::string path = "/updates/latest.json") const {
    UpdateSettings s;
    s.manifest_url = "https://maker.test" + path;
    s.cache_path = cache();
    s.hosts = Hosts{{"maker.test", "www.maker.test"}, "pan.quark.test"};
    s.transport = stub.transport();
    return s;
  }
  // The manifest goes in as raw JSON, not as a quoted string, so a caller can store one with a
  // wrong schema or padding.
  void write_cache(std::chrono::system_clock::time_point checked, std::string manifest) const {
    stdfs::create_directories(cache().parent_path());
    std::ofstream(cache()) << R"({"checkedAt":")" << json::format_datetime(checked)
                           << R"(","manifest":)" << manifest << "}";
  }
  stdfs::path dir_;
};

TEST_F(UpdateServiceTest, FetchesCachesAndAnswersFromTheCacheForADay) {
  TlsStub stub(kStubHosts, [](const StubRequest&) { return http_reply(200, manifest_text()); });
  UpdateService service(settings(stub));
  auto first = service.check(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, UpdateStatus::UpdateAvailable);
  EXPECT_FALSE(first->fromCache);
  // A copy, so that headers[...] may be used on it: a header that was not sent reads as empty and
  // fails the comparison.
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/updates/latest.json");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["accept-encoding"], "identity");
  ASSERT_TRUE(stdfs::exists(cache()));

  auto again = service.check(false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->fromCache);
  // The time is that of the fetch, not of the second call, so answering from the cache does not
  // prolong its life.
  EXPECT_EQ(again->checkedAt, first->checkedAt);
  EXPECT_EQ(stub.request_count(), 1u);

  // A forced check within 30 s of the last attempt answers that attempt's result unchanged.
  auto forced = service.check(true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(*forced, *first);
  EXPECT_EQ(stub.request_count(), 1u);

  // A new process reads the file.
  UpdateService restarted(settings(stub));
  auto from_file = restarted.check(false);
  ASSERT_TRUE(from_file);
  EXPECT_TRUE(from_file->fromCache);
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST_F(UpdateServiceTest, AFreshCacheFileAnswersAndAForcedCheckRewritesIt) {
  TlsStub stub(kStubHosts,
               [](const StubRequest&) { return http_reply(200, manifest_text("0.9.3")); });
  // The stub offers 0.9.3 and the file holds 0.9.2, so the version alone shows which of them
  // answered.
  auto two_hours_ago = std::chrono::system_clock::now() - 2h;
  write_cache(two_hours_ago, manifest_text("0.9.2"));
  UpdateService service(settings(stub));
  auto cached = service.check(false);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->fromCache);
  EXPECT_EQ(cached->release->version, "0.9.2");
  EXPECT_EQ(stub.request_count(), 0u);

  // The 30 s rule does not hold this check back: the answer from the file was no attempt at the
  // network.
  auto forced = service.check(true);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->fromCache);
  EXPECT_EQ(forced->release->version, "0.9.3");
  EXPECT_EQ(stub.request_count(), 1u);
  auto file = parse_cached_manifest(*fs::read_file(cache()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->manifest.releases.at("linux-x86_64").version, "0.9.3");
}

TEST_F(UpdateServiceTest, StaleFutureOversizedOrInvalidCachesAreNotUsed) {
  // Since the stub only says 404, a cache that was used would show up as a success without a
  // request.
  TlsStub stub(kStubHosts, [](const StubRequest&) { return http_reply(404); });
  // In order: a full day old, which is already too old; dated in the future, as after a clock was
  // set back; an unknown schema; too large. The padding is legal JSON white space, so size alone
  // condemns the last one.
  const std::pair<std::chrono::system_clock::time_point, std::string> caches[] = {
      {std::chrono::system_clock::now() - 86400s, manifest_text()},
      {std::chrono::system_clock::now() + 1h, manifest_text()},
      {std::chrono::system_clock::now(), manifest_text("0.9.2", 2)},
      {std::chrono::system_clock::now(), manifest_text() + std::string(131100, ' ')},
  };
  size_t expected_requests = 0;
  for (const auto& [checked, text] : caches) {
    write_cache(checked, text);
    // A new service for each row, or the remembered attempt of the row before could answer.
    UpdateService service(settings(stub));
    auto r = service.check(false);
    ASSERT_FALSE(r);
    // A stale manifest is no fallback: when the fetch fails, the caller gets the error.
    EXPECT_EQ(r.error(), kUnavailable);
    EXPECT_EQ(stub.request_count(), ++expected_requests);
    EXPECT_TRUE(stdfs::exists(cache()));  // a failed fetch never deletes the file
  }
}

TEST_F(UpdateServiceTest, FailedAnswersAreUnavailableOrInvalid) {
  // Pads with white space to exactly kManifestLimit bytes, so /exact and /over differ by one byte
  // and not in meaning. The subtraction is unsigned and needs the plain text to be shorter than
  // the limit.
  const std::string exact =
      manifest_text() + std::string(kManifestLimit - manifest_text().size(), ' ');
  struct Case {
    const char* path;
    StubReply reply;
    std::optional<UpdateCheckError> want;  // none: success
  };
  // The /declared reply ends after its headers, so the announced length has to decide. Answers
  // that bring no manifest are kUnavailable; those whose content is refused are kInvalidManifest.
  const Case cases[] = {
      {"/304", http_reply(304), kUnavailable},
      {"/404", http_reply(404), kUnavailable},
      {"/500", http_reply(500), kUnavailable},
      {"/declared", StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", true},
       kInvalidManifest},
      {"/exact", http_reply(200, exact), std::nullopt},
      {"/over", http_reply(200, exact + " "), kInvalidManifest},
      {"/schema2", http_reply(200, manifest_text("0.9.2", 2)), kInvalidManifest},
      {"/garbage", http_reply(200, "{not json"), kInvalidManifest},
  };
  // Filled before the stub starts and declared ahead of it, so the handler only reads the map and
  // the map outlives the stub.
  std::map<std::string, StubReply> replies;
  for (const auto& c : cases) replies[c.path] = c.reply;
  TlsStub stub(kStubHosts, [&](const StubRequest& r) { return replies.at(r.target); });
  for (const auto& c : cases) {
    UpdateService service(settings(stub, c.path));
    auto start = std::chrono::steady_clock::now();
    auto r = service.check(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.path;
    if (c.want) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), *c.want) << c.path;
      EXPECT_FALSE(stdfs::exists(cache())) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << " " << r.error().code;
      // Without this the file from /exact would fail the check in later rows that a refused answer
      // writes no cache.
      stdfs::remove(cache());
    }
  }
}

TEST_F(UpdateServiceTest, ThreeRedirectsWithinTheWebsiteAreFollowedAndNoMore) {
  TlsStub stub(kStubHosts, [](const StubRequest& r) {
    // The path /0 is answered whatever the host, so the /quark redirect would end in a good
    // manifest if it were followed.
    if (r.target == "/0") return http_reply(200, manifest_text());
    if (r.target == "/quark") return redirect_reply("https://pan.quark.test/0");
    if (r.target == "/plain") return redirect_reply("http://maker.test/0");
    if (r.target == "/port") return redirect_reply("https://maker.test:8443/0");
    // Counts down by one for each hop: /3 goes to /2, /1 and /0, three redirects, while /4 would
    // need a fourth.
    int n = std::stoi(r.target.substr(1));
    return redirect_reply("https://www.maker.test/" + std::to_string(n - 1));
  });
  // The success of /3 leaves a cache file behind. The forced check passes over it, so the refused
  // paths still report their own errors.
  auto check = [&](const char* path) { return UpdateService(settings(stub, path)).check(true); };
  auto three = check("/3");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->status, UpdateStatus::UpdateAvailable);
  for (const char* refused : {"/4", "/quark", "/plain", "/port"}) {
    auto r = check(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), kUnavailable) << refused;
  }
}

TEST_F(UpdateServiceTest, WithoutAConfiguredHostEveryNetworkCheckIsUnavailable) {
  UpdateSettings s;
  s.cache_path = cache();
  UpdateService service(s);
  auto r = service.check(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json().dump(), R"({"code":"unavailable"})");
  // Holds for a build configured without an update host; one with a host built in would fail here.
  EXPECT_TRUE(UpdateSettings::from_build().manifest_url.empty());
}

}  // namespace
}  // namespace tz::app::updates
