/*
 * Each test composes manifest JSON from small text builders, runs it through parse_manifest and
 * evaluate, and looks at the status, the release or the refusal. The check helper joins the two
 * steps and turns a parse failure into kInvalidManifest, so a refusal does not tell which step
 * made it. Hosts are handed to evaluate and allowed_download_url alone, while two cases call
 * parse_manifest directly because they concern the shape of the JSON. No state is shared beyond
 * the constant host list.
 */
#include "app/updates/manifest.h"

#include <gtest/gtest.h>

namespace tz::app::updates {
namespace {

// The first list serves Website links and the single last name serves Quark links; a host of one
// kind is refused for the other.
const Hosts kHosts{{"maker.test", "www.maker.test"}, "pan.quark.test"};

// The arguments go into the JSON unescaped. `extra` lands inside "downloads" right after the
// website value, so it must begin with a comma, as in `,"quark":null`.
std::string release(std::string version, std::string website = "https://maker.test/download/linux",
                    std::string extra = "") {
  return R"({"version":")" + version +
         R"(","publishedAt":"2026-12-01T08:00:00+08:00","notes":{"zh-CN":["修复"],"en":["Fixes"]},"downloads":{"website":")" +
         website + "\"" + extra + "}}";
}

// `releases` is the inside of the object, without braces: manifest("", 2) gives
// {"schemaVersion":2,"releases":{}}.
std::string manifest(std::string releases, int schema = 1) {
  return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"releases":{)" + releases + "}}";
}

std::expected<UpdateCheckResult, UpdateCheckError> check(const std::string& text,
                                                         std::string current = "0.9.1") {
  auto m = parse_manifest(text);
  if (!m) return std::unexpected(kInvalidManifest);
  return evaluate(CachedManifest{std::chrono::system_clock::now(), *m}, "linux-x86_64", current,
                  false, kHosts);
}

