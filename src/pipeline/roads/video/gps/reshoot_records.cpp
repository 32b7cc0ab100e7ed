/*
 * Gathers the GPS records of a re-shoot in two halves, kept source images first and new
 * photographs after them. The first half comes from the source project's manifest if it still
 * matches that project's checkpoint, and is collected from the prepared frames if that yields no
 * record. The second half is always read from photographs, paired with their new names by
 * position.
 */
#include "pipeline/roads/video/gps/reshoot_records.h"

#include <set>

#include "core/files/fs.h"
#include "core/records/json.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"
#include "project/store/manager.h"

namespace tz::pipeline::video_road {

namespace stdfs = std::filesystem;

namespace {

// Records files are small; a larger one is not a manifest this program wrote.
constexpr uint64_t kMaxRecordBytes = 64ull << 20;

// The source's manifest when it is still the one its GPS decision recorded; none otherwise.
Result<std::optional<sfm::gps::Manifest>> validated_manifest(
    const stdfs::path& source, std::optional<sfm::gps::Checkpoint>& checkpoint) {
  using None = std::optional<sfm::gps::Manifest>;
  // A missing, unreadable or outdated source file is no error: it gives none, and the caller reads
  // the frames instead.
  auto state = project::ProjectManager::read_state(source / "state.json");
  if (!state || !state->gps) return None();
  // Filled before the manifest is checked, so the caller may rely on it only when a manifest is
  // returned.
  checkpoint = state->gps;
  auto text = fs::read_file(source / "work" / "gps" / "manifest.json", kMaxRecordBytes);
  if (!text) return None();
  auto doc = json::parse(*text);
  if (!doc) return None();
  auto manifest = sfm::gps::Manifest::from_json(*doc);
  if (!manifest || manifest->version != 1) return None();
  // Two comparisons are needed: the fingerprint covers the records, the identity is taken from the
  // manifest as a whole. A checkpoint without a recorded identity cannot confirm the manifest and
  // is refused.
  TZ_TRY(fingerprint, sfm::gps::fingerprint(manifest->records));
  if (fingerprint != checkpoint->fingerprint) return None();
  TZ_TRY(identity, sfm::gps::manifest_identity(*manifest));
  if (!checkpoint->manifest_identity || *checkpoint->manifest_identity != identity) return None();
  return std::optional(std::move(*manifest));
}

}  // namespace

stdfs::path reshoot_inputs_folder(const project::ProjectPaths& paths) {
  return paths.work / "reshoot-inputs";
}

Result<ReshootGpsRecords> reshoot_records(const project::ProjectMetadata& metadata,
                                          const project::ProjectPaths& paths,
                                          const std::vector<std::string>& source_names,
                                          const std::vector<std::string>& new_names,
                                          const CancellationToken& cancel) {
  ReshootGpsRecords out;
  if (metadata.reshoot && !metadata.reshoot->source_project_path.empty()) {
    std::optional<sfm::gps::Checkpoint> checkpoint;
    TZ_TRY(manifest, validated_manifest(metadata.reshoot->source_project_path, checkpoint));
    if (manifest) {
      // The records are used either way, but the origin is taken over only from a decision that
      // completed or had a valid reference.
      if (checkpoint->status == "complete" || checkpoint->reference_valid)
        out.origin = manifest->origin;
      const std::set<std::string> kept(source_names.begin(), source_names.end());
      for (auto& record : manifest->records)
        if (kept.contains(record.name)) out.records.push_back(std::move(record));
    }
  }
  // Also reached when the manifest is valid but names none of the kept images; an origin taken
  // from it above stays set.
  if (out.records.empty()) {
    std::vector<std::pair<std::string, stdfs::path>> pairs;
    pairs.reserve(source_names.size());
    for (const std::string& name : source_names) pairs.emplace_back(name, paths.frames / name);
    TZ_TRY(collected, sfm::gps::collect(pairs, cancel));
    out.records = std::move(collected);
  }
  const stdfs::path kept = reshoot_inputs_folder(paths);
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the folder does not count as the
  // run's copies.
  const bool taken = stdfs::is_directory(stdfs::symlink_status(kept, ec));
  TZ_TRY(files, media::list_images(taken ? kept : metadata.source_path));
  // Names and files are joined by index below, so a different count would give photographs the
  // wrong names or read past the end of the names.
  if (files.size() != new_names.size())
    return fail_message(std::string(media::kSourceChangedMessage));
  std::vector<std::pair<std::string, stdfs::path>> pairs;
  pairs.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) pairs.emplace_back(new_names[i], std::move(files[i]));
  TZ_TRY(added, sfm::gps::collect(pairs, cancel));
  for (auto& record : added) out.records.push_back(std::move(record));
  return out;
}

}  // namespace tz::pipeline::video_road
