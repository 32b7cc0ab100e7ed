#pragma once
// The offline vocabulary tree of the COLMAP engine folder: its expected identity (path, length,
// SHA-256) from the runtime lock record built into the program, where it lies beside the COLMAP
// program, and the check of length and digest that runs before every loop detection, re-shoot
// matching or retrieval that needs it. The file is never copied, linked, downloaded or repaired.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors/error.h"
#include "core/threads/cancel.h"

namespace tz::engines::vocabulary {

namespace stdfs = std::filesystem;

struct VocabularyIdentity {
  std::string path;  // relative to the COLMAP engine folder
  std::string sha256;
  uint64_t bytes = 0;
};

// The process-wide identity, parsed once from the built-in runtime lock record.
const VocabularyIdentity& identity();

// "闭环检测所需的辅助文件缺失或损坏。请重新安装 Quintavor，或关闭自动优化后重试。\n{detail}".
Error resource_error(std::string_view detail);

// The absolute path of the vocabulary file two folders above the COLMAP program.
Result<stdfs::path> bundled_path(const stdfs::path& colmap);
// Checks length and digest; blocking, reads the whole file in 256 KiB chunks.
Status verify(const stdfs::path& file, const VocabularyIdentity& expected,
              const CancellationToken& cancel);
// The verified path, checked on the blocking pool; returns at once when `cancel` fires.
Result<stdfs::path> prepare(const stdfs::path& colmap, const CancellationToken& cancel);

}  // namespace tz::engines::vocabulary
