#include "media/panorama/frames/folder.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "media/panorama/identity.h"

namespace tz::media {
namespace {

constexpr size_t kMaxWorkers = 4;
constexpr uint64_t kLargeSequence = 500;

struct Chunk {
  size_t begin = 0, end = 0;
  std::vector<image::InspectedImage> images;
  std::optional<Error> error;
  bool abnormal = false;

  void run(const std::vector<std::filesystem::path>& paths) noexcept {
    try {
      for (size_t i = begin; i < end; ++i) {
        auto r = image::inspect(paths[i]);
        if (!r) {
          error = std::move(r).error();
          return;
        }
        images.push_back(std::move(*r));
      }
    } catch (...) {
      abnormal = true;
    }
  }
};

bool two_to_one(const image::InspectedImage& m) {
  return m.width >= 64 &&
         uint64_t{m.width} == std::min<uint64_t>(uint64_t{m.height} * 2, UINT32_MAX);
}

}  // namespace

Result<ImageFolderAnalysis> analyze_files(const std::vector<std::filesystem::path>& paths,
                                          std::string source_identity, bool allow_mixed_sizes) {
  const size_t n = paths.size();
  if (n < 2)
    return fail(Error::invalid_video("图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片"));
  const size_t per = (n + kMaxWorkers - 1) / kMaxWorkers;
  std::vector<Chunk> chunks;
  for (size_t b = 0; b < n; b += per)
    chunks.push_back(Chunk{b, std::min(n, b + per), {}, {}, false});
  {
    std::vector<std::jthread> workers;
    for (size_t c = 1; c < chunks.size(); ++c) {
      try {
        workers.emplace_back([&chunks, &paths, c] { chunks[c].run(paths); });
      } catch (const std::system_error&) {
        chunks[c].run(paths);  // no thread to be had: inspect this chunk here
      }
    }
    chunks[0].run(paths);
  }  // joined here
  ImageFolderAnalysis a;
  a.images.reserve(n);
  for (auto& c : chunks) {
    if (c.abnormal) return fail(image::invalid());
    if (c.error) return fail(std::move(*c.error));
    for (auto& m : c.images) a.images.push_back(std::move(m));
  }
  const image::InspectedImage& first = a.images.front();
  bool mixed = false, all_two = true, any_unsupported = false, all_full = true;
  for (const auto& m : a.images) {
    bool differs = m.width != first.width || m.height != first.height;
    if (differs && !mixed && !allow_mixed_sizes)
      return fail(Error::invalid_video(fmt::format("图片序列分辨率不一致：{} 为 {}×{}，预期 {}×{}",
                                                   m.path.string(), m.width, m.height, first.width,
                                                   first.height)));
    mixed = mixed || differs;
    all_two = all_two && two_to_one(m);
    any_unsupported = any_unsupported || m.unsupported;
    all_full = all_full && m.full_equirectangular;
    a.info.width = std::max(a.info.width, m.width);
    a.info.height = std::max(a.info.height, m.height);
    a.info.has_alpha = a.info.has_alpha || m.has_alpha;
  }
  bool all_confirmed = !mixed && all_two && !any_unsupported && all_full;
  a.info.image_count = n;
  a.info.requires_large_sequence_confirmation = n > kLargeSequence;
  a.detection.source_identity = std::move(source_identity);
  a.detection.unsupported = any_unsupported;
  a.detection.confirmed_erp = all_confirmed;
  a.detection.requires_choice = all_two && !all_confirmed;
  a.detection.supported_erp = !mixed && all_two && !any_unsupported;
  return a;
}

Result<ImageFolderAnalysis> analyze_impl(const std::filesystem::path& folder,
                                         bool allow_mixed_sizes) {
  TZ_TRY(identity, image_projection::source_identity(folder));
  TZ_TRY(paths, list_images(folder));
  TZ_TRY(analysis, analyze_files(paths, identity, allow_mixed_sizes));
  TZ_TRY(again, image_projection::source_identity(folder));
  if (again != identity) return fail_message(std::string(kSourceChangedMessage));
  return analysis;
}

}  // namespace tz::media
