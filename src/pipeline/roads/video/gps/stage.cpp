/*
 * Decides whether a project's reconstruction uses GPS and records that decision in the state file.
 * apply_gps first tries to reuse a saved decision whose fingerprint and input identity still
 * match. Otherwise it saves a pending checkpoint and the manifest, tests the fixes, runs the
 * attempt and saves the outcome. The answer is the GPS model's folder, or none when the caller
 * should stay with the ordinary model. A refused attempt goes through gps_fallback, which saves
 * the refusal so that an unchanged input is not tried again.
 */
#include "pipeline/roads/video/gps/stage.h"

#include <fmt/format.h>

#include <system_error>

#include "core/errors/failure.h"
#include "core/files/atomic_write.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/video/gps/attempt.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;
namespace gps = sfm::gps;

namespace {

// Must name the folder in which gps_attempt leaves its final model, since the reuse check looks
// for the output here.
stdfs::path gps_model(const project::ProjectPaths& paths) {
  return paths.colmap / "gps-v1" / "model";
}

// SHA-256 of the compact [model identity, origin or null].
Result<std::string> input_identity(const stdfs::path& model,
                                   const std::optional<gps::GpsFix>& origin,
                                   const CancellationToken& cancel) {
  TZ_TRY(identity, model_identity(model, cancel));
  json::Value pair = json::Value::array();
  pair.push_back(identity);
  // A missing origin is written as null, so the pair always has two entries and gaining or losing
  // an origin changes the hash.
  pair.push_back(origin ? origin->to_json() : json::Value(nullptr));
  std::string text;
  try {
    text = pair.dump();
  } catch (const std::exception& e) {
    return fail(Error::json(e.what()));
  }
  return crypto::sha256_hex(text);
}

// An origin passed in wins, then the first fix with an altitude, then the first fix of all. If the
// first of three records lacks an altitude and the second has one, the second is taken. The result
// is empty only without records and without a passed origin.
std::optional<gps::GpsFix> manifest_origin(const std::vector<gps::Record>& records,
                                           const std::optional<gps::GpsFix>& passed) {
  if (passed) return passed;
  for (const auto& r : records)
    if (r.fix.altitude) return r.fix;
  if (!records.empty()) return records.front().fix;
  return std::nullopt;
}

}  // namespace

// Tells a refusal by COLMAP from a fault. It needs a normal exit with code 1 and one of the
// phrases in the detail, compared in lower case; a crash, another exit code or a storage failure
// stays an error even if the text would fit.
bool native_alignment_rejected(const Error& error) {
  const EngineProcessFailure* failure = error.engine_failure();
  if (!failure) return false;
  const auto& t = failure->termination;
  if (t.abnormal() || t.exit_code != 1) return false;
  if (failure->kind == "mapper_storage") return false;
  const std::string detail = utf8::ascii_lower(failure->detail);
  for (const char* word : {"alignment failed", "not enough", "insufficient"})
    if (detail.find(word) != std::string::npos) return true;
  return false;
}

void gps_log(const RoadRun& run, std::string_view message, bool warning) {
  if (warning)
    run.warn(PipelineStage::Reconstructing, message);
  else
    run.log(PipelineStage::Reconstructing, message);
}

Status gps_fallback(const RoadRun& run, const project::ProjectManager& manager,
                    const project::ProjectPaths& paths, project::PipelineStateFile& state,
                    std::string_view reason) {
  // The caller must have set state.gps. The state is saved before the warnings are logged, so a
  // failed write is returned without announcing a fallback that was not recorded.
  state.gps->status = "fallback";
  TZ_CHECK(manager.write_state(paths.state_json, state));
  gps_log(run, fmt::format("[GPS] Reverting to the original non-GPS reconstruction: {}", reason),
          true);
  gps_log(run, kGpsDisabledNotice, true);
  return {};
}

