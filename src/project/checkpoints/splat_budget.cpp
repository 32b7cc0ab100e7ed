/*
 * Maps the fine splat budget to and from JSON by one record; the numbers are carried as they are,
 * with no check of version against coefficient.
 */
#include "project/checkpoints/splat_budget.h"

#include "core/records/record.h"

namespace tz::project {

namespace {

using B = FineSplatBudget;

// Quality and training resolution are optional here because version 1 budgets lack them, so a
// reader must not assume they are set.
constexpr auto kBudget = json::record<B>(
    "FineSplatBudget", json::skip_unknown, json::field("version", &B::version),
    json::field("coefficient", &B::coefficient),
    json::field("registeredImages", &B::registeredImages),
    json::field("effectivePixels", &B::effectivePixels),
    json::field("sparsePoints", &B::sparsePoints), json::field("trackedPoints", &B::trackedPoints),
    json::field("observations", &B::observations),
    json::field("meanTrackLength", &B::meanTrackLength),
    json::field("requestedMaxSplats", &B::requestedMaxSplats),
    json::field(
        "quality", &B::quality, json::omitted,
        json::text_codec<presets::Quality>(&presets::to_json_string, &presets::quality_from_json)),
    json::field("trainingMaxResolution", &B::trainingMaxResolution, json::omitted));

}  // namespace

TZ_JSON_RECORD(FineSplatBudget, kBudget)

}  // namespace tz::project
