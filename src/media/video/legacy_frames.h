#pragma once
// Checks of an older-layout re-shoot source: one flat folder of prepared frames sharing one
// camera, its working COLMAP database and its sparse model must agree with each other and with
// the frame count of the project's checkpoint; the result carries a content digest of exactly the
// files that were checked. Nothing is written; the database is opened immutable after its
// sidecars were found empty.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/crypto.h"
#include "sfm/inputs/direct_input.h"

namespace tz::media {

struct LegacySharedFramesValidation {
  crypto::Digest content_digest{};
  uint64_t frame_count = 0;
  uint64_t registered_images = 0;
};

Result<LegacySharedFramesValidation> validate_legacy_shared_frames(
    const std::filesystem::path& frames, const std::filesystem::path& database,
    const std::filesystem::path& model, uint64_t expected_frames,
    const sfm::ImageInspector& inspector = sfm::inspect_image_header);

// The "-wal" and "-journal" sidecars must be absent or empty regular files.
Status ensure_legacy_database_has_no_pending_writes(const std::filesystem::path& database);

// Feeds kind, name (each with its u64 LE length), the file size (u64 LE) and the contents.
Status update_legacy_content_identity(crypto::Sha256& digest, std::string_view kind,
                                      std::string_view name, const std::filesystem::path& file);

}  // namespace tz::media
