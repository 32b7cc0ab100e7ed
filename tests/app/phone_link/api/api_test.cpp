/*
 * Sends requests to the phone link's app object and checks the answers together with the state
 * left in its store. A phone trades a pairing code for a device key, announces a capture with that
 * key, sends each file in byte ranges and then completes the capture. The tests share no state, as
 * each builds its own link. Pairing codes age by the link's own clock, while captures age by a
 * separate clock in seconds, which a test can replace along with the free-space and capture hooks.
 */
#include "app/phone_link/api/api.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/phone_link/link_fixture.h"

namespace tz::app::phone_link {
namespace {

using testing::Answer;
using testing::call;
using testing::Link;
namespace stdfs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kJson = {
    {"content-type", "application/json"}};

// Returns the raw answer, refusals included, so a test can check status and text; the link's own
// pair helper is used where only the key matters.
Answer pair_with(Link& link, const std::string& code, const std::string& id = "p1",
                 const std::string& name = "Pixel") {
  json::Value body = json::Value::object();
  body.set("pair", code);
  body.set("deviceName", name);
  body.set("deviceId", id);
  return call(*link.app, "POST", "/v1/pair", kJson, body.dump());
}

TEST(PhoneLinkPairing, ACodePairsOnceAndOnlyWithinItsLifetime) {
  Link link;
  const std::string wrong = "The pairing code is wrong or expired. Show a new code on the PC.";
  std::string code = link.new_code();
  // 299.9 s is just inside the 300 s lifetime.
  link.now += std::chrono::milliseconds(299900);
  auto first = pair_with(link, code);
  ASSERT_EQ(first.status, 200) << first.body;
  auto reply = first.json();
  EXPECT_EQ(reply.find("deviceKey")->as_string().size(), 43u);
  auto state = link.shared->store.load_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(reply.find("pcId")->as_string(), state->pcId);
  // Used up.
  auto second = pair_with(link, code, "p2");
  // Another device id does not help: the first success used up the code for everyone.
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.error(), wrong);
  // Expired at 300 s, and the code stays current.
  code = link.new_code();
  // Exactly 300 s already counts as expired.
  link.now += std::chrono::seconds(300);
  EXPECT_EQ(pair_with(link, code).status, 401);
  EXPECT_TRUE(link.shared->pairing);
  // A wrong code leaves the current one.
  code = link.new_code();
  // The right code with one character added must not match.
  EXPECT_EQ(pair_with(link, code + "x").status, 401);
  EXPECT_EQ(pair_with(link, code).status, 200);
}

// The four refusals use up nothing, which the last request shows by pairing with the very same
// code.
TEST(PhoneLinkPairing, BodyReaderRefusalsLeaveTheCode) {
  Link link;
  const std::string code = link.new_code();
  // The content type is judged before the body, which would also fail for its missing fields.
  auto no_type = call(*link.app, "POST", "/v1/pair", {{"content-type", "text/plain"}}, "{}");
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  auto broken = call(*link.app, "POST", "/v1/pair", kJson, "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
  // Valid JSON without a needed field gives 422 and names the field, unlike the 400 for text that
  // does not parse.
  auto shape = call(*link.app, "POST", "/v1/pair", kJson, R"({"pair":"x","deviceId":"d"})");
  EXPECT_EQ(shape.status, 422);
  EXPECT_NE(shape.body.find("deviceName"), std::string::npos) << shape.body;
  // One byte over the limit. The size decides first, since a body of spaces is not JSON either.
  auto big = call(*link.app, "POST", "/v1/pair", kJson, std::string(kJsonBodyLimit + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  // The array form is read too.
  auto array = call(*link.app, "POST", "/v1/pair", {{"content-type", "application/vnd.x+json"}},
                    "[\"" + code + "\",\"Pixel\",\"d-1\"]");
  // The elements stand in the order code, name, id, and a content type ending in +json is accepted
  // as JSON.
  EXPECT_EQ(array.status, 200) << array.body;
}

TEST(PhoneLinkPairing, DeviceIdAndNameAreCleaned) {
  Link link;
  // No character of this id survives the cleaning, and an empty id is refused.
  auto punct = pair_with(link, link.new_code(), "._!");
  EXPECT_EQ(punct.status, 400);
  EXPECT_EQ(punct.error(), "Missing device id.");
  // The code is taken before the id is judged, so the phone needs a new code after this refusal.
  EXPECT_FALSE(link.shared->pairing);  // used up
  // A blank name becomes "Phone", outer spaces around a real name stay, a line break is dropped,
  // and 100 characters are cut to 60.
  const std::pair<std::string, std::string> names[] = {
      {"  ", "Phone"},
      {" a ", " a "},
      {"a\nb", "ab"},
      {std::string(100, 'n'), std::string(60, 'n')}};
  int i = 0;
  for (const auto& [in, out] : names) {
    // Each round needs a new code, as a success uses one up, and its own id, so that the last
    // device in the list is the one just paired.
    ASSERT_EQ(pair_with(link, link.new_code(), "id" + std::to_string(i++), in).status, 200);
    EXPECT_EQ(link.shared->store.load_state()->devices.back().name, out);
  }
  ASSERT_EQ(pair_with(link, link.new_code(), "abc_DEF-1.2").status, 200);
  // The underscore and the dot are dropped; letters, digits and the hyphen stay.
  EXPECT_EQ(link.shared->store.load_state()->devices.back().deviceId, "abcDEF-12");
  ASSERT_EQ(pair_with(link, link.new_code(), std::string(100, 'x')).status, 200);
  EXPECT_EQ(link.shared->store.load_state()->devices.back().deviceId, std::string(64, 'x'));
}

TEST(PhoneLinkAuth, BearerKeysAndRePairing) {
  Link link;
  const std::string old_key = link.pair("same");
  // Pairing again under the same id replaces the device's entry, so one device remains and its old
  // key stops working.
  const std::string key = link.pair("same");
  EXPECT_EQ(link.shared->store.load_state()->devices.size(), 1u);
  // Two refusals are told apart. A header that is absent, has a lower-case scheme, lacks the space
  // or holds a control character counts as no key; an empty key, a key with a trailing space and a
  // replaced key are read but match no device.
  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
      {{}, "Pair this phone first."},
      {{{"authorization", "bearer " + key}}, "Pair this phone first."},
      {{{"authorization", "Bearer"}}, "Pair this phone first."},
      {{{"authorization", "Bearer " + key + "\x01"}}, "Pair this phone first."},
      {{{"authorization", "Bearer "}}, "This phone is not paired with this PC."},
      {{{"authorization", "Bearer " + key + " "}}, "This phone is not paired with this PC."},
      {{{"authorization", "Bearer " + old_key}}, "This phone is not paired with this PC."},
  };
  for (const auto& [headers, message] : cases) {
    auto a = call(*link.app, "GET", "/v1/hello", headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.error(), message);
  }
  auto hello = call(*link.app, "GET", "/v1/hello", Link::bearer(key));
  ASSERT_EQ(hello.status, 200);
  auto state = link.shared->store.load_state();
  // The name goes through the JSON writer here too, so a PC name with characters that need
  // escaping still compares equal.
  EXPECT_EQ(hello.body, "{\"name\":" + json::Value(state->pcName).dump() + ",\"pcId\":\"" +
                            state->pcId + "\",\"v\":1}");
}

TEST(PhoneLinkRoutes, UnknownPathsAndMethods) {
  Link link;
  // A known path with the wrong method gives 405 and an empty body, while an unknown path gives
  // 404.
  EXPECT_EQ(call(*link.app, "GET", "/v1/pair").status, 405);
  EXPECT_EQ(call(*link.app, "GET", "/v1/pair").body, "");
  EXPECT_EQ(call(*link.app, "GET", "/v2/hello").status, 404);
  EXPECT_EQ(call(*link.app, "DELETE", "/v1/sessions/x/files/0").status, 405);
  // No key is sent, yet the answer is 400 and not 401: the file index is parsed before the key is
  // checked.
  EXPECT_EQ(call(*link.app, "GET", "/v1/sessions/x/files/-1").status, 400);
}

TEST(PhoneLinkUploads, AnnouncementRefusals) {
  Link link;
  const std::string key = link.pair();
  // Takes the file list as raw JSON text, so a case can hold an empty list or values the link's
  // own announce helper would not produce.
  auto announce = [&](std::string files) {
    auto h = Link::bearer(key);
    h.push_back({"content-type", "application/json"});
    return call(*link.app, "POST", "/v1/sessions", h,
                R"({"title":"t","mode":"m","files":[)" + files + "]}");
  };
  auto file = [](std::string name, std::string size, std::string sha) {
    return R"({"name":")" + name + R"(","size":)" + size + R"(,"sha256":")" + sha + "\"}";
  };
  // Upper-case hex is accepted in an announcement; the record keeps it in lower case, as checked
  // below.
  const std::string sha(64, 'A');
  struct Case {
    std::string files;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "A capture needs 1 to 2000 files."},
      {file("a.txt", "1", sha), 415, "Not a supported file: a.txt"},
      {file("a.jpg", "0", sha), 413, "File size is not allowed: a.jpg"},
      {file("a.jpg", "21474836481", sha), 413, "File size is not allowed: a.jpg"},
      {file("a.jpg", "1", std::string(63, 'a')), 400, "Bad file hash."},
      {file("a.jpg", "1", std::string(63, 'a') + "g"), 400, "Bad file hash."},
      // The first failing file decides, and the name is judged before the size.
      {file("a.txt", "0", "x") + "," + file("b.jpg", "0", sha), 415, "Not a supported file: a.txt"},
  };
  for (const auto& c : cases) {
    auto a = announce(c.files);
    EXPECT_EQ(a.status, c.status) << c.files;
    EXPECT_EQ(a.error(), c.message) << c.files;
  }
  // 21474836480 bytes is 20 × 1024³, the largest size allowed; the case above with one byte more
  // is refused.
  auto ok = announce(file("a.jpg", "21474836480", sha));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto s = find_session(link.shared->store, ok.json().find("sessionId")->as_string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->files[0].sha256, std::string(64, 'a'));
  // The announced mode "m" is not kept: the record falls back to "walkaround".
  EXPECT_EQ(s->mode, "walkaround");
  EXPECT_EQ(s->status, "receiving");
  // Unauthenticated: refused before the body.
  auto h = Link::bearer("nope");
  h.push_back({"content-type", "application/json"});
  // The body is broken JSON, so a 401 shows that the key is judged first.
  EXPECT_EQ(call(*link.app, "POST", "/v1/sessions", h, "{").status, 401);
  // Not enough free space on the PC.
  link.shared->free_space = [] { return std::optional<uint64_t>(5); };
  // The file has 6 bytes and the hook reports 5 free.
  auto full = link.announce(key, {{"a.jpg", "123456"}});
  EXPECT_EQ(full.status, 507);
}

TEST(PhoneLinkUploads, UnfinishedCapturesAreBoundedPerPhoneAndExpire) {
  Link link;
  int64_t now = 1'700'000'000;
  // The hook reads the local variable by reference, so the test ages captures by adding to it.
  link.shared->unix_seconds = [&now] { return now; };
  const std::string key = link.pair("phone-1");
  const std::string other = link.pair("phone-2");
  std::string first;
  for (size_t i = 0; i < kMaxUnfinishedCaptures; ++i) {
    auto a = link.announce(key, {{"a.jpg", "x"}});
    ASSERT_EQ(a.status, 200) << i << a.body;
    if (i == 0) first = a.json().find("sessionId")->as_string();
    // Captures are made 60 s apart, so they pass their lifetime one after another and not all at
    // once.
    now += 60;
  }
  auto refused = link.announce(key, {{"a.jpg", "x"}});
  ASSERT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json().find("error")->as_string(), "too_many_uploads");
  EXPECT_EQ(link.announce(other, {{"a.jpg", "x"}}).status, 200);  // each phone its own
  // A completed capture no longer counts.
  ASSERT_EQ(link.put(key, first, 0, 0, "x", 1).status, 200);
  ASSERT_EQ(
      call(*link.app, "POST", "/v1/sessions/" + first + "/complete", Link::bearer(key)).status,
      200);
  // Completing the first capture freed one place. This announcement takes it, and the next is
  // refused again.
  auto freed = link.announce(key, {{"a.jpg", "x"}});
  ASSERT_EQ(freed.status, 200);
  const std::string newest = freed.json().find("sessionId")->as_string();
  EXPECT_EQ(link.announce(key, {{"a.jpg", "x"}}).status, 429);
  // Unfinished ones past their lifetime are unknown and make room; they stay on disk, and the
  // completed one stays served.
  now += kUnfinishedLifetimeSeconds - 60 * static_cast<int64_t>(kMaxUnfinishedCaptures) + 120;
  // The clock stands at the start plus the lifetime plus 120 s. The capture made 60 s after the
  // start has expired, while the newest, made after the whole loop, has not and is still served.
  auto old = call(*link.app, "GET", "/v1/sessions/" + newest + "/files/0", Link::bearer(key));
  EXPECT_EQ(old.status, 200);
  // Looked up while the capture is still served, so that its folder can be checked on disk after
  // it expires.
  auto gone = find_session(link.shared->store, newest);
  EXPECT_EQ(link.announce(key, {{"a.jpg", "x"}}).status, 200);
  // One more full lifetime puts the newest capture past its limit as well.
  now += kUnfinishedLifetimeSeconds;
  EXPECT_EQ(
      call(*link.app, "GET", "/v1/sessions/" + newest + "/files/0", Link::bearer(key)).error(),
      "Unknown upload.");
  EXPECT_TRUE(gone && stdfs::exists(gone->folder));
  EXPECT_EQ(
      call(*link.app, "POST", "/v1/sessions/" + first + "/complete", Link::bearer(key)).status,
      200);
}

