#include "app/phone_link/transport/connection.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "app/phone_link/transport/sink_worker.h"
#include "core/text/utf8.h"

namespace tz::app::phone_link {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  return {status, "application/json", std::move(body)};
}
HttpResponse HttpResponse::text(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}
HttpResponse HttpResponse::empty(int status) {
  return {status, "", ""};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kReadBlock = 256 * 1024;

// The header-list size the server advertises and enforces: decoded name and value bytes plus 32
// for each field, pseudo-headers included.
constexpr size_t kHeaderListLimit = 16 * 1024;

// Headers a request may carry once at most; a second copy is refused rather than one of them
// silently chosen.
bool repeats_a_single_header(const HttpRequest& r) {
  static constexpr std::string_view kSingle[] = {"content-length", "origin",       "authorization",
                                                 "content-range",  "content-type", "host"};
  for (std::string_view name : kSingle) {
    int seen = 0;
    for (const auto& [n, v] : r.headers)
      if (n == name && ++seen > 1) return true;
  }
  return false;
}

// The TLS stream over the non-blocking socket. Every operation takes a deadline; a passed
// deadline, the stop descriptor, a broken connection or a TLS error all end it with false.
// Until the connection is trusted, no deadline reaches past the untrusted one.
class TlsStream {
 public:
  TlsStream(SSL* ssl, int fd, int stop_fd, const ConnectionMark& mark,
            Clock::time_point untrusted_until)
      : ssl_(ssl), fd_(fd), stop_fd_(stop_fd), mark_(mark), untrusted_until_(untrusted_until) {}

  bool handshake(Clock::time_point deadline) {
    for (;;) {
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!wait(SSL_get_error(ssl_, r), deadline)) return false;
    }
  }
  // Bytes read (at least 1), 0 at the end of the stream, -1 on failure. After the first record
  // it goes on with the records already received, up to `n`, without waiting.
  long read(char* buf, size_t n, Clock::time_point deadline) {
    for (;;) {
      size_t got = 0;
      const int r = SSL_read_ex(ssl_, buf, n, &got);
      if (r == 1) {
        while (got < n && SSL_has_pending(ssl_)) {
          size_t more = 0;
          if (SSL_read_ex(ssl_, buf + got, n - got, &more) != 1) {
            ERR_clear_error();  // the next read reports a closed or broken stream again
            break;
          }
          got += more;
        }
        return static_cast<long>(got);
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (!wait(e, deadline)) return -1;
    }
  }
  bool write(std::string_view bytes, Clock::time_point deadline) {
    if (stopped()) return false;  // a stop sends nothing more, answers of cut-off work included
    while (!bytes.empty()) {
      size_t put = 0;
      const int r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put);
      if (r == 1) {
        bytes.remove_prefix(put);
        continue;
      }
      if (!wait(SSL_get_error(ssl_, r), deadline)) return false;
    }
    return true;
  }
  bool pending() const { return SSL_pending(ssl_) > 0; }
  bool stopped() const {
    pollfd stop{stop_fd_, POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0;
  }
  // Waits until the socket is readable (true), or the deadline or the stop (false).
  bool readable(Clock::time_point deadline) {
    if (pending()) return true;
    return poll_for(POLLIN, deadline);
  }
  void shutdown() {
    SSL_shutdown(ssl_);  // one non-blocking attempt at the close alert
  }
  // Ends our side and discards what the client still sends, for at most a second and 4 MiB,
  // so that a client busy sending a refused body reads the answer before the connection closes.
  void linger() {
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    char buf[16384];
    size_t total = 0;
    while (total < (4u << 20) && poll_for(POLLIN, deadline)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
      if (n > 0) total += static_cast<size_t>(n);
    }
  }

 private:
  bool wait(int ssl_error, Clock::time_point deadline) {
    if (ssl_error == SSL_ERROR_WANT_READ) return poll_for(POLLIN, deadline);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return poll_for(POLLOUT, deadline);
    ERR_clear_error();
    return false;
  }
  bool poll_for(short events, Clock::time_point deadline) {
    for (;;) {
      if (!mark_.trusted) deadline = std::min(deadline, untrusted_until_);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return false;
      if (fds[0].revents & (events | POLLHUP | POLLERR)) return true;
    }
  }

  SSL* ssl_;
  int fd_;
  int stop_fd_;
  const ConnectionMark& mark_;
  Clock::time_point untrusted_until_;
};

// ---- HTTP/1.1 -----------------------------------------------------------------------------

// The parser's body: bytes go straight to the request's sink.
struct SinkBody {
  struct value_type {
    std::function<bool(std::string_view)> write;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        if (!v_.write || !v_.write({static_cast<const char*>(b.data()), b.size()})) {
          ec = http::error::body_limit;
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

std::string http1_response(const HttpResponse& r, bool close) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason_phrase(r.status)) + "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// A body that may be larger than a small one (a JSON body) is written on the connection's body
// writer; a small one is written as it is read.
std::unique_ptr<BodySink> route_body(SinkWorker& worker, const HttpRequest& request,
                                     std::unique_ptr<BodySink> sink) {
  constexpr uint64_t kSmallBody = 64 * 1024;
  if (request.content_length && *request.content_length <= kSmallBody) return sink;
  return worker.wrap(std::move(sink));
}

// The bytes read and not yet parsed. The connection reads straight into it, so that a body's
// bytes are copied once on their way to the sink.
class InputBuffer {
 public:
  explicit InputBuffer(std::string_view first)
      : size_(std::max(kReadBlock + 64 * 1024, first.size())), bytes_(new char[size_]) {
    std::memcpy(bytes_.get(), first.data(), first.size());
    end_ = first.size();
  }
  bool empty() const { return begin_ == end_; }
  boost::asio::const_buffer data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += std::min(n, end_ - begin_);
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Reads more; false when the connection ends or stalls, or unparsed bytes fill the buffer.
  bool read(TlsStream& tls, Clock::time_point deadline) {
    if (size_ - end_ < kReadBlock && begin_ > 0) {
      std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == size_) return false;
    const long n = tls.read(bytes_.get() + end_, size_ - end_, deadline);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
  size_t begin_ = 0, end_ = 0;
};

void serve_http1(TlsStream& tls, std::string first, HttpApp& app, const ServerLimits& limits,
                 StopSignal stop, ConnectionMark& mark) {
  SinkWorker worker;
  InputBuffer in(first);
  // Reads more into `in`; false when the connection ends or stalls.
  auto more = [&](Clock::time_point deadline) { return in.read(tls, deadline); };
  for (;;) {
    http::request_parser<SinkBody> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kBodyLimit);
    parser.eager(false);
    // The head: an idle connection may wait for its next request; once bytes of it arrived the
    // whole head must follow within the header time-out.
    if (in.empty() && !more(Clock::now() + limits.idle)) return;
    const auto head_deadline = Clock::now() + limits.header;
    boost::beast::error_code ec;
    while (!parser.is_header_done()) {
      const size_t used = in.empty() ? 0 : parser.put(in.data(), ec);
      in.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) {
        ec = {};
        if (!more(head_deadline)) return;
        continue;
      }
      if (ec) {
        int status = ec == http::error::header_limit ? 431 : 400;
        if (ec == http::error::body_limit) {
          (void)tls.write(http1_response(BufferedBody<int>::too_large(), true),
                          Clock::now() + limits.idle);
          return;
        }
        (void)tls.write(http1_response(HttpResponse::text(status, "Bad request"), true),
                        Clock::now() + limits.idle);
        return;
      }
    }
    auto& msg = parser.get();
    HttpRequest request;
    request.method = std::string(msg.method_string());
    std::string target(msg.target());
    request.path = target.substr(0, target.find('?'));
    for (const auto& field : msg)
      request.headers.emplace_back(utf8::ascii_lower(field.name_string()),
                                   std::string(field.value()));
    if (parser.content_length())
      request.content_length = *parser.content_length();
    else if (!parser.chunked())
      request.content_length = 0;
    const bool keep_alive = msg.keep_alive();
    request.stop = stop.token;
    request.connection = &mark;
    struct Busy {
      ConnectionMark& m;
      explicit Busy(ConnectionMark& mark) : m(mark) { m.busy = true; }
      ~Busy() { m.busy = false; }
    } busy(mark);

    Dispatch d = repeats_a_single_header(request)
                     ? Dispatch::now(HttpResponse::text(400, "Bad request"))
                     : app.begin(request);
    if (d.answer) {
      // Answered from the head: an unread body ends the connection, after a short lingering
      // close that lets the client read the answer instead of a reset.
      const bool unread = !parser.is_done();
      const bool close = !keep_alive || unread;
      if (!tls.write(http1_response(*d.answer, close), Clock::now() + limits.idle) || close) {
        if (unread) tls.linger();
        return;
      }
      continue;
    }
    if (const std::string* expect = request.header("expect");
        expect && utf8::ascii_equal_ignoring_case(*expect, "100-continue") && !parser.is_done())
      if (!tls.write("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + limits.idle)) return;
    const std::unique_ptr<BodySink> body = route_body(worker, request, std::move(d.sink));
    BodySink& sink = *body;
    bool refused = false;
    msg.body().write = [&](std::string_view bytes) {
      if (!sink.write(bytes)) refused = true;
      return !refused;
    };
    parser.eager(true);
    while (!parser.is_done()) {
      const size_t used = in.empty() ? 0 : parser.put(in.data(), ec);
      in.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) {
        ec = {};
        if (!more(Clock::now() + limits.idle)) {
          (void)sink.finish(false);
          return;
        }
        continue;
      }
      if (ec) break;
    }
    if (ec && !refused) {
      const bool over = ec == http::error::body_limit;
      (void)sink.finish(false);
      (void)tls.write(
          http1_response(
              over ? BufferedBody<int>::too_large() : HttpResponse::text(400, "Bad request"), true),
          Clock::now() + limits.idle);
      return;
    }
    HttpResponse response = sink.finish(true);
    const bool close = refused || !keep_alive;
    if (!tls.write(http1_response(response, close), Clock::now() + limits.idle) || close) return;
  }
}

// ---- HTTP/2 -------------------------------------------------------------------------------

struct Stream {
  int32_t id = 0;
  HttpRequest request;
  std::unique_ptr<BodySink> sink;
  bool refused = false;    // the sink refused the rest of the body
  bool body_done = false;  // the client ended its side
  bool answered = false;
  std::string response;  // the answer's body, sent from `sent`
  size_t sent = 0;
  uint64_t received = 0;
  size_t header_bytes = 0;    // the decoded size of its header list so far
  bool headers_over = false;  // past the limit: its fields are dropped and it is refused
};

class Http2Connection {
 public:
  Http2Connection(TlsStream& tls, HttpApp& app, const ServerLimits& limits, StopSignal stop,
                  ConnectionMark& mark)
      : tls_(tls), app_(app), limits_(limits), stop_(stop), mark_(mark) {}
  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
    for (auto& [id, s] : streams_)
      if (s->sink && !s->answered) (void)s->sink->finish(false);
  }

  void run(std::string first) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &on_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
    const int made = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (made != 0) return;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 8 << 20},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1 << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListLimit},
    };
    // Large windows and frames cost no memory here: every DATA frame goes to its sink as it is
    // read, so nothing waits in a window.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 4);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 32 << 20);
    if (!feed(first)) return;
    std::string buf(kReadBlock, '\0');
    for (;;) {
      if (!flush()) return;
      mark_.busy = !streams_.empty();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
      // Idle between requests, or a stalled stream: both end at the idle time-out; a stream
      // that has not sent its whole head yet gets the header time-out.
      const auto deadline = Clock::now() + (heads_pending_ ? limits_.header : limits_.idle);
      const long n = tls_.read(buf.data(), buf.size(), deadline);
      if (n <= 0) return;
      if (!feed(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    }
  }

 private:
  bool feed(std::string_view bytes) {
    const ssize_t r = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return r >= 0 && flush();
  }
  bool flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!tls_.write(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)),
                      Clock::now() + limits_.idle))
        return false;
    }
  }

  Stream* stream(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void respond(Stream& s, HttpResponse r) {
    if (s.answered) return;
    s.answered = true;
    s.response = std::move(r.body);
    std::vector<std::string> values = {std::to_string(r.status), r.content_type,
                                       std::to_string(s.response.size())};
    std::vector<nghttp2_nv> nva;
    auto add = [&](const char* name, const std::string& value) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", values[0]);
    if (!r.content_type.empty()) add("content-type", values[1]);
    add("content-length", values[2]);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &read_body;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, s->response.size() - s->sent);
    std::memcpy(buf, s->response.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->response.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    self->streams_[s->id] = std::move(s);
    ++self->heads_pending_;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->stream(frame->hd.stream_id);
    if (!s || s->answered || s->sink || s->headers_over) return 0;
    // Counted as decoded: a small block can name one large table entry many times.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kHeaderListLimit) {
      s->headers_over = true;
      s->request.headers.clear();
      s->request.headers.shrink_to_fit();
      return 0;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      s->request.method = v;
    else if (n == ":path")
      s->request.path = v.substr(0, v.find('?'));
    else if (!n.empty() && n[0] != ':')
      s->request.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }

  void begin(Stream& s, bool ended) {
    --heads_pending_;
    if (s.headers_over)
      return refuse(s, HttpResponse::text(431, "Request header fields too large"));
    s.request.stop = stop_.token;
    s.request.connection = &mark_;
    if (repeats_a_single_header(s.request))
      return refuse(s, HttpResponse::text(400, "Bad request"));
    if (const std::string* cl = s.request.header("content-length")) {
      uint64_t v = 0;
      bool ok = !cl->empty() && cl->size() < 20;
      for (char c : *cl) ok = ok && c >= '0' && c <= '9', v = v * 10 + (c - '0');
      if (ok) s.request.content_length = v;
    } else if (ended) {
      s.request.content_length = 0;
    }
    if (s.request.content_length && *s.request.content_length > kBodyLimit)
      return refuse(s, BufferedBody<int>::too_large());
    Dispatch d = app_.begin(s.request);
    if (d.answer) return refuse(s, std::move(*d.answer));
    s.sink = route_body(worker_, s.request, std::move(d.sink));
    if (ended) end_body(s);
  }

  // Answers and, once the answer is out, resets the stream so that the client stops sending a
  // body nobody reads.
  void refuse(Stream& s, HttpResponse r) { respond(s, std::move(r)); }

  void end_body(Stream& s) {
    s.body_done = true;
    if (s.sink && !s.answered) respond(s, s.sink->finish(true));
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->stream(frame->hd.stream_id);
    if (!s) return 0;
    const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->begin(*s, ended);
    } else if (ended && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      s->body_done = true;
      if (!s->answered) self->end_body(*s);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->stream(id);
    if (!s || s->answered || !s->sink || s->refused) return 0;
    s->received += len;
    if (s->received > kBodyLimit) {
      s->refused = true;
      (void)s->sink->finish(false);
      self->respond(*s, BufferedBody<int>::too_large());
      return 0;
    }
    if (!s->sink->write(std::string_view(reinterpret_cast<const char*>(data), len))) {
      s->refused = true;
      self->respond(*s, s->sink->finish(true));
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    Stream* s = self->stream(frame->hd.stream_id);
    if (s && !s->body_done)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    if (!s.sink && !s.answered && self->heads_pending_ > 0) --self->heads_pending_;
    if (s.sink && !s.answered) (void)s.sink->finish(false);
    self->streams_.erase(it);
    return 0;
  }

  TlsStream& tls_;
  HttpApp& app_;
  const ServerLimits& limits_;
  StopSignal stop_;
  ConnectionMark& mark_;
  nghttp2_session* session_ = nullptr;
  SinkWorker worker_;  // before the streams: their sinks end first
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  int heads_pending_ = 0;
};

}  // namespace