Result<std::optional<stdfs::path>> apply_gps(const RoadRun& run,
                                             const project::ProjectManager& manager,
                                             const project::ProjectPaths& paths,
                                             project::PipelineStateFile& state, GpsStageInput input,
                                             const GpsStageOptions& options) {
  using None = std::optional<stdfs::path>;
  const CancellationToken cancel = run.cancel.child();
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (!state.gps || state.gps->version != 1) return None();
  // This fallback holds whatever the records now say, so it is answered before any fingerprint is
  // compared.
  if (state.gps->database_recovery_visual_only && state.gps->status == "fallback") {
    gps_log(run, kGpsDisabledNotice, true);
    return None();
  }
  TZ_TRY(fingerprint, gps::fingerprint(input.records));
  // Stays empty without records, and an absent saved identity is read as empty too, so a project
  // without GPS still matches its own "absent" decision.
  std::string identity;
  if (!input.records.empty()) {
    TZ_TRY(computed, input_identity(input.model, input.origin, cancel));
    identity = std::move(computed);
  }
  const stdfs::path folder = paths.work / "gps";
  const stdfs::path model = gps_model(paths);

  const auto& saved = *state.gps;
  if (saved.fingerprint == fingerprint && saved.input_identity.value_or("") == identity) {
    if (saved.status == "fallback") {
      gps_log(run, kGpsDisabledNotice, true);
      return None();
    }
    if (saved.status == "complete" || saved.status == "matching") {
      // The model on disk is hashed again and must equal the recorded output. If it is missing or
      // changed, control falls out of this block and a new attempt is made.
      auto output = model_identity(model, cancel);
      if (output && saved.output_identity && *saved.output_identity == *output) {
        gps_log(run, "[GPS] Reusing validated local GPS reconstruction cache", false);
        return None(model);
      }
    } else if (saved.status == "absent") {
      return None();
    }
  }

  // At this point a reference counts as valid only when an origin was handed in together with a
  // frozen source; a transform from the attempt can still set it later.
  const bool reference_valid = input.origin.has_value() && input.frozen.has_value();
  gps::Manifest manifest;
  // The origin has to be chosen before the next line moves the records away; after that the
  // manifest is their only holder.
  manifest.origin = manifest_origin(input.records, input.origin);
  manifest.records = std::move(input.records);
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  // A new GPS decision: whatever was trained or validated under the old one no longer stands.
  state.brush_complete = false;
  state.validated_output.reset();
  TZ_TRY(manifest_identity, gps::manifest_identity(manifest));
  gps::Checkpoint checkpoint = gps::Checkpoint::pending();
  checkpoint.fingerprint = fingerprint;
  if (!identity.empty()) checkpoint.input_identity = identity;
  checkpoint.manifest_identity = manifest_identity;
  checkpoint.reference_valid = reference_valid;
  state.gps = checkpoint;
  // Saved before the long work starts, so an interrupted run does not leave the old decision
  // standing beside a changed model.
  TZ_CHECK(manager.write_state(paths.state_json, state));
  TZ_CHECK(fs::atomic_write_json(folder / "manifest.json", manifest.to_json()));

  if (manifest.records.empty()) {
    state.gps->status = "absent";
    TZ_CHECK(manager.write_state(paths.state_json, state));
    return None();
  }
  gps_log(run, "[GPS] detected", false);
  // Safe to dereference: with at least one record, manifest_origin has returned a fix.
  const gps::GpsFix origin = *manifest.origin;
  // There are three outcomes: fully usable fixes become position priors, fixes that are usable
  // only horizontally guide the matching, and anything less falls back.
  const bool usable = gps::usable(manifest.records, origin);
  if (!usable && !gps::horizontal_usable(manifest.records, origin)) {
    TZ_CHECK(gps_fallback(run, manager, paths, state,
                          "insufficient GPS geometry or positioning accuracy"));
    return None();
  }
  if (!options.native_acceptance) {
    TZ_CHECK(
        gps_fallback(run, manager, paths, state, "platform has not passed native GPS acceptance"));
    return None();
  }
  // The last value switches the position priors on. The records are passed by pointer, so the
  // manifest must live until the attempt returns.
  GpsAttemptInput attempt_input{&manifest.records, origin, input.model, input.frozen, usable};
  TZ_TRY(attempted, options.attempt ? options.attempt(run, attempt_input)
                                    : gps_attempt(run, paths, attempt_input));
  if (!attempted) {
    TZ_CHECK(
        gps_fallback(run, manager, paths, state, "native GPS alignment did not pass validation"));
    return None();
  }
  // A transform means the model was georeferenced; without one the fixes only helped matching.
  // Both statuses can be reused on the next run.
  state.gps->status = attempted->transform ? "complete" : "matching";
  if (attempted->transform) state.gps->reference_valid = true;
  state.gps->transform = attempted->transform;
  // The hash is taken from the finished model and saved with the status, because the reuse check
  // accepts neither status without a matching output identity.
  TZ_TRY(output, model_identity(attempted->model, cancel));
  state.gps->output_identity = output;
  TZ_CHECK(manager.write_state(paths.state_json, state));
  gps_log(run,
          usable ? "[GPS] Validated local metric georeference; north and scale are estimates, not "
                   "survey guarantees"
                 : "[GPS] GPS used only for matching candidates; no new geographic orientation or "
                   "metric scale",
          false);
  return None(attempted->model);
}

}  // namespace tz::pipeline::video_road
