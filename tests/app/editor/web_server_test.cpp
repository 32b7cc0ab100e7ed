/*
 * Starts a real editor web server for each test and talks to it over loopback HTTP, checking what
 * it serves, what it refuses and to whom. The fixture gives the server an in-memory web root and
 * keeps a temporary folder for files that tests register with it. A registered file goes from
 * register_file to file_address or one_time_address, and the address is cut down to its path and
 * fetched with an ordinary client. Two tests bring in a second local user and are skipped unless
 * run as root.
 */
#include "app/editor/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "app/shell/editor_commands.h"
#include "app/shell/window/assets.h"
#include "app/slow_clients.h"
#include "core/threads/job.h"

namespace tz::app::editor {
namespace {

// The lookup keys carry no leading slash, so a request for "/editor/app.js" has to reach this
// function as "editor/app.js". An empty optional is how a root says that it has no such asset.
WebRoot fake_root() {
  return [](std::string_view path) -> std::optional<std::pair<std::string, std::string>> {
    if (path == "editor/index.html")
      return std::pair{std::string("<editor>"), std::string("text/html")};
    if (path == "editor/app.js")
      return std::pair{std::string("js"), std::string("text/javascript")};
    return std::nullopt;
  };
}

class EditorWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes gtest skip the test body, so the tests may use server_
    // without checking it.
    auto s = EditorWebServer::start(fake_root());
    ASSERT_TRUE(s) << s.error().display();
    server_ = std::move(*s);
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the path, which is why TearDown removes the folder.
    dir_ = std::filesystem::temp_directory_path() / ("tz-editor-web-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Opens a new connection per call. The result is false when no answer came at all, so it has to
  // be checked before its status is read.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Get(path);
  }
  std::string path_of(const std::string& address) {
    return address.substr(address.find('/', std::string("http://").size()));
  }
  std::unique_ptr<EditorWebServer> server_;
  std::filesystem::path dir_;
};

TEST_F(EditorWebServerTest, ServesTheEditorPageWithNoStoreAndRefusesOtherPaths) {
  auto page = get("/editor/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<editor>");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  // Two of these would name the existing app.js if dot segments were resolved, so their 404 shows
  // that they are not. "/editor-webgl/" shares only the text of the prefix, not the folder.
  for (const char* bad :
       {"/editor/../secret", "/editor/./app.js", "/editor/a/../app.js", "/editor/.hidden",
        "/editor/missing.js", "/editor-webgl/index.html", "/editor/", "/elsewhere"}) {
    auto r = get(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_TRUE(r->body.empty()) << bad;
  }
  httplib::Client client("127.0.0.1", server_->port());
  auto post = client.Post("/editor/index.html", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
}

TEST_F(EditorWebServerTest, StreamsRegisteredFilesOnlyUnderTheKey) {
  std::string content;
  // The running numbers make the content differ from place to place, so a lost, repeated or
  // swapped piece would show in the comparison.
  for (int i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i) + ",";
  std::ofstream(dir_ / "model.ply", std::ios::binary) << content;
  std::string id = server_->register_file(dir_ / "model.ply");
  std::string address = server_->file_address(id, "model.ply");
  auto r = get(path_of(address));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(r->body == content);
  // The name at the end of the address is only a label; the id picks the file.
  auto other_name = get(path_of(server_->file_address(id, "anything")));
  ASSERT_TRUE(other_name);
  EXPECT_EQ(other_name->status, 200);

  std::string wrong_key = path_of(address);
  // Index 0 is the slash, so this alters the first character of the first segment. An 'a' becomes
  // 'b' and anything else becomes 'a', so the result differs whatever the key was.
  wrong_key[1] = wrong_key[1] == 'a' ? 'b' : 'a';
  EXPECT_EQ(get(wrong_key)->status, 404);
  EXPECT_EQ(get(path_of(server_->file_address(std::string(32, '0'), "model.ply")))->status, 404);

  // The file is opened and read in blocking jobs: a lost open is a 404, a lost piece ends the
  // answer short.
  struct Lift {
    // Clears the fault hook even when an ASSERT leaves the test early; otherwise the fault would
    // stay set for the tests that follow.
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  for (std::string_view job : {kEditorFileOpenJob, kEditorFileReadJob}) {
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("worker lost");
    });
    auto lost = get(path_of(address));
    pool::set_job_fault({});
    if (job == kEditorFileOpenJob) {
      ASSERT_TRUE(lost);
      EXPECT_EQ(lost->status, 404);
      EXPECT_TRUE(lost->body.empty());
    } else {
      // The client may see no result or a short body, depending on how far the answer had got, so
      // both are accepted.
      EXPECT_TRUE(!lost || lost->body.size() < content.size());
    }
  }
  // What is not a regular file is a 404, a pipe included, without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.ply").c_str(), 0600), 0);
  EXPECT_EQ(
      get(path_of(server_->file_address(server_->register_file(dir_ / "pipe.ply"), "p")))->status,
      404);
  std::filesystem::remove(dir_ / "model.ply");
  // Registration does not hold on to the content: once the file is deleted, the address that
  // worked above answers 404.
  EXPECT_EQ(get(path_of(address))->status, 404);
}

TEST_F(EditorWebServerTest, AOneTimeAddressOpensTheEditorOnce) {
  std::string id = server_->register_file(dir_ / "scene one.ply");
  std::string address = server_->one_time_address(std::pair{id, std::string("scene one.ply")});
  EXPECT_EQ(address.find(id), std::string::npos);  // nothing of the file or key on a command line
  auto first = get(path_of(address));
  ASSERT_TRUE(first);
  // The client does not follow redirects by default, so the 303 and its Location can be read here.
  EXPECT_EQ(first->status, 303);
  std::string location = first->get_header_value("Location");
  EXPECT_TRUE(location.starts_with("http://127.0.0.1:" + std::to_string(server_->port()) +
                                   "/editor/index.html?load="));
  EXPECT_NE(location.find(id), std::string::npos);
  // The space in "scene one.ply" has to be percent-encoded, so a '%' directly follows "scene".
  EXPECT_NE(location.find("&filename=scene%"), std::string::npos) << location;
  // The first request used the address up.
  EXPECT_EQ(get(path_of(address))->status, 404);
}

TEST_F(EditorWebServerTest, ConnectionsFromAnotherLocalUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const uint16_t port = server_->port();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 2 if it could not change user, 3 if connecting
  // failed, 4 if writing failed, 1 for another answer and 0 for a 403. The group is changed first,
  // since setgid would be refused once root is given up.
  if (child == 0) {
    // Only system calls here: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    const char request[] =
        "GET /editor/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Leaves out the terminating zero of the array, which is not part of the request.
    if (::write(fd, request, sizeof request - 1) < 0) ::_exit(4);
    char buf[64] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::_exit(n > 12 && std::string_view(buf, 12) == "HTTP/1.1 403" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The same request from this user is served.
  EXPECT_EQ(get("/editor/index.html")->status, 200);
}

TEST_F(EditorWebServerTest, RequestsNamingAnotherHostOrOriginAreRefused) {
  const std::string p = std::to_string(server_->port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  // All cases connect to the same socket and differ only in headers. The Host must name this
  // machine with the server's port, so a missing or different port is refused. An Origin may be
  // absent, but one that is present must match.
  const std::vector<Case> cases = {
      {{{"Host", "evil.example:" + p}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1:" + p}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Host", "localhost:" + p}}, 200},
  };
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", server_->port());
    auto r = client.Get("/editor/index.html", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.headers.begin()->second;
    if (c.status == 403) {
      EXPECT_TRUE(r->body.empty());
    }
  }
}

// A registered file has no partial answers: whatever Range a request asks for, well formed,
// past the end, of many parts or malformed, the answer is the whole file with 200.
TEST_F(EditorWebServerTest, AFileIsAnsweredWholeWhateverRangeIsAsked) {
  std::string content;
  for (int i = 0; content.size() < 100'000; ++i) content += std::to_string(i) + ",";
  std::ofstream(dir_ / "model.ply", std::ios::binary) << content;
  const std::string path =
      path_of(server_->file_address(server_->register_file(dir_ / "model.ply"), "model.ply"));
  std::string many = "bytes=";
  // Builds "bytes=0-,0-,0-" and so on, a thousand overlapping parts that each ask for the whole
  // file.
  for (int i = 0; i < 1000; ++i) many += (i ? "," : "") + std::string("0-");
  httplib::Client client("127.0.0.1", server_->port());
  for (const std::string& range :
       {std::string("bytes=10-19"), std::string("bytes=10-19,15-29"), std::string("bytes=-5"),
        std::string("bytes=0-0,50-50"), "bytes=" + std::to_string(content.size()) + "-", many,
        std::string("bytes=5-1"), std::string("items=0-1")}) {
    auto r = client.Get(path, {{"Range", range}});
    // The cut keeps the thousand-part header from flooding a failure message.
    ASSERT_TRUE(r) << range.substr(0, 40);
    EXPECT_EQ(r->status, 200) << range.substr(0, 40);
    EXPECT_TRUE(r->body == content) << range.substr(0, 40);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(r->has_header("Content-Range")) << range.substr(0, 40);
    EXPECT_FALSE(r->has_header("Accept-Ranges")) << range.substr(0, 40);
  }
}

TEST(EditorWebRoot, AnUnknownAssetOfTheEmbeddedBuildIs404) {
  // Uses the assets built into the program instead of the fake root, to show that an unknown path
  // is not answered with the index page.
  auto s = EditorWebServer::start(shell::embedded_web_root(shell::ui_assets()));
  ASSERT_TRUE(s) << s.error().display();
  httplib::Client client("127.0.0.1", (*s)->port());
  auto page = client.Get("/editor/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (const char* unknown : {"/editor/missing.js", "/editor/assets/none.css", "/editor/x/y"}) {
    auto r = client.Get(unknown);
    ASSERT_TRUE(r) << unknown;
    EXPECT_EQ(r->status, 404) << unknown;
    EXPECT_TRUE(r->body.empty()) << unknown;
  }
}

TEST_F(EditorWebServerTest, SlowConnectionsOfAnotherUserDoNotStarveTheBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  testing_support::SlowClients attack;
  ASSERT_TRUE(attack.start(server_->port(), 130));
  // The browser's first requests (the page and its script) are answered promptly.
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(std::chrono::seconds(5));
    auto r = client.Get(i % 2 ? "/editor/app.js" : "/editor/index.html");
    // The limit of two seconds is below the read timeout of five, so an answer that arrives late
    // counts as a miss too.
    if (r && r->status == 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
      ++answered;
  }
  EXPECT_EQ(answered, 20);
}

}  // namespace
}  // namespace tz::app::editor
