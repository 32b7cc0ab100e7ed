// Fuzzes the generation-request manifest that `generate --input-manifest` reads: every text
// either reads into a request whose written form reads back to the same request, or fails with
// an error; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/materials/inputs/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = tz::pipeline::GenerationInputs::from_text(text);
  if (!request) return 0;
  auto again = tz::pipeline::GenerationInputs::from_text(request->to_json().dump());
  if (!again || again->to_json().dump() != request->to_json().dump()) std::abort();
  return 0;
}
