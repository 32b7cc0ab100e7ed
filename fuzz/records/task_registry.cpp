// Fuzzes tasks.json as the task service loads and writes it: whatever the reader accepts is
// written in the file form and read again to the same tasks, record for record. Nothing may
// crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tasks/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = tz::tasks::Registry::parse(text);
  if (!whole) return 0;
  // A text that is not UTF-8 cannot be written; nothing is then written at all.
  auto written = whole->to_file_text();
  if (!written) return 0;
  auto again = tz::tasks::Registry::parse(*written);
  if (!again || again->tasks.size() != whole->tasks.size()) std::abort();
  for (const auto& [id, record] : whole->tasks) {
    auto same = again->tasks.find(id);
    if (same == again->tasks.end() ||
        tz::tasks::document_tree(same->second.to_json()).dump() !=
            tz::tasks::document_tree(record.to_json()).dump())
      std::abort();
  }
  return 0;
}
