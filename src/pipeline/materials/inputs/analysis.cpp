#include "pipeline/materials/inputs/analysis.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <mutex>

#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "core/process/process.h"
#include "core/text/utf8.h"
#include "engines/ffmpeg/probe.h"
#include "media/panorama/frames/folder.h"
#include "media/panorama/identity.h"
#include "pipeline/materials/inputs/request.h"
#include "presets/await_blocking.h"

namespace tz::pipeline::inputs {

namespace {

struct Cache {
  std::mutex mutex;
  std::deque<std::pair<std::string, MaterialAnalysis>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

json::Value dimensions_value(const std::vector<std::pair<uint32_t, uint32_t>>& dims) {
  json::Value out = json::Value::array();
  for (const auto& [w, h] : dims) out.push_back(json::Value::array({w, h}));
  return out;
}

template <class T>
json::Value optional_value(const std::optional<T>& v) {
  return v ? v->to_json() : json::Value();
}

// A material's video or image folder, resolved and opened once when it is first read: its
// identity and every fact of its analysis come from what was opened. An image list has nothing
// opened here (its members are each fingerprinted by name, then opened as they are taken).
struct OpenedMaterial {
  std::optional<fs::OpenedInput> video;
  std::optional<fs::OpenedFolder> folder;
  std::vector<fs::FolderEntry> listed;  // folder
  std::string identity;
};

Result<OpenedMaterial> open_material(const InputSource& source) {
  auto refused = [](const ServiceError& e) { return fail_message(e.code + ": " + e.message); };
  OpenedMaterial m;
  // A path that does not resolve is the I/O case, as the material's identity would have it; a
  // video that is not a regular file is an unsupported path. (A path holding a NUL is refused by
  // the open below.)
  if (source.kind != InputSource::Kind::Images && !fs::has_nul(source.path.native()))
    TZ_CHECK(canonical_path(source.path));
  switch (source.kind) {
    case InputSource::Kind::Video: {
      struct stat st {};
      if (::stat(source.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(Error::unsupported_path(source.path));
      auto opened = fs::open_input(source.path, std::nullopt);
      if (!opened) return refused(opened.error());
      TZ_TRY(identity, source.identity_of({{opened->canonical(), opened->identity()}}));
      m.video.emplace(std::move(*opened));
      m.identity = std::move(identity);
      return m;
    }
    case InputSource::Kind::ImageFolder: {
      auto opened = fs::open_input_folder(source.path, std::nullopt);
      if (!opened) return fail(Error::unsupported_path(source.path));
      TZ_TRY(listed, media::list_folder_images(*opened));
      std::vector<InputSource::OpenedMember> files;
      files.reserve(listed.size());
      for (const auto& e : listed) files.push_back({opened->canonical() / e.name, e.identity});
      TZ_TRY(identity, source.identity_of(files));
      m.folder.emplace(std::move(*opened));
      m.listed = std::move(listed);
      m.identity = std::move(identity);
      return m;
    }
    case InputSource::Kind::Images: {
      TZ_TRY(identity, source.identity());
      m.identity = std::move(identity);
      return m;
    }
  }
  return m;
}

// The video facts and its projection verdict from one FFprobe run of the opened file, which must
// still be the file opened when the probe is done.
Result<MaterialAnalysis> analyze_video(const fs::OpenedInput& opened, std::string_view id,
                                       const engines::EnginePaths& engines) {
  TZ_TRY(legacy, media::panorama::identity_of(opened.canonical(), opened.identity()));
  process::ProcessManager manager;
  TZ_TRY(probed, engines::probe_video_metadata(std::nullopt, engines.ffprobe,
                                               opened.descriptor_path(), manager));
  media::ProjectionDetection detection =
      media::detect_metadata(probed.second, probed.first, media::is_mp4_path(opened.canonical()));
  struct stat now {};
  if (::fstat(opened.fd(), &now) != 0 || !(fs::FileIdentity::of(now) == opened.identity()))
    return fail(material_changed(id));
  detection.source_identity = legacy;
  MaterialAnalysis a;
  a.legacyIdentity = legacy;
  a.video = std::move(probed.first);
  a.projectionDetection = std::move(detection);
  return a;
}

// What the image analysis job gives: the images' facts and, for a folder, its identity under the
// panorama caches' older scheme, computed after the images (its failure is reported only after
// the facts of the images have been judged).
struct ImageSetFacts {
  media::ImageFolderAnalysis analysis;
  std::optional<Result<std::string>> legacy;
};

// The images of a list by name, or of a folder through the folder opened once (`opened.listed`
// its first listing), in one blocking job.
Result<ImageSetFacts> analyze_images(const std::vector<stdfs::path>& members,
                                     const std::string& identity, const OpenedMaterial& opened) {
  return presets::await_blocking(
      kImageAnalysisJob,
      [&]() -> Result<ImageSetFacts> {
        if (members.size() < 2) return fail_message(std::string(kTwoImagesMessage));
        ImageSetFacts facts;
        if (!opened.folder) {
          TZ_TRY(analysis, media::analyze_files(members, identity, true));
          facts.analysis = std::move(analysis);
          return facts;
        }
        TZ_TRY(analysis, media::analyze_opened(*opened.folder, true));
        facts.analysis = std::move(analysis);
        facts.legacy =
            media::image_projection::identity_of(opened.folder->canonical(), opened.listed);
        return facts;
      },
      presets::failure_message("image analysis job failed: "));
}

Result<MaterialAnalysis> analyze_image_set(const InputSource& source, std::string_view id,
                                           const OpenedMaterial& opened) {
  std::vector<stdfs::path> members;
  if (opened.folder) {
    members.reserve(opened.listed.size());
    for (const auto& e : opened.listed) members.push_back(source.path / e.name);
  } else {
    TZ_TRY(listed, source.members());
    members = std::move(listed);
  }
  for (const auto& m : members) {
    // A member that is not a jpg, jpeg or png file refuses the set with the text of a short one.
    if (!media::is_image_file(m)) return fail_message(std::string(kTwoImagesMessage));
    // Every later step names an image by its file name as text: a name that is not UTF-8 is
    // refused here, before a project exists.
    if (!utf8::valid(m.filename().string()))
      return fail_message("图片序列包含无法读取的文件名：" + utf8::lossy(m.string()));
  }
  TZ_TRY(facts, analyze_images(members, opened.identity, opened));
  media::ImageFolderAnalysis& folder = facts.analysis;
  const auto erp = std::count_if(folder.images.begin(), folder.images.end(),
                                 [](const auto& i) { return i.full_equirectangular; });
  if (erp > 0 && static_cast<size_t>(erp) < folder.images.size())
    return fail_message(std::string(kMixedTypesMessage));
  if (erp > 0 && !folder.detection.supported_erp)
    return fail_message(std::string(kUnsupportedPanoramaMessage));
  MaterialAnalysis a;
  for (const auto& i : folder.images) a.dimensions.emplace_back(i.width, i.height);
  std::sort(a.dimensions.begin(), a.dimensions.end());
  a.dimensions.erase(std::unique(a.dimensions.begin(), a.dimensions.end()), a.dimensions.end());
  if (facts.legacy) {
    if (!*facts.legacy) return std::unexpected(std::move(*facts.legacy).error());
    // The folder the analysis listed through the same open folder must be the one first listed.
    if (folder.detection.source_identity != **facts.legacy) return fail(material_changed(id));
    a.legacyIdentity = std::move(**facts.legacy);
  }
  a.projectionDetection = std::move(folder.detection);
  a.imageSequence = folder.info;
  return a;
}

Result<media::FramePlan> plan_at(const media::GenerationPolicy& policy,
                                 const media::VideoInfo& video, presets::Quality quality,
                                 std::optional<double> removal) {
  return policy.frame_plan_for_material(video, media::quality_planning(quality), removal);
}

}  // namespace

json::Value FrameSamplingRange::to_json() const {
  json::Value out = json::Value::object();
  out.set("minimumTargetFps", minimumTargetFps);
  out.set("maximumTargetFps", maximumTargetFps);
  out.set("minimum", minimum.to_json());
  out.set("maximum", maximum.to_json());
  return out;
}

json::Value MaterialAnalysis::to_json() const {
  json::Value out = json::Value::object();
  out.set("id", id);
  out.set("identity", identity);
  out.set("legacyIdentity", legacyIdentity ? json::Value(*legacyIdentity) : json::Value());
  out.set("video", optional_value(video));
  out.set("imageSequence", optional_value(imageSequence));
  out.set("dimensions", dimensions_value(dimensions));
  out.set("projectionDetection", projectionDetection.to_json());
  out.set("plan", optional_value(plan));
  if (frameSamplingRange) out.set("frameSamplingRange", frameSamplingRange->to_json());
  return out;
}

Result<MaterialAnalysis> inspect_material(const MaterialInput& material,
                                          const media::GenerationPolicy& policy,
                                          presets::Quality quality,
                                          const engines::EnginePaths& engines) {
  TZ_TRY(opened, open_material(material.source));
  const std::string identity = opened.identity;
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  std::optional<MaterialAnalysis> found;
  for (const auto& [key, analysis] : c.entries) {
    if (key == identity) {
      found = analysis;
      break;
    }
  }
  if (!found) {
    auto analysed = opened.video ? analyze_video(*opened.video, material.id, engines)
                                 : analyze_image_set(material.source, material.id, opened);
    if (!analysed) return std::unexpected(std::move(analysed).error());
    analysed->identity = identity;
    if (!opened.video && !opened.folder) {
      // An image list: its members fingerprinted by name again.
      TZ_TRY(again, material.source.identity());
      if (again != identity) return fail(material_changed(material.id));
    }
    if (c.entries.size() >= kAnalysisCacheCapacity) c.entries.pop_front();
    c.entries.emplace_back(identity, *analysed);
    found = std::move(*analysed);
  }
  MaterialAnalysis a = std::move(*found);
  a.id = material.id;
  a.projectionDetection.source_identity = identity;
  a.plan.reset();
  a.frameSamplingRange.reset();
  if (a.video) {
    TZ_TRY(plan, plan_at(policy, *a.video, quality, material.frameRemovalFps));
    a.plan = std::move(plan);
    TZ_TRY(range, frame_sampling_range(policy, *a.video, quality));
    a.frameSamplingRange = std::move(range);
  }
  return a;
}

Result<std::optional<FrameSamplingRange>> frame_sampling_range(
    const media::GenerationPolicy& policy, const media::VideoInfo& video,
    presets::Quality quality) {
  using None = std::optional<FrameSamplingRange>;
  if (policy.frame_sampling_ratio || policy.frame_sampling_fps || policy.version < 5) return None{};
  const double fps = video.fps, duration = video.duration;
  if (!std::isfinite(fps) || !std::isfinite(duration) || fps <= 0 || duration <= 0) return None{};
  FrameSamplingRange r;
  double largest_removal = 0, smallest_removal = 0;
  if (policy.version >= 6) {
    const double n = static_cast<double>(media::quality_planning(quality).minimum_selected_frames);
    r.minimumTargetFps = std::min(fps, std::max(n / duration, 1.0));
    r.maximumTargetFps = fps;
    largest_removal = std::max(fps - r.minimumTargetFps, 0.0);
  } else {
    const double r_max = std::max(fps - 0.1, 0.1);
    const auto target = [fps](double removal) {
      return std::min(fps, std::max(0.1, fps - std::min(removal, std::max(fps - 0.1, 0.0))));
    };
    r.minimumTargetFps = target(r_max);
    r.maximumTargetFps = target(0.1);
    largest_removal = r_max;
    smallest_removal = 0.1;
  }
  TZ_TRY(minimum, plan_at(policy, video, quality, largest_removal));
  TZ_TRY(maximum, plan_at(policy, video, quality, smallest_removal));
  r.minimum = std::move(minimum);
  r.maximum = std::move(maximum);
  return None{std::move(r)};
}

Result<media::VideoProjection> projection(const MaterialInput& material,
                                          const MaterialAnalysis& analysis) {
  using media::VideoProjection;
  const auto& d = analysis.projectionDetection;
  switch (material.projection) {
    case VideoProjection::Perspective:
      if (d.confirmed_erp) return fail(material_changed(material.id));
      return VideoProjection::Perspective;
    case VideoProjection::Equirectangular:
      if (!d.supported_erp) return fail_message(std::string(kUnsupportedPanoramaMessage));
      return VideoProjection::Equirectangular;
    case VideoProjection::Auto:
      if (d.requires_choice) return fail_message("CONFIRMATION_REQUIRED");
      return d.confirmed_erp ? VideoProjection::Equirectangular : VideoProjection::Perspective;
  }
  return VideoProjection::Perspective;
}

std::optional<RuntimeEstimate> estimate(const std::vector<MaterialAnalysis>& analyses,
                                        presets::Quality quality,
                                        const std::vector<RuntimeSample>& samples) {
  uint64_t frames = 0;
  uint32_t long_edge = 0;
  for (const auto& a : analyses) {
    frames += a.plan            ? a.plan->estimated_frames
              : a.imageSequence ? a.imageSequence->image_count
                                : 0;
    for (const auto& [w, h] : a.dimensions) long_edge = std::max({long_edge, w, h});
    if (a.video) long_edge = std::max({long_edge, a.video->width, a.video->height});
  }
  if (frames == 0) return std::nullopt;
  media::FramePlan plan;
  plan.estimated_frames = frames;
  return estimate_runtime_for_images_with_brush_and_resolution(
      frames, plan, quality, samples, std::nullopt, std::nullopt, std::max(long_edge, 1u));
}

}  // namespace tz::pipeline::inputs
