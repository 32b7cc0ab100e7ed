/*
 * Describes the JSON form of the two runtime records as constexpr field tables, from which the
 * macros at the end produce the conversion methods the header declares. A field added to either
 * struct stays out of the JSON until it is also listed in its table.
 */
#include "pipeline/progress/runtime/snapshot.h"

#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::pipeline {

namespace {

// The quoted keys are the stored names, so renaming a member leaves the format alone while
// changing a string does not. The entries marked nullable are the optional members.
constexpr auto kTraining = json::record<TrainingRuntime>(
    "TrainingRuntime", json::skip_unknown,
    json::field("iteration", &TrainingRuntime::iteration, json::nullable),
    json::field("total", &TrainingRuntime::total, json::nullable),
    json::field("startIter", &TrainingRuntime::startIter),
    json::field("lod", &TrainingRuntime::lod),
    json::field("stepsPerSecond", &TrainingRuntime::stepsPerSecond, json::nullable),
    json::field("remainingSeconds", &TrainingRuntime::remainingSeconds, json::nullable),
    json::field("splatCount", &TrainingRuntime::splatCount, json::nullable),
    json::field("psnr", &TrainingRuntime::psnr, json::nullable),
    json::field("ssim", &TrainingRuntime::ssim, json::nullable));

// updatedAt is a time point, not a plain value, and so names its own codec.
constexpr auto kSnapshot = json::record<RuntimeSnapshot>(
    "RuntimeSnapshot", json::skip_unknown, json::field("processId", &RuntimeSnapshot::processId),
    json::field("phase", &RuntimeSnapshot::phase),
    json::field("updatedAt", &RuntimeSnapshot::updatedAt, json::required, json::datetime_codec),
    json::field("lastOutputAgeMs", &RuntimeSnapshot::lastOutputAgeMs),
    json::field("training", &RuntimeSnapshot::training, json::nullable),
    json::field("device", &RuntimeSnapshot::device, json::nullable),
    json::field("backend", &RuntimeSnapshot::backend, json::nullable),
    json::field("config", &RuntimeSnapshot::config),
    json::field("resources", &RuntimeSnapshot::resources, json::nullable));

}  // namespace

TZ_JSON_RECORD(TrainingRuntime, kTraining)
TZ_JSON_RECORD_COMPACT(TrainingRuntime, kTraining)
TZ_JSON_RECORD(RuntimeSnapshot, kSnapshot)
TZ_JSON_RECORD_COMPACT(RuntimeSnapshot, kSnapshot)

}  // namespace tz::pipeline