TEST(PhoneLinkUploads, AFileRequestReadsOnlyItsOwnCaptureRecord) {
  Link link;
  const std::string key = link.pair();
  auto mine = link.announce(key, {{"a.jpg", "x"}});
  const std::string id = mine.json().find("sessionId")->as_string();
  // 2,000 other captures of 100 files each beside it.
  CaptureSession other;
  other.deviceId = "someone";
  other.deviceName = "Other";
  other.title = "Other";
  other.mode = "walkaround";
  other.status = "receiving";
  for (int i = 0; i < 100; ++i)
    other.files.push_back({"IMG_" + std::to_string(i) + ".jpg", 1000, std::string(64, 'a')});
  // The records are written straight to disk, in the folders the store would choose, without 2000
  // announcements through the API.
  for (int i = 0; i < 2000; ++i) {
    other.sessionId = crypto::uuid_v4();
    other.folder = session_folder(link.shared->store, "Other", other.sessionId).string();
    stdfs::create_directories(other.folder);
    std::ofstream(stdfs::path(other.folder) / kSessionRecord) << other.to_json().pretty();
  }
  // The clock starts after the records are written, so only the ten requests are timed.
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(call(*link.app, "GET", "/v1/sessions/" + id + "/files/0", Link::bearer(key)).status,
              200);
  // Reading every record takes about a second each time; one record a few milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
}

