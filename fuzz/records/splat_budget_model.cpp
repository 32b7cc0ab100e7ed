// Fuzzes the fine splat budget's streaming model readers: the input is split into images.bin and
// points3D.bin by a little-endian 16-bit length at its start, and both text forms read the same
// bytes. Hostile counts must be refused before anything is allocated for them.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "pipeline/planning/splat_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t a = data[0] | (data[1] << 8);
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t ca = a < rest.size() ? a : rest.size();
  const std::string images = rest.substr(0, ca);
  const std::string points = rest.substr(ca);
  const tz::CancellationToken token;
  std::istringstream ib(images);
  auto table = tz::pipeline::read_budget_images_binary(ib, images.size(), token);
  std::istringstream it(images);
  auto text_table = tz::pipeline::read_budget_images_text(it, token);
  std::vector<tz::pipeline::BudgetImage> used =
      table ? *table : std::vector<tz::pipeline::BudgetImage>{};
  if (text_table && used.empty()) used = *text_table;
  std::istringstream pb(points);
  (void)tz::pipeline::read_budget_tracks_binary(pb, points.size(), used, token);
  std::istringstream pt(points);
  (void)tz::pipeline::read_budget_tracks_text(pt, used, token);
  return 0;
}