TEST(UpdateManifest, EvaluatesVersionsAndNeverOffersAPreRelease) {
  struct Case {
    const char* offered;
    const char* current;
    UpdateStatus want;
  };
  // Parts compare as numbers, so 0.10.0 is above 0.9.1 although its text sorts lower. Build
  // metadata and a leading v do not count. 1.0.0-rc.1 would outrank 0.9.1 by precedence, yet a
  // pre-release on offer leaves the status at UpToDate; a user already on 1.0.0-beta is still
  // offered 1.0.0.
  const Case cases[] = {
      {"0.9.2", "0.9.1", UpdateStatus::UpdateAvailable},
      {"0.9.1", "0.9.1", UpdateStatus::UpToDate},
      {"v0.9.1", "0.9.1", UpdateStatus::UpToDate},
      {"0.9.1+build.7", "0.9.1", UpdateStatus::UpToDate},
      {"1.0.0-rc.1", "0.9.1", UpdateStatus::UpToDate},
      {"1.0.0", "1.0.0-beta", UpdateStatus::UpdateAvailable},
      {"0.9.0", "0.9.1", UpdateStatus::UpToDate},
      {"0.10.0", "0.9.1", UpdateStatus::UpdateAvailable},
  };
  for (const auto& c : cases) {
    auto r = check(manifest(R"("linux-x86_64":)" + release(c.offered)), c.current);
    ASSERT_TRUE(r) << c.offered;
    EXPECT_EQ(r->status, c.want) << c.offered << " against " << c.current;
    // The release is reported even when nothing newer exists, with its version as written:
    // "v0.9.1" keeps its v.
    ASSERT_TRUE(r->release);
    EXPECT_EQ(r->release->version, c.offered);
  }
  auto r = check(manifest(R"("linux-x86_64":)" + release("0.9.2")), "v0.9.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->currentVersion, "v0.9.1");
  EXPECT_EQ(r->to_json().find("status")->as_string(), "updateAvailable");
}

TEST(UpdateManifest, RefusesMalformedVersionsAndSchemas) {
  for (const char* bad : {"V1.2.3", "vv1.2.3", "1.2", "01.2.3", " 1.2.3", "1.2.3-01", "1.2.3-"})
    EXPECT_FALSE(check(manifest(R"("linux-x86_64":)" + release(bad)))) << bad;
  // With no releases in the text, just the schema number can be the cause of the refusal.
  EXPECT_FALSE(check(manifest("", 2)));
  auto empty = check(manifest(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, UpdateStatus::PlatformUnavailable);
  // The key stays in the answer with a JSON null; it is not left out.
  EXPECT_TRUE(empty->to_json().find("release")->is_null());
  // One bad release under any platform rejects the whole manifest.
  EXPECT_FALSE(check(manifest(R"("linux-x86_64":)" + release("0.9.2") + R"(,"windows-x86_64":)" +
                              release("0.9.2", "https://evil.test/download/x"))));
  EXPECT_FALSE(check(manifest(R"("linux-x86_64":)" + release("0.9.2")) + " x"));
  // A repeated field is refused even when both values agree, unlike a repeated platform, where the
  // later one wins.
  EXPECT_FALSE(parse_manifest(R"({"schemaVersion":1,"schemaVersion":1,"releases":{}})"));
  EXPECT_FALSE(parse_manifest(R"({"schemaVersion":1,"releases":{"a":{"version":"1.0.0"}}})"));
}

TEST(UpdateManifest, ARepeatedPlatformKeepsItsLaterRelease) {
  auto r = check(
      manifest(R"("linux-x86_64":)" + release("0.9.5") + R"(,"linux-x86_64":)" + release("0.9.1")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->release->version, "0.9.1");
}

TEST(UpdateManifest, DownloadLinkRules) {
  struct Case {
    const char* url;
    LinkKind kind;
    bool ok;
  };
  // A website link needs https, a listed host spelled exactly, port 443 if one is given, no user
  // information and something after the case-sensitive /download/. A Quark link is /s/ plus
  // letters and digits, with at most one closing slash.
  const Case cases[] = {
      {"https://maker.test/download/linux", LinkKind::Website, true},
      {"https://www.maker.test/download/linux/x?q=1#f", LinkKind::Website, true},
      {"https://maker.test:443/download/linux", LinkKind::Website, true},
      {"https://maker.test/download", LinkKind::Website, false},
      {"https://maker.test/download/", LinkKind::Website, false},
      {"https://maker.test/Download/x", LinkKind::Website, false},
      {"https://maker.test:8443/download/linux", LinkKind::Website, false},
      {"http://maker.test/download/linux", LinkKind::Website, false},
      {"https://user@maker.test/download/linux", LinkKind::Website, false},
      {"https://:pw@maker.test/download/linux", LinkKind::Website, false},
      {"https://other.test/download/linux", LinkKind::Website, false},
      {"https://maker.test./download/linux", LinkKind::Website, false},
      {"https://pan.quark.test/s/Ab12", LinkKind::Quark, true},
      {"https://pan.quark.test/s/Ab12/", LinkKind::Quark, true},
      {"https://pan.quark.test/s/Ab-12", LinkKind::Quark, false},
      {"https://pan.quark.test/s/Ab12/extra", LinkKind::Quark, false},
      {"https://pan.quark.test/share/Ab12", LinkKind::Quark, false},
      {"https://pan.quark.test/download/x", LinkKind::Website, false},
      {"https://maker.test/s/Ab12", LinkKind::Quark, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_download_url(c.url, c.kind, kHosts), c.ok) << c.url;

  // The limit of 64 counts bytes: 22 of these characters take 3 bytes each in UTF-8, 66 in all,
  // and are refused although they are far fewer than 64 characters.
  std::string code64(64, 'a'), code65(65, 'a'), chinese;
  for (int i = 0; i < 22; ++i) chinese += "码";
  auto with = [](std::string extra) {
    return manifest(R"("linux-x86_64":)" +
                    release("0.9.2", "https://maker.test/download/linux", extra));
  };
  EXPECT_TRUE(
      check(with(R"(,"quark":"https://pan.quark.test/s/Ab12","quarkCode":")" + code64 + "\"")));
  EXPECT_FALSE(check(with(R"(,"quarkCode":")" + code65 + "\"")));
  EXPECT_FALSE(check(with(R"(,"quarkCode":")" + chinese + "\"")));
  // A code without a link is accepted; neither field requires the other.
  EXPECT_TRUE(check(with(R"(,"quark":null,"quarkCode":"abcd")")));
  EXPECT_FALSE(check(with(R"(,"quark":"https://maker.test/download/linux")")));
}

}  // namespace
}  // namespace tz::app::updates