void serve_connection(SSL_CTX* tls_ctx, int fd, StopSignal stop, ConnectionMark& mark, HttpApp& app,
                      const ServerLimits& limits, Clock::time_point accepted) {
  SSL* ssl = SSL_new(tls_ctx);
  if (!ssl) return;
  SSL_set_fd(ssl, fd);
  TlsStream tls(ssl, fd, stop.fd, mark, accepted + limits.untrusted);
  if (tls.handshake(accepted + limits.handshake)) {
    // The first bytes choose the protocol: the HTTP/2 preface, or HTTP/1.1.
    std::string first;
    std::string buf(kPreface.size(), '\0');
    // The first byte may take the idle time; the rest of the preface or head follows within
    // the header time-out.
    auto deadline = Clock::now() + limits.idle;
    bool ok = true;
    while (first.size() < kPreface.size() &&
           kPreface.substr(0, first.size()) == std::string_view(first)) {
      const long n = tls.read(buf.data(), kPreface.size() - first.size(), deadline);
      if (first.empty()) deadline = Clock::now() + limits.header;
      if (n <= 0) {
        ok = false;
        break;
      }
      first.append(buf.data(), static_cast<size_t>(n));
    }
    if (ok) {
      if (first.size() >= kPreface.size() && first.compare(0, kPreface.size(), kPreface) == 0) {
        Http2Connection h2(tls, app, limits, stop, mark);
        h2.run(std::move(first));
      } else {
        serve_http1(tls, std::move(first), app, limits, stop, mark);
      }
      tls.shutdown();
    }
  }
  SSL_free(ssl);
}

}  // namespace tz::app::phone_link
