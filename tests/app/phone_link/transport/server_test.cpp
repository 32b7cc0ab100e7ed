// The phone link over the network: the controller's server on 127.0.0.1, the phone played by
// Node's http2 and https clients pinning the certificate from the decoded pairing QR code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/phone_link/controller.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "loopback_socket.h"

namespace tz::app::phone_link {
namespace {

using ::tz::testing::connect_loopback;

namespace stdfs = std::filesystem;

// Returns everything the shell command printed on standard output, or an empty string when the
// pipe cannot be opened. The exit status is not reported, so callers judge by the text, and those
// that want the error output add 2>&1 themselves.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special: it
// closes the string, adds an escaped quote and opens the string again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One line of JSON printed by phone.mjs. Missing fields read as status 0, a null body and an empty
// error, so a request that was cut off before its answer shows up as status 0 and not as a crash
// of the test.
struct Reply {
  json::Value v;
  int status() const {
    const json::Value* s = v.find("status");
    return s && s->is_number() ? static_cast<int>(s->as_double()) : 0;
  }
  // The body is JSON held as text inside JSON, hence the second parse. The result is a temporary:
  // a pointer from find() into it dies with it, so callers either finish with it in one expression
  // or keep the body in a variable first.
  json::Value body() const {
    auto b = json::parse(v.find("body") ? v.find("body")->as_string() : "");
    return b ? *b : json::Value();
  }
  std::string error() const { return v.find("error") ? v.find("error")->as_string() : ""; }
};

// Gives each test its own directory and a controller on a loopback port. limits and peer are read
// in make(), so a test that changes them has to call make() again before start(). events is filled
// by the capture callback and read by the tests under events_mutex.
struct LinkServer : ::testing::Test {
  stdfs::path dir;
  std::unique_ptr<PhoneLinkController> controller;
  std::vector<json::Value> events;
  std::mutex events_mutex;
  ServerLimits limits;
  std::function<uint32_t(uint32_t)> peer;

  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("phone-link-net-" + crypto::uuid_v4());
    stdfs::create_directories(dir);
    make();
  }
  // Also plays a restart of the desktop program: the new controller gets the same directories, so
  // pairings, the certificate and half-sent uploads can only come back from the files.
  void make() {
    // The old controller has to be gone before its successor works on the same state and captures.
    controller.reset();
    ControllerOptions o;
    o.local_data = [d = dir]() -> std::expected<stdfs::path, std::string> { return d / "data"; };
    o.captures = dir / "captures";
    // The callback holds a pointer to the fixture. TearDown destroys the controller while events
    // and its mutex still exist.
    o.on_capture = [this](const json::Value& v) {
      std::lock_guard lock(events_mutex);
      events.push_back(v);
    };
    // Port 0 asks the system for any free port, so test runs side by side do not collide. The
    // number in use is read back from controller->port().
    o.server.first_port = 0;
    o.server.last_port = 0;
    o.server.bind_address = INADDR_LOOPBACK;
    o.server.limits = limits;
    o.server.peer_address = peer;
    // A fixed address keeps the hosts in the QR code independent of the machine's own network.
    o.addresses = [] { return std::vector<uint32_t>{0xc0a80114}; };  // 192.168.1.20
    controller = std::make_unique<PhoneLinkController>(std::move(o));
  }
  void TearDown() override {
    // Ends the server before its directory is deleted under it.
    controller.reset();
    stdfs::remove_all(dir);
  }

  // The QR code of the status, rasterised and decoded by zbarimg.
  json::Value scan() {
    auto status = controller->status();
    EXPECT_TRUE(status);
    const json::Value* svg = status->find("qrSvg");
    EXPECT_TRUE(svg && svg->is_string());
    // EXPECT records a failure and carries on, so this return keeps the null pointer from being
    // used below. The status has no drawing when the link is stopped or the code is used up.
    if (!svg || !svg->is_string()) return {};
    // The temporary stream closes at the end of this statement, so the file is complete before
    // rsvg-convert reads it.
    std::ofstream(dir / "qr.svg") << svg->as_string();
    const std::string text = run("rsvg-convert -o " + quote((dir / "qr.png").string()) + " " +
                                 quote((dir / "qr.svg").string()) + " && zbarimg --raw -q " +
                                 quote((dir / "qr.png").string()));
    // zbarimg ends each decoded symbol with a line break; only the first line is parsed.
    auto payload = json::parse(std::string(text.substr(0, text.find('\n'))));
    EXPECT_TRUE(payload) << text;
    return payload ? *payload : json::Value();
  }

  // Makes one request in a Node process of its own, so each call is a new connection. From `qr`
  // only the certificate fingerprint is used and the port comes from the controller. A payload
  // scanned earlier therefore still works after its code is spent, and after a restart on another
  // port as long as the certificate is the same.
  Reply phone(const std::string& proto, const json::Value& qr, const std::string& method,
              const std::string& path, const std::vector<std::string>& args = {}) {
    std::string cmd = "node " +
                      quote(std::string(TZ_SOURCE_DIR) + "/tests/app/phone_link/peer/phone.mjs") +
                      " " + proto + " " + std::to_string(controller->port().value_or(1)) + " " +
                      qr.find("cert")->as_string() + " " + method + " " + quote(path);
    for (const auto& a : args) cmd += " " + quote(a);
    // Folding the error output in means that a Node stack trace appears in the failure message
    // when the script dies.
    const std::string out = run(cmd + " 2>&1");
    // A first line that is not JSON is reported twice: here with the command, to run it by hand,
    // and below with the output.
    if (!json::parse(out.substr(0, out.find('\n')))) ADD_FAILURE() << cmd;
    auto v = json::parse(out.substr(0, out.find('\n')));
    EXPECT_TRUE(v) << out;
    return {v ? *v : json::Value()};
  }

  // Starts the link and pairs one phone over HTTP/2: the scanned QR payload and the key.
  std::pair<json::Value, std::string> start_paired() {
    // EXPECT and not ASSERT, because ASSERT returns without a value and can only be used in void
    // functions.
    EXPECT_TRUE(controller->start());
    json::Value qr = scan();
    std::string key = pair("h2", qr, "phone");
    EXPECT_FALSE(key.empty());
    return {qr, key};
  }

