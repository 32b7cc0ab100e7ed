#pragma once
// A cut-out run over a folder of photos: make sure of the model, load it once, and write one
// RGBA PNG per photo into the output folder, reporting progress and stopping between photos on
// cancellation. Outputs are named from the photo's whole file name ("a.jpg" -> "a.jpg.png"), so
// photos that differ only by extension never share an output; an output already there is kept
// and skipped, so a stopped run resumes where it ended.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "engines/cutout/download.h"
#include "engines/cutout/remover.h"

namespace tz::engines::cutout {

inline constexpr uint32_t kMaskGrowRadius = 4;
// The blocking job of a run that loads the model and cuts out the photos.
inline constexpr std::string_view kCutoutPhotosJob = "cutout-photos";

// The output file name of a photo.
std::string output_name(const std::string& photo_name);

using PhotoProgress = std::function<void(uint64_t done, uint64_t total)>;

// Cuts out `photos` (file names inside `photos_folder`, in order) into `output_folder`, created
// with its parents. "This capture has no JPG or PNG photos." when `photos` is empty.
Result<std::filesystem::path> process_folder(Remover& remover,
                                             const std::filesystem::path& photos_folder,
                                             const std::vector<std::string>& photos,
                                             const std::filesystem::path& output_folder,
                                             const CancellationToken& token,
                                             const PhotoProgress& progress);

// What a run reports: phase "download" (bytes), "photos" (photos), then one of "done",
// "failed" (with the message) and "cancelled".
struct CutoutProgress {
  std::string session_id;
  std::string phase;
  uint64_t done = 0;
  uint64_t total = 0;
  std::optional<std::string> message;
};
// {"sessionId", "phase", "done", "total", "message"} in that order.
std::string to_json(const CutoutProgress& p);

struct CutoutRequest {
  std::string session_id;
  std::filesystem::path models_folder;
  std::filesystem::path photos_folder;
  std::vector<std::string> photos;
  std::filesystem::path output_folder;
  ModelLock lock;
  DownloadOptions download;
  // Makes the output folder and gives the path to write in, when the caller holds the folder
  // by a descriptor; it runs inside the photo job, once the model is loaded.
  std::function<Result<std::filesystem::path>()> open_output;
};

// A whole run: the model (downloaded when needed), the photos, and the last event. Returns
// nothing after a finished or cancelled run, the failure's text otherwise.
std::optional<std::string> run_cutout(const CutoutRequest& request, const CancellationToken& token,
                                      const std::function<void(const CutoutProgress&)>& send);

}  // namespace tz::engines::cutout
