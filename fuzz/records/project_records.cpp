// Fuzzes the readers of the project records: project.json, state.json, settings.json and
// project-index.json. Every text either reads into a record whose written form reads back to
// the same record, or fails with an error; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/settings/settings.h"
#include "project/store/catalog.h"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = T::parse(text);
  if (!first) return;
  auto again = T::parse(first->to_json().pretty());
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader so one corpus covers all four.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip<tz::project::ProjectMetadata>(text);
      break;
    case 1:
      round_trip<tz::project::PipelineStateFile>(text);
      break;
    case 2:
      round_trip<tz::project::AppSettings>(text);
      break;
    case 3:
      round_trip<tz::project::ProjectIndex>(text);
      break;
  }
  return 0;
}
