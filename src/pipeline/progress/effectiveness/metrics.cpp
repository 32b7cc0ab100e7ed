/*
 * Maps the planner's metric types to and from JSON. A constexpr table per type pairs each key with
 * a member pointer, and the macros at the end turn these tables into the conversion functions.
 * Enums travel as text: a name array is indexed by the enum value when writing and searched for
 * the index when reading. The collection telemetry nests the frame plan, reconstruction and bridge
 * records, so its conversion relies on theirs.
 */
#include "pipeline/progress/effectiveness/metrics.h"

#include "core/records/record.h"

namespace tz::pipeline {

namespace {

// The position in the array is the enum value, in both directions: "amd" is entry 1, so it is read
// as the vendor with value 1 and written from it. Reordering names here without the enum would
// silently change what saved data means.
constexpr std::string_view kVendors[] = {"nvidia", "amd", "intel", "apple", "other", "unknown"};
// The same rule holds here, with seven names: "notApplicable" is value 0 and "failedRolledBack" is
// value 6.
constexpr std::string_view kBridgeStatuses[] = {"notApplicable",   "notEvaluated", "notNeeded",
                                                "noBudget",        "running",      "completed",
                                                "failedRolledBack"};

// to_json_string is overloaded, and the enum given as template argument picks the overload. The
// functions are defined further down, so they need their earlier declarations.
constexpr auto kVendorCodec =
    json::text_codec<PlannerGpuVendor>(&to_json_string, &planner_gpu_vendor_from_json);
constexpr auto kBridgeStatusCodec =
    json::text_codec<PlannerBridgeStatus>(&to_json_string, &planner_bridge_status_from_json);
// The backend names belong to the engines code, so a change to them there also changes what is
// written here.
constexpr auto kBackendCodec = json::text_codec<engines::ColmapBackend>(
    &engines::to_json_string, &engines::colmap_backend_from_json);

using F = PlannerFramePlanMetrics;
// The key is a separate string from the member pointer, so renaming a member leaves the JSON
// alone, while editing the string changes the format. The four rates are nullable because images()
// sets none of them and video() sets the configured ones only under conditions.
constexpr auto kFramePlan = json::record<F>(
    "PlannerFramePlanMetrics", json::skip_unknown, json::field("sourceWidth", &F::sourceWidth),
    json::field("sourceHeight", &F::sourceHeight),
    json::field("sourceItemCount", &F::sourceItemCount),
    json::field("configuredTargetFps", &F::configuredTargetFps, json::nullable),
    json::field("configuredCandidateFps", &F::configuredCandidateFps, json::nullable),
    json::field("effectiveTargetFps", &F::effectiveTargetFps, json::nullable),
    json::field("effectiveCandidateFps", &F::effectiveCandidateFps, json::nullable),
    json::field("initialSelectedCount", &F::initialSelectedCount),
    json::field("candidateCount", &F::candidateCount),
    json::field("minimumFrameOverrideApplied", &F::minimumFrameOverrideApplied),
    json::field("minimumFrameTargetUnreachable", &F::minimumFrameTargetUnreachable));

using R = PlannerInitialReconstructionMetrics;
constexpr auto kReconstruction = json::record<R>(
    "PlannerInitialReconstructionMetrics", json::skip_unknown,
    json::field("inputImages", &R::inputImages),
    json::field("registeredImages", &R::registeredImages), json::field("points3d", &R::points3d),
    json::field("backend", &R::backend, json::required, kBackendCodec),
    json::field("allowTwoViewTracks", &R::allowTwoViewTracks));

using B = PlannerBridgeMetrics;
// The initial and final counts are separate fields, so the figures from before the bridge are not
// overwritten by those from after it. Of all these fields, durationMs alone is nullable.
constexpr auto kBridge = json::record<B>(
    "PlannerBridgeMetrics", json::skip_unknown,
    json::field("status", &B::status, json::required, kBridgeStatusCodec),
    json::field("triggerRatio", &B::triggerRatio),
    json::field("availableBudget", &B::availableBudget),
    json::field("requestedFrames", &B::requestedFrames),
    json::field("addedFrames", &B::addedFrames),
    json::field("internalBridgeCount", &B::internalBridgeCount),
    json::field("edgeExtensionCount", &B::edgeExtensionCount),
    json::field("durationMs", &B::durationMs, json::nullable),
    json::field("initialInputImages", &B::initialInputImages),
    json::field("initialRegisteredImages", &B::initialRegisteredImages),
    json::field("initialPoints3d", &B::initialPoints3d),
    json::field("finalInputImages", &B::finalInputImages),
    json::field("finalRegisteredImages", &B::finalRegisteredImages),
    json::field("finalPoints3d", &B::finalPoints3d), json::field("adopted", &B::adopted));

using T = PlannerBrushMetrics;
// Every training setting is nullable; oomRetryUsed is the one field that must hold a plain value.
constexpr auto kBrush =
    json::record<T>("PlannerBrushMetrics", json::skip_unknown,
                    json::field("initialProfile", &T::initialProfile, json::nullable),
                    json::field("finalProfile", &T::finalProfile, json::nullable),
                    json::field("detectedTotalMemoryMb", &T::detectedTotalMemoryMb, json::nullable),
                    json::field("maxResolution", &T::maxResolution, json::nullable),
                    json::field("totalSteps", &T::totalSteps, json::nullable),
                    json::field("growthGradThreshold", &T::growthGradThreshold, json::nullable),
                    json::field("growthSelectFraction", &T::growthSelectFraction, json::nullable),
                    json::field("growthStopIter", &T::growthStopIter, json::nullable),
                    json::field("refineEvery", &T::refineEvery, json::nullable),
                    json::field("maxSplats", &T::maxSplats, json::nullable),
                    json::field("oomRetryUsed", &T::oomRetryUsed));

using P = PlannerFinalResultMetrics;
constexpr auto kFinal = json::record<P>(
    "PlannerFinalResultMetrics", json::skip_unknown, json::field("inputImages", &P::inputImages),
    json::field("registeredImages", &P::registeredImages), json::field("points3d", &P::points3d),
    json::field("splatCount", &P::splatCount), json::field("plySizeBytes", &P::plySizeBytes));

using D = PlannerStageDurationMetrics;
// Each stage duration is nullable on its own, so a stage without a measured time can be told apart
// from one that took 0 ms.
constexpr auto kDurations = json::record<D>(
    "PlannerStageDurationMetrics", json::skip_unknown,
    json::field("probingVideoMs", &D::probingVideoMs, json::nullable),
    json::field("extractingFramesMs", &D::extractingFramesMs, json::nullable),
    json::field("extractingFeaturesMs", &D::extractingFeaturesMs, json::nullable),
    json::field("matchingMs", &D::matchingMs, json::nullable),
    json::field("reconstructingMs", &D::reconstructingMs, json::nullable),
    json::field("validatingReconstructionMs", &D::validatingReconstructionMs, json::nullable),
    json::field("trainingSplatsMs", &D::trainingSplatsMs, json::nullable),
    json::field("exportingMs", &D::exportingMs, json::nullable));

using C = CollectionTelemetry;
// Every part is optional and marked omitted, not nullable as in the records above. The vendor
// still needs its codec, since it is stored as text.
constexpr auto kTelemetry =
    json::record<C>("CollectionTelemetry", json::skip_unknown,
                    json::field("gpuVendor", &C::gpuVendor, json::omitted, kVendorCodec),
                    json::field("sourceId", &C::sourceId, json::omitted),
                    json::field("sourceIdentity", &C::sourceIdentity, json::omitted),
                    json::field("framePlan", &C::framePlan, json::omitted),
                    json::field("initialReconstruction", &C::initialReconstruction, json::omitted),
                    json::field("bridge", &C::bridge, json::omitted));

template <class E, size_t N>
Result<E> variant_from_json(const json::Value& v, const std::string_view (&names)[N]) {
  // The name lists below are written out by hand for these two lengths. An enum that grows to
  // another size stops the build here until its list is added.
  static_assert(N == 6 || N == 7);
  // Both branches are compiled for either length, as this is not an if constexpr. The last entry
  // is therefore written names[N - 1]: a literal names[6] would be out of range when N is 6. For
  // seven names, the second branch passes entries 0 to 5 and then entry 6.
  Result<size_t> i =
      N == 6 ? json::decode_variant(
                   v, {names[0], names[1], names[2], names[3], names[4], names[N - 1]})
             : json::decode_variant(
                   v, {names[0], names[1], names[2], names[3], names[4], names[5], names[N - 1]});
  if (!i) return std::unexpected(std::move(i).error());
  // The index becomes the enum value unchecked, which holds as long as the enumerators count up
  // from 0 in the order of the names.
  return static_cast<E>(*i);
}

}  // namespace

// The value must be one of the enumerators that have a name in the array, because the index is not
// checked. A new enumerator needs its name added at the matching place.
std::string_view to_json_string(PlannerGpuVendor v) {
  return kVendors[static_cast<size_t>(v)];
}
Result<PlannerGpuVendor> planner_gpu_vendor_from_json(const json::Value& v) {
  return variant_from_json<PlannerGpuVendor>(v, kVendors);
}
std::string_view to_json_string(PlannerBridgeStatus s) {
  return kBridgeStatuses[static_cast<size_t>(s)];
}
Result<PlannerBridgeStatus> planner_bridge_status_from_json(const json::Value& v) {
  return variant_from_json<PlannerBridgeStatus>(v, kBridgeStatuses);
}

// The telemetry and the three records nested in it get the full macro, since reading telemetry
// back means reading them too. The training, final result and duration records are registered for
// writing only.
TZ_JSON_RECORD(PlannerFramePlanMetrics, kFramePlan)
TZ_JSON_RECORD(PlannerInitialReconstructionMetrics, kReconstruction)
TZ_JSON_RECORD(PlannerBridgeMetrics, kBridge)
TZ_JSON_RECORD_WRITER(PlannerBrushMetrics, kBrush)
TZ_JSON_RECORD_WRITER(PlannerFinalResultMetrics, kFinal)
TZ_JSON_RECORD_WRITER(PlannerStageDurationMetrics, kDurations)
TZ_JSON_RECORD(CollectionTelemetry, kTelemetry)

}  // namespace tz::pipeline
