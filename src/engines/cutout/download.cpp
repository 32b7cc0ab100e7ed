#include "engines/cutout/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tz::engines::cutout {

namespace stdfs = std::filesystem;

namespace {

void remove_quietly(const stdfs::path& p) {
  ::unlink(p.c_str());
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One transfer's state, shared with libcurl's write callback.
struct Transfer {
  int fd = -1;
  uint64_t written = 0;
  uint64_t size = 0;
  const CancellationToken* token = nullptr;
  const DownloadProgress* progress = nullptr;
  std::optional<Error> stop;  // why the write callback ended the transfer
};

size_t on_body(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->token->cancelled()) {
    t->stop = Error::cancelled();
    return CURL_WRITEFUNC_ERROR;
  }
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(t->fd, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->stop = Error::io_errno(errno);
      return CURL_WRITEFUNC_ERROR;
    }
    off += static_cast<size_t>(w);
  }
  t->written += n;
  if (t->written > t->size) {
    t->stop = Error::message("download is larger than expected");
    return CURL_WRITEFUNC_ERROR;
  }
  if (*t->progress) (*t->progress)(t->written, t->size);
  return n;
}

// Runs one GET to `fd`. The transfer is driven by a multi handle so that a cancel wakes it at
// once rather than at libcurl's next progress tick.
Status fetch(const std::string& url, Transfer& t, const DownloadOptions& o) {
  static CurlInit init;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return fail_message("could not create the HTTPS client");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* connect_to = nullptr;
  for (const auto& c : o.connect_to) connect_to = curl_slist_append(connect_to, c.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (o.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file->c_str());
  if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_multi_add_handle(multi, easy);

  auto wake = t.token->on_cancel([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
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
    if (t.token->cancelled()) {
      t.stop = Error::cancelled();
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  wake = {};
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(connect_to);

  if (t.stop) return fail(*t.stop);
  if (!finished && errbuf[0]) return fail_message(errbuf);
  if (result != CURLE_OK)
    return fail_message(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result));
  return {};
}

// One address: download to `part`, prove the digest. The part file is left for the caller.
Status attempt(const std::string& url, const stdfs::path& part, const ModelLock& lock,
               const CancellationToken& token, const DownloadProgress& progress,
               const DownloadOptions& o) {
  remove_quietly(part);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  Transfer t;
  t.fd = fd;
  t.size = lock.size;
  t.token = &token;
  t.progress = &progress;
  Status got = fetch(url, t, o);
  if (got && ::fsync(fd) != 0) got = fail_errno(errno);
  if (::close(fd) != 0 && got) got = fail_errno(errno);
  if (!got) return got;
  TZ_TRY(digest, file_sha256(part));
  if (digest != lock.sha256) return fail_message("SHA-256 does not match the locked model");
  return {};
}

bool is_installed(const stdfs::path& model, const ModelLock& lock) {
  struct stat st;
  if (::stat(model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != lock.size) return false;
  // A file of the right size is still proved by its digest: a damaged one is fetched again.
  auto digest = file_sha256(model);
  return digest && *digest == lock.sha256;
}

}  // namespace

Result<stdfs::path> ensure_model(const stdfs::path& models_folder, const ModelLock& lock,
                                 const CancellationToken& token, const DownloadProgress& progress,
                                 const DownloadOptions& options) {
  const stdfs::path model = models_folder / lock.file_name;
  if (is_installed(model, lock)) return model;
  std::error_code ec;
  stdfs::create_directories(models_folder, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  const stdfs::path part = models_folder / (lock.file_name + ".part");
  std::string errors;
  for (const auto& url : lock.urls) {
    Status got = attempt(url, part, lock, token, progress, options);
    if (got) {
      if (::rename(part.c_str(), model.c_str()) != 0) return fail_errno(errno);
      return model;
    }
    if (got.error().is_cancelled()) {
      remove_quietly(part);
      return fail(Error::cancelled());
    }
    if (!errors.empty()) errors += "; ";
    errors += url + ": " + failure_text(got.error());
  }
  remove_quietly(part);
  return fail_message("Could not download the background model. " + errors);
}

}  // namespace tz::engines::cutout
