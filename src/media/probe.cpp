/*
 * Reads the JSON that ffprobe prints for a video and reduces it to a validated VideoInfo. The text
 * is parsed, read_document and read_stream check shapes and pick out the optional fields, and
 * parse_ffprobe_json then judges the first stream and the container duration, stopping at the
 * first value it cannot use. The decimal and rate parsers return nothing for bad text, so the
 * caller decides what that means. VideoInfo also converts to and from its own JSON form, and
 * separate helpers answer questions about alpha and scaling.
 */
#include "media/probe.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/numbers.h"
#include "core/process.h"
#include "core/utf8.h"

namespace tz::media {
namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

struct ProbeStream {
  std::optional<uint32_t> width, height;
  std::optional<std::string> codec_name, pix_fmt, avg_frame_rate, r_frame_rate, nb_frames;
  std::optional<std::string> rotate_tag;
  std::optional<int32_t> side_rotation;  // first side-data entry that has one
};

struct ProbeDocument {
  std::vector<ProbeStream> streams;
  bool has_format = false;
  std::optional<std::string> duration;
};

// Missing fields stay empty here; parse_ffprobe_json later decides which of them are required. A
// field that cannot be read as its type fails the whole document.
Result<ProbeStream> read_stream(const json::Value& v) {
  json::RecordReader r(v, "ProbeStream", {});
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  ProbeStream s;
  TZ_TRY(w, r.opt<uint32_t>("width"));
  TZ_TRY(h, r.opt<uint32_t>("height"));
  TZ_TRY(codec, r.opt<std::string>("codec_name"));
  TZ_TRY(pix, r.opt<std::string>("pix_fmt"));
  TZ_TRY(avg, r.opt<std::string>("avg_frame_rate"));
  TZ_TRY(rr, r.opt<std::string>("r_frame_rate"));
  TZ_TRY(nb, r.opt<std::string>("nb_frames"));
  s.width = w;
  s.height = h;
  s.codec_name = std::move(codec);
  s.pix_fmt = std::move(pix);
  s.avg_frame_rate = std::move(avg);
  s.r_frame_rate = std::move(rr);
  s.nb_frames = std::move(nb);
  if (const json::Value* tags = r.get("tags"); tags && !tags->is_null()) {
    json::RecordReader t(*tags, "ProbeTags", {});
    TZ_TRY(rot, t.opt<std::string>("rotate"));
    s.rotate_tag = std::move(rot);
  }
  if (const json::Value* sd = r.get("side_data_list")) {
    if (!sd->is_array())
      return std::unexpected(json::error_at(
          "invalid type: " + json::unexpected(*sd) + ", expected a sequence", sd->pos));
    for (const auto& entry : sd->items()) {
      json::RecordReader e(entry, "ProbeSideData", {});
      TZ_TRY(rot, e.opt<int32_t>("rotation"));
      // The first rotation wins, yet the loop goes on, so later entries are still checked.
      if (rot && !s.side_rotation) s.side_rotation = rot;
    }
  }
  return s;
}

Result<ProbeDocument> read_document(const json::Value& v) {
  json::RecordReader r(v, "ProbeDocument", {});
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  ProbeDocument d;
  if (const json::Value* streams = r.get("streams")) {
    if (!streams->is_array())
      return std::unexpected(json::error_at(
          "invalid type: " + json::unexpected(*streams) + ", expected a sequence", streams->pos));
    for (const auto& s : streams->items()) {
      TZ_TRY(stream, read_stream(s));
      d.streams.push_back(std::move(stream));
    }
  }
  if (const json::Value* format = r.get("format"); format && !format->is_null()) {
    json::RecordReader f(*format, "ProbeFormat", {});
    TZ_TRY(duration, f.opt<std::string>("duration"));
    d.has_format = true;
    d.duration = std::move(duration);
  }
  return d;
}

// Rounds to the nearest integer, halves away from zero, and saturates into uint64.
uint64_t round_saturating(double x) {
  double r = std::round(x);
  // Written as a negation so that NaN, zero and negative values all give 0.
  if (!(r > 0)) return 0;
  // The constant is 2 to the power 64, the first double past the uint64 range; casting it or
  // anything larger would be undefined behavior.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

}  // namespace

// Accepts an optional sign, then inf, infinity, nan or a decimal with optional fraction and
// exponent, and requires the whole text to match. The grammar is checked by hand first, so
// from_chars only converts text already known to be well formed.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  if (ieq(s, "inf") || ieq(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (ieq(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // A digit is needed on at least one side of the point: "5." and ".5" pass, a lone point does
    // not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // from_chars refuses a lone leading "." only in some library versions: give it a digit.
    std::string buf;
    if (s[0] == '.') buf = "0";
    buf.append(s);
    auto res =
        std::from_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general);
    if (res.ptr != buf.data() + buf.size()) {
      // Out-of-range results come back with errc::result_out_of_range; take the limits.
      if (res.ec != std::errc::result_out_of_range) return std::nullopt;
    }
    if (res.ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow by the exponent's sign and size.
      auto e = buf.find_first_of("eE");
      // 1e400 has no minus after the e and becomes infinity; 1e-400 has one and becomes 0.
      bool negative_exp = e != std::string::npos && e + 1 < buf.size() && buf[e + 1] == '-';
      value = negative_exp ? 0.0 : std::numeric_limits<double>::infinity();
    }
  }
  return neg ? -value : value;
}

