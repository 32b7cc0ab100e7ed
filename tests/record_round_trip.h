#pragma once
// The round trip of the record tables: a record read from a compact text and written again, or
// the reader's error text.
#include <string>

#include "core/records/json.h"

namespace tz::testing {

using RoundTrip = std::string (*)(const std::string&);

template <class T>
std::string round_trip(const std::string& text) {
  auto r = json::from_text<T>(text);
  return r ? r->to_json().dump() : r.error().display();
}

}  // namespace tz::testing