  // Pairs under `id` and returns the device key, or an empty string when the reply has none. Any
  // status but 200 fails the test here, so tests that expect a refusal build the request
  // themselves.
  std::string pair(const std::string& proto, const json::Value& qr, const std::string& id) {
    json::Value body = json::Value::object();
    body.set("pair", qr.find("pair")->as_string());
    body.set("deviceName", "Phone " + id);
    body.set("deviceId", id);
    auto r = phone(proto, qr, "POST", "/v1/pair", {"--json", body.dump()});
    EXPECT_EQ(r.status(), 200) << r.v.dump();
    // Kept in a variable because `key` points into it.
    const json::Value reply = r.body();
    const json::Value* key = reply.find("deviceKey");
    return key ? key->as_string() : "";
  }
};

TEST_F(LinkServer, PairsOverBothProtocolsWithTheScannedCode) {
  ASSERT_TRUE(controller->start());
  auto qr = scan();
  ASSERT_TRUE(qr.is_object());
  std::string keys;
  for (const auto& m : qr.members()) keys += m.key + ",";
  // Compares the joined names, so an added, missing or reordered key in the payload fails.
  EXPECT_EQ(keys, "app,cert,hosts,name,pair,port,v,");
  EXPECT_EQ(qr.find("app")->as_string(), "quintavor");
  EXPECT_EQ(qr.find("port")->as_uint(), *controller->port());
  EXPECT_EQ(qr.find("hosts")->items()[0].as_string(), "192.168.1.20");
  auto status = *controller->status();
  // The code was made at start(), before the scan ran its two programs, so the time left is held
  // against a lower bound and not an exact number.
  EXPECT_GE(status.find("codeSecondsLeft")->as_int(), 299);

  const std::string h2_key = pair("h2", qr, "phone-h2");
  ASSERT_FALSE(h2_key.empty());
  // The code is used up: the same code over HTTP/1.1 is refused.
  json::Value again = json::Value::object();
  again.set("pair", qr.find("pair")->as_string());
  again.set("deviceName", "x");
  again.set("deviceId", "x");
  // Another protocol and another device id make no difference: the one use of a code counts for
  // the whole link.
  EXPECT_EQ(phone("h1", qr, "POST", "/v1/pair", {"--json", again.dump()}).status(), 401);
  // A spent code is no longer drawn, so the desktop does not show a phone something it would be
  // refused for.
  EXPECT_TRUE(controller->status()->find("qrSvg")->is_null());

  // A further phone needs a new code, which is issued without a restart.
  ASSERT_TRUE(controller->new_code());
  auto qr2 = scan();
  const std::string h1_key = pair("h1", qr2, "phone-h1");
  ASSERT_FALSE(h1_key.empty());
  // Each key is tried over the protocol it was paired with, and both phones stay paired side by
  // side.
  const std::vector<std::pair<std::string, std::string>> phones = {{"h2", h2_key}, {"h1", h1_key}};
  for (const auto& [proto, key] : phones) {
    auto hello = phone(proto, qr, "GET", "/v1/hello", {"--header", "authorization:Bearer " + key});
    EXPECT_EQ(hello.status(), 200) << hello.v.dump();
    EXPECT_NE(hello.body().dump().find("\"v\":1"), std::string::npos);
  }
  // A removed device is refused from its next request.
  ASSERT_TRUE(controller->remove_device("phone-h1"));
  auto removed =
      phone("h1", qr, "GET", "/v1/hello", {"--header", "authorization:Bearer " + h1_key});
  EXPECT_EQ(removed.status(), 401);
  EXPECT_EQ(removed.body().dump(),
            R"({"error":"unauthorized","message":"This phone is not paired with this PC."})");
  // A pinned fingerprint that differs is noticed by the phone.
  json::Value forged = qr;
  // 64 hex digits, the length of a real SHA-256 fingerprint, so the value is well formed and
  // merely different. The phone gives up before any HTTP answer, which is why the error text is
  // checked and not a status.
  forged.set("cert", std::string(64, '0'));
  EXPECT_NE(phone("h2", forged, "GET", "/v1/hello").error().find("fingerprint"), std::string::npos);
}

TEST_F(LinkServer, ResumableUploadAcrossADroppedConnectionAndARestart) {
  const auto [qr, key] = start_paired();
  const std::string auth = "authorization:Bearer " + key;
  // Three files of 300 KiB, 1 MiB + 7 and 5 bytes.
  std::vector<std::pair<std::string, size_t>> specs = {
      {"a.jpg", 300 * 1024}, {"b.mov", (1 << 20) + 7}, {"c.png", 5}};
  json::Value list = json::Value::array();
  for (auto& [name, size] : specs) {
    std::string bytes(size, '\0');
    // The pattern depends on the position and on the first letter of the name, so the files differ
    // from one another and misplaced bytes change the digest. For a.jpg ('a' is 97) the bytes
    // begin 97, 228, 103, the last being 262 + 97 = 359 less 256.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + name[0]) & 255);
    std::ofstream(dir / name, std::ios::binary) << bytes;
    json::Value f = json::Value::object();
    f.set("name", name);
    f.set("size", static_cast<uint64_t>(size));
    f.set("sha256", crypto::sha256_hex(bytes));
    list.push_back(std::move(f));
  }
  json::Value body = json::Value::object();
  body.set("title", "Desk");
  body.set("mode", "turntable");
  body.set("files", list);
  auto created = phone("h2", qr, "POST", "/v1/sessions", {"--header", auth, "--json", body.dump()});
  ASSERT_EQ(created.status(), 200) << created.v.dump();
  const json::Value created_body = created.body();
  const std::string id = created_body.find("sessionId")->as_string();
  auto file_path = [&](size_t i) { return "/v1/sessions/" + id + "/files/" + std::to_string(i); };
  // Sends `length` bytes of file i from `start`. The end in Content-Range is inclusive: start
  // 102400 and length 204800 of a.jpg give "bytes 102400-307199/307200". A length of 0 cannot be
  // written this way.
  auto put = [&](const std::string& proto, size_t i, uint64_t start, uint64_t length,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--header",
                                     auth,
                                     "--header",
                                     "content-range:bytes " + std::to_string(start) + "-" +
                                         std::to_string(start + length - 1) + "/" +
                                         std::to_string(specs[i].second),
                                     "--file",
                                     (dir / specs[i].first).string(),
                                     "--offset",
                                     std::to_string(start),
                                     "--length",
                                     std::to_string(length)};
    args.insert(args.end(), extra.begin(), extra.end());
    return phone(proto, qr, "PUT", file_path(i), args);
  };
  // File 0 in two chunks over HTTP/1.1, file 2 whole over HTTP/2.
  EXPECT_EQ(put("h1", 0, 0, 100 * 1024).status(), 200);
  // The count is that of the file so far, not of the chunk: 102400 + 204800 = 307200.
  EXPECT_EQ(put("h1", 0, 100 * 1024, 200 * 1024).body().dump(), "{\"received\":307200}");
  EXPECT_EQ(put("h2", 2, 0, 5).status(), 200);
  // File 1: the connection drops after 400 KiB of one chunk.
  auto dropped = put("h2", 1, 0, specs[1].second, {"--drop-after", std::to_string(400 * 1024)});
  // The phone script reports the drop itself, as no answer from the server can arrive on that
  // connection.
  EXPECT_TRUE(dropped.v.find("dropped")) << dropped.v.dump();

