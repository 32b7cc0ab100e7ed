/*
 * Drives a WebKitWebDriver process over HTTP on loopback and turns its replies into results or
 * error texts. Starting launches the process on a background thread and polls it until it answers;
 * opening a session then stores the session id. The page calls (elements, scripts, addresses,
 * screenshots) go through a helper that puts that id in front of their path and fails without one.
 * It and the two session calls share one request function, which parses the reply and unwraps its
 * value. Destruction ends the session first, then cancels the process and joins the thread.
 */
#include "shell/window/webdriver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/records/crypto.h"
#include "image/codecs/image.h"

namespace tz::desktop_testing {

namespace {

// The key under which the WebDriver standard wraps an element's id in JSON. Passing an element
// back as an argument needs the same key around the id.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

Error fail_text(std::string text) {
  return Error::message(std::move(text));
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return, so nothing reserves the port for the caller. 0 means that bind or
// getsockname failed; callers must check for it.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Result<std::unique_ptr<WebDriver>> WebDriver::start(const stdfs::path& log_path,
                                                    process::Environment env) {
  std::unique_ptr<WebDriver> d(new WebDriver());
  d->port_ = free_loopback_port();
  d->log_path_ = log_path;
  if (d->port_ == 0) return fail(fail_text("no free loopback port for WebKitWebDriver"));
  process::ProcessSpec spec;
  spec.program = "/usr/bin/WebKitWebDriver";
  spec.args = {fmt::format("--port={}", d->port_), "--host=127.0.0.1"};
  spec.log_path = log_path;
  spec.cancel = d->processes_.child_token();
  // The run lasts as long as the driver does, so it gets its own thread, with its own copies of
  // the manager, spec and environment. Its result is dropped: a driver that fails to start shows
  // as the status poll below running out.
  d->runner_ =
      std::thread([processes = d->processes_, spec = std::move(spec), env = std::move(env)] {
        (void)processes.run_with_environment(spec, env);
      });
  // Ready once it answers its status.
  httplib::Client client("127.0.0.1", d->port_);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  // 100 tries with a 100 ms pause: about 10 s when connections are refused at once, longer when a
  // try itself takes time.
  for (int i = 0; i < 100; ++i) {
    if (auto r = client.Get("/status"); r && r->status == 200) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(fail_text(
      fmt::format("WebKitWebDriver did not answer on port {}: {}", d->port_, d->log_text())));
}

// The session must end while the process still answers, so the cancel comes second. The join waits
// for the run to return; destroying a joinable thread would terminate the program. When start
// found no port there is no thread to join.
WebDriver::~WebDriver() {
  (void)end_session();
  processes_.cancel();
  if (runner_.joinable()) runner_.join();
}

std::string WebDriver::log_text() const {
  std::ifstream in(log_path_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Any method other than GET and DELETE is sent as a POST, the one case in which `body` is used. No
// answer, a body that is not JSON, a missing "value" and a status other than 200 each become an
// error naming method and path.
Result<json::Value> WebDriver::http(std::string_view method, const std::string& path,
                                    const json::Value& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(120));
  httplib::Result r = method == "GET"      ? client.Get(path)
                      : method == "DELETE" ? client.Delete(path)
                                           : client.Post(path, body.dump(), "application/json");
  if (!r)
    return fail(fail_text(
        fmt::format("WebDriver {} {} failed: {}", method, path, httplib::to_string(r.error()))));
  auto parsed = json::parse(r->body);
  if (!parsed)
    return fail(fail_text(fmt::format("WebDriver {} {}: not JSON: {}", method, path, r->body)));
  const json::Value* value = parsed->find("value");
  if (!value)
    return fail(fail_text(fmt::format("WebDriver {} {}: no value: {}", method, path, r->body)));
  // Checked after parsing because an error reply carries its details in "value" as well, such as
  // {"error": "no such element", "message": "..."}. Without a message string the whole body is
  // shown instead.
  if (r->status != 200) {
    const json::Value* message = value->is_object() ? value->find("message") : nullptr;
    const json::Value* error = value->is_object() ? value->find("error") : nullptr;
    return fail(
        fail_text(fmt::format("WebDriver {} {}: {} {}", method, path,
                              error && error->is_string() ? error->as_string() : "",
                              message && message->is_string() ? message->as_string() : r->body)));
  }
  return *value;
}

// The body nests as {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": ...,
// "args": [...]}}}}. The session id is stored only on success, so after a failed first attempt
// command still refuses to run.
Status WebDriver::new_session(const stdfs::path& program, const std::vector<std::string>& args) {
  json::Value arg_list = json::Value::array();
  for (const auto& a : args) arg_list.push_back(json::Value(a));
  json::Value options = json::Value::object();
  options.set("binary", program.string());
  options.set("args", std::move(arg_list));
  json::Value always = json::Value::object();
  always.set("webkitgtk:browserOptions", std::move(options));
  json::Value caps = json::Value::object();
  caps.set("alwaysMatch", std::move(always));
  json::Value body = json::Value::object();
  body.set("capabilities", std::move(caps));
  auto v = http("POST", "/session", body);
  if (!v) return fail(v.error());
  const json::Value* id = v->find("sessionId");
  if (!id || !id->is_string()) return fail(fail_text("WebDriver session without an id"));
  session_ = id->as_string();
  return {};
}

// Having no session counts as success, so the destructor may call this after a test already has.
// The id is dropped even when the DELETE failed, so it is not tried twice.
Status WebDriver::end_session() {
  if (!session_) return {};
  auto v = http("DELETE", "/session/" + *session_, json::Value());
  session_.reset();
  if (!v) return fail(v.error());
  return {};
}

// `path` brings its own leading slash: "/title" in session abc becomes "/session/abc/title".
Result<json::Value> WebDriver::command(std::string_view method, std::string_view path,
                                       const json::Value& body) {
  if (!session_) return fail(fail_text("no WebDriver session"));
  return http(method, fmt::format("/session/{}{}", *session_, path), body);
}

namespace {

json::Value css_query(std::string_view css) {
  json::Value q = json::Value::object();
  q.set("using", "css selector");
  q.set("value", std::string(css));
  return q;
}

Result<std::string> element_id(const json::Value& v) {
  const json::Value* id = v.is_object() ? v.find(kElementKey) : nullptr;
  if (!id || !id->is_string()) return fail(fail_text("not an element: " + v.dump()));
  return id->as_string();
}

}  // namespace

// The driver answers a selector without a match with an error, so a missing element arrives here
// as a failure; find_all gets an empty list instead.
Result<std::string> WebDriver::find(std::string_view css) {
  auto v = command("POST", "/element", css_query(css));
  if (!v) return fail(v.error());
  return element_id(*v);
}

Result<std::vector<std::string>> WebDriver::find_all(std::string_view css) {
  auto v = command("POST", "/elements", css_query(css));
  if (!v) return fail(v.error());
  std::vector<std::string> out;
  for (const auto& item : v->items()) {
    auto id = element_id(item);
    if (!id) return fail(id.error());
    out.push_back(*id);
  }
  return out;
}

Result<std::string> WebDriver::text(const std::string& element) {
  auto v = command("GET", "/element/" + element + "/text");
  if (!v) return fail(v.error());
  return v->is_string() ? v->as_string() : std::string();
}

Status WebDriver::click(const std::string& element) {
  auto v = command("POST", "/element/" + element + "/click");
  if (!v) return fail(v.error());
  return {};
}

// Looks the element up again in each round, since the page may have replaced it. A failed lookup
// or read counts as not ready yet. `ready` is a plain function pointer, so a lambda passed here
// cannot capture. A timeout of zero fails without looking once.
Result<std::string> WebDriver::wait_for_text(std::string_view css,
                                             bool (*ready)(const std::string&),
                                             std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string last = "(no element)";
  while (std::chrono::steady_clock::now() < until) {
    if (auto id = find(css)) {
      if (auto t = text(*id)) {
        if (ready(*t)) return *t;
        last = *t;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(fail_text(fmt::format("{} did not get ready; last text: {}", css, last)));
}

// The script is the body of a function: it reads its arguments from `arguments` and must use
// `return` to give a value back.
Result<json::Value> WebDriver::execute(std::string_view script, json::Value args) {
  json::Value body = json::Value::object();
  body.set("script", std::string(script));
  body.set("args", std::move(args));
  return command("POST", "/execute/sync", body);
}

Result<json::Value> WebDriver::execute_async(std::string_view script, json::Value args) {
  json::Value body = json::Value::object();
  body.set("script", std::string(script));
  body.set("args", std::move(args));
  return command("POST", "/execute/async", body);
}

Result<std::string> WebDriver::screenshot_png() {
  auto v = command("GET", "/screenshot");
  if (!v) return fail(v.error());
  if (!v->is_string()) return fail(fail_text("screenshot without data"));
  return crypto::base64_decode(v->as_string());
}

Result<std::string> WebDriver::url() {
  auto v = command("GET", "/url");
  if (!v) return fail(v.error());
  return v->is_string() ? v->as_string() : std::string();
}

Status WebDriver::navigate(std::string_view url) {
  json::Value body = json::Value::object();
  body.set("url", std::string(url));
  auto v = command("POST", "/url", body);
  if (!v) return fail(v.error());
  return {};
}

Status WebDriver::reload() {
  // The mark sits on the old document's window. The new document gets a fresh window without it,
  // which is how the loop below tells the two apart.
  auto marked = execute("window.__beforeReload = true; location.reload(); return true;");
  if (!marked) return fail(marked.error());
  for (int i = 0; i < 600; ++i) {
    auto fresh = execute("return !window.__beforeReload && document.readyState !== 'loading';");
    // An error here is not final: a script may fail while the documents change places, so the loop
    // just asks again.
    if (fresh && fresh->is_bool() && fresh->as_bool()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(fail_text("the page did not load again within 60 s"));
}

Result<std::vector<std::string>> WebDriver::window_handles() {
  auto v = command("GET", "/window/handles");
  if (!v) return fail(v.error());
  std::vector<std::string> out;
  for (const auto& h : v->items()) out.push_back(h.as_string());
  return out;
}

std::optional<std::array<int, 3>> colour_inside(WebDriver& d, std::string_view css) {
  // Scrolling first brings the element into the viewport, which both the rectangle and the
  // screenshot refer to. A selector without a match returns null, which is not an array and ends
  // in no colour.
  auto rect = d.execute(
      "const e = document.querySelector(arguments[0]); if (!e) return null;"
      "e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
      "return [r.left, r.top, r.width, r.height];",
      json::Value::array({json::Value(std::string(css))}));
  if (!rect || !rect->is_array()) return std::nullopt;
  const auto& r = rect->items();
  auto png = d.screenshot_png();
  if (!png) return std::nullopt;
  auto decoded = image::decode_memory(*png);
  if (!decoded) return std::nullopt;
  const image::Image shot = image::convert(decoded->image, image::PixelLayout::Rgb8);
  // Four pixels in from the left edge and half the height down: a rectangle of [100, 200, 300, 40]
  // gives the point (104, 220). This takes one CSS pixel as one screenshot pixel.
  const auto u = static_cast<uint32_t>(r.at(0).as_double() + 4);
  const auto v = static_cast<uint32_t>(r.at(1).as_double() + r.at(3).as_double() / 2);
  if (u >= shot.width || v >= shot.height) return std::nullopt;
  return std::array<int, 3>{shot.sample(u, v, 0), shot.sample(u, v, 1), shot.sample(u, v, 2)};
}

}  // namespace tz::desktop_testing
