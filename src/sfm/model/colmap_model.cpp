// COLMAP model files: binary and text readers, the binary writer and the structural check.
#include "sfm/model/colmap_model.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/errors/io_kinds.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/numbers.h"
#include "core/text/utf8.h"
#include "sfm/model/model_io_detail.h"

// The binary readers and the writer move numbers with memcpy and swap no bytes, so host byte order
// has to equal file byte order. On a big-endian host an id of 1 would be read as 16777216.
static_assert(std::endian::native == std::endian::little, "COLMAP files are little-endian");

namespace tz::sfm {

// The reason reaches the debug log and nothing else. The caller gets the same error as from
// invalid(), so is_incomplete_model() cannot tell the two apart.
Error invalid_model(std::string_view reason) {
  spdlog::debug("Imported COLMAP validation failed reason={}", reason);
  return invalid();
}

Error invalid() {
  return Error::message(std::string(kIncompleteModelMessage));
}

// Recognises the error by its innermost text, so it still matches after outer context has been
// added. It depends on invalid() using exactly kIncompleteModelMessage; a changed wording in one
// place alone would break the match.
bool is_incomplete_model(const Error& e) {
  const std::string* t = e.innermost().text();
  return e.innermost().is(Error::Kind::Message) && t && *t == kIncompleteModelMessage;
}

// The third column is the number of 8-byte parameters a camera of that model carries. The binary
// reader sizes its read by it and the text reader its token count, so a wrong number makes the
// reader lose its place in cameras.bin. The ids are not contiguous (11 is followed by 17), so look
// entries up by id, not by index.
const std::vector<CameraModelInfo>& camera_models() {
  static const std::vector<CameraModelInfo> kModels = {
      {0, "SIMPLE_PINHOLE", 3},
      {1, "PINHOLE", 4},
      {2, "SIMPLE_RADIAL", 4},
      {3, "RADIAL", 5},
      {4, "OPENCV", 8},
      {5, "OPENCV_FISHEYE", 8},
      {6, "FULL_OPENCV", 12},
      {7, "FOV", 5},
      {8, "SIMPLE_RADIAL_FISHEYE", 4},
      {9, "RADIAL_FISHEYE", 5},
      {10, "THIN_PRISM_FISHEYE", 12},
      {11, "RAD_TAN_THIN_PRISM_FISHEYE", 16},
      {17, "EQUIRECTANGULAR", 2},
  };
  return kModels;
}

// The pointer refers to the function-local static table, so it stays valid for callers to keep
// while the program runs. An unknown id gives null, which callers have to test.
const CameraModelInfo* camera_model_by_id(int32_t id) {
  for (const auto& m : camera_models()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const CameraModelInfo* camera_model_by_name(std::string_view name) {
  for (const auto& m : camera_models()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

namespace detail {

Error unexpected_eof() {
  return Error::io(unexpected_eof_error());
}

Error invalid_utf8_text() {
  return Error::io(invalid_data_error("stream did not contain valid UTF-8"));
}

// split_tokens() decodes multi-byte characters, so text has to pass through here before it is
// split.
Status check_text(std::string_view text) {
  if (!utf8::valid(text)) return std::unexpected(invalid_utf8_text());
  return {};
}

namespace {
inline bool ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}
}  // namespace

// Splits on ASCII and Unicode white space; runs of it yield no empty tokens, and a blank line
// leaves `out` empty. The tokens are views into `line`, so they die with its storage. The vector
// is cleared but passed in, which lets callers reuse its capacity from line to line.
void split_tokens(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, n = line.size();
  size_t start = std::string_view::npos;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    size_t len = 1;
    bool space;
    if (c < 0x80) {
      space = ascii_space(c);
    } else {
      // decode_at moves p past the character, so p - i is its length in bytes. Stepping by that
      // length keeps i on character boundaries.
      size_t p = i;
      char32_t cp = utf8::decode_at(line, p);
      len = p - i;
      space = utf8::is_white_space(cp);
    }
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(line.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A token that runs to the end of the line has no space after it to close it, so it is pushed
  // here.
  if (start != std::string_view::npos) out.push_back(line.substr(start));
}

// Returns views into the text and copies nothing. A final newline does not produce an extra empty
// line: "a\n" gives "a" and then false. The carriage return is dropped just where a newline
// follows it; one left at the very end of the text counts as white space in split_tokens().
bool LineReader::next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  size_t nl = text_.find('\n', pos_);
  if (nl == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    line = text_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return true;
}

// Builds the line in line_, which can span several buffer refills, and hands out a view of it.
// That view is good until the next call, which clears line_, so callers must finish with it or
// copy it first.
Result<bool> TextLines::next_line(std::string_view& line) {
  line_.clear();
  // Tells an empty line from the end of the file: a lone newline sets it although nothing is
  // appended to line_.
  bool any = false;
  for (;;) {
    if (at_ == len_) {
      if (eof_) break;
      ssize_t n;
      // A signal can interrupt read before any data arrives. That is not a failure of the file, so
      // the call is repeated.
      do {
        n = ::read(fd_.get(), buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail_errno(errno);
      at_ = 0;
      len_ = static_cast<size_t>(n);
      if (n == 0) {
        // Remembered so that later calls do not read again once the end was seen. If bytes were
        // already gathered, they are still returned as the last line, without a newline.
        eof_ = true;
        break;
      }
    }
    any = true;
    const char* start = buf_.data() + at_;
    const void* nl = std::memchr(start, '\n', len_ - at_);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - at_;
    line_.append(start, take);
    at_ += take;
    if (nl) {
      // Steps over the newline itself, which is not part of the line.
      ++at_;
      break;
    }
  }
  if (!any) return false;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // Checking line by line is enough for UTF-8, because the newline byte never occurs inside a
  // multi-byte character and so no character is cut in two by the split.
  TZ_CHECK(check_text(line_));
  line = line_;
  return true;
}

}  // namespace detail

using detail::BinaryReader;
using detail::Cursor;
using detail::TextLines;

// ---- Token parsers --------------------------------------------------------------------------

Result<double> parse_f64(std::string_view t) {
  std::string_view s = t;
  // from_chars accepts no leading plus, so one is removed: "+1.5" is parsed as "1.5". With a
  // second sign, as in "+-1", it stays in place and the text is refused. A lone "+" is refused as
  // well.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(invalid());
  // Only decimal text and the words for infinity and not-a-number, as std::from_chars takes them
  // (no hexadecimal); "nan(...)" payload forms are refused.
  if (s.find('(') != std::string_view::npos) return std::unexpected(invalid());
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole token must be consumed, so "1.5x" fails. This test comes before the range test
  // because from_chars also reports the end of the number when its value is out of range; trailing
  // junk is therefore refused there too.
  if (p != s.data() + s.size()) return std::unexpected(invalid());
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as decimal parsers of the usual forms do.
    bool neg = s[0] == '-';
    std::string_view digits = s;
    // from_chars leaves v untouched when out of range, so the direction is taken from the sign of
    // the exponent: "1e400" becomes infinity and "-1e-400" becomes negative zero. The infinity is
    // refused later, where values are checked with isfinite.
    size_t e = digits.find_first_of("eE");
    bool neg_exp = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    if (neg_exp) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::unexpected(invalid());
  return v;
}

namespace {
template <class U>
Result<U> parse_unsigned(std::string_view s) {
  // Turns an empty result into the common incomplete-model error, so the callers can pass it on
  // unchanged.
  if (auto v = parse_plain_unsigned<U>(s)) return *v;
  return std::unexpected(invalid());
}
}  // namespace

Result<uint8_t> parse_u8(std::string_view t) {
  return parse_unsigned<uint8_t>(t);
}
Result<uint32_t> parse_u32(std::string_view t) {
  return parse_unsigned<uint32_t>(t);
}
Result<uint64_t> parse_u64(std::string_view t) {
  return parse_unsigned<uint64_t>(t);
}

// ---- Cameras --------------------------------------------------------------------------------

Status validate_cameras(const std::vector<ColmapCamera>& cameras) {
  std::unordered_set<uint32_t> seen;
  seen.reserve(cameras.size());
  for (const auto& c : cameras) {
    // Ids must be nonzero and unique. The insert does the duplicate test and the recording in one
    // step; it is skipped for id 0, which is already bad. An empty list passes here, so the
    // readers reject a zero count themselves.
    bool bad = c.id == 0 || !seen.insert(c.id).second || c.width == 0 || c.height == 0;
    for (double p : c.params) bad = bad || !std::isfinite(p);
    if (bad) return fail_message("Invalid COLMAP camera data");
  }
  return {};
}

namespace {

// The camera records of cameras.bin from a Cursor or a BinaryReader.
template <class In>
Result<std::vector<ColmapCamera>> cameras_binary(In& in) {
  TZ_TRY(count, in.u64());
  if (count == 0 || count > 100000) return fail_message("Invalid COLMAP camera count");
  std::vector<ColmapCamera> cameras;
  // The count is at most 100000, and each camera needs 24 bytes plus its parameters.
  cameras.reserve(std::min<uint64_t>(count, in.remaining() / 24 + 1));
  for (uint64_t i = 0; i < count; ++i) {
    ColmapCamera c;
    // The fixed part is a 4-byte id, a 4-byte model id, and width and height of 8 bytes each, 24
    // bytes in all. The fields are copied out one at a time, so padding in ColmapCamera does not
    // matter.
    char rec[24] = {};
    TZ_CHECK(in.read(rec, sizeof rec));
    int32_t model_id;
    std::memcpy(&c.id, rec, 4);
    std::memcpy(&model_id, rec + 4, 4);
    std::memcpy(&c.width, rec + 8, 8);
    std::memcpy(&c.height, rec + 16, 8);
    const CameraModelInfo* info = camera_model_by_id(model_id);
    // Without the model the parameter count is unknown, and with it the start of the next camera,
    // so reading cannot go on past this record.
    if (!info) return fail_message(fmt::format("原项目使用了暂不支持的相机模型编号 {}", model_id));
    c.model_id = model_id;
    c.model = std::string(info->name);
    c.params.resize(info->params);
    // The file stores no parameter count; the length follows from the model. A PINHOLE camera has
    // 4 parameters, so 32 bytes are read here.
    TZ_CHECK(in.read(c.params.data(), 8 * c.params.size()));
    cameras.push_back(std::move(c));
  }
  // Bytes after the last camera are neither read nor checked.
  TZ_CHECK(validate_cameras(cameras));
  return cameras;
}

// The camera lines of cameras.txt from a LineReader or TextLines.
template <class Lines>
Result<std::vector<ColmapCamera>> cameras_text(Lines& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    TZ_TRY(more, reader.next_line(line));
    if (!more) break;
    std::string_view t = utf8::trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The line is copied because the reader may reuse the storage behind `line` on its next call.
    lines.emplace_back(t);
    if (lines.size() > 100000) break;
  }
  if (lines.empty() || lines.size() > 100000) return fail_message("Invalid COLMAP camera count");
  std::vector<ColmapCamera> cameras;
  cameras.reserve(lines.size());
  std::vector<std::string_view> tok;
  for (std::string_view l : lines) {
    detail::split_tokens(l, tok);
    if (tok.size() < 5) return fail_message("COLMAP cameras.txt 内容不完整");
    const CameraModelInfo* info = camera_model_by_name(tok[1]);
    if (!info) return fail_message(fmt::format("原项目使用了暂不支持的相机模型 {}", tok[1]));
    // Id, model name, width and height come before the parameters. A PINHOLE line must therefore
    // have exactly 4 + 4 = 8 tokens; extra ones are refused rather than ignored.
    if (tok.size() != 4 + info->params) {
      return fail_message(fmt::format("COLMAP cameras.txt 的 {} 相机参数数量无效", info->name));
    }
    ColmapCamera c;
    c.model_id = info->id;
    c.model = std::string(info->name);
    for (size_t i = 4; i < tok.size(); ++i) {
      auto v = parse_f64(tok[i]);
      if (!v) return fail_message("COLMAP 相机参数无效");
      c.params.push_back(*v);
    }
    auto id = parse_u32(tok[0]);
    if (!id) return fail_message("COLMAP 相机 ID 无效");
    auto w = parse_u64(tok[2]);
    if (!w) return fail_message("COLMAP 相机宽度无效");
    auto h = parse_u64(tok[3]);
    if (!h) return fail_message("COLMAP 相机高度无效");
    c.id = *id;
    c.width = *w;
    c.height = *h;
    cameras.push_back(std::move(c));
  }
  TZ_CHECK(validate_cameras(cameras));
  return cameras;
}

}  // namespace

Result<std::vector<ColmapCamera>> parse_cameras_binary(std::string_view bytes) {
  Cursor in(bytes);
  return cameras_binary(in);
}

Result<std::vector<ColmapCamera>> parse_cameras_text(std::string_view text) {
  TZ_CHECK(detail::check_text(text));
  detail::LineReader reader(text);
  return cameras_text(reader);
}

Result<std::vector<ColmapCamera>> read_cameras_text(const stdfs::path& path) {
  TZ_TRY(lines, TextLines::open(path));
  return cameras_text(lines);
}

// The binary file wins when both exist. If it is present but damaged, its error is returned and
// the text file is not tried; the fallback covers just the case where cameras.bin is not found as
// a regular file.
Result<std::vector<ColmapCamera>> read_cameras(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::path bin = folder / "cameras.bin";
  if (stdfs::is_regular_file(bin, ec)) {
    TZ_TRY(in, BinaryReader::open(bin));
    return cameras_binary(in);
  }
  return read_cameras_text(folder / "cameras.txt");
}

// ---- Binary images and points ---------------------------------------------------------------

namespace {

// Nothing may follow the last record.
template <class In>
Status expect_end(In& in) {
  TZ_TRY(end, in.at_end());
  if (!end) return std::unexpected(invalid());
  return {};
}

// The records of images.bin from a Cursor or a BinaryReader.
template <class In>
Result<std::vector<ModelImage>> images_binary(In& in) {
  // 73 bytes is the smallest possible image: the 64-byte fixed part, the terminating zero of an
  // empty name and the 8-byte observation count. count() checks against this, so the reserve below
  // is bounded by the size of the input.
  TZ_TRY(count, in.count(73));
  std::vector<ModelImage> images;
  images.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    ModelImage im;
    // The layout is id (4 bytes), quaternion (32), translation (24) and camera id (4). The offsets
    // below depend on this order, and encode_images() has to write the same one.
    char rec[64] = {};
    TZ_CHECK(in.read(rec, sizeof rec));
    std::memcpy(&im.id, rec, 4);
    std::memcpy(im.qvec.data(), rec + 4, 32);
    std::memcpy(im.tvec.data(), rec + 36, 24);
    std::memcpy(&im.camera_id, rec + 60, 4);
    TZ_TRY(name, in.name(0x8000));
    // An empty result means that no terminator was found within the limit of 0x8000 = 32768 bytes.
    // Input that ends inside the name is reported as an error by name() itself.
    if (!name) return std::unexpected(invalid());
    if (!utf8::valid(*name)) return std::unexpected(invalid());
    im.name = std::string(*name);
    // Each observation takes 24 bytes: x, y and a point id of 8 bytes each. The count is checked
    // against the remaining input before the resize.
    TZ_TRY(n2d, in.count(24));
    im.observations.resize(n2d);
    for (auto& o : im.observations) {
      char obs[24] = {};
      TZ_CHECK(in.read(obs, sizeof obs));
      uint64_t pid;
      std::memcpy(&o.x, obs, 8);
      std::memcpy(&o.y, obs + 8, 8);
      std::memcpy(&pid, obs + 16, 8);
      // The file marks an observation without a point by kInvalidPoint3dId. In memory that becomes
      // an empty optional, and encode_images() turns it back.
      if (pid != kInvalidPoint3dId) o.point3d_id = pid;
    }
    images.push_back(std::move(im));
  }
  TZ_CHECK(expect_end(in));
  return images;
}

// The records of points3D.bin from a Cursor or a BinaryReader.
template <class In>
Result<std::vector<Point>> points_binary(In& in) {
  // 51 bytes is the smallest point: the 43-byte fixed part plus an 8-byte track length, with no
  // track elements.
  TZ_TRY(count, in.count(51));
  std::vector<Point> points;
  points.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    Point p;
    // Id (8 bytes), position (24), colour (3) and error (8). The 3 colour bytes put the error at
    // offset 35, which is not aligned for a double, so it has to be copied out rather than read in
    // place.
    char rec[43] = {};
    TZ_CHECK(in.read(rec, sizeof rec));
    std::memcpy(&p.id, rec, 8);
    std::memcpy(p.xyz.data(), rec + 8, 24);
    std::memcpy(p.rgb.data(), rec + 32, 3);
    std::memcpy(&p.error, rec + 35, 8);
    TZ_TRY(len, in.count(8));
    p.track.resize(len);
    for (auto& t : p.track) {
      char el[8] = {};
      TZ_CHECK(in.read(el, sizeof el));
      std::memcpy(&t.image_id, el, 4);
      std::memcpy(&t.point2d_idx, el + 4, 4);
    }
    points.push_back(std::move(p));
  }
  TZ_CHECK(expect_end(in));
  return points;
}

// ---- Text images and points -----------------------------------------------------------------

// The image line pairs of images.txt from a LineReader or TextLines.
template <class Lines>
Result<std::vector<ModelImage>> images_text(Lines& reader) {
  std::vector<ModelImage> images;
  std::vector<std::string_view> tok;
  std::string_view line;
  for (;;) {
    TZ_TRY(more, reader.next_line(line));
    if (!more) break;
    detail::split_tokens(line, tok);
    // Blank lines and comments are skipped only here, where an image line is expected. The line
    // after an image line is taken as its observations whatever it holds.
    if (tok.empty() || tok[0][0] == '#') continue;
    // The order is id, 4 quaternion values, 3 translation values, camera id and name, so a line
    // whose name is absent has 9 tokens and fails here.
    if (tok.size() < 10) return std::unexpected(invalid_model("invalid image name"));
    ModelImage im;
    TZ_TRY(id, parse_u32(tok[0]));
    im.id = id;
    for (size_t k = 0; k < 4; ++k) {
      TZ_TRY(v, parse_f64(tok[1 + k]));
      im.qvec[k] = v;
    }
    for (size_t k = 0; k < 3; ++k) {
      TZ_TRY(v, parse_f64(tok[5 + k]));
      im.tvec[k] = v;
    }
    TZ_TRY(cam, parse_u32(tok[8]));
    im.camera_id = cam;
    // A name may contain spaces and thus span several tokens. They are joined with single spaces,
    // so a run of white space inside the name shrinks to one space.
    for (size_t k = 9; k < tok.size(); ++k) {
      if (k > 9) im.name.push_back(' ');
      im.name.append(tok[k]);
    }
    // The first line's tokens are used up: the next line may reuse the reader's storage.
    std::string_view points_line;
    TZ_TRY(has_points, reader.next_line(points_line));
    // An image without observations still needs its second line, even if blank. A blank one gives
    // 0 tokens, passes the test for multiples of three and leaves the observations empty.
    if (!has_points) return std::unexpected(invalid());
    detail::split_tokens(points_line, tok);
    if (tok.size() % 3 != 0) return std::unexpected(invalid());
    im.observations.reserve(tok.size() / 3);
    for (size_t k = 0; k < tok.size(); k += 3) {
      Observation o;
      TZ_TRY(x, parse_f64(tok[k]));
      TZ_TRY(y, parse_f64(tok[k + 1]));
      o.x = x;
      o.y = y;
      // In the text form "-1" stands for no point. It is tested before parsing because parse_u64
      // reads unsigned numbers.
      if (tok[k + 2] != "-1") {
        TZ_TRY(pid, parse_u64(tok[k + 2]));
        o.point3d_id = pid;
      }
      im.observations.push_back(o);
    }
    images.push_back(std::move(im));
  }
  return images;
}

// The point lines of points3D.txt from a LineReader or TextLines.
template <class Lines>
Result<std::vector<Point>> points_text(Lines& reader) {
  std::vector<Point> points;
  std::vector<std::string_view> tok;
  std::string_view line;
  for (;;) {
    TZ_TRY(more, reader.next_line(line));
    if (!more) break;
    detail::split_tokens(line, tok);
    if (tok.empty() || tok[0][0] == '#') continue;
    // Eight fixed tokens (id, 3 coordinates, 3 colours, error) are followed by pairs of image id
    // and observation index, so the total must be even. A line with 12 tokens has (12 - 8) / 2 = 2
    // track elements.
    if (tok.size() < 8 || tok.size() % 2 != 0) return std::unexpected(invalid());
    Point p;
    p.track.reserve((tok.size() - 8) / 2);
    for (size_t k = 8; k < tok.size(); k += 2) {
      TZ_TRY(img, parse_u32(tok[k]));
      TZ_TRY(idx, parse_u32(tok[k + 1]));
      p.track.push_back({img, idx});
    }
    TZ_TRY(id, parse_u64(tok[0]));
    p.id = id;
    for (size_t k = 0; k < 3; ++k) {
      TZ_TRY(v, parse_f64(tok[1 + k]));
      p.xyz[k] = v;
    }
    for (size_t k = 0; k < 3; ++k) {
      TZ_TRY(v, parse_u8(tok[4 + k]));
      p.rgb[k] = v;
    }
    TZ_TRY(err, parse_f64(tok[7]));
    p.error = err;
    points.push_back(std::move(p));
  }
  return points;
}

}  // namespace

// The model is filled in once the three inputs have parsed, so a failure returns an error and
// never a partly filled model. References between images and points are not checked here; that is
// the work of Model::validate().
Result<Model> parse_model_binary(std::string_view cameras, std::string_view images,
                                 std::string_view points) {
  Model m;
  TZ_TRY(c, parse_cameras_binary(cameras));
  Cursor image_bytes(images), point_bytes(points);
  TZ_TRY(i, images_binary(image_bytes));
  TZ_TRY(p, points_binary(point_bytes));
  m.cameras = std::move(c);
  m.images = std::move(i);
  m.points = std::move(p);
  return m;
}

Result<Model> parse_model_text(std::string_view cameras, std::string_view images,
                               std::string_view points) {
  Model m;
  TZ_TRY(c, parse_cameras_text(cameras));
  // The line reader for text in memory does not check encoding itself, so it is done up front. The
  // camera text is checked inside parse_cameras_text().
  TZ_CHECK(detail::check_text(images));
  TZ_CHECK(detail::check_text(points));
  detail::LineReader image_lines(images), point_lines(points);
  TZ_TRY(i, images_text(image_lines));
  TZ_TRY(p, points_text(point_lines));
  m.cameras = std::move(c);
  m.images = std::move(i);
  m.points = std::move(p);
  return m;
}

// Chooses the format by images.bin alone, independently of the choice read_cameras() makes for the
// cameras.
Result<std::vector<ModelImage>> read_images(const stdfs::path& folder) {
  std::error_code ec;
  if (stdfs::is_regular_file(folder / "images.bin", ec)) {
    TZ_TRY(in, BinaryReader::open(folder / "images.bin"));
    return images_binary(in);
  }
  TZ_TRY(lines, TextLines::open(folder / "images.txt"));
  return images_text(lines);
}

// Every file is read through one bounded buffer; only the model itself grows with the files.
Result<Model> read_model_format(const stdfs::path& folder, bool binary) {
  Model m;
  if (binary) {
    // Even in binary mode this falls back to cameras.txt when cameras.bin is absent, while the
    // images and points below must be binary. Text mode calls read_cameras_text() directly and so
    // ignores any cameras.bin.
    TZ_TRY(cameras, read_cameras(folder));
    m.cameras = std::move(cameras);
    {
      TZ_TRY(in, BinaryReader::open(folder / "images.bin"));
      TZ_TRY(images, images_binary(in));
      m.images = std::move(images);
    }
    TZ_TRY(in, BinaryReader::open(folder / "points3D.bin"));
    TZ_TRY(points, points_binary(in));
    m.points = std::move(points);
    return m;
  }
  TZ_TRY(cameras, read_cameras_text(folder / "cameras.txt"));
  m.cameras = std::move(cameras);
  {
    TZ_TRY(lines, TextLines::open(folder / "images.txt"));
    TZ_TRY(images, images_text(lines));
    m.images = std::move(images);
  }
  TZ_TRY(lines, TextLines::open(folder / "points3D.txt"));
  TZ_TRY(points, points_text(lines));
  m.points = std::move(points);
  return m;
}

// ---- Writer ---------------------------------------------------------------------------------

namespace {

// Appends the raw bytes of v, and the type T alone decides how many. Lengths are therefore written
// as put<uint64_t>, and the type of a field cannot change without changing the file format.
template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

std::string encode_cameras(const std::vector<ColmapCamera>& cameras) {
  std::string out;
  put<uint64_t>(out, cameras.size());
  for (const auto& c : cameras) {
    put(out, c.id);
    put(out, c.model_id);
    put(out, c.width);
    put(out, c.height);
    // No parameter count is written. The reader derives it from model_id, so params must have
    // exactly the length given in camera_models(), or the cameras after this one would be read
    // from the wrong offset.
    for (double p : c.params) put(out, p);
  }
  return out;
}

std::string encode_images(const std::vector<ModelImage>& images) {
  size_t size = 8;
  // The same 73 bytes of fixed cost and 24 bytes per observation as in images_binary(). One image
  // named "a.jpg" with 2 observations takes 8 + 73 + 5 + 48 = 134 bytes.
  for (const auto& im : images) size += 73 + im.name.size() + 24 * im.observations.size();
  std::string out;
  out.reserve(size);
  put<uint64_t>(out, images.size());
  for (const auto& im : images) {
    put(out, im.id);
    for (double q : im.qvec) put(out, q);
    for (double t : im.tvec) put(out, t);
    put(out, im.camera_id);
    out.append(im.name);
    // The zero byte ends the name for the reader, so the name itself must not contain one.
    // is_safe_image_name() refuses such names during validation.
    out.push_back('\0');
    put<uint64_t>(out, im.observations.size());
    for (const auto& o : im.observations) {
      put(out, o.x);
      put(out, o.y);
      put<uint64_t>(out, o.point3d_id.value_or(kInvalidPoint3dId));
    }
  }
  return out;
}

std::string encode_points(const std::vector<Point>& points) {
  size_t size = 8;
  // 51 fixed bytes and 8 per track element, as points_binary() reads them. One point with a track
  // of 3 gives 8 + 51 + 24 = 83 bytes.
  for (const auto& p : points) size += 51 + 8 * p.track.size();
  std::string out;
  out.reserve(size);
  put<uint64_t>(out, points.size());
  for (const auto& p : points) {
    put(out, p.id);
    for (double x : p.xyz) put(out, x);
    for (uint8_t c : p.rgb) put(out, c);
    put(out, p.error);
    put<uint64_t>(out, p.track.size());
    for (const auto& t : p.track) {
      put(out, t.image_id);
      put(out, t.point2d_idx);
    }
  }
  return out;
}

// The order must match the encoded parts in Model::write(), which pairs them by index. The list
// also tells which entries of an old folder are replaced instead of carried over.
constexpr std::array<std::string_view, 3> kBinaryNames = {"cameras.bin", "images.bin",
                                                          "points3D.bin"};

// The data is flushed to disk before the folder is switched, so that a crash after the switch does
// not leave the new name pointing at unwritten contents. The result of close is returned because
// closing can report a write error too.
Status write_synced(const stdfs::path& p, std::string_view data) {
  TZ_TRY(fd, fs::create_exclusive(p, 0666));
  TZ_CHECK(fs::write_all(fd.get(), data));
  TZ_CHECK(fs::fsync_fd(fd.get()));
  return fd.close();
}

// Reads errno at the moment of the call, so no other call may come between the failure and this
// one.
Status errno_status() {
  return fail_errno(errno);
}

}  // namespace

// Builds the complete new folder beside the old one and then switches them, so a failed write does
// not leave a mixture of old and new model files. The encoding takes the model as it is; callers
// that need a consistent model run validate() first.
Status Model::write(const stdfs::path& folder_in) const {
  // A path with a trailing slash has an empty file name. Taking its parent turns "model/" into
  // "model", which the sibling name and the renames below need.
  stdfs::path folder = folder_in.has_filename() ? folder_in : folder_in.parent_path();
  std::error_code ec;
  // Resolve a link at the folder itself so the switch replaces the real folder, not the link.
  if (auto link = fs::is_symlink(folder); link && *link) {
    folder = stdfs::canonical(folder, ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  }
  stdfs::path parent = folder.parent_path();
  // A bare relative name such as "model" has no parent path; its parent is the current directory.
  if (parent.empty()) parent = ".";
  TZ_CHECK(fs::make_dirs(parent));

  // A fresh sibling folder for the new files.
  stdfs::path tmp;
  // The folder is made in the same parent because rename works only within one file system. Six
  // random bytes give 12 hex digits; if the name is taken, a new one is drawn, with at most ten
  // tries in total. Other mkdir errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    TZ_TRY(rnd, crypto::random_bytes(6));
    tmp =
        parent / fmt::format(".{}.writing-{}", folder.filename().string(),
                             crypto::hex(reinterpret_cast<const uint8_t*>(rnd.data()), rnd.size()));
    if (::mkdir(tmp.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt > 8) return errno_status();
  }
  std::vector<stdfs::path> moved_dirs;  // sub-folders of the old folder moved into tmp
  // Undoes the work and passes on the original error. The sub-folders must move back before tmp is
  // removed, since they are the user's only copy and remove_all would delete them with it.
  auto cleanup = [&](Error e) -> Status {
    for (const auto& d : moved_dirs) {
      std::error_code ignored;
      stdfs::rename(tmp / d, folder / d, ignored);
    }
    std::error_code ignored;
    stdfs::remove_all(tmp, ignored);
    return std::unexpected(std::move(e));
  };

  const std::string parts[3] = {encode_cameras(cameras), encode_images(images),
                                encode_points(points)};
  for (size_t i = 0; i < 3; ++i) {
    auto r = write_synced(tmp / kBinaryNames[i], parts[i]);
    if (!r) return cleanup(std::move(r).error());
  }

  struct stat st {};
  // lstat does not follow links, so a link found here counts as something other than a directory
  // and is refused. errno is tested straight after, because just ENOENT means that there is no old
  // folder to replace.
  const bool exists = ::lstat(folder.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return cleanup(Error::io_errno(errno));
  if (exists && !S_ISDIR(st.st_mode)) return cleanup(Error::io_errno(ENOTDIR));

  if (exists) {
    // Carry every other entry of the old folder over: files by hard link (nothing is copied and
    // the old folder stays whole until the switch), sub-folders by rename.
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
      std::string name = entry.path().filename().string();
      // The new versions of these three are already in tmp, and linking the old ones to the same
      // names would fail.
      if (std::find(kBinaryNames.begin(), kBinaryNames.end(), name) != kBinaryNames.end()) continue;
      struct stat est {};
      if (::lstat(entry.path().c_str(), &est) != 0) return cleanup(Error::io_errno(errno));
      // Directories cannot be hard-linked, so they are moved. Each one is recorded only after its
      // rename succeeded, so cleanup moves back exactly those that left the old folder.
      if (S_ISDIR(est.st_mode)) {
        if (::rename(entry.path().c_str(), (tmp / name).c_str()) != 0) {
          return cleanup(Error::io_errno(errno));
        }
        moved_dirs.push_back(name);
      } else if (::linkat(AT_FDCWD, entry.path().c_str(), AT_FDCWD, (tmp / name).c_str(), 0) != 0) {
        return cleanup(Error::io_errno(errno));
      }
    }
    if (ec) return cleanup(Error::io_errno(ec.value()));
    // Makes the names inside the new folder durable before the folder takes the place of the old
    // one.
    if (auto r = fs::fsync_dir(tmp); !r) return cleanup(std::move(r).error());
    // Swaps the two folders in one atomic step: another process that opens the path finds either
    // the old folder or the new one. Afterwards the old contents are under the name tmp.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
      int err = errno;
      if (err != EINVAL && err != ENOSYS) return cleanup(Error::io_errno(err));
      // No exchange on this file system: move the old folder aside, then the new one in. The
      // folder is briefly absent, but never a mix of the two.
      stdfs::path old = tmp;
      old += ".old";
      if (::rename(folder.c_str(), old.c_str()) != 0) return cleanup(Error::io_errno(errno));
      if (::rename(tmp.c_str(), folder.c_str()) != 0) {
        // Saved first, because the rename that puts the old folder back may overwrite errno.
        // Cleanup then finds the old folder in place again and can return the sub-folders to it.
        int e2 = errno;
        ::rename(old.c_str(), folder.c_str());
        return cleanup(Error::io_errno(e2));
      }
      tmp = old;
    }
    // `tmp` now names the old folder.
    moved_dirs.clear();
    // The switch is made durable before the old folder is deleted; in the other order a crash
    // could lose both. From here on, failure to delete the old folder is ignored, as the new model
    // is already in place.
    TZ_CHECK(fs::fsync_dir(parent));
    std::error_code ignored;
    stdfs::remove_all(tmp, ignored);
    return {};
  }

  if (auto r = fs::fsync_dir(tmp); !r) return cleanup(std::move(r).error());
  // With no old folder there is nothing to swap or carry over, and a plain rename publishes the
  // new one.
  if (::rename(tmp.c_str(), folder.c_str()) != 0) return cleanup(Error::io_errno(errno));
  return fs::fsync_dir(parent);
}

// ---- Structural check -----------------------------------------------------------------------

bool is_safe_image_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\0' || c == '\n' || c == '\r' || c == ':' || c == '\\') return false;
  }
  if (name[0] == '/') return false;
  size_t start = 0;
  bool first = true;
  bool any = false;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view comp = name.substr(start, slash - start);
    // Empty components from doubled or trailing slashes are passed over, so "a//b.jpg" is
    // accepted. A "." is refused only as the first component: "./a.jpg" fails and "a/./b.jpg"
    // passes.
    if (!comp.empty()) {
      if (comp == "..") return false;
      if (comp == ".") {
        if (first) return false;  // a leading "." is a component of its own
      } else {
        any = true;
      }
      first = false;
    }
    start = slash + 1;
  }
  return any;
}

namespace {
bool finite_all(const auto& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}
}  // namespace

// Checks that ids are unique, that names and numbers are acceptable and that images and points
// refer to each other in both directions. It stops at the first problem and changes nothing.
// Camera sizes and parameters are not looked at again, as validate_cameras() checks them on
// reading.
Status Model::validate() const {
  if (images.empty() || points.empty()) return std::unexpected(invalid_model("empty model"));
  std::unordered_map<uint32_t, const ColmapCamera*> camera_by_id;
  std::unordered_map<uint32_t, const ModelImage*> image_by_id;
  std::unordered_map<uint64_t, size_t> point_index;
  camera_by_id.reserve(cameras.size());
  image_by_id.reserve(images.size());
  point_index.reserve(points.size());
  for (const auto& c : cameras) camera_by_id.emplace(c.id, &c);
  for (const auto& im : images) image_by_id.emplace(im.id, &im);
  for (size_t i = 0; i < points.size(); ++i) point_index.emplace(points[i].id, i);
  // emplace does not insert an id that is already there, so a map smaller than its source vector
  // proves a duplicate.
  if (camera_by_id.size() < cameras.size() || image_by_id.size() < images.size() ||
      point_index.size() < points.size()) {
    return std::unexpected(invalid_model("duplicate image/point id"));
  }
  // Sorted copies of the tracks for the reciprocity lookups of the observations.
  std::vector<std::vector<TrackElement>> sorted(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    sorted[i] = points[i].track;
    std::sort(sorted[i].begin(), sorted[i].end());
  }
  std::unordered_set<std::string_view> names;
  names.reserve(images.size());
  for (const auto& im : images) {
    if (!is_safe_image_name(im.name)) return std::unexpected(invalid_model("unsafe image name"));
    double qn = im.qvec[0] * im.qvec[0] + im.qvec[1] * im.qvec[1] + im.qvec[2] * im.qvec[2] +
                im.qvec[3] * im.qvec[3];
    // The squared length of the quaternion may differ from 1 by 1e-5: 1.000008 passes and 1.00002
    // fails. The comparison is negated so that a NaN would be refused as well. The set holds views
    // of the names, which stay valid because the images are not changed here.
    if (!names.insert(im.name).second || !camera_by_id.contains(im.camera_id) ||
        !finite_all(im.qvec) || !finite_all(im.tvec) || !(std::abs(qn - 1.0) <= 1e-5)) {
      return std::unexpected(invalid_model("invalid camera reference/pose"));
    }
    for (size_t i = 0; i < im.observations.size(); ++i) {
      const Observation& o = im.observations[i];
      if (!std::isfinite(o.x) || !std::isfinite(o.y)) {
        return std::unexpected(invalid_model("invalid observation"));
      }
      if (!o.point3d_id) continue;
      auto it = point_index.find(*o.point3d_id);
      // An observation that names a point must appear in the track of that point. If observation 5
      // of image 3 names point 9, the track of point 9 must contain {3, 5}. The test against
      // UINT32_MAX rejects an index that the cast to 32 bits would have cut short.
      TrackElement want{im.id, static_cast<uint32_t>(i)};
      if (it == point_index.end() || i > UINT32_MAX ||
          !std::binary_search(sorted[it->second].begin(), sorted[it->second].end(), want)) {
        return std::unexpected(invalid_model("missing reciprocal observation"));
      }
    }
  }
  for (size_t pi = 0; pi < points.size(); ++pi) {
    const Point& p = points[pi];
    if (!finite_all(p.xyz) || !std::isfinite(p.error) || p.error < 0) {
      return std::unexpected(invalid_model("invalid sparse point/error"));
    }
    const auto& s = sorted[pi];
    // Equal elements are neighbours after sorting, so this finds an observation that is listed
    // twice in one track.
    if (std::adjacent_find(s.begin(), s.end()) != s.end()) {
      return std::unexpected(invalid_model("invalid reciprocal track"));
    }
    for (const auto& t : p.track) {
      auto it = image_by_id.find(t.image_id);
      // The opposite direction: each track element must lead to an existing observation that names
      // this very point. The index is tested before it is used, and an observation without a point
      // compares unequal to any id.
      if (it == image_by_id.end() || t.point2d_idx >= it->second->observations.size() ||
          it->second->observations[t.point2d_idx].point3d_id != std::optional<uint64_t>(p.id)) {
        return std::unexpected(invalid_model("invalid reciprocal track"));
      }
    }
  }
  return {};
}

}  // namespace tz::sfm

