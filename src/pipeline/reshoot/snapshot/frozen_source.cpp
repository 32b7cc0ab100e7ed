/*
 * Works out which source batch a prepared image came from and which preparation version applies to
 * it. source_preparation_policies() is the outer step: with an input checkpoint it asks
 * frozen_source_batches() for the batches of a source and merges their names into one map, and
 * without one it lists the frames folder and gives the images a common policy. For the frozen
 * source, the batches come from the snapshot's context.json, which is parsed only after its type,
 * size and digest match the snapshot's metadata. Contradictions between the state, the snapshot
 * and the name lists are errors and are not repaired.
 */
#include "pipeline/reshoot/snapshot/frozen_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"
#include "sfm/inputs/reshoot_snapshot.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// Upper bound for reading context.json into memory, 256 MiB or 268435456 bytes.
constexpr uint64_t kContextLimit = 256ull << 20;

constexpr auto projection_codec =
    json::text_codec(&media::to_json_string, &media::video_projection_from_json);

// The key strings are the format of the batches inside context.json, so renaming one here breaks
// the reading of snapshots that already exist.
constexpr auto kBatch = json::record<FrozenReshootSourceBatch>(
    "FrozenReshootSourceBatch", json::array_form, json::field("id", &FrozenReshootSourceBatch::id),
    json::field("identity", &FrozenReshootSourceBatch::identity),
    json::field("names", &FrozenReshootSourceBatch::names),
    json::field("projection", &FrozenReshootSourceBatch::projection, json::required,
                projection_codec),
    json::field("cameraIds", &FrozenReshootSourceBatch::camera_ids, json::defaulted),
    json::field("panoramaRecords", &FrozenReshootSourceBatch::panorama_records, json::defaulted),
    json::field("video", &FrozenReshootSourceBatch::video, json::defaulted),
    json::field("ordinaryImagePreparationVersion",
                &FrozenReshootSourceBatch::ordinary_image_preparation_version, json::omitted));

// sourceBatches may be missing from a context; it then reads as empty, and frozen_source_batches()
// falls back to a single batch. A missing reshootEligible reads as true.
constexpr auto kContext = json::record<FrozenReshootSourceContext>(
    "FrozenReshootSourceContext", json::array_form,
    json::field("sourceIdentity", &FrozenReshootSourceContext::source_identity),
    json::field("names", &FrozenReshootSourceContext::names),
    json::field("panoramaRecords", &FrozenReshootSourceContext::panorama_records),
    json::field("sourceBatches", &FrozenReshootSourceContext::source_batches, json::defaulted),
    json::field("reshootEligible", &FrozenReshootSourceContext::reshoot_eligible,
                json::defaulted_by(+[] { return true; })),
    json::field("generationPolicy", &FrozenReshootSourceContext::generation_policy, json::nullable),
    json::field("configuration", &FrozenReshootSourceContext::configuration, json::nullable),
    json::field("gps", &FrozenReshootSourceContext::gps, json::nullable),
    json::field("transform", &FrozenReshootSourceContext::transform));

Error inconsistent() {
  return Error::message("Reshoot snapshot source mapping is inconsistent");
}
Error unsupported_policy() {
  return Error::message("Unsupported source image preparation policy");
}

bool distinct(const std::vector<std::string>& names) {
  return std::set<std::string>(names.begin(), names.end()).size() == names.size();
}

}  // namespace

TZ_JSON_RECORD(FrozenReshootSourceBatch, kBatch)
TZ_JSON_RECORD(FrozenReshootSourceContext, kContext)

FrozenReshootSourceBatch batch_from_checkpoint(const SourceCheckpoint& source) {
  FrozenReshootSourceBatch b;
  b.id = source.id;
  b.identity = source.identity;
  b.names = source.names;
  b.projection = source.projection;
  b.camera_ids = source.cameraIds;
  b.panorama_records = source.panoramaRecords;
  // A batch keeps just the fact that the source had a video, which is enough for
  // validate_batch_preparation().
  b.video = source.video.has_value();
  b.ordinary_image_preparation_version = source.ordinaryImagePreparationVersion;
  return b;
}

Status validate_batch_preparation(const FrozenReshootSourceBatch& batch) {
  // A batch without a version has nothing to check. With one, it must be version 1 on perspective
  // images that did not come from a video.
  if (!batch.ordinary_image_preparation_version) return {};
  if (*batch.ordinary_image_preparation_version != 1 || batch.video ||
      batch.projection != media::VideoProjection::Perspective)
    return fail(unsupported_policy());
  return {};
}

