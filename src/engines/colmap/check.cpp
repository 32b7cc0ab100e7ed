/*
 * Judges a COLMAP executable by what its subcommands print for "-h" and turns the findings into a
 * start verdict, a CUDA verdict and an acceleration choice. The table of required commands drives
 * the loop in check_colmap, and the collected help feeds the family, lock and CUDA tests. Only a
 * build that passes them all and is known to have CUDA reaches the GPU probe; other outcomes get a
 * CPU status with a reason. The bundle-adjustment selection comes last because it needs the GPU
 * index that the probe settled on.
 */
#include "engines/colmap/check.h"

#include <system_error>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "engines/colmap/assessment/ba_backend.h"
#include "engines/colmap/cli.h"
#include "engines/manifest.h"

namespace tz::engines {

// Built on the first call and handed out by reference. The use_gpu switches are absent because
// their names differ between the 3.9 and 4.x generations; detect_cli_family tests those.
// check_colmap picks the help of feature_extractor and sequential_matcher by name, so renaming
// either row would leave that help empty and no family would be found.
const std::vector<ColmapCommandRequirement>& colmap_required_commands() {
  static const std::vector<ColmapCommandRequirement> table = {
      {"feature_extractor",
       {"--database_path", "--image_path", "--image_list_path", "--ImageReader.camera_model",
        "--ImageReader.mask_path", "--ImageReader.existing_camera_id"}},
      {"sequential_matcher", {"--database_path", "--SequentialMatching.overlap"}},
      {"exhaustive_matcher", {"--database_path"}},
      {"matches_importer", {"--database_path", "--match_list_path", "--match_type"}},
      {"mapper",
       {"--database_path", "--image_path", "--input_path", "--output_path",
        "--Mapper.image_list_path", "--Mapper.fix_existing_frames"}},
      {"bundle_adjuster", {"--input_path", "--output_path"}},
  };
  return table;
}

// Options are matched as plain substrings of the help text, and one missing option is enough for
// false.
bool colmap_command_has_required_options(std::string_view subcommand, std::string_view help) {
  for (const auto& row : colmap_required_commands()) {
    if (row.subcommand != subcommand) continue;
    for (auto opt : row.options)
      if (help.find(opt) == std::string_view::npos) return false;
    return true;
  }
  // A subcommand without a row counts as not fulfilled, so a misspelt name cannot pass.
  return false;
}

// A folder that cannot be read ends only its own scan; flags already set by other folders stay.
void scan_cuda_runtime(const std::filesystem::path& dir, CudaRuntimeFlags& flags) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code type_ec;
    // A link is judged by its name alone, so a link called libcudart.so counts, while a link back
    // to a parent folder cannot cause endless recursion.
    const bool is_link = entry.is_symlink(type_ec);
    if (!is_link && entry.is_directory(type_ec)) {
      scan_cuda_runtime(entry.path(), flags);
      continue;
    }
    const std::string name = utf8::ascii_lower(utf8::lossy(entry.path().filename().string()));
    auto begins = [&](std::string_view prefix) {
      return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
    };
    // The name is already in lower case. "cudart64_12.dll" matches by the marker inside it,
    // "libcudart.so.12" by its beginning, so version suffixes do not matter.
    if (name.find("cudart64_") != std::string::npos || begins("libcudart.so")) flags.runtime = true;
    if (name.find("curand64_") != std::string::npos || begins("libcurand.so")) flags.random = true;
  }
}

// Both libraries must turn up somewhere below the folder; one of them alone does not count as a
// CUDA runtime.
bool runtime_contains_cuda(const std::filesystem::path& dir) {
  CudaRuntimeFlags flags;
  scan_cuda_runtime(dir, flags);
  return flags.runtime && flags.random;
}

namespace {

constexpr std::string_view kMismatch =
    "COLMAP 版本/commit 不匹配；请安装锁定的 COLMAP 4.2.1 引擎包";

}  // namespace

