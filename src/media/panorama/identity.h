#pragma once
// Identities of panorama inputs: the content fingerprint (SHA-256 of a file's bytes, streamed
// and cancellable), the source identity of a file or an image folder (SHA-256 of canonical path,
// sizes and modification times, never reading content), and the signature record of the
// re-shoot training cache. Digests are 64 lower-case hexadecimal digits.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files/input_access.h"

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "presets/quality/quality.h"

namespace tz::media {

namespace panorama {

Result<std::string> fingerprint(const std::filesystem::path& path);
// Checks `cancel` before every 64 KiB chunk, the first included.
Result<std::string> fingerprint_cancellable(const std::filesystem::path& path,
                                            const CancellationToken& cancel);

// A file's identity (canonical path, device, inode, size, modification and change time), or the
// folder identity when the path is a directory.
Result<std::string> source_identity(const std::filesystem::path& path);
// The one refusal of an input that is not what was analysed: its source identity now must be
// `analysed`, else "INPUT_CHANGED" "素材文件已发生变化，请重新分析后再生成"; one that cannot be
// computed is "INPUT_CHANGED" with the library error's text.
ServiceResult<void> confirm_source_identity(const std::filesystem::path& path,
                                            std::string_view analysed);
// The same identity of a file already open: the canonical path it was opened at and the
// identity of the open file.
Result<std::string> identity_of(const std::filesystem::path& canonical,
                                const fs::FileIdentity& file);

// The compact signature record of a training cache: [format,"quality",count].
std::string training_cache_signature(uint32_t format, presets::Quality quality, uint64_t count);

}  // namespace panorama

namespace image_projection {

// The identity of an image folder: canonical path bytes, then for every listed image (natural
// order) its name length, name, device, inode, size, modification time and change time in
// nanoseconds. The folder is opened and listed as list_folder_images does (no link followed).
Result<std::string> source_identity(const std::filesystem::path& folder);
// The same identity of an opened folder's images as list_folder_images gives them.
Result<std::string> identity_of(const std::filesystem::path& canonical_folder,
                                const std::vector<fs::FolderEntry>& images);

}  // namespace image_projection

}  // namespace tz::media
