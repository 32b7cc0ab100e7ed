/*
 * Performs HTTPS requests with libcurl, one transfer for each hop of a redirect chain. perform()
 * parses the URL, sets one deadline for the whole chain and calls one_hop() until an answer is
 * final; one_hop() sets up an easy handle and run() drives it. The callbacks share a Transfer with
 * one_hop(): before they end a transfer they set a flag there, because libcurl's result code alone
 * does not tell a cancel, a full body, a refusing sink and a deliberate stop apart.
 */
#include "core/net/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

namespace tz::https {

namespace {

// Runs once per process however many threads arrive; parse_url(), resolve_url() and perform() call
// it before they touch libcurl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  // A missing part and an error both give nullopt. libcurl allocates the string, so it is copied
  // and then released with curl_free().
  std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::optional<Url> split(const UrlHandle& u) {
  Url url;
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  url.scheme = lower_ascii(*scheme);
  url.host = lower_ascii(*host);
  auto user = u.part(CURLUPART_USER);
  url.has_user = user && !user->empty();
  url.has_password = u.part(CURLUPART_PASSWORD).has_value();
  if (auto port = u.part(CURLUPART_PORT)) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || p != port->data() + port->size() || value > 65535) return std::nullopt;
    bool is_default =
        (url.scheme == "https" && value == 443) || (url.scheme == "http" && value == 80);
    if (!is_default) url.port = static_cast<uint16_t>(value);
  }
  url.path = u.part(CURLUPART_PATH).value_or("/");
  if (url.port) {
    curl_url_set(u.h, CURLUPART_PORT, std::to_string(*url.port).c_str(), 0);
  } else {
    curl_url_set(u.h, CURLUPART_PORT, nullptr, 0);
  }
  curl_url_set(u.h, CURLUPART_HOST, url.host.c_str(), 0);
  auto text = u.part(CURLUPART_URL);
  if (!text) return std::nullopt;
  url.text = *text;
  return url;
}

// Schemes libcurl cannot transfer still parse, so that the caller sees the scheme and judges it;
// perform() then insists on https.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

struct Transfer {
  const Request* request = nullptr;
  size_t limit = 0;
  Response response;
  bool stop_after_headers = false;  // a non-2xx or redirect answer: its body is not read
  bool stopped = false;             // we ended the transfer on purpose
  bool too_large = false;
  bool cancelled = false;
  bool sink_stopped = false;
  uint64_t delivered = 0;  // bytes handed to the sink
};

// Called for each header line, the status line and the closing blank line included. Returning a
// count other than the one given makes libcurl abort the transfer, which is how an unwanted body
// is left unread.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new answer, so fields of an interim 1xx answer do not leak into the
    // final one.
    t->response = Response{};
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
      t->response.status = status;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = lower_ascii(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    if (name == "content-length") {
      uint64_t length = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // Only a value that is a number to its last character is kept; "12x" leaves the length
      // unset.
      if (ec == std::errc() && p == value.data() + value.size())
        t->response.content_length = length;
    } else if (name == "location") {
      t->response.location = std::string(value);
    }
    return size * n;
  }
  // The blank line ends the headers. Status, Location and declared length are all stored by now,
  // and no body byte has been delivered yet.
  if (line == "\r\n" || line == "\n") {
    long status = t->response.status;
    if (status >= 100 && status < 200) return size * n;  // an interim answer; the real one follows
    bool ok = status >= 200 && status <= 299;
    if (!ok || !t->request->read_body) {
      t->stop_after_headers = true;
      t->stopped = true;
      return 0;
    }
    if (t->response.content_length && *t->response.content_length > t->limit) {
      t->too_large = true;
      return 0;
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  if (t->request->cancel && t->request->cancel->cancelled()) {
    t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // With a limit of 10 and 8 bytes delivered, a piece of 2 passes and a piece of 3 is refused
  // whole, so neither the sink nor the stored body gets a byte over the limit.
  if (t->delivered + bytes > t->limit) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->delivered += bytes;
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, bytes))) {
      t->sink_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, bytes);
  }
  return bytes;
}

