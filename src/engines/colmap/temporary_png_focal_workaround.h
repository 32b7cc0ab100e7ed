#pragma once
// The temporary PNG focal workaround: on the one locked COLMAP build that loses the focal length
// of PNG inputs, COLMAP's feature extractor is given explicit SIMPLE_RADIAL camera parameters
// computed from the XMP focal metadata of the group's first image. The workaround is active only
// when the engine's build records, its help banner and its unchanged identity all say it is that
// build, and when the image passes every input test; any doubt means no override.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "engines/colmap/lock.h"

namespace tz::process {
class ProcessManager;
}

namespace tz::engines::temporary_png_focal_workaround {

namespace stdfs = std::filesystem;

// The affected build is the locked COLMAP build.
inline constexpr std::string_view kColmapVersion = engines::kLockedColmapVersion;
inline constexpr std::string_view kColmapCommit = engines::kLockedColmapCommit;
inline constexpr uint64_t kRuntimeRevision = 1;
inline constexpr std::string_view kOpenImageIoName = "openimageio";
inline constexpr std::string_view kOpenImageIoVersion = "3.1.14.0";

struct Checkpoint {
  uint32_t version = 1;
  std::string image_name;
  std::string sha256;
  uint32_t width = 0;
  uint32_t height = 0;
  std::array<double, 4> camera_params{};

  bool operator==(const Checkpoint&) const = default;
  json::Value to_json() const;
  static Result<Checkpoint> from_json(const json::Value& v);
};

struct FocalOverride {
  Checkpoint checkpoint;
  std::string raw_focal_length;
  std::string raw_x_resolution;
  uint32_t unit = 0;

  // "f,cx,cy,k": shortest round-trip decimals, no exponent, whole values without a fraction.
  std::string camera_params() const;
};

// ---- affected engine runtime --------------------------------------------------------------

// A JSON file of at most 65,536 bytes, or nothing.
std::optional<json::Value> bounded_json(const stdfs::path& p);
// The build-record test on the engine root (two folders above the executable).
bool runtime_metadata_matches(const stdfs::path& colmap);
// The records' test on already-read documents (for callers that hold them).
bool build_records_match(const json::Value& build_info, const json::Value& bundled_components);
// The banner test on the help text of "feature_extractor -h".
bool affected_banner(std::string_view text);

struct RuntimeIdentity {
  std::string canonical_path;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint64_t size = 0;
  std::array<uint8_t, 32> metadata_digest{};
  auto operator<=>(const RuntimeIdentity&) const = default;
};
std::optional<RuntimeIdentity> runtime_identity(const stdfs::path& colmap);

enum class RuntimeAnswer { Affected, NotAffected, Undecided };
// Probes the engine's help text once per runtime identity per process (cached, at most 32
// entries, one per executable path). Blocking; serialised process-wide.
RuntimeAnswer affected_runtime(const stdfs::path& colmap, const process::ProcessManager& manager);
// Empties the process-wide cache (tests).
void clear_runtime_cache_for_tests();
size_t runtime_cache_size_for_tests();

// ---- focal candidates ---------------------------------------------------------------------

struct ExtractionSettings {
  stdfs::path image_folder;
  std::optional<stdfs::path> image_list;
  std::string camera_model = "SIMPLE_RADIAL";
  bool single_camera = true;
  std::optional<uint32_t> existing_camera_id;
  std::optional<std::string> camera_params;
  bool second_switch = true;
  bool third_switch = false;
};
struct DerivativeSources {
  stdfs::path frames;
  stdfs::path masks;
};

// The detection's blocking jobs, by name: choosing the image (with the build-record test), the
// runtime's identity (read before and after the help probe), and reading the image. A job that
// fails is no override.
inline constexpr std::string_view kFocalImageJob = "png_focal_image";
inline constexpr std::string_view kRuntimeIdentityJob = "colmap_runtime_identity";
inline constexpr std::string_view kFocalReadJob = "png_focal_read";

// The whole detection: no override at the first failure, and never an error. Its file work
// runs on the blocking pool; the runtime probe runs on the caller's thread.
std::optional<FocalOverride> detect_selected(const std::optional<std::vector<std::string>>& names,
                                             const std::optional<DerivativeSources>& derivatives,
                                             const ExtractionSettings& settings,
                                             const stdfs::path& colmap,
                                             const process::ProcessManager& manager);

std::optional<std::pair<std::string, stdfs::path>> first_image(
    const stdfs::path& folder, const std::optional<stdfs::path>& list);
std::optional<std::pair<std::string, stdfs::path>> first_named_image(
    const stdfs::path& folder, const std::vector<std::string>& names);
std::optional<FocalOverride> read_candidate(const std::string& name, const stdfs::path& png);
std::optional<FocalOverride> read_derived_candidate(const std::string& name,
                                                    const stdfs::path& derivative,
                                                    const stdfs::path& frames,
                                                    const stdfs::path& masks,
                                                    const CancellationToken& cancel);
std::optional<std::string> unchanged_file_sha256(const stdfs::path& p);
std::optional<std::map<std::string, std::string>> xmp_fields(std::string_view packet);

struct PositiveNumber {
  double value = 0;
  bool fraction = false;
  uint64_t denominator = 0;  // for fractions
};
std::optional<PositiveNumber> positive_number(std::string_view text);

// The focal length in pixels from a field map and the header size, or nothing.
std::optional<double> focal_pixels(const std::map<std::string, std::string>& fields, uint32_t width,
                                   uint32_t height);

}  // namespace tz::engines::temporary_png_focal_workaround
