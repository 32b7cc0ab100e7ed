/*
 * Reads the COLMAP build's two CUDA minimums from the engines manifest. load_requirements goes
 * from file bytes to parsed records to the COLMAP entry, checks that both values parse as versions
 * and returns them as text, or stops at the first problem with a message. requirements_or_default
 * wraps it for callers that need values in any case.
 */
#include "engines/manifest.h"

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "engines/diagnostics.h"

namespace tz::engines {

namespace {

// Prefers the error's bare text and falls back to its display form when it has none.
std::string error_text(const Error& e) {
  if (const std::string* t = e.text()) return *t;
  return e.display();
}

}  // namespace

// The manifest records are only read. "minimumDriver" is the Linux manifest's name for the
// driver field; both at once count as the field given twice.
constexpr auto kManifestCudaCompatibility = json::record<ManifestCudaCompatibility>(
    "ManifestCudaCompatibility", json::skip_unknown,
    json::field("minimumWindowsDriver", &ManifestCudaCompatibility::minimumWindowsDriver)
        .alias("minimumDriver"),
    json::field("minimumComputeCapability", &ManifestCudaCompatibility::minimumComputeCapability));
TZ_JSON_RECORD_READER(ManifestCudaCompatibility, kManifestCudaCompatibility)

constexpr auto kManifestEngine = json::record<ManifestEngine>(
    "ManifestEngine", json::skip_unknown, json::field("name", &ManifestEngine::name),
    json::field("cudaCompatibility", &ManifestEngine::cudaCompatibility, json::omitted));
TZ_JSON_RECORD_READER(ManifestEngine, kManifestEngine)

constexpr auto kEngineManifest =
    json::record<EngineManifest>("EngineManifest", json::skip_unknown,
                                 json::field("engines", &EngineManifest::engines, json::defaulted),
                                 json::field("colmap", &EngineManifest::colmap, json::omitted));
TZ_JSON_RECORD_READER(EngineManifest, kEngineManifest)

constexpr auto kAccelerationRequirements = json::record<AccelerationRequirements>(
    "AccelerationRequirements", json::array_form,
    json::field("minimumDriverVersion", &AccelerationRequirements::minimumDriverVersion),
    json::field("minimumComputeCapability", &AccelerationRequirements::minimumComputeCapability));
TZ_JSON_RECORD(AccelerationRequirements, kAccelerationRequirements)
TZ_JSON_RECORD_COMPACT(AccelerationRequirements, kAccelerationRequirements)

AccelerationRequirements default_requirements() {
  return {"580.00", "7.5"};
}

std::expected<AccelerationRequirements, std::string> load_requirements(
    const std::filesystem::path& engines_dir) {
  const std::filesystem::path path = engines_dir / kManifestFileName;
  auto bytes = fs::read_file(path);
  if (!bytes) {
    const IoError* io = bytes.error().io_error();
    return std::unexpected(fmt::format("无法读取 {}：{}", path.string(),
                                       io ? io->display() : error_text(bytes.error())));
  }
  auto manifest = json::from_text<EngineManifest>(*bytes);
  if (!manifest)
    return std::unexpected(
        fmt::format("无法解析 {}：{}", path.string(), error_text(manifest.error())));
  auto is_colmap = [](const ManifestEngine& e) {
    // The letter case is ignored, so "COLMAP" and "Colmap" both match; the length test spares
    // lowercasing names that cannot.
    return e.name.size() == 6 && utf8::ascii_lower(e.name) == "colmap";
  };
  // Points into the parsed manifest, so it is valid only while that object lives; the return below
  // copies the strings out.
  const ManifestEngine* entry = nullptr;
  for (const auto& e : manifest->engines) {
    if (is_colmap(e)) {
      entry = &e;
      break;
    }
  }
  // Consulted only when the list has no COLMAP entry. A listed entry without cudaCompatibility
  // still wins and leads to the error below.
  if (!entry && manifest->colmap && is_colmap(*manifest->colmap)) entry = &*manifest->colmap;
  if (!entry || !entry->cudaCompatibility)
    return std::unexpected(std::string("引擎清单缺少 COLMAP cudaCompatibility"));
  const auto& cuda = *entry->cudaCompatibility;
  // The parsed version serves only as a check; the original text is what gets returned.
  if (!parse_version(cuda.minimumWindowsDriver))
    return std::unexpected(std::string("引擎清单中的最低驱动版本无效"));
  if (!parse_version(cuda.minimumComputeCapability))
    return std::unexpected(std::string("引擎清单中的最低 Compute Capability 无效"));
  return AccelerationRequirements{cuda.minimumWindowsDriver, cuda.minimumComputeCapability};
}

AccelerationRequirements requirements_or_default(const std::filesystem::path& engines_dir) {
  auto r = load_requirements(engines_dir);
  // The defaults replace both values together: a valid driver minimum is dropped too if the
  // compute capability is invalid, and the reason is not passed on.
  return r ? *r : default_requirements();
}

}  // namespace tz::engines
