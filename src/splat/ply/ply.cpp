/*
 * Reads Gaussian PLY files through a buffered reader and decides from the header whether a file
 * has the accepted layout. The strict parser collects the raw header bytes and builds the row
 * layout from them; the length checks then compare header plus rows with the file size. Inspecting
 * a finished model first applies a looser test with its own messages, then runs the strict parser
 * over the same header bytes in memory. Row contents are not examined, so bad values inside them
 * go unnoticed here.
 */
#include "splat/ply/ply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/numbers.h"
#include "core/text/utf8.h"

namespace tz::splat {

Error unsupported(std::string_view detail) {
  return Error::message(
      fmt::format("第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：{}", detail));
}

Error unexpected_eof() {
  return Error::io(IoError::custom("failed to fill whole buffer"));
}

// ---- PlyReader ------------------------------------------------------------------------------

PlyReader::PlyReader(int fd, size_t buffer_size, uint64_t start_offset)
    : fd_(fd), storage_(buffer_size == 0 ? 1 : buffer_size, '\0'), pos_(start_offset) {
  // The storage holds at least one byte even when a size of 0 was asked for, because a zero-byte
  // read returns 0 and fill() would take that for the end of the input.
  cap_ = storage_.size();
}

// The whole block counts as already buffered, so fill() never needs the descriptor. The bytes are
// not copied and must outlive the reader.
PlyReader::PlyReader(std::string_view memory)
    : mem_(memory.data()), cap_(memory.size()), end_(memory.size()), memory_(true) {}

// pread leaves the descriptor's own offset alone, so the place to read is given by the caller's
// offset only. An interrupted call is retried; a result of 0 means end of file, and fewer than n
// bytes is a normal result.
static Result<size_t> pread_some(int fd, char* dst, size_t n, uint64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, dst, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail_errno(errno);
  }
}

// Reads only when the buffer is used up, so unread bytes are never overwritten. A failed read
// leaves the buffer indexes as they were.
Result<bool> PlyReader::fill() {
  if (begin_ < end_) return true;
  if (memory_) return false;
  TZ_TRY(n, pread_some(fd_, storage_.data(), cap_, pos_));
  begin_ = 0;
  end_ = n;
  return n > 0;
}

Result<bool> PlyReader::read_line(std::string& out, size_t max_total) {
  bool any = false;
  while (out.size() <= max_total) {
    TZ_TRY(more, fill());
    if (!more) break;
    const char* start = data() + begin_;
    size_t avail = end_ - begin_;
    // The limit applies to all of `out`, not to this line, and one byte more is allowed so that
    // the caller can recognise an overrun by the size. With max_total 10 and 8 bytes already held,
    // room is 3, and a longer line stops at 11 bytes.
    size_t room = max_total + 1 - out.size();
    size_t take = std::min(avail, room);
    const void* nl = std::memchr(start, '\n', take);
    if (nl != nullptr) take = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
    out.append(start, take);
    begin_ += take;
    pos_ += take;
    any = true;
    if (nl != nullptr) break;
  }
  return any;
}

Result<size_t> PlyReader::read_some(char* dst, size_t n) {
  if (n == 0) return size_t{0};
  if (begin_ == end_ && !memory_ && n >= cap_) {
    TZ_TRY(got, pread_some(fd_, dst, n, pos_));
    pos_ += got;
    return got;
  }
  // Only what is buffered is handed out, so the result can be shorter than n well before the end
  // of the input; read_exact loops for that reason.
  TZ_TRY(more, fill());
  if (!more) return size_t{0};
  size_t take = std::min(n, end_ - begin_);
  std::memcpy(dst, data() + begin_, take);
  begin_ += take;
  pos_ += take;
  return take;
}

// When the input ends early, the bytes read so far have already been written to dst, so its
// contents are unusable after an error.
Status PlyReader::read_exact(char* dst, size_t n) {
  while (n > 0) {
    TZ_TRY(got, read_some(dst, n));
    if (got == 0) return fail(unexpected_eof());
    dst += got;
    n -= got;
  }
  return {};
}

