/*
 * Brings the saved progress of a re-shoot back in line with the files on disk. Normalization walks
 * the stages in order, checks the artifacts behind each done flag and clears the flags that no
 * longer hold, along with those that depend on them, then derives the stage to resume from. Older
 * version-2 projects that keep source and new images in one database without a separate base
 * database first go through a stricter set of checks, whose database summary then serves the later
 * steps. An artifact found unusable costs only progress, while other errors end the call with the
 * state unchanged.
 */
#include "pipeline/reshoot/v2_normalization.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "media/images/image_sequence.h"
#include "pipeline/artifacts/checks/database_validation.h"
#include "pipeline/artifacts/checks/validation.h"
#include "pipeline/artifacts/manifest.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

Error untrusted() {
  return sfm::untrusted_artifact();
}

// A recipe image name: non-empty, no NUL, line break, ":", backslash or control character, and
// only normal relative path components.
bool safe_name(const std::string& name) {
  // The explicit length 5 is needed because the set begins with NUL, which would otherwise end the
  // string at once.
  if (name.empty() || !utf8::valid(name) ||
      name.find_first_of(std::string_view("\0\n\r:\\", 5)) != std::string::npos)
    return false;
  // decode_at moves pos forward past each character. The ranges cover the ASCII control
  // characters, DEL and the C1 controls up to 0x9f.
  for (size_t pos = 0; pos < name.size();) {
    const char32_t c = utf8::decode_at(name, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  const stdfs::path p(name);
  if (p.has_root_path()) return false;
  // A trailing slash shows up as an empty last component, so a name such as a/ is refused here, as
  // is a/../b.
  for (const auto& part : p)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

std::set<std::string> union_of(const ReshootRecipeView& r) {
  std::set<std::string> all(r.source_names.begin(), r.source_names.end());
  all.insert(r.new_names.begin(), r.new_names.end());
  return all;
}

std::set<std::string> names_in(const DatabaseImages& images) {
  std::set<std::string> out;
  for (const auto& [name, ids] : images) out.insert(name);
  return out;
}

// model, width and height of one camera row.
struct CameraRow {
  int64_t model = 0;
  int64_t width = 0;
  int64_t height = 0;
};
Result<CameraRow> camera_row(sqlite::Database& db, int64_t camera_id) {
  auto row = [&]() -> Result<CameraRow> {
    TZ_TRY(q, db.prepare("SELECT model,width,height FROM cameras WHERE camera_id=?1"));
    TZ_CHECK(q.bind(1, camera_id));
    TZ_CHECK(q.step_row());
    TZ_TRY(model, q.get_i64(0));
    TZ_TRY(width, q.get_i64(1));
    TZ_TRY(height, q.get_i64(2));
    return CameraRow{model, width, height};
  };
  return row();
}

// Runs with a fresh token that nobody cancels, so the validation runs to its own end.
Result<sfm::DatabaseSummary> validated_database(const stdfs::path& database) {
  return validate_database_cancellable(database, CancellationToken());
}

// Cross-checks recipe, database, prepared images, masks and base model for the combined layout,
// cheapest first: names and counts, then the database, then each image file. The returned summary
// lets the caller skip a second validation of the same database.
Result<sfm::DatabaseSummary> combined_checks(const project::ProjectPaths& paths,
                                             const project::ReshootState& reshoot,
                                             const ReshootRecipeView& recipe,
                                             const project::PipelineStateFile& state) {
  if (reshoot.colmap_input_version != 2u) return fail(untrusted());
  std::set<std::string> exact;
  std::set<std::string> folded;
  // Both lists share the two sets, so a name repeated within a list or across them is refused. The
  // lower-cased set also refuses A.jpg beside a.jpg, which would be one file on a case-insensitive
  // file system.
  for (const auto* list : {&recipe.source_names, &recipe.new_names})
    for (const std::string& name : *list)
      if (!safe_name(name) || !exact.insert(name).second ||
          !folded.insert(utf8::ascii_lower(name)).second)
        return fail(untrusted());
  if (recipe.source_names.empty() || recipe.source_names.size() != reshoot.source_image_count)
    return fail(untrusted());
  // The extracted count covers both lists: 40 source and 10 new images need extracted_frames to be
  // 50.
  if (reshoot.supplemental_frames_complete &&
      (recipe.new_names.empty() || recipe.new_names.size() != reshoot.reshoot_frame_count ||
       !state.frames || state.frames->extracted_frames != exact.size()))
    return fail(untrusted());

  const stdfs::path database = paths.colmap / "database.db";
  TZ_TRY(summary, validated_database(database));
  const std::set<std::string> present = names_in(summary.images);
  // Every source image must be in the database and nothing outside the recipe may be. New images
  // may still be partly absent until their features are marked complete, when the two sets must be
  // equal.
  for (const std::string& name : recipe.source_names)
    if (!present.contains(name)) return fail(untrusted());
  for (const std::string& name : present)
    if (!exact.contains(name)) return fail(untrusted());
  if (reshoot.supplemental_features_complete && present != exact) return fail(untrusted());

  TZ_TRY(db, sfm::open_immutable_database(database));
  for (const auto& [name, ids] : summary.images) {
    TZ_TRY(frame, inspect_named_image(paths.frames, name));
    TZ_TRY(copy, inspect_named_image(paths.colmap_frames, name));
    // Both prepared copies must be upright and equal in size, and the camera row must match, since
    // keypoints and camera parameters are in pixels of that size.
    if (frame.orientation != 1 || copy.orientation != 1 || frame.width != copy.width ||
        frame.height != copy.height)
      return fail(untrusted());
    TZ_TRY(camera, camera_row(db, ids.second));
    if (camera.width != frame.width || camera.height != frame.height) return fail(untrusted());
    const stdfs::path mask = paths.masks / (name + ".png");
    // With alpha, a mask is required for each image; without it, a mask is checked only if it
    // exists.
    bool check_mask = reshoot.has_alpha;
    if (!check_mask) {
      TZ_TRY(exists, optional_file(mask));
      check_mask = exists;
    }
    if (check_mask)
      if (auto ok = media::validate_binary_mask(mask, frame.width, frame.height); !ok)
        return fail(image_validation_error(ok.error()));
  }
  TZ_TRY(base, sfm::read_model_with_observation_policy(paths.colmap / "base-model",
                                                       sfm::ObservationPolicy::Strict));
  // Only source names are allowed here, because the base model stands for the reconstruction
  // before any new image was added.
  TZ_CHECK(validate_legacy_v2_model(
      db, summary.images, base.first,
      std::set<std::string>(recipe.source_names.begin(), recipe.source_names.end())));
  return summary;
}

// Reads a usable value or none; other errors propagate.
template <class T>
Result<std::optional<T>> usable(Result<T> r) {
  return usable_validation(std::move(r), CancellationToken());
}

}  // namespace

ReshootRecipeView read_reshoot_recipe(const project::ReshootRecipe& recipe) {
  ReshootRecipeView out;
  out.version = recipe.version;
  out.source_names = recipe.source_names;
  out.new_names = recipe.new_names;
  out.full_reconstruction = recipe.actual.reconstruction == project::ReconstructionMode::Full;
  out.reconstruction_fallbacks = recipe.reconstruction_fallbacks;
  out.training_fallbacks = recipe.training_fallbacks;
  return out;
}

Result<std::optional<sfm::DatabaseSummary>> legacy_v2_combined_database(
    const project::ProjectPaths& paths, const project::ReshootState& reshoot,
    const ReshootRecipeView& recipe, const project::PipelineStateFile& state) {
  struct stat st {};
  // lstat also sees a dangling link, so any entry of this name means the separate layout and
  // yields none. Only ENOENT goes on to the combined checks; another errno is a real failure and
  // is returned.
  if (::lstat((paths.colmap / "base-database.db").c_str(), &st) == 0)
    return std::optional<sfm::DatabaseSummary>();
  if (errno != ENOENT) return fail_errno(errno);
  return usable(combined_checks(paths, reshoot, recipe, state));
}

// Every camera and image of the model must agree with the database, but not the reverse: database
// images that were never registered are fine.
Status validate_legacy_v2_model(sqlite::Database& db, const DatabaseImages& images,
                                const sfm::Model& model, const std::set<std::string>& allowed) {
  for (const auto& camera : model.cameras) {
    TZ_TRY(row, camera_row(db, camera.id));
    if (row.model != camera.model_id || row.width != static_cast<int64_t>(camera.width) ||
        row.height != static_cast<int64_t>(camera.height))
      return fail(untrusted());
  }
  for (const auto& image : model.images) {
    // The name must lead to the same image id and camera id on both sides, as the keypoint lookup
    // below goes by id.
    auto it = images.find(image.name);
    if (!allowed.contains(image.name) || it == images.end() || it->second.first != image.id ||
        it->second.second != image.camera_id)
      return fail(untrusted());
    TZ_TRY(q, db.prepare("SELECT rows,cols,data FROM keypoints WHERE image_id=?1"));
    TZ_CHECK(q.bind(1, static_cast<int64_t>(image.id)));
    TZ_CHECK(q.step_row());
    TZ_TRY(rows, q.get_i64(0));
    TZ_TRY(cols, q.get_i64(1));
    TZ_TRY(blob, q.get_opt_blob(2));
    // A null blob counts as empty, so an image with zero rows and no observations passes.
    const std::span<const uint8_t> data = blob.value_or(std::span<const uint8_t>());
    // The column count is checked before the product is formed. The data holds 4-byte values, so 2
    // rows of 6 columns need exactly 48 bytes, and the copies below stay inside the blob.
    if (rows < 0 || static_cast<uint64_t>(rows) != image.observations.size() ||
        !sfm::keypoint_columns_valid(cols) ||
        data.size() != static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * 4)
      return fail(untrusted());
    for (size_t i = 0; i < image.observations.size(); ++i) {
      float xy[2];
      // Only the first two columns, x and y, are compared; with 6 columns row 2 starts at byte 48.
      // memcpy is used because the blob need not be aligned for float.
      std::memcpy(xy, data.data() + i * static_cast<size_t>(cols) * 4, sizeof xy);
      const auto& o = image.observations[i];
      // The 0.001 pixel tolerance allows for rounding between the stored floats and the model's
      // coordinates. NaN needs its own test, since every comparison with it is false and it would
      // pass.
      if (!std::isfinite(xy[0]) || !std::isfinite(xy[1]) || std::fabs(xy[0] - o.x) > 0.001 ||
          std::fabs(xy[1] - o.y) > 0.001)
        return fail(untrusted());
    }
  }
  return {};
}

// Looks for models in the folder itself and its direct subfolders, such as sparse/0 and sparse/1.
// Each one found must pass, and finding none is an error too.
Status validate_legacy_v2_models(const stdfs::path& folder, const stdfs::path& database,
                                 const DatabaseImages& images,
                                 const std::set<std::string>& allowed) {
  TZ_TRY(db, sfm::open_immutable_database(database));
  std::vector<stdfs::path> candidates{folder};
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail_errno(ec.value());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_errno(ec.value());
    // symlink_status does not follow links, so a linked directory is not searched.
    const auto type = it->symlink_status(ec).type();
    if (ec) return fail_errno(ec.value());
    if (type == stdfs::file_type::directory) candidates.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without seeing
  // the error and it has to be tested once more here.
  if (ec) return fail_errno(ec.value());
  bool found = false;
  for (const stdfs::path& candidate : candidates) {
    TZ_TRY(bin, optional_file(candidate / "cameras.bin"));
    TZ_TRY(txt, optional_file(candidate / "cameras.txt"));
    if (!bin && !txt) continue;
    found = true;
    TZ_TRY(model, sfm::read_model(candidate));
    TZ_CHECK(validate_legacy_v2_model(db, images, model, allowed));
  }
  if (!found) return fail(untrusted());
  return {};
}

// Works on a copy and assigns it only at the end, so an error on the way leaves the caller's state
// as it was. Done flags are only cleared here, never set. The result tells whether the comparison
// form changed.
Result<bool> normalize_reshoot_v2(const project::ProjectPaths& paths,
                                  project::PipelineStateFile& state) {
  if (!state.reshoot || !state.reshoot->recipe) return false;
  project::PipelineStateFile copy = state;
  project::ReshootState& r = *copy.reshoot;
  const ReshootRecipeView recipe = read_reshoot_recipe(*r.recipe);
  const std::string before = project::reshoot_comparison_form(copy);

  std::optional<sfm::DatabaseSummary> combined;
  if (recipe.version == 2 && !copy.inputs && r.source_snapshot_complete) {
    TZ_TRY(c, legacy_v2_combined_database(paths, r, recipe, copy));
    combined = std::move(c);
  }

  // The source snapshot and the supplemental frames, and the working database they back.
  std::optional<sfm::DatabaseSummary> working;
  bool base_ok = r.source_snapshot_complete;
  // A combined summary already vouches for the base model, the database and the source images, so
  // these checks apply only when there is none. They stop at the first failure, which sends the
  // run back to the source snapshot.
  if (base_ok && !combined) {
    TZ_TRY(model, valid_model_root(paths.colmap / "base-model"));
    base_ok = model;
    if (base_ok) {
      TZ_TRY(base, usable(validated_database(paths.colmap / "base-database.db")));
      base_ok = base.has_value();
    }
    if (base_ok) {
      TZ_TRY(names, prepared_names_exist(paths, recipe.source_names));
      base_ok = names;
    }
    if (!base_ok) r.source_snapshot_complete = false;
  }
  // An empty list of new names clears the flag too, since a re-shoot without new frames cannot
  // have finished extracting them.
  if (base_ok && r.supplemental_frames_complete && !recipe.new_names.empty()) {
    TZ_TRY(frames, prepared_names_exist(paths, recipe.new_names));
    r.supplemental_frames_complete = frames;
  } else {
    r.supplemental_frames_complete = false;
  }
  if (base_ok && r.supplemental_frames_complete) {
    if (combined) {
      working = combined;
    } else {
      TZ_TRY(w, usable(validated_database(paths.colmap / "database.db")));
      working = std::move(w);
    }
  }

  const std::set<std::string> all = union_of(recipe);
  // The working database must hold exactly the source and new names, one missing or one extra
  // clears the flag. Matching rests on these features, so it falls with them.
  if (!(r.supplemental_features_complete && r.supplemental_frames_complete && working &&
        names_in(working->images) == all)) {
    r.supplemental_features_complete = false;
    r.incremental_matching_complete = false;
  }

  bool reconstruction_ok = r.incremental_matching_complete && r.incremental_reconstruction_complete;
  if (reconstruction_ok) {
    const stdfs::path folder =
        paths.colmap / (recipe.full_reconstruction ? "sparse-full" : "sparse");
    TZ_TRY(valid, valid_model_root(folder));
    reconstruction_ok = valid;
    if (reconstruction_ok && combined) {
      // working is set at this point: without it the matching flag would have been cleared above
      // and reconstruction_ok would be false. An invalid model only clears the flag, while any
      // other error ends the call.
      auto checked =
          validate_legacy_v2_models(folder, paths.colmap / "database.db", working->images, all);
      if (!checked && !invalid_artifact_error(checked.error())) return fail(checked.error());
      reconstruction_ok = checked.has_value();
    }
  }
  if (!reconstruction_ok) {
    r.incremental_reconstruction_complete = false;
    // The GPS decision fell with the reconstruction it was made for; a run that asked for GPS
    // assistance still asks, so the next reconstruction is aligned afresh.
    if (copy.gps) copy.gps = project::GpsCheckpoint::pending();
    // The splats were trained on the reconstruction that has just been rejected, so they fall with
    // it.
    copy.brush_complete = false;
  }

  if (copy.brush_complete) {
    // The folder name carries both fallback counts, so one reconstruction fallback and no training
    // fallback look in attempt-1-0, not in the result of an earlier attempt.
    TZ_TRY(candidate,
           valid_brush_candidate(paths.brush / fmt::format("attempt-{}-{}",
                                                           recipe.reconstruction_fallbacks,
                                                           recipe.training_fallbacks)));
    copy.brush_complete = candidate;
  }

  using S = project::PipelineStage;
  // The stage is the first one whose flag is not set: with features done and matching not, the run
  // resumes at Matching. Once reconstruction is complete it is TrainingSplats, whether or not
  // brush_complete holds.
  if (!(r.source_snapshot_complete && r.supplemental_frames_complete))
    copy.stage = S::ExtractingFrames;
  else if (!r.supplemental_features_complete)
    copy.stage = S::ExtractingFeatures;
  else if (!r.incremental_matching_complete)
    copy.stage = S::Matching;
  else
    copy.stage = r.incremental_reconstruction_complete ? S::TrainingSplats : S::Reconstructing;

  const bool changed = project::reshoot_comparison_form(copy) != before;
  state = std::move(copy);
  return changed;
}

}  // namespace tz::pipeline
