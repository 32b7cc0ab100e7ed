/*
 * Turns the JSON text of an FFprobe run into a checked VideoInfo. The text is parsed to a JSON
 * value, read into small Probe records that keep a handful of fields, and then tested field by
 * field in parse_ffprobe_json, which returns at the first refusal. Numbers that arrive as text go
 * through parse_decimal and parse_rate, which report bad text as an empty optional, so the caller
 * picks the fallback or the message. The functions share no state and can be called in any order.
 */
#include "media/video/probe.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/process/process.h"
#include "core/records/record.h"
#include "core/text/numbers.h"
#include "core/text/utf8.h"

namespace tz::media {
namespace {

// Compares with ASCII bounds, so the locale has no say and a negative char is simply not a digit.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The parts of an FFprobe report that are read; everything else in it is skipped. These records
// are only read, so they have from_json() alone.
struct ProbeTags {
  std::optional<std::string> rotate;
  static Result<ProbeTags> from_json(const json::Value& v);
};
constexpr auto kProbeTags = json::record<ProbeTags>(
    "ProbeTags", json::skip_unknown, json::field("rotate", &ProbeTags::rotate, json::omitted));
TZ_JSON_RECORD_READER(ProbeTags, kProbeTags)

struct ProbeSideData {
  std::optional<int32_t> rotation;
  static Result<ProbeSideData> from_json(const json::Value& v);
};
constexpr auto kProbeSideData =
    json::record<ProbeSideData>("ProbeSideData", json::skip_unknown,
                                json::field("rotation", &ProbeSideData::rotation, json::omitted));
TZ_JSON_RECORD_READER(ProbeSideData, kProbeSideData)

struct ProbeFormat {
  std::optional<std::string> duration;
  static Result<ProbeFormat> from_json(const json::Value& v);
};
constexpr auto kProbeFormat =
    json::record<ProbeFormat>("ProbeFormat", json::skip_unknown,
                              json::field("duration", &ProbeFormat::duration, json::omitted));
TZ_JSON_RECORD_READER(ProbeFormat, kProbeFormat)

struct ProbeStream {
  std::optional<uint32_t> width, height;
  std::optional<std::string> codec_name, pix_fmt, avg_frame_rate, r_frame_rate, nb_frames;
  std::optional<ProbeTags> tags;
  std::vector<ProbeSideData> side_data_list;
  // This and side_rotation are not JSON fields of the record: from_json fills them after the read,
  // so parse_ffprobe_json need not walk the nested parts.
  std::optional<std::string> rotate_tag;
  std::optional<int32_t> side_rotation;  // first side-data entry that has one
  static Result<ProbeStream> from_json(const json::Value& v);
};
constexpr auto kProbeStream = json::record<ProbeStream>(
    "ProbeStream", json::skip_unknown, json::field("width", &ProbeStream::width, json::omitted),
    json::field("height", &ProbeStream::height, json::omitted),
    json::field("codec_name", &ProbeStream::codec_name, json::omitted),
    json::field("pix_fmt", &ProbeStream::pix_fmt, json::omitted),
    json::field("avg_frame_rate", &ProbeStream::avg_frame_rate, json::omitted),
    json::field("r_frame_rate", &ProbeStream::r_frame_rate, json::omitted),
    json::field("nb_frames", &ProbeStream::nb_frames, json::omitted),
    json::field("tags", &ProbeStream::tags, json::omitted),
    json::field("side_data_list", &ProbeStream::side_data_list, json::defaulted));
Result<ProbeStream> ProbeStream::from_json(const json::Value& v) {
  TZ_TRY(s, kProbeStream.read(v));
  if (s.tags) s.rotate_tag = s.tags->rotate;
  // Tests whether a rotation is present, not whether it is nonzero: entries without one are passed
  // over, and a first rotation of 0 is kept even if a later entry says 90.
  for (const auto& e : s.side_data_list)
    if (e.rotation && !s.side_rotation) s.side_rotation = e.rotation;
  return s;
}

struct ProbeDocument {
  std::vector<ProbeStream> streams;
  std::optional<ProbeFormat> format;
  // Set by read_document, as is duration below; the record table does not know either of them.
  bool has_format = false;
  std::optional<std::string> duration;
};
constexpr auto kProbeDocument =
    json::record<ProbeDocument>("ProbeDocument", json::skip_unknown,
                                json::field("streams", &ProbeDocument::streams, json::defaulted),
                                json::field("format", &ProbeDocument::format, json::omitted));

Result<ProbeDocument> read_document(const json::Value& v) {
  TZ_TRY(d, kProbeDocument.read(v));
  d.has_format = d.format.has_value();
  if (d.format) d.duration = d.format->duration;
  return d;
}

// Rounds to the nearest integer, halves away from zero, and saturates into uint64.
uint64_t round_saturating(double x) {
  double r = std::round(x);
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // gives 0.
  if (!(r > 0)) return 0;
  // The constant is 2^64, as UINT64_MAX itself has no exact double. Converting a double this large
  // to uint64_t would be undefined, so the test must come before the cast.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

}  // namespace

// Checks the whole grammar by hand before from_chars converts, because from_chars accepts a valid
// prefix and stops there. For "-1.5e3" the sign is taken off, "1.5e3" converts to 1500 and the
// result is -1500.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  // from_chars takes no leading plus, so the sign is handled here. A second sign, as in "+-5",
  // finds no digit below and is refused.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  if (utf8::ascii_equal_ignoring_case(s, "inf") || utf8::ascii_equal_ignoring_case(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (utf8::ascii_equal_ignoring_case(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." and ".e5" do not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
      // An exponent mark must be followed by digits, so "1e" and "1e+" are refused.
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
    // from_chars leaves value untouched when the result is out of range, so it is set here:
    // "1e400" becomes infinity and "1e-400" becomes 0.
    if (res.ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow by the exponent's sign and size.
      auto e = buf.find_first_of("eE");
      bool negative_exp = e != std::string::npos && e + 1 < buf.size() && buf[e + 1] == '-';
      value = negative_exp ? 0.0 : std::numeric_limits<double>::infinity();
    }
  }
  return neg ? -value : value;
}

