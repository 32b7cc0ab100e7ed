// The offline HTML page: the edited model (base64 in script elements), the viewer configuration
// from the preview's camera and our viewer runtime in one self-contained file that shows the
// model in a browser without the program. Written in bounded memory through a temporary file
// and published by a hard link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <system_error>

#include "app/exports/controller.h"
#include "core/files/private_umask.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "presets/await_blocking.h"
#include "splat/edits/deletion_mask.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_export.h"

namespace tz::app::exports {

std::string_view playcanvas_license_text();
std::string_view apache_license_text();

namespace stdfs = std::filesystem;

namespace {

// 786,432 is a multiple of 3, so a full piece becomes exactly 1,048,576 base64 characters without
// padding, and only the last piece can be padded. A new value should stay divisible by 3.
constexpr size_t kPlyPiece = 786'432;

// The order is part of the input format: from_json reads its array form by position through this
// table. The table and the literal 14 in from_json must change together, and set_field has to know
// each name.
const char* const kViewKeys[] = {"target",
                                 "yaw",
                                 "pitch",
                                 "distance",
                                 "horizontalFrameOffset",
                                 "projection",
                                 "orthoHeight",
                                 "orthographicView",
                                 "roll",
                                 "projectionOffset",
                                 "projectionScaleX",
                                 "fov",
                                 "nearClip",
                                 "farClip"};

Result<double> number(const json::Value& v, std::string_view key) {
  if (!v.is_number())
    return fail_message(fmt::format("invalid type for `{}`: expected a number", key));
  return v.as_double();
}

// N comes from the destination array, so target demands exactly 3 numbers and projectionOffset
// exactly 2. Range and finiteness are left to HtmlView::validate.
template <size_t N>
Status numbers(const json::Value& v, std::string_view key, double (&out)[N]) {
  if (!v.is_array() || v.size() != N)
    return fail_message(
        fmt::format("invalid value for `{}`: expected an array of {} numbers", key, N));
  for (size_t i = 0; i < N; ++i) {
    TZ_TRY(x, number(v.items()[i], key));
    out[i] = x;
  }
  return {};
}

Status set_field(HtmlView& view, std::string_view key, const json::Value& v) {
  auto one = [&](double& field) -> Status {
    TZ_TRY(x, number(v, key));
    field = x;
    return {};
  };
  if (key == "target") return numbers(v, key, view.target);
  if (key == "yaw") return one(view.yaw);
  if (key == "pitch") return one(view.pitch);
  if (key == "distance") return one(view.distance);
  if (key == "horizontalFrameOffset") return one(view.horizontal_frame_offset);
  // A parsed whole number may be typed UInt or Int, so both are taken when they fit 32 bits. 1 is
  // accepted, while -1, 4294967296 and 1.5 reach the error. The narrower limit of 0 or 1 is
  // applied by validate.
  if (key == "projection") {
    if (v.type() == json::Type::UInt && v.as_uint() <= 0xffffffffu) {
      view.projection = static_cast<uint32_t>(v.as_uint());
      return {};
    }
    if (v.type() == json::Type::Int && v.as_int() >= 0 && v.as_int() <= 0xffffffffll) {
      view.projection = static_cast<uint32_t>(v.as_int());
      return {};
    }
    return fail_message("invalid value for `projection`: expected an unsigned 32-bit integer");
  }
  if (key == "orthoHeight") return one(view.ortho_height);
  if (key == "orthographicView") {
    if (v.is_null())
      view.orthographic_view.reset();
    else if (v.is_string())
      view.orthographic_view = v.as_string();
    else
      return fail_message("invalid type for `orthographicView`: expected a string or null");
    return {};
  }
  if (key == "roll") return one(view.roll);
  if (key == "projectionOffset") return numbers(v, key, view.projection_offset);
  if (key == "projectionScaleX") return one(view.projection_scale_x);
  if (key == "fov") return one(view.fov);
  if (key == "nearClip") return one(view.near_clip);
  if (key == "farClip") return one(view.far_clip);
  return fail_message(fmt::format("unknown field `{}`", key));
}

// Makes a JSON text safe inside a script element.
std::string script_safe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
             (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. Two bytes are skipped here
      // and one by the loop, so three bytes become one escape. The i + 2 bound stops a cut-off
      // sequence from reading past the end.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += c;
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// write_html hands this text to fmt as an argument, so its braces need no doubling. The ids it
// styles must match the markup written there.
constexpr std::string_view kStyle =
    ":root{color-scheme:dark}*{box-sizing:border-box}html,body{margin:0;height:100%;"
    "overflow:hidden;background:#0e1117;color:#e8edf6;font:14px system-ui,-apple-system,"
    "'Segoe UI',sans-serif}#scene{position:fixed;inset:0;width:100%;height:100%;display:block;"
    "touch-action:none}header{position:fixed;top:0;left:0;right:0;display:flex;align-items:center;"
    "justify-content:space-between;padding:12px 16px;pointer-events:none}header>*{pointer-events:"
    "auto}.brand{display:flex;align-items:center;gap:8px;font-weight:600}.brand img{width:24px;"
    "height:24px}nav{display:flex;gap:8px}nav button{min-width:40px;height:32px;border:0;"
    "border-radius:6px;background:#283041;color:#e8edf6;cursor:pointer}nav button#play{"
    "background:#1e5cff}nav button:disabled{opacity:.4;cursor:default}#status{position:fixed;"
    "left:16px;bottom:12px;font-size:12px;opacity:.8}#licenses{position:fixed;right:16px;"
    "bottom:12px;font-size:12px;max-width:min(640px,90vw)}#licenses[open]{background:#161b26;"
    "padding:8px;border-radius:6px}#licenses pre{max-height:50vh;overflow:auto;white-space:"
    "pre-wrap}#loading{position:fixed;inset:0;display:flex;flex-direction:column;align-items:"
    "center;justify-content:center;gap:8px;background:#0e1117}#loading[hidden]{display:none}"
    "@media (max-width:600px){nav button{min-width:32px;height:28px}header{padding:8px}}";

// atob yields one character per byte, so the bytes are collected and then decoded as UTF-8; the
// atob text alone would spoil non-ASCII characters. The appended script runs at once, when the
// canvas, configuration and model elements already exist because write_html puts them earlier.
constexpr std::string_view kRuntimeLoader =
    "const r=document.getElementById('viewer-runtime');const s=document.createElement('script');"
    "s.textContent=new "
    "TextDecoder().decode(Uint8Array.from(atob(r.textContent),c=>c.charCodeAt(0)))"
    ";r.remove();document.body.append(s);";

constexpr std::string_view kOwnNotice =
    "\nQuintavor offline viewer\nThis page was exported by Quintavor. It contains the exported "
    "Gaussian model, the Quintavor viewer runtime and the PlayCanvas engine, distributed under "
    "the licences above.\n";

// Buffered writing to a descriptor; the first failure is kept.
class PageFile {
 public:
  explicit PageFile(int fd) : fd_(fd) { buffer_.reserve(8192); }
  // Closes without flushing, so a page dropped on an early error stays incomplete. Only finish
  // writes out the rest and reports errors from close.
  ~PageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Large text skips the buffer, but what is already held must go out first to keep the order.
  // With 8000 bytes held, a put of 300 writes the 8000 and then holds 300, so the buffer never
  // passes 8192.
  Status put(std::string_view text) {
    if (text.size() >= 8192) {
      TZ_CHECK(flush());
      return write_all(text);
    }
    if (buffer_.size() + text.size() > 8192) TZ_CHECK(flush());
    buffer_.append(text);
    return {};
  }
  Status flush() {
    TZ_CHECK(write_all(buffer_));
    buffer_.clear();
    return {};
  }
  Status finish() {
    TZ_CHECK(flush());
    if (::fsync(fd_) != 0) return fail_errno(errno);
    const int fd = fd_;
    // The member is cleared before close so that the destructor can't close the same number again,
    // even after a failed close; by then it could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return fail_errno(errno);
    return {};
  }

 private:
  // write may take only part of the text, so the loop continues from done and repeats interrupted
  // calls. A result of 0 becomes EIO, as otherwise the loop might never end.
  Status write_all(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail_errno(n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    return {};
  }
  int fd_;
  std::string buffer_;
};

// Sends an event only when the phase or the whole percent changes.
struct ProgressRule {
  explicit ProgressRule(std::function<void(std::string_view, double)> f) : send(std::move(f)) {}
  std::function<void(std::string_view, double)> send;
  std::string phase;
  int64_t whole = -1;
  // Whole percents are compared but the unrounded value is sent: 45.2 and then 45.9 in one phase
  // give one event with 45.2, and 46.0 gives the next. Clamping keeps the integer cast in range,
  // and the initial -1 matches no clamped value.
  void operator()(std::string_view p, double progress) {
    const double floored = std::floor(progress);
    const int64_t w =
        floored < 0 ? 0 : (floored > 4294967295.0 ? 4294967295 : static_cast<int64_t>(floored));
    if (p == phase && w == whole) return;
    phase = std::string(p);
    whole = w;
    send(p, progress);
  }
};

Result<std::string> read_runtime(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  std::string bytes;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    // At most one byte beyond kMaxRuntimeBytes is read: a file of exactly the limit passes, and
    // one extra byte is enough to refuse a larger one without loading the rest.
    const size_t want = std::min<size_t>(buffer.size(), kMaxRuntimeBytes + 1 - bytes.size());
    if (want == 0) break;
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxRuntimeBytes) return fail_message("Offline runtime exceeds safety limit");
  return bytes;
}

struct PageInput {
  stdfs::path ply, page, runtime;
  const HtmlView* view;
  std::string locale;
  uint64_t ply_size, splat_count;
  CancellationToken cancel;
};

// Elements appear in the page in the order of the puts. A failure leaves a partial file, which
// run_html removes. The locale enters the lang attribute unescaped, which relies on begin_html
// admitting only zh-CN and en.
Status write_html(const PageInput& in, ProgressRule& progress) {
  if (in.cancel.cancelled()) return fail(Error::cancelled());
  const int fd = ::open(in.page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  PageFile out(fd);
  TZ_CHECK(tz::fs::give_export_mode(fd));
  TZ_CHECK(out.put(fmt::format(
      "<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>Quintavor Preview</title><style>{}"
      "</style></head><body>\n",
      in.locale, kStyle)));
  TZ_CHECK(out.put("<!-- Exported by Quintavor: an offline Gaussian splat viewer page -->\n"));
  TZ_CHECK(out.put(
      "<canvas id=\"scene\" aria-label=\"Quintavor\"></canvas><header><div class=\"brand\"><img "
      "id=\"logo\" alt=\"\"><span>Quintavor</span></div><nav aria-label=\"Animation\"><button "
      "id=\"play\" disabled></button><button id=\"replay\" disabled></button><button id=\"reset\" "
      "disabled></button></nav></header><div id=\"loading\" role=\"status\"><strong "
      "id=\"loading-title\">Tremozin</strong><p id=\"loading-detail\"></p></div><div "
      "id=\"status\" role=\"status\"></div>\n"));
  json::Value config = json::Value::object();
  config.set("locale", json::Value(in.locale));
  config.set("splatCount", json::Value(in.splat_count));
  config.set("view", in.view->to_sorted_json());
  TZ_CHECK(out.put("<script type=\"application/json\" id=\"viewer-config\">"));
  // Unlike the model and the runtime, this JSON goes into its script element as text and not as
  // base64, so it must pass script_safe.
  TZ_CHECK(out.put(script_safe(config.dump())));
  TZ_CHECK(out.put("</script>"));

  const int ply = ::open(in.ply.c_str(), O_RDONLY | O_CLOEXEC);
  if (ply < 0) return fail_errno(errno);
  std::string piece(kPlyPiece, '\0');
  uint64_t done = 0;
  // The lambda is called on the spot so that each of its returns, including cancel and read
  // errors, reaches the close below before the result is checked.
  auto chunks = [&]() -> Status {
    for (;;) {
      if (in.cancel.cancelled()) return fail(Error::cancelled());
      size_t got = 0;
      // read may return less than asked, so the piece is filled before it is encoded. A short
      // piece in the middle would be padded there and would also be taken for the end of the file
      // below.
      while (got < kPlyPiece) {
        const ssize_t n = ::read(ply, piece.data() + got, kPlyPiece - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == 0) return {};
      TZ_CHECK(out.put("<script type=\"application/octet-stream\" data-ply-chunk>"));
      TZ_CHECK(out.put(crypto::base64_encode(std::string_view(piece.data(), got))));
      TZ_CHECK(out.put("</script>"));
      done += got;
      // Packing covers 45 to 99 percent: after 786,432 of 1,572,864 bytes the value is 45 + 54 *
      // 0.5 = 72. The max avoids a division by zero, and 100 is sent by run_html after publishing.
      progress("packing", 45.0 + 54.0 * static_cast<double>(done) /
                                     static_cast<double>(std::max<uint64_t>(in.ply_size, 1)));
      if (got < kPlyPiece) return {};
    }
  }();
  ::close(ply);
  TZ_CHECK(chunks);

  TZ_CHECK(out.put("<script type=\"application/octet-stream\" id=\"viewer-runtime\">"));
  TZ_TRY(runtime, read_runtime(in.runtime));
  // Base64 contains no angle brackets, so nothing in the runtime's source can close the element
  // that carries it.
  TZ_CHECK(out.put(crypto::base64_encode(runtime)));
  TZ_CHECK(out.put("</script><script>"));
  TZ_CHECK(out.put(kRuntimeLoader));
  TZ_CHECK(out.put("</script><details id=\"licenses\"><summary>Licenses</summary><pre>"));
  TZ_CHECK(out.put(html_escape(playcanvas_license_text())));
  TZ_CHECK(out.put(html_escape(apache_license_text())));
  TZ_CHECK(out.put(html_escape(kOwnNotice)));
  TZ_CHECK(out.put("</pre></details></body></html>"));
  return out.finish();
}

}  // namespace

// Accepts an object with named fields or an array of all 14 values in kViewKeys order. Only shape
// and types are checked here; ranges are left to validate, which begin_html calls.
Result<HtmlView> HtmlView::from_json(const json::Value& v) {
  HtmlView view;
  std::set<std::string> seen;
  if (v.is_array()) {
    if (v.size() != 14) return fail_message("invalid length: expected an array of 14 values");
    for (size_t i = 0; i < 14; ++i) TZ_CHECK(set_field(view, kViewKeys[i], v.items()[i]));
    return view;
  }
  if (!v.is_object()) return fail_message("invalid type: expected an object or an array");
  for (const auto& member : v.members()) {
    if (!seen.insert(member.key).second)
      return fail_message(fmt::format("duplicate field `{}`", member.key));
    TZ_CHECK(set_field(view, member.key, member.value));
  }
  // An object may leave out orthographicView, roll, projectionOffset and projectionScaleX, which
  // then keep the defaults of HtmlView. The array form can't omit a value.
  for (const char* key : {"target", "yaw", "pitch", "distance", "horizontalFrameOffset",
                          "projection", "orthoHeight", "fov", "nearClip", "farClip"})
    if (!seen.count(key)) return fail_message(fmt::format("missing field `{}`", key));
  return view;
}

// Each number must be finite and within 1e15 either way, because JSON has no form for NaN or
// infinity. Equal near and far planes fail, as do a fov of 0 or 180. An absent orthographic view
// passes.
Status HtmlView::validate() const {
  const double values[] = {target[0],
                           target[1],
                           target[2],
                           yaw,
                           pitch,
                           distance,
                           horizontal_frame_offset,
                           ortho_height,
                           roll,
                           projection_offset[0],
                           projection_offset[1],
                           projection_scale_x,
                           fov,
                           near_clip,
                           far_clip};
  bool ok = true;
  for (double x : values) ok = ok && std::isfinite(x) && std::fabs(x) <= 1e15;
  ok = ok && ortho_height > 0 && distance > 0 && projection_scale_x > 0 && fov > 0 && fov < 180 &&
       near_clip > 0 && near_clip < far_clip && projection <= 1;
  if (orthographic_view)
    ok = ok && (*orthographic_view == "top" || *orthographic_view == "front" ||
                *orthographic_view == "side");
  if (!ok) return fail_message("Invalid HTML camera state");
  return {};
}

// Keys are set in byte order, so orthoHeight precedes orthographicView because H sorts before g. A
// new field belongs at its sorted place and under the name set_field reads.
json::Value HtmlView::to_sorted_json() const {
  auto triple = [](const double* x, size_t n) {
    json::Value a = json::Value::array();
    for (size_t i = 0; i < n; ++i) a.push_back(json::Value(x[i]));
    return a;
  };
  json::Value v = json::Value::object();
  v.set("distance", json::Value(distance));
  v.set("farClip", json::Value(far_clip));
  v.set("fov", json::Value(fov));
  v.set("horizontalFrameOffset", json::Value(horizontal_frame_offset));
  v.set("nearClip", json::Value(near_clip));
  v.set("orthoHeight", json::Value(ortho_height));
  v.set("orthographicView", orthographic_view ? json::Value(*orthographic_view) : json::Value());
  v.set("pitch", json::Value(pitch));
  v.set("projection", json::Value(static_cast<uint64_t>(projection)));
  v.set("projectionOffset", triple(projection_offset, 2));
  v.set("projectionScaleX", json::Value(projection_scale_x));
  v.set("roll", json::Value(roll));
  v.set("target", triple(target, 3));
  v.set("yaw", json::Value(yaw));
  return v;
}

// Reserves the HTML session and returns its token and path without creating the page. Revision and
// transform are recorded because edits may be saved before commit_html; run_html compares both
// with the project again and refuses on a difference.
Result<json::Value> ExportController::begin_html(const std::string& project_id,
                                                 uint64_t edit_revision, const HtmlView& view,
                                                 const std::string& locale) {
  TZ_CHECK(view.validate());
  if (locale != "zh-CN" && locale != "en")
    return fail_message(fmt::format("unknown variant `{}`, expected `zh-CN` or `en`", locale));
  std::lock_guard session(preview_.session_lock());
  TZ_TRY(id, detail::project_uuid(project_id));
  if (preview_.preview_project() != id)
    return fail_message("Open this project in preview before exporting");
  if (has_video() || has_model()) return fail_message("A model or video export is already running");
  if (has_html()) return fail_message("An HTML export is already running");
  TZ_TRY(r, detail::registered(id));
  // What a killed export left in the project folder goes before a new one begins.
  sweep_folder(r.folder);
  std::lock_guard lock(html_mutex_);
  // Tested again under html_mutex_, because the earlier has_html answer may be out of date by the
  // time the session is installed.
  if (html_) return fail_message("An HTML export is already running");
  if (edit_revision != r.metadata.editing.revision)
    return fail_message("Edit revision conflict; wait for edits to save and retry");
  HtmlSession s;
  s.export_id = crypto::uuid_v4();
  s.folder = r.folder;
  // The name is chosen but not reserved on disk. If another file takes it before the export ends,
  // the link in run_html fails instead of replacing that file.
  s.destination = detail::free_name(r.folder, "preview", "html");
  s.view = view;
  s.project_id = id;
  s.edit_revision = edit_revision;
  s.transform = r.metadata.transform;
  s.locale = locale;
  json::Value out = json::Value::object();
  out.set("exportId", json::Value(s.export_id));
  out.set("destinationPath", json::Value(editor::preview_client_path(s.destination)));
  html_ = std::move(s);
  return out;
}

// Runs the reserved export and answers when it has ended. claimed makes the token work once: a
// second commit is refused during the run, and afterwards the session is gone, so a retry needs a
// new begin_html.
Result<json::Value> ExportController::commit_html(const std::string& export_id) {
  auto id = json::parse_uuid(export_id);
  if (!id) return fail_message("Invalid HTML export token");
  HtmlSession s;
  {
    std::lock_guard lock(html_mutex_);
    if (!html_ || html_->export_id != *id || html_->claimed)
      return fail_message("HTML export token is expired or already in use");
    html_->claimed = true;
    // The worker uses this copy, so html_mutex_ is free during the long export and cancel_html can
    // take it.
    s = *html_;
  }
  auto result = presets::await_blocking(
      "html-export", [this, &s] { return run_html(s); },
      [](const std::string& why) -> Result<json::Value> {
        return fail_message(fmt::format("HTML export worker failed: {}", why));
      });
  std::lock_guard lock(html_mutex_);
  if (html_ && html_->export_id == s.export_id) html_.reset();
  return result;
}

// Waits for the export lock, where begin_model only tries it. Release is declared before the file
// lock guard, so on each return the file lock is given back first and the export lock last.
Result<json::Value> ExportController::run_html(const HtmlSession& s) {
  export_lock_.acquire();
  struct Release {
    ExportLock& lock;
    ~Release() { lock.release(); }
  } release{export_lock_};
  std::lock_guard files(preview_.file_lock());
  if (s.cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(r, detail::registered(s.project_id));
  if (r.metadata.editing.revision != s.edit_revision ||
      !detail::same_transform(r.metadata.transform, s.transform))
    return fail_message("Edit revision conflict; wait for edits to save and retry");
  if (!resources_)
    return fail_message("Could not locate offline viewer: the resource folder is unknown");
  const stdfs::path runtime = *resources_ / "html-viewer" / "runtime.js";

  TZ_TRY(info, splat::inspect_gaussian_ply(r.model));
  TZ_TRY(editing, r.metadata.editing.validate(info.splat_count));
  TZ_TRY(mask, editor::revision_deletions(r.folder, editing));
  // Both temporary files lie in the folder of the destination, since a hard link can't cross file
  // systems. The export id keeps the names apart between exports.
  const stdfs::path ply = s.folder / fmt::format(".quintavor-html-{}.ply.tmp", s.export_id);
  const stdfs::path page = s.folder / fmt::format(".quintavor-html-{}.html.tmp", s.export_id);
  ProgressRule progress([this, &s](std::string_view phase, double value) {
    json::Value p = json::Value::object();
    p.set("exportId", json::Value(s.export_id));
    p.set("phase", json::Value(std::string(phase)));
    p.set("progress", json::Value(value));
    emit("gaussian-html-export-progress", p);
  });
  // The steps that create files sit in this lambda so that one cleanup covers each way out. It can
  // run only once, as it moves the mask away.
  auto work = [&]() -> Result<json::Value> {
    progress("model", 0);
    splat::EditFilter filter;
    filter.crop = editing.crop;
    filter.bitmap = std::move(mask);
    TZ_TRY(written, splat::export_transformed_ply_to(
                        r.model, ply, s.transform, filter,
                        [&](uint64_t done, uint64_t total) {
                          progress("model", 45.0 * static_cast<double>(done) /
                                                static_cast<double>(std::max<uint64_t>(total, 1)));
                        },
                        [&] { return s.cancel.cancelled(); }));
    if (s.cancel.cancelled()) return fail(Error::cancelled());
    progress("packing", 45);
    PageInput in{ply,     page, runtime, &s.view, s.locale, written.file_size, written.splat_count,
                 s.cancel};
    TZ_CHECK(write_html(in, progress));
    if (s.cancel.cancelled()) return fail(Error::cancelled());
    // link fails when the destination exists, where a plain rename would overwrite it. The final
    // name therefore appears only with the complete, synced page behind it.
    if (::link(page.c_str(), s.destination.c_str()) != 0) return fail_errno(errno);
    if (::unlink(page.c_str()) != 0) return fail_errno(errno);
    progress("completed", 100);
    struct stat st {};
    if (::stat(s.destination.c_str(), &st) != 0) return fail_errno(errno);
    json::Value out = json::Value::object();
    out.set("path", json::Value(editor::preview_client_path(s.destination)));
    out.set("fileSize", json::Value(static_cast<uint64_t>(st.st_size)));
    out.set("splatCount", json::Value(written.splat_count));
    return out;
  };
  auto result = work();
  std::error_code ec;
  // After success the page's temporary name is already unlinked and its remove finds nothing.
  // Errors go into ec and are ignored, so a failed cleanup doesn't replace the export's own
  // result.
  stdfs::remove(ply, ec);
  stdfs::remove(page, ec);
  return result;
}

// A malformed token is an error, but an unknown or finished one succeeds without effect. An
// unclaimed session is dropped here because no worker will do it; a claimed one is only signalled,
// and commit_html clears it.
Status ExportController::cancel_html(const std::string& export_id) {
  auto id = json::parse_uuid(export_id);
  if (!id) return fail_message("Invalid HTML export token");
  std::lock_guard lock(html_mutex_);
  if (html_ && html_->export_id == *id) {
    html_->cancel.cancel();
    if (!html_->claimed) html_.reset();
  }
  return {};
}

}  // namespace tz::app::exports