// 30000/1001 gives about 29.97. Text without a slash or with a zero denominator gives nothing, so
// 0/0 lets the caller try another rate.
std::optional<double> parse_rate(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto num = parse_decimal(text.substr(0, slash));
  auto den = parse_decimal(text.substr(slash + 1));
  if (!num || !den) return std::nullopt;
  if (*den == 0.0) return std::nullopt;
  return *num / *den;
}

bool pixel_format_has_alpha(std::string_view pixel_format) {
  std::string n = utf8::ascii_lower(pixel_format);
  // The first list matches by prefix to cover whole families such as yuva420p and yuva444p; the
  // second needs the exact name, so a format that merely starts like one of them is not matched.
  for (std::string_view p : {"yuva", "gbrap", "rgba", "bgra", "yaf"})
    if (n.starts_with(p)) return true;
  for (std::string_view e : {"ya8", "pal8", "argb", "abgr", "ayuv", "uyva", "vuya", "ya16be",
                             "ya16le", "ayuv64be", "ayuv64le"})
    if (n == e) return true;
  return false;
}

bool video_can_scale_to(const VideoInfo& video, uint32_t target_width, uint32_t target_height) {
  // The remainder keeps the sign, so -90 stays -90 and becomes 90 after the addition: quarter
  // turns either way swap width and height, while 0, 180 and 360 do not.
  int32_t r = video.rotation % 180;
  if (r < 0) r += 180;
  uint32_t dw = r == 90 ? video.height : video.width;
  uint32_t dh = r == 90 ? video.width : video.height;
  // Upscaling is refused in both directions. This also rules out a dh of zero before the division
  // below, since a target height of at least 1 would exceed it.
  if (target_width == 0 || target_width > dw || target_height == 0 || target_height > dh)
    return false;
  double a = static_cast<double>(dw) / static_cast<double>(dh);
  double t = static_cast<double>(target_width) / static_cast<double>(target_height);
  // Aspect ratios may differ by 0.1 percent. For a 1920x1080 video, 854x480 is off by about 0.08
  // percent and passes, while 852x480 is off by about 0.16 percent and fails.
  return std::fabs(a - t) / std::max(t, 2.220446049250313e-16) <= 0.001;
}

