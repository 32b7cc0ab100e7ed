// Fuzzes the Gaussian PLY header parser and the vertex-count rewrite: any input either parses or
// is refused with an error, and a parsed header rewritten with another count parses again to
// exactly that count with the same properties.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "splat/ply/ply.h"

using namespace tz::splat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (bool allow_empty : {false, true}) {
    PlyReader reader(bytes);
    auto layout = parse_layout_with_empty(reader, allow_empty);
    if (!layout) continue;
    if (layout->header != bytes.substr(0, layout->header.size())) std::abort();
    if (reader.position() != layout->header.size()) std::abort();
    if (layout->stride == 0 || layout->stride != 4 * layout->offsets.size()) std::abort();
    const uint64_t count = layout->vertex_count / 2 + 1;
    const std::string rewritten = header_with_vertex_count(*layout, count);
    PlyReader again_reader(rewritten);
    auto again = parse_layout_with_empty(again_reader, allow_empty);
    // The rewrite can only lengthen the header past the cap; otherwise it must parse.
    if (!again) {
      if (rewritten.size() <= kPlyHeaderLimit) std::abort();
      continue;
    }
    if (again->vertex_count != count || again->offsets != layout->offsets ||
        again->rest_count != layout->rest_count)
      std::abort();
  }
  return 0;
}