EngineStatus check_colmap(const std::filesystem::path& colmap,
                          const std::filesystem::path& engines_dir,
                          AccelerationProbePolicy policy) {
  if (!names_regular_file(colmap)) {
    EngineStatus s = missing(EngineKind::Colmap, colmap);
    s.acceleration = cpu_status(AccelerationReasonCode::ColmapUnavailable,
                                fmt::format("未找到 COLMAP：{}", colmap.string()),
                                requirements_or_default(engines_dir));
    return s;
  }
  EngineStatus s;
  s.kind = EngineKind::Colmap;
  s.path = colmap;
  s.exists = true;

  std::string combined;
  std::string feature_help;
  std::string matching_help;
  bool verdict = true;
  for (const auto& row : colmap_required_commands()) {
    auto out = run_check_command(colmap, {std::string(row.subcommand), "-h"});
    // A command that could not be run at all ends the check here, with canStart left untouched and
    // the failure text used for both the detail and the acceleration reason.
    if (!out) {
      const std::string text = check_command_failure(EngineKind::Colmap, out.error());
      s.detail = text;
      s.acceleration = cpu_status(AccelerationReasonCode::ColmapUnavailable,
                                  fmt::format("COLMAP 无法启动：{}", text),
                                  requirements_or_default(engines_dir));
      return s;
    }
    std::string help = report_text(*out);
    // A failed exit or a missing option only lowers the verdict. The loop goes on because the
    // family, lock, version and CUDA tests below read the help gathered from the commands.
    if (!out->success || !colmap_command_has_required_options(row.subcommand, help))
      verdict = false;
    if (row.subcommand == "feature_extractor") feature_help = help;
    if (row.subcommand == "sequential_matcher") matching_help = help;
    combined += help;
  }

  const auto family = detect_cli_family(feature_help, matching_help);
  const bool locked = is_locked_build(feature_help);
  verdict = verdict && family.has_value() && locked;
  s.colmapCliFamily = family;

  const std::string lower = utf8::ascii_lower(combined);
  auto contains = [&](std::string_view t) { return lower.find(t) != std::string::npos; };
  // The order decides: a positive statement wins, then libraries found beside the executable, and
  // only then a negative statement. "without cuda" does not contain "with cuda", so the first test
  // cannot take it for a yes. If nothing matches, cpuOnly stays unset, meaning unknown.
  if (contains("with cuda")) {
    s.cpuOnly = false;
  } else if (colmap.has_parent_path() && runtime_contains_cuda(colmap.parent_path())) {
    s.cpuOnly = false;
  } else if (contains("cuda: no") || contains("cuda support: no") || contains("without cuda") ||
             contains("no cuda support")) {
    s.cpuOnly = true;
  }
  s.version = first_nonblank_line(combined);

  // The most specific cause comes first. With a family and the locked build both present, a false
  // verdict can only come from a command that failed or lacked an option.
  std::string failure;
  if (!family)
    failure = "COLMAP 缺少 Quintavor 所需的 SIFT 提取或匹配参数";
  else if (locked)
    failure = "COLMAP 必需命令无法正常启动";
  else
    failure = std::string(kMismatch);

  ColmapAccelerationStatus acceleration;
  if (!verdict) {
    acceleration = cpu_status(AccelerationReasonCode::ColmapUnavailable, failure,
                              requirements_or_default(engines_dir));
  } else if (s.cpuOnly != false) {
    // An unset cpuOnly also compares unequal to false, so a build with unknown CUDA support takes
    // this CPU branch too.
    acceleration = cpu_status(AccelerationReasonCode::ColmapCudaUnavailable,
                              "内置 COLMAP 未检测到完整 CUDA 运行时，已使用 CPU",
                              requirements_or_default(engines_dir));
  } else if (auto req = load_requirements(engines_dir); !req) {
    acceleration =
        cpu_status(AccelerationReasonCode::RequirementsUnavailable,
                   fmt::format("{}，已为兼容性使用 CPU", req.error()), default_requirements());
  } else {
    acceleration = acceleration_probe_service().probe(*req, policy);
  }

  // A check whose commands did not all pass never says they start: it states the failure.
  const std::string_view f = family_display(family);
  std::string sentence;
  if (!verdict || s.cpuOnly == false)
    sentence = fmt::format("{}；{}", f, acceleration.reason);
  else if (!s.cpuOnly)
    sentence = fmt::format("三个必需命令可启动；{}；未明确报告 CUDA 构建状态", f);
  else
    sentence = fmt::format("三个必需命令可启动；{}；帮助输出明确报告无 CUDA", f);

  // Stays empty unless the acceleration settled on a GPU with a known device, so a CPU status
  // never passes a GPU index to the selection.
  std::optional<uint32_t> gpu_index;
  if (acceleration.backend == ColmapBackend::Gpu && acceleration.device)
    gpu_index = acceleration.device->index;
  const BaSelection ba = select(colmap, gpu_index);

  // For a build that is not the locked one the mismatch text replaces the whole sentence, even
  // when the family was missing as well.
  s.detail = locked ? fmt::format("{}；{}", sentence, ba.reason) : std::string(kMismatch);
  s.canStart = verdict;
  s.acceleration = std::move(acceleration);
  return s;
}

namespace {

// The policy only reaches the probe inside check_colmap, so the cached variant still runs the help
// commands again.
ColmapAccelerationStatus acceleration_of(const EnginePaths& paths, AccelerationProbePolicy policy) {
  EngineStatus s = check_colmap(paths.colmap, paths.root, policy);
  if (s.acceleration) return *s.acceleration;
  return cpu_status(AccelerationReasonCode::ColmapUnavailable,
                    "无法读取 COLMAP 加速状态，已使用 CPU", requirements_or_default(paths.root));
}

}  // namespace

ColmapAccelerationStatus check_colmap_acceleration(const EnginePaths& paths) {
  return acceleration_of(paths, AccelerationProbePolicy::ProbeNow);
}

ColmapAccelerationStatus check_colmap_acceleration_cached(const EnginePaths& paths) {
  return acceleration_of(paths, AccelerationProbePolicy::ReuseRecent);
}

}  // namespace tz::engines