  // The desktop program restarts.
  controller->stop();
  // Whatever the old controller knew about the upload in memory is gone, so the offset asked for
  // next has to come from the disk.
  make();
  ASSERT_TRUE(controller->start());
  auto received = phone("h2", qr, "GET", file_path(1), {"--header", auth});
  ASSERT_EQ(received.status(), 200);
  const json::Value received_body = received.body();
  const uint64_t from = received_body.find("received")->as_uint();
  // How much reached the disk before the drop depends on timing, so any offset up to the 400 KiB
  // sent is right. The comparison of the finished files shows whether the offset was true.
  EXPECT_LE(from, 400u * 1024);
  // Resumes where the server says, not where the phone believes it stopped.
  auto rest = put("h2", 1, from, specs[1].second - from);
  ASSERT_EQ(rest.status(), 200) << rest.v.dump();
  auto done = phone("h1", qr, "POST", "/v1/sessions/" + id + "/complete", {"--header", auth});
  ASSERT_EQ(done.status(), 200) << done.v.dump();

  // Reads the capture's record through a separate Store, so this checks what was written to disk
  // and not what the server remembers.
  auto session = find_session(Store(dir / "data/phone-link", dir / "captures"), id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "complete");
  for (size_t i = 0; i < specs.size(); ++i) {
    // The stored name is taken from the record, not assumed to be the announced one.
    std::ifstream a(stdfs::path(session->folder) / session->files[i].name, std::ios::binary);
    std::ifstream b(dir / specs[i].first, std::ios::binary);
    EXPECT_TRUE(
        std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)))
        << specs[i].first;
  }
  {
    std::lock_guard lock(events_mutex);
    // Neither the dropped chunk nor the restart counts as a capture; the completion is reported,
    // and once.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].find("sessionId")->as_string(), id);
  }
  auto status = *controller->status();
  ASSERT_EQ(status.find("captures")->items().size(), 1u);
  EXPECT_EQ(status.find("captures")->items()[0].find("mode")->as_string(), "turntable");
}

// The upload reaches its capture's folder through the captures root the link opened and judged:
// a captures root turned into a link to another folder after the announcement, holding a folder
// of the capture's name with part files and a photo of its own, decides nothing for a resume, a
// chunk or a completion. That folder keeps its contents; the capture lands where it was
// announced.
TEST_F(LinkServer, AnUploadGoesThroughTheCapturesRootItHoldsNotThroughALinkInItsPlace) {
  const auto [qr, key] = start_paired();
  const std::string auth = "authorization:Bearer " + key;
  const std::vector<std::pair<std::string, std::string>> files = {{"a.jpg", std::string(1000, 'a')},
                                                                  {"b.jpg", "bbbbb"}};
  json::Value list = json::Value::array();
  for (const auto& [name, bytes] : files) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    json::Value f = json::Value::object();
    f.set("name", name);
    f.set("size", static_cast<uint64_t>(bytes.size()));
    f.set("sha256", crypto::sha256_hex(bytes));
    list.push_back(std::move(f));
  }
  json::Value body = json::Value::object();
  body.set("title", "Desk");
  body.set("mode", "walkaround");
  body.set("files", list);
  auto created = phone("h2", qr, "POST", "/v1/sessions", {"--header", auth, "--json", body.dump()});
  ASSERT_EQ(created.status(), 200) << created.v.dump();
  const std::string id = created.body().find("sessionId")->as_string();
  std::vector<stdfs::path> captures;
  for (const auto& e : stdfs::directory_iterator(dir / "captures")) captures.push_back(e.path());
  ASSERT_EQ(captures.size(), 1u);
  // The server picks the folder's name, so the test learns it by listing the captures root, which
  // holds just this one capture.
  const std::string name = captures[0].filename().string();

  // The captures root moves away; in its place a link to a folder with a capture of that name.
  stdfs::rename(dir / "captures", dir / "held");
  const stdfs::path decoy = dir / "decoy";
  stdfs::create_directories(decoy / name);
  // Bait for a lookup by path: a resume that reads this part file answers 3 and not 0, and a
  // completion that lands here replaces or trips over the other a.jpg.
  std::ofstream(decoy / name / ".part-0") << "xyz";
  std::ofstream(decoy / name / "a.jpg") << "hers";
  // Each entry below `root` with the bytes of a file, in name order; the session record left out.
  auto contents = [](const stdfs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      if (e.path().filename() == ".quintavor-session.json") continue;
      // A folder gives only its relative path and a file its path and bytes, so the decoy's photo
      // becomes "a.jpg=hers".
      std::string line = e.path().lexically_relative(root).string();
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
      }
      out.push_back(std::move(line));
    }
    // Directory iteration has no set order, and the lists are compared element by element.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Taken before the link exists, so no request can have touched the decoy yet.
  const auto before = contents(decoy);
  stdfs::create_directory_symlink(decoy, dir / "captures");

  auto file_path = [&](size_t i) { return "/v1/sessions/" + id + "/files/" + std::to_string(i); };
  auto put = [&](size_t i, uint64_t start, uint64_t length) {
    return phone(
        "h1", qr, "PUT", file_path(i),
        {"--header", auth, "--header",
         "content-range:bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
             "/" + std::to_string(files[i].second.size()),
         "--file", (dir / files[i].first).string(), "--offset", std::to_string(start), "--length",
         std::to_string(length)});
  };
  auto received = [&](size_t i) {
    auto r = phone("h2", qr, "GET", file_path(i), {"--header", auth});
    EXPECT_EQ(r.status(), 200) << r.v.dump();
    const json::Value b = r.body();
    // An answer without the field gives a number that no expected offset equals.
    return b.find("received") ? b.find("received")->as_uint() : UINT64_MAX;
  };
  EXPECT_EQ(received(0), 0u);  // not the other folder's part file
  EXPECT_EQ(put(0, 0, 400).status(), 200);
  // The offset moves with the chunk just sent, so reading and writing go to the same folder.
  EXPECT_EQ(received(0), 400u);
  EXPECT_EQ(put(0, 400, 600).status(), 200);
  EXPECT_EQ(put(1, 0, 5).status(), 200);
  auto done = phone("h1", qr, "POST", "/v1/sessions/" + id + "/complete", {"--header", auth});
  EXPECT_EQ(done.status(), 200) << done.v.dump();

  EXPECT_EQ(contents(decoy), before);
  // Comparing the whole list also shows that no part file is left behind after the completion.
  EXPECT_EQ(contents(dir / "held" / name),
            (std::vector<std::string>{"a.jpg=" + files[0].second, "b.jpg=" + files[1].second}));
}