Status PlyReader::seek(uint64_t offset) {
  uint64_t buffer_start = pos_ - begin_;
  if (offset >= buffer_start && offset - buffer_start <= end_) {
    begin_ = static_cast<size_t>(offset - buffer_start);
    pos_ = offset;
    return {};
  }
  if (memory_) {  // beyond the block: nothing left to read
    begin_ = end_;
    pos_ = offset;
    return {};
  }
  // Emptying the buffer makes the next read start at the new offset. The offset is not compared
  // with the file length; a target past the end shows up as end of input on that read.
  begin_ = end_ = 0;
  pos_ = offset;
  return {};
}

// ---- header parsing -------------------------------------------------------------------------

namespace {

// Splits valid UTF-8 text at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_ws(std::string_view t) {
  // The pieces are views into `t`, so the text must outlive them.
  std::vector<std::string_view> out;
  size_t pos = 0, piece = std::string_view::npos;
  while (pos < t.size()) {
    size_t at = pos;
    // decode_at moves pos past the character, which is why its start was kept in `at`.
    char32_t cp = utf8::decode_at(t, pos);
    if (utf8::is_white_space(cp)) {
      if (piece != std::string_view::npos) out.push_back(t.substr(piece, at - piece));
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = at;
    }
  }
  if (piece != std::string_view::npos) out.push_back(t.substr(piece));
  return out;
}

// True when every character is a decimal digit (after one optional "+"), whatever the value.
bool is_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr std::array<std::string_view, 14> kRequired = {
    "x",       "y",       "z",       "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
    "scale_0", "scale_1", "scale_2", "rot_0",  "rot_1",  "rot_2",  "rot_3"};

}  // namespace

// Degree d needs 3 * ((d + 1)^2 - 1) rest coefficients: 9, 24 and 45 for degrees 1 to 3.
uint32_t PlyLayout::sh_degree() const {
  switch (rest_count) {
    case 9:
      return 1;
    case 24:
      return 2;
    case 45:
      return 3;
    default:
      return 0;
  }
}

Result<uint64_t> PlyLayout::data_end() const {
  uint64_t rows = 0, end = 0;
  // The count comes from the file. With 56-byte rows a count of 2^62 would wrap to 0 rows' worth
  // of bytes, and a file holding just the header would pass as complete.
  if (__builtin_mul_overflow(vertex_count, static_cast<uint64_t>(stride), &rows) ||
      __builtin_add_overflow(rows, static_cast<uint64_t>(header.size()), &end))
    return fail(unsupported("PLY size overflow"));
  return end;
}

Status check_rows_fit(const PlyLayout& layout, uint64_t file_size) {
  TZ_TRY(end, layout.data_end());
  if (file_size < end) return fail(unsupported("PLY 数据不完整"));
  return {};
}

