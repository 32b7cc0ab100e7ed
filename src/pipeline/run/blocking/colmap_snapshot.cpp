/*
 * Compares a project's prepared frames, COLMAP copies and masks with what the project recorded,
 * and counts what it found. The pool entry moves the snapshot into a job that runs the blocking
 * entry, which picks one of three checks: the versioned one here, or one by saved names or by
 * expected count from the media code. The versioned check settles the name sets of both folders
 * first and then goes image by image, so a missing or extra file is refused before any picture is
 * inspected.
 */
#include "pipeline/run/blocking/colmap_snapshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "core/text/utf8.h"
#include "image/metadata/inspect.h"
#include "media/images/sfm_derivatives.h"
#include "pipeline/road_run/context.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNamesDiffer = "原项目的输入图片记录与已准备图片数量不一致";

// The listed images of `folder` must be exactly the snapshot's names.
Status same_names(const stdfs::path& folder, const std::set<std::string>& names) {
  TZ_TRY(listed, media::list_images(folder));
  std::set<std::string> found;
  for (const stdfs::path& p : listed) {
    const std::string name = p.filename().string();
    if (!utf8::valid(name)) return fail(Error::unsupported_path(p));
    found.insert(name);
  }
  // Set equality refuses both a file the record lacks and a recorded name without a file.
  if (found != names)
    return fail_message("Prepared image set does not match the saved image names");
  return {};
}

// The mask of an image: none, or one regular file (links are not followed).
Result<bool> mask_present(const stdfs::path& mask) {
  struct stat st {};
  // lstat looks at the link itself, so even a link to a regular file is refused below. Only a
  // missing entry counts as no mask; other errors end the check.
  if (::lstat(mask.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode)) return fail(Error::unsupported_path(mask));
  return true;
}

}  // namespace

Result<media::PreparedImageSequence> validate_versioned_colmap_image_snapshot(
    const PreparedFolders& folders, const PreparedImageVersions& versions, bool masks_required,
    const CancellationToken& cancel) {
  std::set<std::string> names, lowered;
  for (const auto& [name, version] : versions) {
    names.insert(name);
    // The map already keeps exact names apart, so this insert fails only for names that differ in
    // ASCII case, such as A.jpg and a.jpg.
    if (!lowered.insert(utf8::ascii_lower(name)).second)
      return fail_message("Prepared image names are unsafe or duplicated");
  }
  if (names.empty()) return fail_message("Prepared image names are unsafe or duplicated");
  TZ_CHECK(same_names(folders.frames, names));
  TZ_CHECK(same_names(folders.colmap_frames, names));

  media::PreparedImageSequence out;
  for (const auto& [name, version] : versions) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    TZ_TRY(frame, sfm::image_path(folders.frames, name));
    TZ_TRY(copy, sfm::image_path(folders.colmap_frames, name));
    // The suffix follows the whole name: the mask of frame_1.jpg is frame_1.jpg.png.
    const stdfs::path mask = folders.masks / (name + ".png");
    TZ_TRY(facts, image::inspect_image(frame));
    TZ_TRY(has_mask, mask_present(mask));
    if (has_mask) ++out.mask_count;
    out.has_masks = out.has_masks || facts.has_alpha;
    if (version) {
      if (*version != 1) return fail_message("Unsupported source image preparation policy");
      // A derivative is checked together with its mask in this one call, so the plain-copy and
      // mask checks below are skipped for it.
      TZ_CHECK(media::validate_ordinary_sfm_derivatives(frame, copy, mask, cancel));
      continue;
    }
    TZ_CHECK(media::validate_colmap_frame_copy(frame, copy));
    // A mask that is required, or called for by alpha, goes to validation even when none was
    // found; an optional one is validated once it exists.
    if (masks_required || facts.has_alpha || has_mask) {
      // The mask has the stored size: the displayed size turned back for orientations 5 to 8.
      const bool turned = facts.orientation >= 5 && facts.orientation <= 8;
      // With orientation 6 and a displayed size of 3000×4000, the mask must be 4000×3000.
      TZ_CHECK(media::validate_binary_mask(mask, turned ? facts.height : facts.width,
                                           turned ? facts.width : facts.height));
    }
  }
  out.image_count = versions.size();
  return out;
}

Result<media::PreparedImageSequence> validate_current_colmap_input_snapshot_blocking(
    const ColmapInputSnapshot& s) {
  const PreparedFolders& f = s.folders;
  if (s.versioned) {
    if (s.saved_names) {
      // Comparing as sets ignores the order and repeats of the saved list.
      std::set<std::string> saved(s.saved_names->begin(), s.saved_names->end());
      std::set<std::string> snapshot;
      for (const auto& [name, version] : s.versions) snapshot.insert(name);
      if (saved != snapshot) return fail_message(std::string(kNamesDiffer));
    }
    // The check's own token, never cancelled: once begun, the check answers for every image.
    const CancellationToken own;
    return validate_versioned_colmap_image_snapshot(f, s.versions, s.masks_required, own);
  }
  if (s.saved_names)
    return media::validate_prepared_image_names(f.frames, f.colmap_frames, f.masks, *s.saved_names,
                                                s.masks_required);
  // Without versions or names, only the expected count and the name prefix are left to check
  // against.
  return media::validate_named_sequence_with_cancellation(
      f.frames, f.colmap_frames, f.masks, s.expected_images, s.masks_required, "frame_", nullptr);
}

Result<media::PreparedImageSequence> validate_current_colmap_input_snapshot(
    ColmapInputSnapshot snapshot) {
  return run_blocking("校验 COLMAP 图片快照失败：{}", [snapshot = std::move(snapshot)] {
    return validate_current_colmap_input_snapshot_blocking(snapshot);
  });
}

}  // namespace tz::pipeline
