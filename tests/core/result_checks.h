#pragma once
// Reading a result in a test: the result is asserted to be an error (or a value) before its
// error (or value) is read, so that a call with the wrong outcome fails the test at that line
// instead of reading what is not there.
//
//   EXPECT_EQ(message_of(load(path)), "Publication transaction is missing");
//   EXPECT_TRUE(error_of(load(path)).is_cancelled());
//   EXPECT_EQ(value_of(count(path)), 3u);
//
// value_of also reads an optional or a pointer that must hold a value.
//
// A wrong outcome is reported as a failure at the caller's line and ends the test body with an
// exception, which gtest records as a second failure.
#include <expected>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/errors/error.h"

namespace tz {

// The error of a result that must have failed (of this library or of the task and tool layers).
template <class T, class E>
E error_of(const std::expected<T, E>& r,
           std::source_location at = std::source_location::current()) {
  if (r) {
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
        << "expected an error, the call succeeded";
    throw std::logic_error("a result read as an error holds a value");
  }
  return r.error();
}

// The single text of a result that must have failed with a text (a plain message, for one).
template <class T>
std::string message_of(const Result<T>& r,
                       std::source_location at = std::source_location::current()) {
  Error e = error_of(r, at);
  if (const std::string* text = e.text()) return *text;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << "expected an error with a text, got: " << e.display();
  return e.display();
}

// The value of a result that must have succeeded.
template <class T, class E>
T value_of(std::expected<T, E> r, std::source_location at = std::source_location::current()) {
  if (!r) {
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
        << "expected a value, the call failed";
    throw std::logic_error("a result read as a value holds an error");
  }
  return std::move(*r);
}

// The value of an optional that must hold one.
template <class T>
T value_of(std::optional<T> o, std::source_location at = std::source_location::current()) {
  if (!o) {
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "expected a value, got none";
    throw std::logic_error("an empty optional read as a value");
  }
  return std::move(*o);
}

// What a pointer that must not be null points at.
template <class T>
const T& value_of(const T* p, std::source_location at = std::source_location::current()) {
  if (!p) {
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "expected a value, got null";
    throw std::logic_error("a null pointer read as a value");
  }
  return *p;
}

}  // namespace tz
