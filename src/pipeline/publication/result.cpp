/*
 * Builds the result of a run from three sources: the committed outcome gives the output's figures
 * and commit time, the metadata gives the project id and duration, and the state gives the warning
 * and video length. The table of fields below carries the same struct to and from JSON. Callers
 * update metadata and state before building, since the values are read as they stand.
 */
#include "pipeline/publication/result.h"

#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "pipeline/materials/inputs/adoption.h"
#include "pipeline/materials/inputs/checkpoint.h"

namespace tz::pipeline {

namespace {

using R = PipelineResult;
// Keys are written in this order. A missing warning stays in the object as a nullable key, which
// keeps the key count fixed, whereas the optional fields of the transaction record are omitted.
constexpr auto kPipelineResult = json::record<R>(
    "PipelineResult", json::skip_unknown, json::field("projectId", &R::projectId, json::required),
    json::field("projectPath", &R::projectPath, json::required, json::path_codec),
    json::field("finalPly", &R::finalPly, json::required, json::path_codec),
    json::field("fileSize", &R::fileSize, json::required),
    json::field("splatCount", &R::splatCount, json::required),
    json::field("inputImages", &R::inputImages, json::required),
    json::field("registeredImages", &R::registeredImages, json::required),
    json::field("registeredRatio", &R::registeredRatio, json::required),
    json::field("points3d", &R::points3d, json::required),
    json::field("durationMs", &R::durationMs, json::required),
    json::field("completedAt", &R::completedAt, json::required, json::datetime_codec),
    json::field("warning", &R::warning, json::nullable),
    json::field("logsDirectory", &R::logsDirectory, json::required, json::path_codec));

}  // namespace

TZ_JSON_RECORD(PipelineResult, kPipelineResult)

PipelineResult pipeline_result_from_publication(const std::filesystem::path& project,
                                                const project::ProjectMetadata& metadata,
                                                const project::PipelineStateFile& state,
                                                const PublicationOutcome& outcome) {
  PipelineResult r;
  r.projectId = metadata.id;
  r.projectPath = project;
  r.finalPly = outcome.output.final_ply;
  r.fileSize = outcome.output.file_size;
  r.splatCount = outcome.output.splat_count;
  r.inputImages = outcome.output.input_images;
  r.registeredImages = outcome.output.registered_images;
  r.registeredRatio = outcome.output.registered_ratio;
  r.points3d = outcome.output.points3d;
  // A project with no recorded duration reports 0 rather than failing.
  r.durationMs = metadata.duration_ms.value_or(0);
  // The commit time comes first because it is stored in the record, so a rebuild finds the same
  // value. The clock is the last resort, and two builds that reach it would differ.
  if (outcome.transaction.committed_at) {
    r.completedAt = *outcome.transaction.committed_at;
  } else if (metadata.completed_at) {
    r.completedAt = *metadata.completed_at;
  } else {
    r.completedAt = std::chrono::system_clock::now();
  }
  // A checkpoint that does not read carries no warning; the roads refuse it themselves.
  if (auto checkpoint = input_checkpoint_of(state); checkpoint && *checkpoint)
    r.warning = source_adoption_warning(**checkpoint);
  r.logsDirectory = project / "logs";
  // Without a source video the duration stays empty, which is distinct from 0.
  if (state.video) r.videoDurationSeconds = state.video->duration;
  return r;
}

}  // namespace tz::pipeline