Result<std::vector<FrozenReshootSourceBatch>> frozen_source_batches(
    const stdfs::path& project, const project::PipelineStateFile& state,
    const SourceCheckpoint& source) {
  // A source other than the frozen one is its own single batch, and the snapshot is not touched
  // for it.
  if (source.id != kFrozenSourceId) {
    FrozenReshootSourceBatch b = batch_from_checkpoint(source);
    TZ_CHECK(validate_batch_preparation(b));
    return std::vector<FrozenReshootSourceBatch>{std::move(b)};
  }
  // The frozen source can combine several batches with different versions, so one version for the
  // whole source is refused; the versions are taken from the batches.
  if (source.ordinaryImagePreparationVersion)
    return fail_message("Invalid inherited image preparation policy");
  const stdfs::path folder = project / "work" / sfm::kSnapshotFolderName;
  const std::optional<std::string> bound =
      state.reshoot ? state.reshoot->snapshot_v3_identity : std::nullopt;
  // With no bound identity there must be no snapshot either: a manifest on disk or a ready flag in
  // the state contradicts that. lstat makes even a dangling link count as a manifest.
  if (!bound) {
    struct stat st {};
    const stdfs::path manifest = folder / sfm::kSnapshotManifestName;
    if (::lstat(manifest.c_str(), &st) == 0) return fail(inconsistent());
    // ENOENT is the one expected outcome. Another error, such as a denied permission, leaves open
    // whether a manifest exists and is passed on.
    if (errno != ENOENT) return fail_errno(errno);
    if (state.reshoot && state.reshoot->snapshot_v3_ready) return fail(inconsistent());
    return std::vector<FrozenReshootSourceBatch>{batch_from_checkpoint(source)};
  }
  TZ_TRY(snapshot, sfm::load_bound_snapshot_metadata(folder, *bound));
  auto asset = std::find_if(
      snapshot.assets.begin(), snapshot.assets.end(),
      [](const sfm::SnapshotAsset& a) { return a.relative_path == "source/context.json"; });
  if (asset == snapshot.assets.end()) return fail(inconsistent());
  const stdfs::path context_file = folder / "source" / "context.json";
  struct stat st {};
  if (::lstat(context_file.c_str(), &st) != 0) return fail_errno(errno);
  // The size is compared before reading, so a file of the wrong length is turned away without
  // being loaded. lstat reports a symbolic link as such, which fails the regular-file test.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != asset->file_size)
    return fail(inconsistent());
  TZ_TRY(text, fs::read_file_nofollow(context_file, kContextLimit));
  // The digest is taken over the bytes that are then read, so nothing changes between the two.
  if (crypto::sha256_hex(text) != asset->sha256) return fail(inconsistent());
  TZ_TRY(context, json::from_text<FrozenReshootSourceContext>(text));

  // Comparing sets ignores order but would also hide repeats: a, a, b and a, b are equal as sets.
  // The distinct() tests come first to rule that out.
  if (!distinct(source.names) || !distinct(context.names) ||
      std::set<std::string>(source.names.begin(), source.names.end()) !=
          std::set<std::string>(context.names.begin(), context.names.end()))
    return fail(inconsistent());
  if (context.source_batches.empty())
    return std::vector<FrozenReshootSourceBatch>{batch_from_checkpoint(source)};
  // The batches must split the source's names exactly. For the names a, b, c, the batches [a, b]
  // and [c] pass, [a, b] and [b, c] fail on the second b, and [a, b] alone fails the final
  // comparison.
  std::set<std::string> seen;
  for (const FrozenReshootSourceBatch& b : context.source_batches) {
    TZ_CHECK(validate_batch_preparation(b));
    if (b.names.empty()) return fail(inconsistent());
    for (const std::string& n : b.names)
      if (!seen.insert(n).second) return fail(inconsistent());
  }
  if (seen != std::set<std::string>(source.names.begin(), source.names.end()))
    return fail(inconsistent());
  return context.source_batches;
}

Result<std::map<std::string, std::optional<uint32_t>>> source_preparation_policies(
    const stdfs::path& project, const project::PipelineStateFile& state) {
  const stdfs::path frames = project / "work" / "frames";
  std::map<std::string, std::optional<uint32_t>> out;
  TZ_TRY(inputs, input_checkpoint_of(state));
  if (!inputs) {
    const auto top = state.ordinary_image_preparation_version;
    // An unknown version is refused even if the project's kind of input means that it would not be
    // applied.
    if (top && *top != 1) return fail(unsupported_policy());
    // The version holds for perspective image projects without a panorama. Otherwise the images
    // are still listed, but with an empty policy: version 1 on a panorama project gives no image a
    // version.
    const bool applies = state.video_projection == media::VideoProjection::Perspective &&
                         !state.panorama && state.input_type == project::ProjectInputType::Images;
    const std::optional<uint32_t> policy = applies ? top : std::nullopt;
    // The project's own images, as every other reader of the frames folder lists them.
    TZ_TRY(images, media::list_images(frames));
    for (const stdfs::path& image : images) {
      const std::string name = image.filename().string();
      if (name.empty() || !utf8::valid(name)) return fail(Error::unsupported_path(image));
      out[name] = policy;
    }
    return out;
  }
  const auto own = inputs->ordinaryImagePreparationVersion;
  const auto top = state.ordinary_image_preparation_version;
  // The checkpoint and the state must agree: both without a version, or both with 1. A 1 on one
  // side alone is refused.
  if (own.has_value() != top.has_value() || (own && (*own != 1 || *top != 1)))
    return fail(unsupported_policy());
  for (const SourceCheckpoint& source : inputs->sources) {
    // A new source may carry a version only if the checkpoint has the same one, while a source
    // without a version passes even when the checkpoint has 1. The frozen source is left to
    // frozen_source_batches(), which has its own rule.
    if (source.id != kFrozenSourceId && source.ordinaryImagePreparationVersion &&
        (!own || *own != *source.ordinaryImagePreparationVersion))
      return fail(unsupported_policy());
    TZ_TRY(batches, frozen_source_batches(project, state, source));
    for (const FrozenReshootSourceBatch& b : batches)
      for (const std::string& name : b.names) {
        // Called just for its failure: a name that cannot be turned into a path under the frames
        // folder ends the call, and the path itself is dropped.
        TZ_TRY(path, sfm::image_path(frames, name));
        (void)path;
        // emplace does not overwrite, so a name that two sources share is reported here and does
        // not silently take the policy of either.
        if (!out.emplace(name, b.ordinary_image_preparation_version).second)
          return fail_message("Prepared image names are unsafe or duplicated");
      }
  }
  return out;
}

}  // namespace tz::pipeline
