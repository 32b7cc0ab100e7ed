/*
 * Turns a set of images into one analysis: contiguous chunks are inspected on up to four threads,
 * then the results are reduced in input order to sequence facts and a projection verdict. Both
 * routes meet in analyze_inspected, which takes the per-image inspection as a callback:
 * analyze_files inspects by path, analyze_opened through the open folder. The callback runs on
 * several threads at once, so it may only read what it shares. The folder route also compares the
 * folder's identity before and after the inspections.
 */
#include "media/panorama/frames/folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <thread>

#include "media/panorama/identity.h"

namespace tz::media {
namespace {

// Counts the calling thread, which runs the first chunk itself, so at most three threads are
// started.
constexpr size_t kMaxWorkers = 4;
// The comparison is strict: 500 images need no confirmation, 501 do.
constexpr uint64_t kLargeSequence = 500;

// The inspection of the i-th image.
using Inspect = std::function<Result<image::InspectedImage>(size_t)>;

// One contiguous range of the input with its results. A single thread fills it and the others read
// it after the join, so it needs no lock.
struct Chunk {
  size_t begin = 0, end = 0;
  std::vector<image::InspectedImage> images;
  std::optional<Error> error;
  bool abnormal = false;

  // Stops at the first failed image. An exception leaving a thread's function would end the
  // process, so it is caught here and reported through `abnormal`.
  void run(const Inspect& inspect) noexcept {
    try {
      for (size_t i = begin; i < end; ++i) {
        auto r = inspect(i);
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

// The height is doubled in 64 bits so that it cannot wrap, then capped at the largest 32-bit
// width: 4096×2048 passes, 4096×2047 does not.
bool two_to_one(const image::InspectedImage& m) {
  return m.width >= 64 &&
         uint64_t{m.width} == std::min<uint64_t>(uint64_t{m.height} * 2, UINT32_MAX);
}

// The analysis of n images, each inspected by `inspect`.
Result<ImageFolderAnalysis> analyze_inspected(size_t n, const Inspect& inspect,
                                              std::string source_identity, bool allow_mixed_sizes) {
  if (n < 2)
    return fail(Error::invalid_video("图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片"));
  // Rounded up so that no more than kMaxWorkers chunks result: n = 10 gives per = 3 and the chunks
  // 0–2, 3–5, 6–8 and 9; n = 5 gives per = 2 and just three chunks.
  const size_t per = (n + kMaxWorkers - 1) / kMaxWorkers;
  std::vector<Chunk> chunks;
  // The vector must be complete before a thread starts, because the threads refer to its elements
  // and growth would move them.
  for (size_t b = 0; b < n; b += per)
    chunks.push_back(Chunk{b, std::min(n, b + per), {}, {}, false});
  {
    std::vector<std::jthread> workers;
    for (size_t c = 1; c < chunks.size(); ++c) {
      try {
        // `c` is captured by value since the loop goes on changing it; the two references outlive
        // the threads, which are joined at the end of this block.
        workers.emplace_back([&chunks, &inspect, c] { chunks[c].run(inspect); });
      } catch (const std::system_error&) {
        chunks[c].run(inspect);  // no thread to be had: inspect this chunk here
      }
    }
    chunks[0].run(inspect);
  }  // joined here
  ImageFolderAnalysis a;
  a.images.reserve(n);
  // Walking the chunks in order restores the input order and makes the reported failure
  // independent of thread timing: the one earliest in the input wins.
  for (auto& c : chunks) {
    if (c.abnormal) return fail(image::invalid());
    if (c.error) return fail(std::move(*c.error));
    for (auto& m : c.images) a.images.push_back(std::move(m));
  }
  // There is a first image here: n is at least 2 and every chunk succeeded. The reference holds
  // because the list no longer grows.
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
    // Width and height are maximised separately, so with mixed sizes the pair may belong to no
    // image: 4000×2000 and 3000×3000 give 4000×3000.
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
  // Images that are all 2:1 but fail another condition leave the decision to the user. 2:1 images
  // of differing sizes, for example, require a choice while supported_erp stays false.
  a.detection.requires_choice = all_two && !all_confirmed;
  a.detection.supported_erp = !mixed && all_two && !any_unsupported;
  return a;
}

}  // namespace

Result<ImageFolderAnalysis> analyze_files(const std::vector<std::filesystem::path>& paths,
                                          std::string source_identity, bool allow_mixed_sizes) {
  // Capturing `paths` by reference is fine because analyze_inspected joins its threads before it
  // returns.
  return analyze_inspected(
      paths.size(), [&paths](size_t i) { return image::inspect(paths[i]); },
      std::move(source_identity), allow_mixed_sizes);
}

Result<ImageFolderAnalysis> analyze_opened(const fs::OpenedFolder& folder, bool allow_mixed_sizes) {
  TZ_TRY(listed, list_folder_images(folder));
  // Taken before any image is opened, to be compared with the identity of the second listing.
  TZ_TRY(identity, image_projection::identity_of(folder.canonical(), listed));
  const size_t n = listed.size();
  // Each image is opened through the folder, must be the very file listed, and its header is
  // read from that open file; the image is named by the folder it was listed in.
  auto inspect = [&](size_t i) -> Result<image::InspectedImage> {
    // Opened here rather than by fs::open_member, so that the analysis's header reads stay out
    // of the input open hook, which tests use to hold or count a later step's reads.
    fs::Fd file(::openat(folder.fd(), listed[i].name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // O_NOFOLLOW refuses a name that has become a link, and O_NONBLOCK keeps a FIFO put in its
    // place from blocking the open. The checks then use the open descriptor, not the name, so what
    // is compared is what will be read.
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(fs::FileIdentity::of(st) == listed[i].identity)) {
      const ServiceError changed = fs::input_changed();
      return fail(input_refusal(
          Error::message(fmt::format("{}: {}", changed.code, changed.message)), i, n, true));
    }
    // Takes over the descriptor and keeps it open while the header is read through
    // descriptor_path().
    const fs::OpenedInput opened(std::move(file), folder.canonical() / listed[i].name,
                                 fs::FileIdentity::of(st));
    TZ_TRY(inspected, image::inspect(opened.descriptor_path()));
    inspected.path = opened.canonical();
    return inspected;
  };
  // `identity` is passed as a copy, not moved, because it is still needed for the comparison
  // below.
  TZ_TRY(analysis, analyze_inspected(n, inspect, identity, allow_mixed_sizes));
  // Listed again from the same open folder: an image added, removed or replaced meanwhile.
  TZ_TRY(again, list_folder_images(folder));
  TZ_TRY(again_identity, image_projection::identity_of(folder.canonical(), again));
  if (again_identity != identity) return fail_message(std::string(kSourceChangedMessage));
  analysis.folder = folder.canonical();
  return analysis;
}

Result<ImageFolderAnalysis> analyze_impl(const std::filesystem::path& folder,
                                         bool allow_mixed_sizes) {
  auto opened = fs::open_input_folder(folder, std::nullopt);
  if (!opened)
    return fail_message(fmt::format("{}: {}", opened.error().code, opened.error().message));
  return analyze_opened(*opened, allow_mixed_sizes);
}

}  // namespace tz::media
