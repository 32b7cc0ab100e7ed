/*
 * Chooses up to three first images for new mapper runs from what the feature database holds. One
 * query collects the images and whether their camera has a prior focal length, a second adds each
 * image's correspondences and neighbours from the two-view geometries, and a greedy pass then
 * ranks and picks. The image map has to be filled before the pairs are read, because a pair naming
 * an image outside it is skipped.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engines/colmap/mapper/mapper_initialization.h"
#include "sfm/inputs/direct_input.h"

namespace tz::engines {

namespace {

// A pair identifier is first * 2147483647 + second with the smaller image identifier in front:
// images 1 and 2 give 2147483649, which divides back into 1 with remainder 2.
constexpr uint64_t kPairBase = 2147483647;

struct SeedImage {
  std::vector<uint32_t> neighbours;
  uint64_t correspondences = 0;
  bool has_prior_focal_length = false;
};

}  // namespace

Result<SeedSelection> select_seed_images(const InitializationRequest& request,
                                         const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(db, open_database(request.database_path));
  std::unordered_map<uint32_t, SeedImage> images;
  {
    TZ_TRY(st, db.prepare("SELECT images.image_id,images.name,cameras.prior_focal_length FROM "
                          "images JOIN cameras USING(camera_id) ORDER BY images.image_id"));
    while (true) {
      TZ_TRY(row, st.step());
      if (!row) break;
      if (cancel.cancelled()) return fail(Error::cancelled());
      TZ_TRY(id, st.get_u32(0));
      TZ_TRY(name, st.get_text(1));
      if (request.image_names &&
          (request.image_names->empty() || !request.image_names->contains(name)))
        continue;
      if (id < 1 || id > 2147483646) return fail_message("Invalid COLMAP image identifier");
      TZ_TRY(prior, st.get_i64(2));
      images[id] = SeedImage{{}, 0, prior != 0};
    }
  }
  SeedSelection out;
  if (request.image_names) {
    // Names are matched exactly, so a requested name with no database row leaves the map smaller
    // than the set: 5 names with 4 rows found ends here instead of seeding from a partial set.
    if (images.size() != request.image_names->size())
      return fail_message("Mapper image list does not match the feature database");
    out.input_images = request.image_names->size();
  } else {
    out.input_images = images.size();
  }
  {
    TZ_TRY(st, db.prepare("SELECT pair_id,rows FROM two_view_geometries WHERE rows>=15 AND "
                          "config NOT IN (0,1) ORDER BY pair_id"));
    while (true) {
      TZ_TRY(row, st.step());
      if (!row) break;
      if (cancel.cancelled()) return fail(Error::cancelled());
      TZ_TRY(pair_raw, st.get_i64(0));
      TZ_TRY(rows_raw, st.get_i64(1));
      if (pair_raw < 0 || rows_raw < 0)
        return fail(db.map(sqlite::Failure{0, 0, "negative pair or row value"}));
      const uint64_t pair = static_cast<uint64_t>(pair_raw);
      const uint64_t rows = static_cast<uint64_t>(rows_raw);
      const uint64_t first = pair / kPairBase, second = pair % kPairBase;
      // A quotient of zero, or a first identifier not below the second, cannot come from the
      // encoding above, so the whole selection fails.
      if (pair < kPairBase || first >= second)
        return fail_message("Invalid COLMAP image pair identifier");
      auto a = images.find(static_cast<uint32_t>(first));
      auto b = images.find(static_cast<uint32_t>(second));
      // The lookups used the narrowed identifier, so this range test discards a match made by
      // truncation.
      if (first > UINT32_MAX || a == images.end() || b == images.end()) continue;
      if (__builtin_add_overflow(a->second.correspondences, rows, &a->second.correspondences) ||
          __builtin_add_overflow(b->second.correspondences, rows, &b->second.correspondences))
        return fail_message("COLMAP correspondence count overflow");
      a->second.neighbours.push_back(static_cast<uint32_t>(second));
      b->second.neighbours.push_back(static_cast<uint32_t>(first));
    }
  }
  std::vector<std::pair<uint32_t, const SeedImage*>> candidates;
  for (const auto& [id, image] : images)
    if (image.correspondences > 0) candidates.emplace_back(id, &image);
  // Images with a prior focal length come first, then those with more correspondences; the
  // identifier breaks ties, which keeps the order independent of the hash map's iteration order.
  std::sort(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
    if (x.second->has_prior_focal_length != y.second->has_prior_focal_length)
      return x.second->has_prior_focal_length;
    if (x.second->correspondences != y.second->correspondences)
      return x.second->correspondences > y.second->correspondences;
    return x.first < y.first;
  });
  std::unordered_set<uint32_t> covered;
  while (!candidates.empty() && out.image_ids.size() < 3) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    size_t pick = 0;
    if (!out.image_ids.empty()) {
      uint64_t best_score = 0;
      // After the top-ranked image, the score counts what a candidate would newly cover: itself if
      // uncovered, plus its uncovered neighbours. An uncovered image with three neighbours, one of
      // them covered, scores 3. Ties keep the better-ranked candidate, and when everything is
      // covered pick stays 0.
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (cancel.cancelled()) return fail(Error::cancelled());
        uint64_t score = covered.contains(candidates[i].first) ? 0 : 1;
        for (uint32_t n : candidates[i].second->neighbours) score += covered.contains(n) ? 0 : 1;
        if (score > best_score) best_score = score, pick = i;
      }
    }
    const auto [id, image] = candidates[pick];
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(pick));
    covered.insert(id);
    covered.insert(image->neighbours.begin(), image->neighbours.end());
    out.image_ids.push_back(id);
  }
  return out;
}

}  // namespace tz::engines
