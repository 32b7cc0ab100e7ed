#pragma once
// Two kinds of I/O error say that what was read is bad rather than that it could not be read:
// invalid data, and an end of file before the data did end. The readers give their errors these
// codes, so that a caller can tell a damaged file from one it could not read.
#include <cerrno>
#include <string>
#include <utility>

#include "core/errors/error.h"

namespace tz {

inline constexpr int kInvalidDataCode = EBADMSG;
inline constexpr int kUnexpectedEofCode = ENODATA;

inline IoError invalid_data_error(std::string message) {
  return IoError::custom(std::move(message), kInvalidDataCode);
}
inline IoError unexpected_eof_error(std::string message = "failed to fill whole buffer") {
  return IoError::custom(std::move(message), kUnexpectedEofCode);
}
inline bool is_invalid_data(const IoError& e) {
  return e.code == kInvalidDataCode;
}
inline bool is_unexpected_eof(const IoError& e) {
  return e.code == kUnexpectedEofCode;
}

}  // namespace tz
