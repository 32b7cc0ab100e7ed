#include "engines/manifest.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/utf8.h"
#include "engines/diagnostics.h"

namespace tz::engines {

namespace {

std::string error_text(const Error& e) {
  if (const std::string* t = e.text()) return *t;
  return e.display();
}

}  // namespace

Result<ManifestCudaCompatibility> ManifestCudaCompatibility::from_json(const json::Value& v) {
  json::RecordReader r(v, "ManifestCudaCompatibility",
                       {"minimumWindowsDriver", "minimumComputeCapability"});
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  ManifestCudaCompatibility out;
  // "minimumDriver" is the Linux manifest's name for the same field; both at once count as the
  // field given twice.
  const json::Value* driver = nullptr;
  for (const auto& m : v.members()) {
    if (m.key == "minimumWindowsDriver" || m.key == "minimumDriver") {
      if (driver)
        return std::unexpected(json::error_at("duplicate field `minimumWindowsDriver`", m.key_pos));
      driver = &m.value;
    }
  }
  if (!driver) return std::unexpected(r.missing("minimumWindowsDriver"));
  TZ_TRY(d, json::decode<std::string>(*driver));
  TZ_TRY(cc, r.req<std::string>("minimumComputeCapability"));
  out.minimumWindowsDriver = std::move(d);
  out.minimumComputeCapability = std::move(cc);
  return out;
}

Result<ManifestEngine> ManifestEngine::from_json(const json::Value& v) {
  json::RecordReader r(v, "ManifestEngine", {"name", "cudaCompatibility"});
  TZ_TRY(name, r.req<std::string>("name"));
  TZ_TRY(cuda, r.opt<ManifestCudaCompatibility>("cudaCompatibility"));
  return ManifestEngine{std::move(name), std::move(cuda)};
}

Result<EngineManifest> EngineManifest::from_json(const json::Value& v) {
  json::RecordReader r(v, "EngineManifest", {"engines", "colmap"});
  TZ_TRY(engines, r.or_default<std::vector<ManifestEngine>>("engines", {}, false));
  TZ_TRY(colmap, r.opt<ManifestEngine>("colmap"));
  return EngineManifest{std::move(engines), std::move(colmap)};
}

json::Value AccelerationRequirements::to_json() const {
  json::Value v = json::Value::object();
  v.set("minimumDriverVersion", minimumDriverVersion);
  v.set("minimumComputeCapability", minimumComputeCapability);
  return v;
}

Result<AccelerationRequirements> AccelerationRequirements::from_json(const json::Value& v) {
  json::RecordReader r(v, "AccelerationRequirements",
                       {"minimumDriverVersion", "minimumComputeCapability"}, true);
  TZ_TRY(driver, r.req<std::string>("minimumDriverVersion"));
  TZ_TRY(cc, r.req<std::string>("minimumComputeCapability"));
  return AccelerationRequirements{std::move(driver), std::move(cc)};
}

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
    return e.name.size() == 6 && utf8::ascii_lower(e.name) == "colmap";
  };
  const ManifestEngine* entry = nullptr;
  for (const auto& e : manifest->engines) {
    if (is_colmap(e)) {
      entry = &e;
      break;
    }
  }
  if (!entry && manifest->colmap && is_colmap(*manifest->colmap)) entry = &*manifest->colmap;
  if (!entry || !entry->cudaCompatibility)
    return std::unexpected(std::string("引擎清单缺少 COLMAP cudaCompatibility"));
  const auto& cuda = *entry->cudaCompatibility;
  if (!parse_version(cuda.minimumWindowsDriver))
    return std::unexpected(std::string("引擎清单中的最低驱动版本无效"));
  if (!parse_version(cuda.minimumComputeCapability))
    return std::unexpected(std::string("引擎清单中的最低 Compute Capability 无效"));
  return AccelerationRequirements{cuda.minimumWindowsDriver, cuda.minimumComputeCapability};
}

AccelerationRequirements requirements_or_default(const std::filesystem::path& engines_dir) {
  auto r = load_requirements(engines_dir);
  return r ? *r : default_requirements();
}

}  // namespace tz::engines