Result<VideoInfo> parse_ffprobe_json(std::string_view text) {
  TZ_TRY(value, json::parse(text));
  TZ_TRY(doc, read_document(value));
  auto invalid = [](const char* m) { return fail(Error::invalid_video(m)); };
  if (doc.streams.empty()) return invalid("文件中没有视频轨道");
  if (!doc.has_format || !doc.duration) return invalid("无法读取视频时长");
  auto duration = parse_decimal(*doc.duration);
  // parse_decimal accepts inf and nan, so both must be ruled out here.
  if (!duration || !std::isfinite(*duration) || !(*duration > 0))
    return invalid("无法读取视频时长");
  if (*duration < 0.25) return invalid("视频太短，至少需要 0.25 秒");
  const ProbeStream& s = doc.streams.front();
  if (!s.width || *s.width == 0) return invalid("视频宽度无效");
  if (!s.height || *s.height == 0) return invalid("视频高度无效");
  std::optional<double> fps;
  if (s.avg_frame_rate) fps = parse_rate(*s.avg_frame_rate);
  // r_frame_rate is tried only when avg_frame_rate is missing or gives no rate; a rate that parses
  // is kept and judged by the range test.
  if (!fps && s.r_frame_rate) fps = parse_rate(*s.r_frame_rate);
  if (!fps || !std::isfinite(*fps) || !(*fps > 0) || *fps > 1000) return invalid("视频 FPS 无效");
  uint64_t frames = 0;
  if (s.nb_frames) {
    if (auto n = parse_plain_unsigned<uint64_t>(*s.nb_frames); n && *n > 0) frames = *n;
  }
  if (frames == 0) {
    // The stream gave no usable frame count, so it is estimated: 10.01 seconds at 30000/1001 gives
    // 300. A result of 0, as from 0.25 seconds at 1 FPS, is an error.
    frames = round_saturating(*duration * *fps);
    if (frames == 0) return invalid("无法估算视频画面数量");
  }
  int32_t rotation = 0;
  // Side data outranks the rotate tag. A tag that is not a plain integer leaves the rotation at 0
  // instead of failing the video.
  if (s.side_rotation) {
    rotation = *s.side_rotation;
  } else if (s.rotate_tag) {
    if (auto r = parse_plain_signed<int32_t>(*s.rotate_tag)) rotation = *r;
  }
  VideoInfo info;
  info.duration = *duration;
  info.width = *s.width;
  info.height = *s.height;
  info.fps = *fps;
  info.total_frames = frames;
  info.codec = s.codec_name ? *s.codec_name : "unknown";
  info.rotation = rotation;
  info.pixel_format = s.pix_fmt.value_or("");
  info.has_alpha = pixel_format_has_alpha(info.pixel_format);
  return info;
}

// The keys must stay the same as those from_json reads, or saved records stop loading.
json::Value VideoInfo::to_json() const {
  json::Value v = json::Value::object();
  v.set("duration", duration);
  v.set("width", width);
  v.set("height", height);
  v.set("fps", fps);
  v.set("totalFrames", total_frames);
  v.set("codec", codec);
  v.set("rotation", rotation);
  v.set("pixelFormat", pixel_format);
  v.set("hasAlpha", has_alpha);
  return v;
}

Result<VideoInfo> VideoInfo::from_json(const json::Value& v) {
  json::RecordReader r(v, "VideoInfo",
                       {"duration", "width", "height", "fps", "totalFrames", "codec", "rotation",
                        "pixelFormat", "hasAlpha"},
                       true);
  VideoInfo i;
  TZ_TRY(duration, r.req<double>("duration"));
  TZ_TRY(width, r.req<uint32_t>("width"));
  TZ_TRY(height, r.req<uint32_t>("height"));
  TZ_TRY(fps, r.req<double>("fps"));
  TZ_TRY(frames, r.req<uint64_t>("totalFrames"));
  TZ_TRY(codec, r.req<std::string>("codec"));
  TZ_TRY(rotation, r.req<int32_t>("rotation"));
  // These two fall back to an empty string and false, so a record without them still loads; the
  // other seven are required.
  TZ_TRY(pix, r.or_default<std::string>("pixelFormat", "", false));
  TZ_TRY(alpha, r.or_default<bool>("hasAlpha", false, false));
  i.duration = duration;
  i.width = width;
  i.height = height;
  i.fps = fps;
  i.total_frames = frames;
  i.codec = std::move(codec);
  i.rotation = rotation;
  i.pixel_format = std::move(pix);
  i.has_alpha = alpha;
  return i;
}

}  // namespace tz::media