// Covers the stretches in which no body arrives and on_body() is not called, such as connecting. A
// non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Runs one transfer on a multi handle so that a cancel wakes it at once rather than at libcurl's
// next progress tick.
CURLcode run(CURL* h, Transfer& t, char* errbuf) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, h);
  CancellationToken::Registration wake;
  if (t.request->cancel) wake = t.request->cancel->on_cancel([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  for (bool finished = false; !finished;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    if (finished) break;
    // Checked after each step and before the wait. A wakeup sent between this check and the poll
    // is not lost, as libcurl makes the next poll return at once.
    if (t.request->cancel && t.request->cancel->cancelled()) {
      t.cancelled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The order matters: the cancel callback is dropped first because it uses the multi handle, then
  // the easy handle is detached before the multi handle goes. The easy handle itself stays with
  // one_hop(), which cleans it up.
  wake = {};
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

struct Easy {
  CURL* h = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {0};  // alive as long as the handle that writes it
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    if (h) curl_easy_cleanup(h);
  }
};

// Sends the request to `url`, which after a redirect differs from request.url. A redirect answer
// comes back as an ordinary Response, which leaves the decision to perform().
std::expected<Response, Failed> one_hop(const Request& request, const Transport& transport,
                                        const Url& url, std::chrono::milliseconds remaining) {
  Easy easy;
  if (!easy.h) return std::unexpected(Failed{Failure::Transport, "cannot create a transfer"});
  Transfer t;
  t.request = &request;
  t.limit = request.body_limit;
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, url.text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // `remaining` is what the whole chain has left, so a late hop may get less than connect_timeout:
  // with 4000 ms allowed and 1500 ms left, connecting gets 1500 ms.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(request.connect_timeout, remaining).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (transport.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, transport.ca_file->c_str());
  for (const auto& entry : transport.connect_to)
    easy.connect_to = curl_slist_append(easy.connect_to, entry.c_str());
  if (easy.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, easy.connect_to);
  if (!request.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  for (const auto& header : request.headers)
    easy.headers = curl_slist_append(easy.headers, header.c_str());
  if (request.method == "POST") {
    const std::string body = request.body.value_or(std::string());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The size is set before the copy, so that libcurl copies exactly that many bytes and does not
    // stop at a NUL. A copy is needed because `body` ends with this block, before the transfer
    // runs.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.data());
    // No "Expect: 100-continue" round trip for the small bodies sent here.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  // A declared length over the cap is refused by curl before the body; the write callback
  // catches a body that declares none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl calls on_progress() only while this is off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (request.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  char* errbuf = easy.errbuf;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode code = run(h, t, errbuf);
  // The flags are judged before the code, since an abort from a callback also shows up as a
  // libcurl error. `stopped` turns such an error into a success, because the headers were all that
  // was wanted.
  if (t.cancelled) return std::unexpected(Failed{Failure::Cancelled, "cancelled"});
  if (t.sink_stopped) return std::unexpected(Failed{Failure::Stopped, "stopped by the body sink"});
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Failed{Failure::TooLarge, "body over the limit"});
  if (code != CURLE_OK && !t.stopped)
    return std::unexpected(
        Failed{Failure::Transport, errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code)});
  if (t.stop_after_headers) t.response.body.clear();
  return std::move(t.response);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  global_init();
  UrlHandle u;
  if (!u.h) return std::nullopt;
  std::string s(text);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  return split(u);
}

std::optional<Url> resolve_url(const Url& base, std::string_view target) {
  global_init();
  UrlHandle u;
  if (!u.h) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, base.text.c_str(), kParseFlags) != CURLUE_OK)
    return std::nullopt;
  std::string s(target);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  return split(u);
}

std::expected<Response, Failed> perform(const Request& request, const Transport& transport) {
  global_init();
  auto url = parse_url(request.url);
  if (!url || url->scheme != "https")
    return std::unexpected(Failed{Failure::InvalidUrl, "not an https URL"});
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.total_timeout;
  for (int hop = 0;; ++hop) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // An exhausted budget has to end here, because libcurl takes a time-out of 0 as no time-out at
    // all.
    if (remaining.count() <= 0) return std::unexpected(Failed{Failure::Transport, "timed out"});
    auto response = one_hop(request, transport, *url, remaining);
    if (!response) return response;
    long status = response->status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || request.max_redirects == 0 || !response->location) return response;
    // With max_redirects 2, the redirects of hops 0 and 1 may be followed; another one at hop 2
    // fails, after three requests.
    if (hop >= request.max_redirects)
      return std::unexpected(Failed{Failure::RedirectRefused, "too many redirects"});
    auto next = resolve_url(*url, *response->location);
    if (!next || next->scheme != "https" ||
        (request.redirect_allowed && !request.redirect_allowed(*next)))
      return std::unexpected(Failed{Failure::RedirectRefused, "redirect refused"});
    url = std::move(next);
  }
}

}  // namespace tz::https
