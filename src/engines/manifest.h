#pragma once
// The engines manifest "manifest.linux.json" beside the engines, and the two CUDA minimums of the
// COLMAP build read from it (minimum NVIDIA driver, minimum compute capability), with defaults.
// The manifest is written when the engines are packaged; it is read afresh at every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::engines {

inline constexpr const char* kManifestFileName = "manifest.linux.json";

// The engines manifest the program carries compiled in: the text of the manifest of the engines
// folder it was built with, whose trainer block names that trainer's digest.
std::string_view embedded_engines_manifest_text();

struct ManifestCudaCompatibility {
  std::string minimumWindowsDriver;  // also read from "minimumDriver"
  std::string minimumComputeCapability;
  static Result<ManifestCudaCompatibility> from_json(const json::Value& v);
};

struct ManifestEngine {
  std::string name;
  std::optional<ManifestCudaCompatibility> cudaCompatibility;
  static Result<ManifestEngine> from_json(const json::Value& v);
};

struct EngineManifest {
  std::vector<ManifestEngine> engines;
  std::optional<ManifestEngine> colmap;
  static Result<EngineManifest> from_json(const json::Value& v);
};

struct AccelerationRequirements {
  std::string minimumDriverVersion;
  std::string minimumComputeCapability;

  json::Value to_json() const;
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<AccelerationRequirements> from_json(const json::Value& v);
  bool operator==(const AccelerationRequirements&) const = default;
};

// The requirements from <engines>/manifest.linux.json, or the zh-CN reason they cannot be read.
std::expected<AccelerationRequirements, std::string> load_requirements(
    const std::filesystem::path& engines_dir);
// "580.00" and "7.5".
AccelerationRequirements default_requirements();
AccelerationRequirements requirements_or_default(const std::filesystem::path& engines_dir);

}  // namespace tz::engines