// Splits at the first slash, so "30000/1001" gives about 29.97, while "1/2/3" fails because "2/3"
// is no decimal. "0/0" gives no value, which lets parse_ffprobe_json try its other rate field.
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
  // Families with many variants are matched by prefix, such as "yuva420p" by "yuva"; the second
  // list must match the whole name.
  for (std::string_view p : {"yuva", "gbrap", "rgba", "bgra", "yaf"})
    if (n.starts_with(p)) return true;
  for (std::string_view e : {"ya8", "pal8", "argb", "abgr", "ayuv", "uyva", "vuya", "ya16be",
                             "ya16le", "ayuv64be", "ayuv64le"})
    if (n == e) return true;
  return false;
}

bool video_can_scale_to(const VideoInfo& video, uint32_t target_width, uint32_t target_height) {
  // The remainder keeps the sign of the rotation, so -90 stays -90 and becomes 90 after adding
  // 180; 270 also gives 90. Only this quarter-turn case swaps width and height.
  int32_t r = video.rotation % 180;
  if (r < 0) r += 180;
  uint32_t dw = r == 90 ? video.height : video.width;
  uint32_t dh = r == 90 ? video.width : video.height;
  // Also keeps the division below from meeting a zero: a target height of at least 1 that is not
  // above dh means dh is at least 1 too.
  if (target_width == 0 || target_width > dw || target_height == 0 || target_height > dh)
    return false;
  double a = static_cast<double>(dw) / static_cast<double>(dh);
  double t = static_cast<double>(target_width) / static_cast<double>(target_height);
  // The difference is relative to the target's ratio. For 1920x1080, a target of 854x480 is off by
  // about 0.0008 and passes, while 852x480 is off by about 0.0016 and is refused.
  return std::fabs(a - t) / std::max(t, 2.220446049250313e-16) <= 0.001;
}

Result<VideoInfo> parse_ffprobe_json(std::string_view text) {
  TZ_TRY(value, json::parse(text));
  TZ_TRY(doc, read_document(value));
  auto invalid = [](const char* m) { return fail(Error::invalid_video(m)); };
  if (doc.streams.empty()) return invalid("文件中没有视频轨道");
  if (!doc.has_format || !doc.duration) return invalid("无法读取视频时长");
  auto duration = parse_decimal(*doc.duration);
  // parse_decimal accepts "inf" and "nan", so a parsed duration still has to be tested for being
  // finite.
  if (!duration || !std::isfinite(*duration) || !(*duration > 0))
    return invalid("无法读取视频时长");
  if (*duration < 0.25) return invalid("视频太短，至少需要 0.25 秒");
  const ProbeStream& s = doc.streams.front();
  if (!s.width || *s.width == 0) return invalid("视频宽度无效");
  if (!s.height || *s.height == 0) return invalid("视频高度无效");
  std::optional<double> fps;
  // r_frame_rate is consulted only if the average rate is absent or does not parse. An average of
  // "0/1" does parse, to 0, and is refused below without a second try.
  if (s.avg_frame_rate) fps = parse_rate(*s.avg_frame_rate);
  if (!fps && s.r_frame_rate) fps = parse_rate(*s.r_frame_rate);
  if (!fps || !std::isfinite(*fps) || !(*fps > 0) || *fps > 1000) return invalid("视频 FPS 无效");
  uint64_t frames = 0;
  // A positive count from the container is preferred; one that is absent, unreadable or 0 leads to
  // the estimate.
  if (s.nb_frames) {
    if (auto n = parse_plain_unsigned<uint64_t>(*s.nb_frames); n && *n > 0) frames = *n;
  }
  if (frames == 0) {
    // For example 10.01 s at 30000/1001 gives 300 frames, while 0.25 s at 1 fps rounds to 0 and is
    // refused.
    frames = round_saturating(*duration * *fps);
    if (frames == 0) return invalid("无法估算视频画面数量");
  }
  int32_t rotation = 0;
  // Side data wins over the older tag whenever it is present, even with 0. A tag that is not a
  // plain integer leaves the rotation at 0 instead of refusing the video.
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

// The quoted names are the JSON spelling and differ from some members, such as totalFrames for
// total_frames, so a member can be renamed without touching stored records, but a quoted name
// cannot.
constexpr auto kVideoInfo = json::record<VideoInfo>(
    "VideoInfo", json::array_form, json::field("duration", &VideoInfo::duration),
    json::field("width", &VideoInfo::width), json::field("height", &VideoInfo::height),
    json::field("fps", &VideoInfo::fps), json::field("totalFrames", &VideoInfo::total_frames),
    json::field("codec", &VideoInfo::codec), json::field("rotation", &VideoInfo::rotation),
    json::field("pixelFormat", &VideoInfo::pixel_format, json::defaulted),
    json::field("hasAlpha", &VideoInfo::has_alpha, json::defaulted));
TZ_JSON_RECORD(VideoInfo, kVideoInfo)

}  // namespace tz::media
