// Fuzzes the strict JSON reader: any input either parses or fails with a Json error, and a
// parsed value survives every writer and a second read unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/records/json.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "json_reader invariant broken: %s\n%s\n", what, text.c_str());
  std::abort();
}

void check_round_trip(const tz::json::Value& v, const std::string& text) {
  auto again = tz::json::parse(text);
  if (!again) broken("written text does not parse", text);
  if (!(*again == v)) broken("written text parses to a different value", text);
  // The writer is deterministic: writing the re-read value gives the same text.
  if (again->dump() != v.dump()) broken("second write differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = tz::json::parse(text);
  if (!v) {
    if (v.error().kind() != tz::Error::Kind::Json)
      broken("error of the wrong kind", std::string(text));
    if (v.error().text()->find(" at line ") == std::string::npos)
      broken("error without a position", *v.error().text());
    return 0;
  }
  check_round_trip(*v, v->dump());
  check_round_trip(*v, v->pretty());
  // Sorting reorders keys, so only the sorted text itself must come back.
  std::string sorted = v->dump_sorted();
  auto resorted = tz::json::parse(sorted);
  if (!resorted || resorted->dump_sorted() != sorted)
    broken("sorted text does not round-trip", sorted);
  return 0;
}