// Heap in use, sampled while `during` runs: the peak over the start.
size_t heap_growth(const std::function<void()>& during) {
  // glibc's count of heap bytes in use in this process. The server runs here and its memory
  // counts; the phone is a separate Node process and its memory does not.
  const size_t before = mallinfo2().uordblks;
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{before};
  // Looks every 2 ms from a thread of its own, because the memory may be freed again before
  // `during` returns and a reading afterwards would miss it.
  std::thread sampler([&] {
    while (!done) {
      const size_t now = mallinfo2().uordblks;
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  during();
  done = true;
  // The sampler uses locals of this function, so it must have ended before they go out of scope.
  sampler.join();
  return peak > before ? peak - before : 0;
}

TEST_F(LinkServer, AnUnauthenticatedBigRequestIsRefusedBeforeItsBody) {
  ASSERT_TRUE(controller->start());
  auto qr = scan();
  const std::string key = pair("h1", qr, "phone");
  for (const std::string proto : {"h2", "h1"}) {
    Reply r;
    const size_t growth = heap_growth([&] {
      // Announces 16 MiB without any authorization header. The session is made up too, so the 401
      // shows that the key is judged before the path is looked up.
      r = phone(proto, qr, "PUT", "/v1/sessions/x/files/0",
                {"--header", "content-range:bytes 0-16777215/16777216", "--zeros", "16777216"});
    });
    EXPECT_EQ(r.status(), 401) << proto << " " << r.v.dump();
    // 4 MiB is a quarter of the announced body, so a server that collected the body before
    // refusing it would go past the bound.
    EXPECT_LT(growth, 4u << 20) << proto;
  }
  // The server still serves.
  EXPECT_EQ(
      phone("h2", qr, "GET", "/v1/hello", {"--header", "authorization:Bearer " + key}).status(),
      200);
}

// Whether the server closed the connection within the time.
bool closed_within(int fd, int ms) {
  // A poll that times out means the connection is still open and quiet. When it is readable, 0
  // from recv is an orderly close and a negative result a reset, and both count as closed. Data
  // from the server counts as open, and one byte of it is consumed.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

TEST_F(LinkServer, IdleConnectionsEndAtTheTimeOutAndTheCapHolds) {
  // Longer than the 300 ms pause below, so connections that are gone by then were turned away by
  // the cap and not by this limit.
  limits.handshake = std::chrono::milliseconds(1500);
  limits.max_connections = 32;
  make();
  ASSERT_TRUE(controller->start());
  auto qr = scan();
  std::vector<int> fds;
  // Taken before the first connection, so the time checked at the end covers the full wait of
  // every connection.
  const auto start = std::chrono::steady_clock::now();
  // 200 attempts against a cap of 32. They never begin a TLS handshake, so the handshake limit is
  // the one that ends them.
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(*controller->port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // All but the capped number are turned away at once; the rest end at the time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<int> open;
  for (int fd : fds)
    if (!closed_within(fd, 0)) open.push_back(fd);
  EXPECT_LE(open.size(), 32u);
  // Without a connection left open, the loop after this would check nothing about the time-out.
  EXPECT_GE(open.size(), 1u);
  for (int fd : open) EXPECT_TRUE(closed_within(fd, 5000));
  // The last connections must have lasted about the 1500 ms of the limit; 100 ms are allowed for
  // timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  for (int fd : fds) ::close(fd);
  // The server goes on accepting.
  ASSERT_TRUE(controller->new_code());
  // Pairing succeeds only if the ended connections no longer count towards the cap.
  EXPECT_FALSE(pair("h2", scan(), "after").empty());
}

// A TLS client that sends part of a request head and then nothing: the seconds until the server
// closed the connection (-1 when it did not within 10 s).
double seconds_until_closed(uint16_t port, const std::string& head) {
  // The clock starts after the handshake and the send, so neither is part of the result.
  // Certificate checks are off because only the time matters here. A reset raises an exception in
  // recv and is counted as a close like an orderly end; an empty head sends nothing at all.
  const std::string script =
      "import socket,ssl,sys,time\n"
      "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
      "s=c.wrap_socket(socket.create_connection(('127.0.0.1'," +
      std::to_string(port) +
      ")))\n"
      "s.sendall(sys.argv[1].encode());t=time.time();s.settimeout(10)\n"
      "try:\n  d=s.recv(1)\nexcept socket.timeout:\n  print(-1);sys.exit()\n"
      "except Exception:\n  pass\n"
      "print(time.time()-t)\n";
  const std::string out = run("python3 -c " + quote(script) + " " + quote(head));
  // -2 means that the script printed nothing, and keeps stod from throwing on an empty string.
  // Both negative values fail the callers' lower bounds.
  return out.empty() ? -2 : std::stod(out);
}

TEST_F(LinkServer, AHeadThatStopsHalfWayIsCutOffAtTheHeaderTimeOut) {
  // The two limits lie far apart so that the measured time tells which one fired: 0.5 to 2.5 s for
  // the header limit, 2.5 to 6 s for the idle limit.
  limits.header = std::chrono::milliseconds(800);
  limits.idle = std::chrono::milliseconds(3000);
  make();
  ASSERT_TRUE(controller->start());
  // The head lacks the blank line that ends it, so the request never becomes complete.
  const double h1 =
      seconds_until_closed(*controller->port(), "GET /v1/hello HTTP/1.1\r\nHost: x\r\n");
  EXPECT_GE(h1, 0.5);
  EXPECT_LT(h1, 2.5);
  // Idle after the handshake, sending nothing: the idle time-out.
  const double idle = seconds_until_closed(*controller->port(), "");
  EXPECT_GE(idle, 2.5);
  EXPECT_LT(idle, 6.0);
}

TEST(PhoneLinkPeers, OnlyLoopbackAndPrivateNetworks) {
  const std::pair<const char*, bool> table[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},      {"10.1.2.3", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},   {"172.32.0.1", false},
      {"172.15.255.255", false}, {"192.168.0.10", true},     {"192.169.0.1", false},
      {"169.254.3.4", true},     {"8.8.8.8", false},         {"100.64.0.1", false},
      {"0.0.0.0", false},        {"255.255.255.255", false}, {"11.0.0.1", false},
  };
  for (auto [text, allowed] : table) {
    in_addr a{};
    ASSERT_EQ(::inet_pton(AF_INET, text, &a), 1);
    EXPECT_EQ(peer_allowed(ntohl(a.s_addr)), allowed) << text;
  }
}

TEST_F(LinkServer, APeerOutsideThePrivateRangesIsRefused) {
  // 0x08080808 is 8.8.8.8. It is atomic so that the test can change it while the server is
  // running.
  std::atomic<uint32_t> pretend{0x08080808};
  // Replaces the real peer address, which is loopback for every connection made here and would be
  // accepted.
  peer = [&pretend](uint32_t) { return pretend.load(); };
  make();
  ASSERT_TRUE(controller->start());
  int fd = connect_loopback(*controller->port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closed_within(fd, 5000));
  ::close(fd);
  // The same running server now accepts, so the address alone made the difference.
  pretend = 0xc0a80105;  // 192.168.1.5
  auto qr = scan();
  EXPECT_FALSE(pair("h1", qr, "lan").empty());
}

TEST_F(LinkServer, StartStopAndPorts) {
  ASSERT_TRUE(controller->start());
  const auto port = controller->port();
  // Read from the controller's shared state, which saves a scan and allows an exact comparison.
  auto code = controller->shared().value()->pairing->code;
  ASSERT_TRUE(controller->start());  // running: same port, same code
  EXPECT_EQ(controller->port(), port);
  EXPECT_EQ(controller->shared().value()->pairing->code, code);
  controller->stop();
  // Stopping a link that is already stopped has to do nothing.
  controller->stop();
  auto stopped = *controller->status();
  EXPECT_FALSE(stopped.find("running")->as_bool());
  EXPECT_TRUE(stopped.find("port")->is_null());
  EXPECT_TRUE(stopped.find("qrSvg")->is_null());
  EXPECT_EQ(stopped.find("codeSecondsLeft")->as_int(), 0);
  // The listening socket is really closed: a new connection to the old port is refused.
  EXPECT_EQ(connect_loopback(*port), -1);
  ASSERT_TRUE(controller->start());
  // A code does not outlive a stop, so a QR code photographed earlier cannot pair after the next
  // start.
  EXPECT_NE(controller->shared().value()->pairing->code, code);
  controller->stop();
  // The first port taken: the next one; all taken: the start's error.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the system picks the port, and getsockname below reads back which
  // one it was.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(blocker, 1);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t taken = ntohs(a.sin_port);
  ControllerOptions o;
  o.local_data = [d = dir]() -> std::expected<stdfs::path, std::string> { return d / "data"; };
  o.captures = dir / "captures";
  o.server.bind_address = INADDR_LOOPBACK;
  o.server.first_port = taken;
  // A range of exactly one port, and that one is held by `blocker`, so the start has nowhere to
  // go.
  o.server.last_port = taken;
  {
    PhoneLinkController one(o);
    auto failed = one.start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No free network port between " + std::to_string(taken) + " and " +
                                  std::to_string(taken) + ".");
    // A failed start leaves a controller that still answers status() and counts as stopped.
    EXPECT_FALSE(one.status()->find("running")->as_bool());
  }
  // Now the range has two ports, the first one still taken.
  o.server.last_port = static_cast<uint16_t>(taken + 1);
  {
    PhoneLinkController two(o);
    // An `if` and not an assertion, because some other program may hold the second port. When the
    // start succeeds, the port must be that one.
    if (two.start()) {
      EXPECT_EQ(two.port(), taken + 1);
    }
  }
  ::close(blocker);
}

// A scenario of peer/session.mjs over one HTTP/2 connection, read line by line as it goes.
class Session {
 public:
  // Splits at the first space, because the script wants its scenario before the port, certificate
  // and key and the scenario's arguments after them. "headers 4000 3000" puts "headers" in front
  // and " 4000 3000" at the end, unquoted so that the shell makes two arguments of it. "wedge" has
  // no space and adds nothing at the end.
  Session(uint16_t port, const json::Value& qr, const std::string& key,
          const std::string& scenario_and_args) {
    const std::string cmd =
        "node " + quote(std::string(TZ_SOURCE_DIR) + "/tests/app/phone_link/peer/session.mjs") +
        " " + scenario_and_args.substr(0, scenario_and_args.find(' ')) + " " +
        std::to_string(port) + " " + qr.find("cert")->as_string() + " " + quote(key) +
        (scenario_and_args.find(' ') == std::string::npos
             ? ""
             : scenario_and_args.substr(scenario_and_args.find(' ')));
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  ~Session() {
    // pclose waits for the script to exit, so a Session going out of scope blocks until its
    // scenario is over.
    if (pipe_) ::pclose(pipe_);
  }
  // Blocks until the script prints its next line, which lets a test act between two steps of a
  // scenario. At the end of the output the text is empty, which is not JSON and fails the test.
  json::Value line() {
    std::string text;
    int c;
    while (pipe_ && (c = std::fgetc(pipe_)) != EOF && c != '\n')
      text.push_back(static_cast<char>(c));
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
  // `key` picks the field, as one line can carry several results. It also reads plain counts such
  // as "sent"; a missing field gives 0.
  static int status(const json::Value& v, const char* key = "status") {
    const json::Value* s = v.find(key);
    return s && s->is_number() ? static_cast<int>(s->as_double()) : 0;
  }

 private:
  FILE* pipe_ = nullptr;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(LinkServer, ACompletionOrAChunkBesideAStreamingChunkIsAnsweredBusyAndStopCutsAllOff) {
  const auto [qr, key] = start_paired();
  // The script leaves a chunk streaming on its connection and reports in one line how the requests
  // beside it were answered.
  Session wedge(*controller->port(), qr, key, "wedge");
  // The chunk's body waits on this connection: the completion is answered at once.
  const json::Value first = wedge.line();
  ASSERT_EQ(Session::status(first, "complete"), 409) << first.dump();
  EXPECT_NE(first.find("body")->as_string().find("\"busy\""), std::string::npos);
  // The chunk sent again while the first one still streams, over HTTP/2 and HTTP/1.1: the file
  // is busy, not at an offset the phone would send again.
  for (const char* proto : {"put", "h1"}) {
    // The names are also the keys in the script's line: "put" is the repeat over HTTP/2, "h1" the
    // one over HTTP/1.1.
    EXPECT_EQ(Session::status(first, proto), 409) << first.dump();
    EXPECT_NE(first.find(std::string(proto) == "put" ? "putBody" : "h1Body")
                  ->as_string()
                  .find("\"error\":\"busy\""),
              std::string::npos)
        << first.dump();
  }
  const std::string id = first.find("id")->as_string();

  const auto before = std::chrono::steady_clock::now();
  controller->stop();
  // The chunk's body would never end by itself, so a stop that waited for running requests would
  // hang here.
  EXPECT_LT(seconds_since(before), 1.0);
  // line() waits for the script, so this confirms that the phone's side saw its connection end.
  EXPECT_TRUE(wedge.line().find("closed"));

  // The part file is free again: after a restart the file continues from what arrived.
  make();
  ASSERT_TRUE(controller->start());
  const std::string auth = "authorization:Bearer " + key;
  const std::string file = "/v1/sessions/" + id + "/files/0";
  const uint64_t from =
      phone("h2", qr, "GET", file, {"--header", auth}).body().find("received")->as_uint();
  // An upper bound, since the stop may have come before everything sent was written.
  EXPECT_LE(from, 64u * 1024);
  // The rest has to match the bytes the script began with, as the completion checks the digest of
  // the whole file.
  std::ofstream(dir / "a.mov", std::ios::binary) << std::string(1 << 20, '\7');
  auto rest = phone("h2", qr, "PUT", file,
                    {"--header", auth, "--header",
                     "content-range:bytes " + std::to_string(from) + "-1048575/1048576", "--file",
                     (dir / "a.mov").string(), "--offset", std::to_string(from), "--length",
                     std::to_string((1 << 20) - from)});
  EXPECT_EQ(rest.status(), 200) << rest.v.dump();
  EXPECT_EQ(
      phone("h2", qr, "POST", "/v1/sessions/" + id + "/complete", {"--header", auth}).status(),
      200);
}

TEST_F(LinkServer, AStopDuringAHashingCompletionReturnsAtOnceAndKeepsThePartFile) {
  const auto [qr, key] = start_paired();
  const std::string auth = "authorization:Bearer " + key;
  // One 16 GiB file whose part file is complete but sparse: its digest takes seconds.
  const uint64_t size = 16ull << 30;
  json::Value f = json::Value::object();
  f.set("name", "big.mov");
  f.set("size", size);
  // A made-up digest will do, because the stop comes before the check could compare it.
  f.set("sha256", std::string(64, 'a'));
  json::Value files = json::Value::array();
  files.push_back(f);
  json::Value body = json::Value::object();
  body.set("title", "Big");
  body.set("mode", "walkaround");
  body.set("files", files);
  auto created = phone("h2", qr, "POST", "/v1/sessions", {"--header", auth, "--json", body.dump()});
  ASSERT_EQ(created.status(), 200) << created.v.dump();
  const std::string id = created.body().find("sessionId")->as_string();
  auto session = find_session(Store(dir / "data/phone-link", dir / "captures"), id);
  ASSERT_TRUE(session);
  const stdfs::path part = part_path(*session, 0);
  { std::ofstream(part, std::ios::binary); }
  // Growing a file this way writes no data, so on a file system with sparse files the 16 GiB take
  // next to no space, yet have to be read in full as zeros.
  stdfs::resize_file(part, size);

  Reply completion;
  // phone() blocks until it is answered or cut off, so the completion runs on a thread while this
  // one stops the link.
  std::thread completing([&] {
    completion = phone("h2", qr, "POST", "/v1/sessions/" + id + "/complete", {"--header", auth});
  });
  // Time for Node to start and for the request to get as far as hashing.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto before = std::chrono::steady_clock::now();
  controller->stop();
  EXPECT_LT(seconds_since(before), 1.0);
  // `completion` is written by that thread and may only be read after the join.
  completing.join();
  EXPECT_EQ(completion.status(), 0) << completion.v.dump();  // cut off, never answered
  // An interrupted check judged nothing: the part file stays.
  EXPECT_EQ(stdfs::file_size(part), size);
}

TEST_F(LinkServer, AHeaderListPastTheAdvertisedSizeIsRefusedWithoutItsMemory) {
  const auto [qr, key] = start_paired();
  // One 3 KB header referenced 4,000 times from the compression table: 12 MB decoded.
  json::Value refused, after;
  // The bound of 4 MiB is about a third of the 12,000,000 bytes that the decoded headers would
  // take, so a server that first built the list would exceed it.
  const size_t growth = heap_growth([&] {
    Session s(*controller->port(), qr, key, "headers 4000 3000");
    // The first line tells of the oversized request, the second of an ordinary one sent after it
    // on the same connection.
    refused = s.line();
    after = s.line();
  });
  // A 431 answer and a reset of the stream are both accepted as a refusal.
  EXPECT_TRUE(Session::status(refused) == 431 || refused.find("reset")) << refused.dump();
  EXPECT_LT(growth, 4u << 20);
  // The connection goes on serving.
  EXPECT_EQ(Session::status(after), 200) << after.dump();
  // Within the size, the same header is served.
  Session small(*controller->port(), qr, key, "headers 2 3000");
  EXPECT_EQ(Session::status(small.line()), 200);
}

TEST_F(LinkServer, ACaptureOfTwoThousandFilesUploadsOverOneConnection) {
  const auto [qr, key] = start_paired();
  Session s(*controller->port(), qr, key, "capture 2000");
  const json::Value r = s.line();
  ASSERT_EQ(Session::status(r, "announce"), 200) << r.dump();
  // A count and not a status: all 2,000 files must have been sent.
  EXPECT_EQ(Session::status(r, "sent"), 2000);
  EXPECT_EQ(Session::status(r, "complete"), 200) << r.dump();
  // For information only; no time limit is asserted, as it depends on the machine.
  std::printf("2,000-file capture, milliseconds: %s\n", r.find("ms")->dump().c_str());
  auto session =
      find_session(Store(dir / "data/phone-link", dir / "captures"), r.find("id")->as_string());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "complete");
  EXPECT_EQ(session->files.size(), 2000u);
  EXPECT_TRUE(stdfs::exists(stdfs::path(session->folder) / "IMG_1999.jpg"));
}

TEST_F(LinkServer, AnAnnouncementLargerThanTheFreeSpaceIsRefused) {
  // The controller as the program builds it: its own free-space check.
  const auto [qr, key] = start_paired();
  const std::string auth = "authorization:Bearer " + key;
  // Announces files without sending any, so the digest can be any 64 hex digits.
  auto announce = [&](size_t count, uint64_t size) {
    json::Value files = json::Value::array();
    for (size_t i = 0; i < count; ++i) {
      json::Value f = json::Value::object();
      f.set("name", "clip" + std::to_string(i) + ".mp4");
      f.set("size", size);
      f.set("sha256", std::string(64, 'b'));
      files.push_back(std::move(f));
    }
    json::Value body = json::Value::object();
    body.set("title", "Huge");
    body.set("mode", "walkaround");
    body.set("files", files);
    return phone("h2", qr, "POST", "/v1/sessions", {"--header", auth, "--json", body.dump()});
  };
  // 200 files of 20 GiB: 4 TiB.
  auto full = announce(200, 20ull << 30);
  ASSERT_EQ(full.status(), 507) << full.v.dump();
  EXPECT_EQ(full.body().find("error")->as_string(), "insufficient_storage");
  // The refusal comes before anything is written: not even the captures root is created.
  EXPECT_FALSE(stdfs::exists(dir / "captures"));
  // The same phone may announce a small capture right after, so the refusal was about the size
  // alone.
  EXPECT_EQ(announce(2, 1000).status(), 200);
}

TEST_F(LinkServer, TheFreeSpaceCheckCountsWhatUnfinishedCapturesStillBring) {
  const auto [qr, key] = start_paired();
  const std::string auth = "authorization:Bearer " + key;
  const auto free = fs::free_bytes(dir);
  ASSERT_TRUE(free);
  // Captures of about 70 % of the free space each, in files of at most 20 GiB.
  const uint64_t file_size = std::min<uint64_t>(20ull << 30, *free / 10);
  const size_t count = static_cast<size_t>(*free * 7 / 10 / file_size);
  auto announce = [&](const std::string& proto) {
    json::Value files = json::Value::array();
    for (size_t i = 0; i < count; ++i) {
      json::Value f = json::Value::object();
      f.set("name", "clip" + std::to_string(i) + ".mp4");
      f.set("size", file_size);
      f.set("sha256", std::string(64, 'b'));
      files.push_back(std::move(f));
    }
    json::Value body = json::Value::object();
    body.set("title", "Big");
    body.set("mode", "walkaround");
    body.set("files", files);
    return phone(proto, qr, "POST", "/v1/sessions", {"--header", auth, "--json", body.dump()});
  };
  auto first = announce("h2");
  ASSERT_EQ(first.status(), 200) << first.v.dump();
  // The first capture's bytes are still to come: a second one does not fit beside them.
  auto second = announce("h1");
  // The disk is still as empty as before the first announcement, so a check of the free bytes
  // alone would have let this one through.
  ASSERT_EQ(second.status(), 507) << second.v.dump();
  EXPECT_EQ(second.body().find("error")->as_string(), "insufficient_storage");
  // Once they have arrived (part files of their whole size, sparse here), it does.
  auto session = find_session(Store(dir / "data/phone-link", dir / "captures"),
                              first.body().find("sessionId")->as_string());
  ASSERT_TRUE(session);
  for (size_t i = 0; i < count; ++i) {
    { std::ofstream(part_path(*session, i), std::ios::binary); }
    // The length of a part file is what counts as arrived. At full size nothing of the first
    // capture is outstanding, while the sparse files have hardly reduced the free space.
    stdfs::resize_file(part_path(*session, i), file_size);
  }
  EXPECT_EQ(announce("h1").status(), 200);
}

TEST_F(LinkServer, ACaptureFolderTheUserRenamedIsStillFound) {
  const auto [qr, key] = start_paired();
  const std::string auth = "authorization:Bearer " + key;
  const std::string bytes(3000, 'q');
  std::ofstream(dir / "a.jpg", std::ios::binary) << bytes;
  json::Value f = json::Value::object();
  f.set("name", "a.jpg");
  f.set("size", static_cast<uint64_t>(bytes.size()));
  f.set("sha256", crypto::sha256_hex(bytes));
  json::Value files = json::Value::array();
  files.push_back(f);
  json::Value body = json::Value::object();
  body.set("title", "Desk");
  body.set("mode", "walkaround");
  body.set("files", files);
  auto created = phone("h2", qr, "POST", "/v1/sessions", {"--header", auth, "--json", body.dump()});
  ASSERT_EQ(created.status(), 200) << created.v.dump();
  const std::string id = created.body().find("sessionId")->as_string();
  const std::string file = "/v1/sessions/" + id + "/files/0";
  auto put = [&](const std::string& proto, uint64_t start, uint64_t length) {
    return phone(proto, qr, "PUT", file,
                 {"--header", auth, "--header",
                  "content-range:bytes " + std::to_string(start) + "-" +
                      std::to_string(start + length - 1) + "/3000",
                  "--file", (dir / "a.jpg").string(), "--offset", std::to_string(start), "--length",
                  std::to_string(length)});
  };
  // Sent before the rename, so that there is a part file which has to be found again.
  ASSERT_EQ(put("h1", 0, 1000).status(), 200);
  // The user renames the capture's folder while it is half sent.
  auto session = find_session(Store(dir / "data/phone-link", dir / "captures"), id);
  ASSERT_TRUE(session);
  const stdfs::path renamed = dir / "captures" / "Desk on the table";
  // The folder keeps its contents but loses the name the server gave it, so a path remembered from
  // the announcement no longer leads there.
  stdfs::rename(session->folder, renamed);
  EXPECT_EQ(phone("h2", qr, "GET", file, {"--header", auth}).body().dump(), "{\"received\":1000}");
  ASSERT_EQ(put("h2", 1000, 2000).status(), 200);
  auto done = phone("h1", qr, "POST", "/v1/sessions/" + id + "/complete", {"--header", auth});
  ASSERT_EQ(done.status(), 200) << done.v.dump();
  EXPECT_EQ(stdfs::file_size(renamed / "a.jpg"), bytes.size());
  std::lock_guard lock(events_mutex);
  ASSERT_EQ(events.size(), 1u);
  // The program is told the folder's present path, not the one from the announcement.
  EXPECT_EQ(events[0].find("folder")->as_string(), renamed.string());
}

TEST_F(LinkServer, ManyHttp1UploadsUnderLoadNeverWaitForTheIdleLimit) {
  // A short idle limit: a wait on either side that nothing wakes ends only there (the connection
  // cut off, and the phone's next request on a new one), so a request that takes anywhere near
  // as long shows it.
  limits.idle = std::chrono::milliseconds(4000);
  make();
  const auto [qr, key] = start_paired();
  std::atomic<bool> loaded{true};
  std::vector<std::thread> load;
  // Four threads that only burn processor time, to shake up the timing between server and phone.
  // The volatile counter keeps the loop's work from being optimised away.
  for (int i = 0; i < 4; ++i)
    load.emplace_back([&] {
      volatile uint64_t spin = 0;
      while (loaded) spin = spin + 1;
    });
  // 48 uploads of 2097152 bytes in chunks of 262144: 8 requests each, 384 in all, which is the
  // count checked below.
  const std::string out =
      run("node " + quote(std::string(TZ_SOURCE_DIR) + "/tests/app/phone_link/peer/uploads.mjs") +
          " " + std::to_string(*controller->port()) + " " + qr.find("cert")->as_string() + " " +
          quote(key) + " 48 2097152 262144 2>&1");
  loaded = false;
  // Joined before the first ASSERT: returning from the test with threads still joinable would end
  // the whole program.
  for (auto& t : load) t.join();
  auto r = json::parse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(r) << out;
  ASSERT_FALSE(r->find("error")) << out;
  EXPECT_EQ(r->find("status")->as_uint(), 200u) << out;
  EXPECT_EQ(r->find("requests")->as_uint(), 48u * 8);
  // Half of the 4000 ms idle limit, so one request that had to wait for that limit is enough to
  // fail.
  EXPECT_LT(r->find("maxMs")->as_uint(), 2000u) << out;
  std::printf("HTTP/1.1 uploads under load: %s\n", out.c_str());
}

// A TLS connection that completed its handshake and then sends `head` (perhaps nothing).
struct TlsPeer {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  // An OpenSSL client does not verify the server's certificate unless told to, so the handshake
  // succeeds without pinning. The result is not reported: this peer only has to occupy a
  // connection.
  TlsPeer(uint16_t port, const std::string& head) {
    fd = connect_loopback(port);
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && !head.empty())
      (void)SSL_write(ssl, head.data(), static_cast<int>(head.size()));
  }
  // SSL_set_fd leaves the descriptor to the caller, so it is closed here and not by SSL_free. The
  // tests hold this type by pointer, because a copy would free the same handles twice.
  ~TlsPeer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(LinkServer, APairedPhoneIsAnsweredWhileUnknownPeersHoldManyConnections) {
  const auto [qr, key] = start_paired();
  const std::string auth = "authorization:Bearer " + key;
  // 70 idle TCP connections, 10 idle TLS ones and 10 that send half a request head.
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(connect_loopback(*controller->port()));
  std::vector<std::unique_ptr<TlsPeer>> tls;
  // The first 10 stay silent after the handshake, the other 10 stop in the middle of a head.
  for (int i = 0; i < 20; ++i)
    tls.push_back(std::make_unique<TlsPeer>(*controller->port(),
                                            i < 10 ? "" : "GET /v1/hello HTTP/1.1\r\nHost: x\r\n"));
  // Ten requests, each preceded by 8 new connections, bring the unknown ones opened to 70 + 20 +
  // 80 = 170 by the end. Requests alternate between HTTP/2 and HTTP/1.1, and not one may go
  // unanswered.
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    // The attack goes on: every request of the phone meets fresh unknown connections.
    for (int j = 0; j < 8; ++j) idle.push_back(connect_loopback(*controller->port()));
    answered +=
        phone(i % 2 ? "h1" : "h2", qr, "GET", "/v1/hello", {"--header", auth}).status() == 200;
  }
  EXPECT_EQ(answered, 10);
  for (int fd : idle) ::close(fd);
}

TEST_F(LinkServer, RepeatedSingleHeadersAreRefused) {
  const auto [qr, key] = start_paired();
  const std::string auth = "authorization:Bearer " + key;
  for (const std::string proto : {"h2", "h1"}) {
    EXPECT_EQ(
        phone(proto, qr, "GET", "/v1/hello",
              {"--header", auth, "--header", "origin:https://a", "--header", "origin:https://b"})
            .status(),
        400)
        << proto;
    // The counterpart: a single Origin header passes, so it is the repetition that was refused.
    EXPECT_EQ(
        phone(proto, qr, "GET", "/v1/hello", {"--header", auth, "--header", "origin:https://a"})
            .status(),
        200)
        << proto;
  }
  // Two Content-Length headers, equal or not, over HTTP/1.1 (Node's clients never send them).
  const std::string script =
      "import socket,ssl,sys\n"
      "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
      "s=c.wrap_socket(socket.create_connection(('127.0.0.1'," +
      std::to_string(*controller->port()) +
      ")))\n"
      "s.sendall(sys.argv[1].encode());s.settimeout(5)\n"
      "print(s.recv(64).decode().split('\\r\\n')[0])\n";
  for (const std::string lengths : {"Content-Length: 2\r\nContent-Length: 2\r\n",
                                    "Content-Length: 2\r\nContent-Length: 3\r\n"}) {
    // The body {} is 2 bytes long, so the first pair of headers is even truthful and is still
    // refused.
    const std::string head =
        "POST /v1/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + lengths +
        "\r\n{}";
    // 12 characters cover the version and the status code, which leaves the reason phrase free to
    // change.
    EXPECT_EQ(run("python3 -c " + quote(script) + " " + quote(head)).substr(0, 12), "HTTP/1.1 400")
        << lengths;
  }
}

}  // namespace
}  // namespace tz::app::phone_link
