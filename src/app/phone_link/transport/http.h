#pragma once
// What the phone link's HTTP/1.1 and HTTP/2 drivers hand to the API and back: a request's head
// (seen before any of its body is read), the handler's decision on it (an answer at once, or a
// sink that takes the body as it streams in), and the answer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tz {
class CancellationToken;
}

namespace tz::app::phone_link {

// What the API tells the server about one connection: whether a request of it carried a paired
// phone's key (only then does the connection leave the small budget of unknown peers), and
// whether a request of it is being served.
struct ConnectionMark {
  std::atomic<bool> trusted{false};
  std::atomic<bool> busy{false};
};

struct HttpRequest {
  std::string method;
  std::string path;                                          // the request target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<uint64_t> content_length;
  // The server's stop, for work of a handler that can take long; none outside a server.
  const CancellationToken* stop = nullptr;
  // The connection the request came on; none outside a server.
  ConnectionMark* connection = nullptr;

  // The first header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::string body;

  static HttpResponse json(int status, std::string body);
  static HttpResponse text(int status, std::string body);
  static HttpResponse empty(int status);
};

// Takes a request's body as it arrives. write() returns false to refuse the rest (the answer
// then comes from finish); finish(true) is called when the body ended, finish(false) when the
// connection or stream broke first (its answer is dropped).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual HttpResponse finish(bool whole) = 0;
};

struct Dispatch {
  std::optional<HttpResponse> answer;  // answered from the head alone; the body is not read
  std::unique_ptr<BodySink> sink;

  static Dispatch now(HttpResponse r) { return {std::move(r), nullptr}; }
  static Dispatch body(std::unique_ptr<BodySink> s) { return {std::nullopt, std::move(s)}; }
};

// The HTTP application: called once per request with its head.
class HttpApp {
 public:
  virtual ~HttpApp() = default;
  virtual Dispatch begin(const HttpRequest& request) = 0;
};

// A sink that keeps the body in memory up to `limit` bytes and then hands it to `done`; a longer
// body is answered 413 "Failed to buffer the request body: length limit exceeded".
template <class Done>
class BufferedBody final : public BodySink {
 public:
  BufferedBody(uint64_t limit, Done done) : limit_(limit), done_(std::move(done)) {}
  bool write(std::string_view bytes) override {
    if (over_ || body_.size() + bytes.size() > limit_) {
      over_ = true;
      return false;
    }
    body_.append(bytes);
    return true;
  }
  HttpResponse finish(bool whole) override {
    if (over_) return too_large();
    if (!whole) return HttpResponse::empty(400);
    return done_(std::move(body_));
  }
  static HttpResponse too_large() {
    return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  }

 private:
  uint64_t limit_;
  Done done_;
  std::string body_;
  bool over_ = false;
};

std::string_view reason_phrase(int status);

}  // namespace tz::app::phone_link
