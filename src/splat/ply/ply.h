#pragma once
// Gaussian-splat PLY files: the one accepted layout (binary little-endian 1.0, a single `vertex`
// element of 32-bit float properties), its strict header parser, the rewrite of the vertex count
// that writers dropping rows use, and the quick header-only inspection of a finished model, which
// judges the header with the same parser.
// Also the buffered reader that every reader and writer of these files streams rows through.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tz::splat {

// The text of every layout refusal: "第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian
// PLY：{detail}", as a plain message.
Error unsupported(std::string_view detail);

// The I/O error of a read that ended before the bytes it needed.
Error unexpected_eof();

// A forward reader with its own buffer over a file descriptor (not owned) or a memory block.
// `seek` keeps the buffered bytes when the target lies inside them.
class PlyReader {
 public:
  PlyReader(int fd, size_t buffer_size, uint64_t start_offset = 0);
  explicit PlyReader(std::string_view memory);

  // Appends the bytes up to and including the next "\n" (or to the end of input) to `out`, but
  // stops early once `out` holds more than `max_total` bytes. False when nothing was read.
  Result<bool> read_line(std::string& out, size_t max_total);
  // Exactly n bytes, else the unexpected-end I/O error.
  Status read_exact(char* dst, size_t n);
  // Up to n bytes; 0 only at the end of input.
  Result<size_t> read_some(char* dst, size_t n);
  // Offset of the next byte that read calls give.
  uint64_t position() const { return pos_; }
  Status seek(uint64_t offset);

 private:
  Result<bool> fill();  // false at end of input
  const char* data() const { return memory_ ? mem_ : storage_.data(); }
  int fd_ = -1;
  std::string storage_;
  const char* mem_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0, end_ = 0;  // unread bytes data()[begin_, end_)
  uint64_t pos_ = 0;            // file offset of data()[begin_]
  bool memory_ = false;
};

// The parsed header of an accepted Gaussian PLY.
struct PlyLayout {
  std::string header;                     // every header byte through the "end_header" line ending
  std::map<std::string, size_t> offsets;  // vertex property -> byte offset in a row
  uint64_t vertex_count = 0;
  size_t stride = 0;      // row length in bytes, never 0
  size_t rest_count = 0;  // number of f_rest_* properties: 0, 9, 24 or 45
  // Byte range in `header` of the line that declared the vertex element, its line ending
  // included: the line that `header_with_vertex_count` rewrites.
  size_t vertex_line_begin = 0;
  size_t vertex_line_end = 0;

  size_t offset(std::string_view name) const { return offsets.find(std::string(name))->second; }
  uint32_t sh_degree() const;
  // Bytes of the vertex rows, header length + rows, or "PLY size overflow".
  Result<uint64_t> data_end() const;
};

inline constexpr size_t kPlyHeaderLimit = 1'048'576;

// Parses the header from `reader` (at the first byte of the file) and leaves the reader at the
// first byte of the first row. `allow_empty` admits a vertex count of 0.
Result<PlyLayout> parse_layout_with_empty(PlyReader& reader, bool allow_empty);

// The header with the vertex element line replaced by "element vertex {count}" and the same line
// ending. The rest of the header is kept (decoded lossily as UTF-8).
std::string header_with_vertex_count(const PlyLayout& layout, uint64_t count);

// Refuses a file too short for the rows its header announces: "PLY size overflow" or "PLY
// 数据不完整".
Status check_rows_fit(const PlyLayout& layout, uint64_t file_size);

struct PlyInfo {
  uint64_t file_size = 0;
  uint64_t splat_count = 0;
  bool operator==(const PlyInfo&) const = default;
};

// Whether bytes may follow the vertex rows. The accepted layout lets a file carry such a
// trailer, which writers copy unchanged; a model this program wrote itself (a converted import)
// has none, so any extra byte there means the rows are not where the header says.
enum class Trailer { Allowed, Refused };

// The header of a finished model and the length of the file it came from.
struct ModelHeader {
  PlyLayout layout;
  uint64_t file_size = 0;
};

// Reads only the header of a finished model (at most 256 KiB of it) from the one open of `path`
// and judges it with the layout parser; the rows are not looked at.
Result<ModelHeader> read_model_header(const std::filesystem::path& path);

// Refuses a file whose rows are not all there ("PLY 数据不完整"), whose count × row length
// overflows ("PLY size overflow"), or, with Trailer::Refused, that holds any byte after the rows
// ("PLY data length mismatch"). The texts carry the layout refusal's prefix.
Status check_model_length(const ModelHeader& model, Trailer trailer);

// The check every reader of a finished model goes through before it allocates or creates
// anything for it: the header as above and the rows within the file. Gives the file's size and
// splat count.
Result<PlyInfo> inspect_gaussian_ply(const std::filesystem::path& path,
                                     Trailer trailer = Trailer::Allowed);

// std::filesystem::canonical with the failure as an I/O error.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// A file descriptor's length from fstat.
Result<uint64_t> file_length(int fd);

}  // namespace tz::splat