TEST(PhoneLinkUploads, RangesOffsetsAndOwnership) {
  Link link;
  const std::string key = link.pair("a");
  const std::string other = link.pair("b");
  const std::string data(100, 'x');
  auto announced = link.announce(key, {{"a.jpg", data}});
  const std::string id = announced.json().find("sessionId")->as_string();
  const std::string file = "/v1/sessions/" + id + "/files/0";
  EXPECT_EQ(call(*link.app, "GET", file, Link::bearer(key)).body, "{\"received\":0}");
  // Another phone's capture gets the same text as an expired one, so the answer does not tell that
  // it exists.
  EXPECT_EQ(call(*link.app, "GET", file, Link::bearer(other)).error(), "Unknown upload.");
  EXPECT_EQ(call(*link.app, "GET", "/v1/sessions/" + id + "/files/1", Link::bearer(key)).error(),
            "Unknown file.");
  // An empty header text means that no Content-Range is sent at all.
  auto range = [&](std::string header, std::string body) {
    auto h = Link::bearer(key);
    if (!header.empty()) h.push_back({"content-range", header});
    return call(*link.app, "PUT", file, h, body);
  };
  // The end of a range is inclusive, so 99 is the last valid end of 100 bytes. A reversed range,
  // an unknown range, a capital in the unit and a total with a letter are refused as well.
  for (std::string bad :
       {"bytes 0-100/100", "bytes 5-4/100", "bytes */100", "Bytes 0-99/100", "", "bytes 0-99/1x0"})
    EXPECT_EQ(range(bad, data).error(), "Missing or bad Content-Range.") << bad;
  // These headers are well formed but disagree with the upload: first a body of 99 bytes for a
  // range of 100, then a total of 101 for a file announced with 100.
  EXPECT_EQ(range("bytes 0-99/100", data.substr(1)).error(),
            "Content-Range does not match the file.");
  EXPECT_EQ(range("bytes 0-99/101", data).error(), "Content-Range does not match the file.");
  // Plus signs before the numbers are accepted. Bytes 0 to 39 are 40 bytes, which the following
  // checks build on.
  EXPECT_EQ(range("bytes +0-+39/+100", data.substr(0, 40)).body, "{\"received\":40}");
  // With 40 bytes held, a start at 50 would leave a gap and a start at 0 would send bytes again.
  // Both give 409 with the held count, from which the phone can go on.
  for (std::string start : {"50", "0"}) {
    auto a = range("bytes " + start + "-59/100", std::string(60 - std::stoi(start), 'x'));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.json().find("received")->as_uint(), 40u);
  }
  // A sink that gets fewer bytes than the range promised cuts them off again.
  {
    auto h = Link::bearer(key);
    h.push_back({"content-range", "bytes 40-99/100"});
    HttpRequest r{"PUT", file, h, std::nullopt};
    // Drives the sink by hand, because the body must end early: 10 bytes arrive where the range
    // promised 60.
    Dispatch d = link.app->begin(r);
    ASSERT_TRUE(d.sink);
    ASSERT_TRUE(d.sink->write(std::string(10, 'x')));
    EXPECT_EQ(d.sink->finish(true).status, 400);
  }
  EXPECT_EQ(call(*link.app, "GET", file, Link::bearer(key)).body, "{\"received\":40}");
  EXPECT_EQ(range("bytes 40-99/100", data.substr(40)).body, "{\"received\":100}");
}

