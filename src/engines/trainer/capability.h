#pragma once
// Whether the trainer at a path reads a COLMAP sparse model of a given camera model natively.
// Only the pinned trainer build named by the compiled-in engines manifest (engines/manifest.h)
// does, identified by the SHA-256 of its bytes, and only for the camera models that build lists.
// The manifest block is read once per process; an executable's digest is kept and recomputed only
// when its path, size or modification time changes.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tz::engines {

struct NativeColmapCapability {
  std::string runtimeBinarySha256;             // 64 hexadecimal digits, either case
  std::vector<uint32_t> nativeColmapModelIds;  // non-empty, strictly increasing
  bool operator==(const NativeColmapCapability&) const = default;
};

// The trainer block of a manifest text ("brush", else the "engines" entry named "Brush"), when
// it is a valid capability.
std::optional<NativeColmapCapability> parse_native_colmap_capability(std::string_view manifest);

// The answer for one capability, with its one-entry digest cache.
class NativeColmapChecker {
 public:
  explicit NativeColmapChecker(std::optional<NativeColmapCapability> capability)
      : capability_(std::move(capability)) {}

  // Never fails: every error answers false. Blocking (may hash the executable).
  bool supports(const std::filesystem::path& trainer, uint32_t camera_model_id);

  // How many times an executable was hashed (for tests).
  uint64_t hash_count() const;

 private:
  struct Entry {
    std::string path;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    bool answer = false;
  };
  std::optional<NativeColmapCapability> capability_;
  mutable std::mutex mu_;
  std::optional<Entry> cache_;
  uint64_t hashes_ = 0;
};

// The compiled-in manifest's trainer capability (parsed on first use), or none.
const std::optional<NativeColmapCapability>& native_colmap_capability();

// The process-wide answer, against the compiled-in manifest. Call it off the request threads
// (spawn_pipeline_blocking).
bool supports_native_colmap(const std::filesystem::path& trainer, uint32_t camera_model_id);

}  // namespace tz::engines