Result<PlyLayout> parse_layout_with_empty(PlyReader& reader, bool allow_empty) {
  PlyLayout layout;
  std::string& header = layout.header;
  bool format_seen = false, vertex_seen = false, in_vertex = false, first = true;
  size_t next_offset = 0;
  for (;;) {
    const size_t start = header.size();
    // Each line is appended to the same string, so `start` marks where the current one begins. End
    // of input here means that no end_header came.
    TZ_TRY(any, reader.read_line(header, kPlyHeaderLimit));
    if (!any) return fail(unsupported("PLY header 未完整结束"));
    if (header.size() > kPlyHeaderLimit) return fail(unsupported("PLY header 超过 1 MB"));
    // Decoding works on a copy because replacing invalid bytes can change the length, while
    // header.size() has to stay the exact file offset of the first row.
    const std::string decoded = utf8::lossy(std::string_view(header).substr(start));
    const std::string_view t = utf8::trim(decoded);
    if (first) {
      if (t != "ply") return fail(unsupported("缺少 ply 文件标识"));
      first = false;
      continue;
    }
    if (t == "format binary_little_endian 1.0") {
      format_seen = true;
    } else if (t.starts_with("element ")) {
      auto pieces = split_ws(t.substr(8));
      std::optional<uint64_t> count;
      if (pieces.size() >= 2) count = parse_plain_unsigned<uint64_t>(pieces[1]);
      if (!count) return fail(unsupported("element 数量无效"));
      // A parsed count implies at least two pieces, so pieces[0] exists.
      if (pieces[0] == "vertex") {
        if (vertex_seen) return fail(unsupported("vertex 包含重复声明"));
        layout.vertex_count = *count;
        layout.vertex_line_begin = start;
        layout.vertex_line_end = header.size();
        vertex_seen = in_vertex = true;
      } else {
        // Another element's rows would occupy bytes that the stride does not account for, so it
        // may only be declared empty. Clearing in_vertex keeps its properties out of the row
        // layout.
        if (*count != 0) return fail(unsupported("仅支持 vertex 数据元素"));
        in_vertex = false;
      }
    } else if (t.starts_with("property ") && in_vertex) {
      auto pieces = split_ws(t);
      // A list property has five pieces and fails here, as does another scalar type such as
      // double.
      if (pieces.size() != 3 || (pieces[1] != "float" && pieces[1] != "float32"))
        return fail(unsupported("vertex 只支持标量 float32 属性"));
      auto [it, inserted] = layout.offsets.emplace(std::string(pieces[2]), next_offset);
      if (!inserted) return fail(unsupported("vertex 包含重复属性"));
      // Offsets follow declaration order at 4 bytes each: x, y and z declared first get 0, 4 and
      // 8.
      next_offset += 4;
    } else if (t == "end_header") {
      break;
    }
  }
  // Lines that match no branch are skipped, so a file in another encoding is refused only here,
  // because its format line never set format_seen.
  if (!format_seen || !vertex_seen || layout.offsets.empty() ||
      (layout.vertex_count == 0 && !allow_empty))
    return fail(unsupported("格式、vertex 数量或属性布局无效"));
  for (std::string_view name : kRequired)
    if (!layout.offsets.contains(std::string(name)))
      return fail(unsupported(fmt::format("缺少 {} 属性", name)));
  // Counts the unbroken run from f_rest_0. With f_rest_0 to f_rest_8 and f_rest_10, n is 9, which
  // looks like degree 1; the loop below then refuses number 10.
  size_t n = 0;
  while (layout.offsets.contains(fmt::format("f_rest_{}", n))) ++n;
  if (n != 0 && n != 9 && n != 24 && n != 45)
    return fail(unsupported("f_rest 属性必须完整对应 SH degree 0–3"));
  for (const auto& [name, off] : layout.offsets) {
    if (!name.starts_with("f_rest_")) continue;
    std::string_view num = std::string_view(name).substr(7);
    // A suffix that is not a number makes it an ordinary extra property, which still takes its 4
    // bytes in the row.
    if (!is_decimal(num)) continue;
    auto v = parse_plain_unsigned<uint64_t>(num);
    if (!v || *v >= n) return fail(unsupported("f_rest 属性编号不连续"));
  }
  layout.stride = next_offset;
  layout.rest_count = n;
  return layout;
}

std::string header_with_vertex_count(const PlyLayout& layout, uint64_t count) {
  const std::string_view h = layout.header;
  if (layout.vertex_line_end <= layout.vertex_line_begin || layout.vertex_line_end > h.size())
    return utf8::lossy(h);
  const std::string_view line =
      h.substr(layout.vertex_line_begin, layout.vertex_line_end - layout.vertex_line_begin);
  // The new count may have fewer or more digits, so the header can change length: going from 1000
  // to 750 drops one byte. Row offsets in the output must come from the returned string, not from
  // layout.header.
  std::string out = utf8::lossy(h.substr(0, layout.vertex_line_begin));
  out += fmt::format("element vertex {}", count);
  out += line.ends_with("\r\n") ? "\r\n" : "\n";
  out += utf8::lossy(h.substr(layout.vertex_line_end));
  return out;
}

// ---- quick inspection -----------------------------------------------------------------------

Result<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  // canonical fails for a path that does not exist; the error code overload reports that as a
  // value instead of an exception.
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return fail_errno(ec.value());
  return c;
}

Result<uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