TEST(PhoneLinkUploads, CompletionChecksNamesAndAnnounces) {
  Link link;
  std::vector<json::Value> events;
  link.shared->on_capture = [&](const CaptureSession& s) { events.push_back(capture_view(s)); };
  const std::string key = link.pair();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"IMG.jpg", "first"}, {"img.JPG", "second"}, {"clip.mov", "third"}};
  const std::string id = link.announce(key, files).json().find("sessionId")->as_string();
  ASSERT_EQ(link.put(key, id, 0, 0, "first", 5).status, 200);
  // The wrong text has the right length, so the upload itself succeeds; the digest is compared
  // only at completion.
  ASSERT_EQ(link.put(key, id, 1, 0, "SECOND", 6).status, 200);  // wrong digest
  const std::string complete = "/v1/sessions/" + id + "/complete";
  auto bad = call(*link.app, "POST", complete, Link::bearer(key));
  EXPECT_EQ(bad.status, 422);
  // File 1 has the wrong digest and file 2 was never sent; both are listed by index.
  EXPECT_EQ(bad.body, "{\"badFiles\":[1,2]}");
  auto s = find_session(link.shared->store, id);
  EXPECT_TRUE(stdfs::exists(part_path(*s, 0)));
  // The bad part is deleted, so its upload starts again at byte 0, while the good part stays and
  // need not be sent again.
  EXPECT_FALSE(stdfs::exists(part_path(*s, 1)));
  ASSERT_EQ(link.put(key, id, 1, 0, "second", 6).status, 200);
  ASSERT_EQ(link.put(key, id, 2, 0, "third", 5).status, 200);
  auto done = call(*link.app, "POST", complete, Link::bearer(key));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "{\"projectId\":\"" + id + "\",\"status\":\"imported\"}");
  // Looked up again, because completion changed the status and the file names in the record.
  s = find_session(link.shared->store, id);
  EXPECT_EQ(s->status, "complete");
  EXPECT_EQ(s->files[0].name, "IMG.jpg");
  // The first two names differ only in case, so the second gets a number; its extension is also
  // put in lower case.
  EXPECT_EQ(s->files[1].name, "img (2).jpg");
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(stdfs::path(s->folder) / s->files[i].name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), files[i].second);
  }
  // The refused completion announced nothing, so the one event comes from the successful one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("sessionId")->as_string(), id);
  // Repeating is harmless and announces nothing; after completion every file is whole.
  EXPECT_EQ(call(*link.app, "POST", complete, Link::bearer(key)).body, done.body);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(call(*link.app, "GET", "/v1/sessions/" + id + "/files/1", Link::bearer(key)).body,
            "{\"received\":6}");
  // The total of 1 does not fit the 5-byte file, but after completion the range is not judged: the
  // answer is the full size.
  EXPECT_EQ(link.put(key, id, 0, 0, "x", 1).body, "{\"received\":5}");
}

}  // namespace
}  // namespace tz::app::phone_link
