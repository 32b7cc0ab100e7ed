#pragma once
// Internal helpers of the COLMAP model readers: a bounds-checked little-endian cursor over bytes in
// memory (the in-memory twin of BinaryReader), LF line splitting with CR removal (the twin of
// TextLines), and whitespace tokenising.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "sfm/model/binary_reader.h"

namespace tz::sfm::detail {

Status check_text(std::string_view text);

// Splits on runs of Unicode white space (the text must be valid UTF-8).
void split_tokens(std::string_view line, std::vector<std::string_view>& out);

// Lines separated by LF; a CR before the LF is removed; a final line without LF counts.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool next(std::string_view& line);
  // The same, in the form of TextLines (the text has been checked to be UTF-8).
  Result<bool> next_line(std::string_view& line) { return next(line); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

  // Unchecked read; the caller has checked remaining().
  template <class T>
  T raw() {
    T v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  template <class T>
  Result<T> get() {
    if (remaining() < sizeof(T)) return std::unexpected(unexpected_eof());
    return raw<T>();
  }
  Result<uint64_t> u64() { return get<uint64_t>(); }
  Status read(void* out, size_t n) {
    if (remaining() < n) return std::unexpected(unexpected_eof());
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  Result<bool> at_end() const { return remaining() == 0; }
  Result<uint32_t> u32() { return get<uint32_t>(); }
  Result<int32_t> i32() { return get<int32_t>(); }
  Result<double> f64() { return get<double>(); }

  // A record count, accepted only when the rest of the data can hold that many records of
  // `min_size` bytes; otherwise the incomplete-model failure.
  Result<uint64_t> count(uint64_t min_size);

  // Bytes up to the next 0x00 (consumed); nullopt when more than `max` bytes come before it.
  Result<std::optional<std::string_view>> name(size_t max);

  Status skip(uint64_t n) {
    if (remaining() < n) return std::unexpected(unexpected_eof());
    pos_ += static_cast<size_t>(n);
    return {};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace tz::sfm::detail