namespace {

// The quick judgement of a model's header: a "ply" first line, a vertex element with splats and
// the properties every Gaussian row needs, whatever their type or element. Only a header that
// passes it is judged by the strict parser.
Status check_gaussian_header(std::string_view header) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < header.size();) {
    size_t nl = header.find('\n', pos);
    std::string_view line = header.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl == std::string_view::npos ? header.size() : nl + 1;
  }
  if (lines.empty() || utf8::trim_end(lines[0]) != "ply")
    return fail_message("输出不是合法 PLY 文件");
  std::optional<uint64_t> splats;
  // Takes the first vertex element whose count can be parsed and passes over any whose count
  // cannot.
  for (size_t i = 1; i < lines.size() && !splats; ++i) {
    auto pieces = split_ws(lines[i]);
    if (pieces.size() >= 3 && pieces[0] == "element" && pieces[1] == "vertex")
      splats = parse_plain_unsigned<uint64_t>(pieces[2]);
  }
  if (!splats || *splats == 0) return fail_message("PLY 不包含 Gaussian 顶点");
  // One name stands for each property group; the strict parser later asks for all the names in
  // kRequired.
  for (std::string_view name : {"x", "y", "z", "f_dc_0", "opacity", "scale_0", "rot_0"}) {
    bool found = false;
    for (size_t i = 1; i < lines.size() && !found; ++i) {
      auto pieces = split_ws(lines[i]);
      found = pieces.size() >= 3 && pieces[0] == "property" && pieces[2] == name;
    }
    if (!found) return fail_message(fmt::format("PLY 缺少 Gaussian 属性：{}", name));
  }
  return {};
}

}  // namespace

Result<ModelHeader> read_model_header(const std::filesystem::path& path) {
  constexpr size_t kLimit = 262'144;
  TZ_TRY(fd, fs::open(path, O_RDONLY));
  // The length and the header come from the same open file, so a file swapped or grown between
  // the two cannot pass as the one that was judged.
  TZ_TRY(size, file_length(fd.get()));
  if (size == 0) return fail_message("Brush 输出的 PLY 为空");
  PlyReader reader(fd.get(), 8192);
  std::string header;
  for (;;) {
    const size_t start = header.size();
    TZ_TRY(any, reader.read_line(header, kLimit));
    // Tested on the accumulated size, so a file without line breaks stops after one byte over the
    // limit instead of being read whole.
    if (header.size() > kLimit)
      return fail_message(fmt::format("PLY header 超过 {} KiB 安全限制", 256));
    if (!any) return fail_message("PLY 缺少 end_header");
    std::string_view line = std::string_view(header).substr(start);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "end_header") break;
  }
  // Must precede the checks below, since split_ws expects valid UTF-8.
  if (!utf8::valid(header)) return fail_message("PLY header 不是有效 UTF-8 文本");
  TZ_CHECK(check_gaussian_header(header));
  // The header is judged by the same parser as every reader and writer of the rows, so a file
  // that is not a plain Gaussian PLY (another encoding, a compressed or chunked layout) is
  // refused here for the reason the training validation and the exports give.
  PlyReader in_memory(header);
  // Zero vertices are admitted so that the next line can refuse them with its own text, not the
  // general layout refusal.
  TZ_TRY(layout, parse_layout_with_empty(in_memory, true));
  if (layout.vertex_count == 0) return fail_message("PLY 不包含 Gaussian 顶点");
  return ModelHeader{std::move(layout), size};
}

Status check_model_length(const ModelHeader& model, Trailer trailer) {
  TZ_CHECK(check_rows_fit(model.layout, model.file_size));
  // Reading data_end() without a test is sound because check_rows_fit has just succeeded with the
  // same computation.
  if (trailer == Trailer::Refused && model.file_size != *model.layout.data_end())
    return fail(unsupported("PLY data length mismatch"));
  return {};
}

Result<PlyInfo> inspect_gaussian_ply(const std::filesystem::path& path, Trailer trailer) {
  TZ_TRY(model, read_model_header(path));
  TZ_CHECK(check_model_length(model, trailer));
  return PlyInfo{model.file_size, model.layout.vertex_count};
}

}  // namespace tz::splat