namespace tz::sfm::detail {

Result<uint64_t> Cursor::count(uint64_t min_size) {
  TZ_TRY(n, u64());
  // Dividing the remaining bytes avoids the overflow that n * min_size could have with a huge n.
  // With 100 bytes left after the count and min_size 73, at most one record is accepted. min_size
  // must not be zero.
  if (n > remaining() / min_size) return std::unexpected(invalid());
  return n;
}

Result<std::optional<std::string_view>> Cursor::name(size_t max) {
  // One byte more than max is searched, so that a name of exactly max bytes is accepted together
  // with its terminator.
  size_t window = std::min(remaining(), max + 1);
  const char* start = data_.data() + pos_;
  const void* nul = std::memchr(start, 0, window);
  if (!nul) {
    // No terminator was found. If more than max bytes were left, the name is too long, which is
    // reported as an empty optional; otherwise the input ended within the name. In both cases the
    // position stays where it was.
    if (remaining() > max) return std::optional<std::string_view>{};
    return std::unexpected(unexpected_eof());
  }
  size_t len = static_cast<const char*>(nul) - start;
  // Moves past the name and its zero byte. The returned view points into the input, so it lives as
  // long as that does and must be copied to be kept longer.
  pos_ += len + 1;
  return std::optional<std::string_view>(std::string_view(start, len));
}

}  // namespace tz::sfm::detail
