#pragma once
// Deletion bitmaps of a project's model edits: one file per editing revision, "deleted-{r}.mask"
// in the project's `edits` folder, a 52-byte header (magic "VRKMASK\0", version, revision,
// Gaussian count, deleted count, bitmap length, FNV-1a 64 checksum) followed by one bit per
// Gaussian. Writes are crash-safe (temporary file, fsync, rename); reads check the file against
// the saved editing record and fail closed. The `edits` folder is never followed through a
// symbolic link.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "splat/edits/editing.h"

namespace tz::splat {

inline constexpr size_t kMaskHeaderSize = 52;

std::filesystem::path mask_path(const std::filesystem::path& project, uint64_t revision);

// FNV-1a 64 of the bytes.
uint64_t fnv1a64(std::string_view bytes);

// Number of set bits of a bitmap of exactly ceil(n / 8) bytes with no spare bit set.
Result<uint64_t> count_deleted(std::string_view bitmap, uint64_t gaussian_count);

// Writes the bitmap of `revision` and gives its path.
Result<std::filesystem::path> write_mask_atomic(const std::filesystem::path& project,
                                                uint64_t revision, uint64_t gaussian_count,
                                                std::string_view bitmap);

// The bitmap of the record's revision, checked against the record; ceil(n / 8) zero bytes when
// the record has neither a revision nor deletions.
Result<std::string> read_mask(const std::filesystem::path& project,
                              const splat::GaussianEditing& editing);

// Removes every "*.mask" file of the project except the kept revision's. Never fails.
void cleanup_old_masks(const std::filesystem::path& project, uint64_t keep_revision);

// Removes the whole `edits` folder (a symbolic link in its place is unlinked, never followed).
Status remove_edit_files(const std::filesystem::path& project);

}  // namespace tz::splat
