#pragma once
// Image sequences: folders of photographs reconstructed like the frames of a video. Scanning
// lists the JPEG and PNG files of a folder in natural order and reads their headers; preparation
// links or copies them into the frames and COLMAP frames folders under numbered names, writes
// masks for transparent images (or, under the ordinary SfM derivative policy, derivatives that
// keep the PNG camera metadata) and validates the result; the prepared-set checks decide whether
// a set on disk can be reused.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/files/input_access.h"
#include "core/files/staging.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "image/codecs/image.h"

namespace tz::media {

namespace stdfs = std::filesystem;

struct ImageSequenceInfo {
  uint64_t image_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
  bool requires_large_sequence_confirmation = false;

  bool operator==(const ImageSequenceInfo&) const = default;
  json::Value to_json() const;
  static Result<ImageSequenceInfo> from_json(const json::Value& v);
};

struct ScannedImage {
  stdfs::path path;  // as listed, not resolved
  bool has_alpha = false;
};

struct ImageSequenceScan {
  std::vector<ScannedImage> images;
  ImageSequenceInfo info;
  // The images are this run's own copies (take_image_sequence), not the user's files.
  bool taken = false;
};

struct ImagePreparationProgress {
  uint64_t current = 0;
  uint64_t total = 0;
  float fraction = 0;
  uint8_t phase = 0;  // 0 link/copy, 1 alpha images, 2 opaque masks, 3 validation
  bool operator==(const ImagePreparationProgress&) const = default;
};
using ProgressCallback =
    std::shared_ptr<const std::function<void(const ImagePreparationProgress&)>>;

// Passes a progress record on only when its phase or whole percent changed, or when it is the
// last record of its phase (current >= total).
class ProgressReporter {
 public:
  explicit ProgressReporter(ProgressCallback cb) : cb_(std::move(cb)) {}
  void report(const ImagePreparationProgress& p);

 private:
  ProgressCallback cb_;
  int32_t last_percent_ = -1;
  uint8_t last_phase_ = 255;
};

// The result of preparing or checking a prepared set (in memory only).
struct PreparedImageSequence {
  uint64_t image_count = 0;
  uint64_t mask_count = 0;
  bool has_masks = false;
  bool operator==(const PreparedImageSequence&) const = default;
};

// ---- scanning -----------------------------------------------------------------------------

std::strong_ordering natural_cmp(std::string_view a, std::string_view b);
bool is_image_file(const stdfs::path& p);
// The last component decoded lossily and lower-cased with the full Unicode mapping.
std::string file_name(const stdfs::path& p);
Result<std::vector<stdfs::path>> list_images(const stdfs::path& folder);

struct ImageHeaderFacts {
  uint32_t width = 0;  // as stored in the file
  uint32_t height = 0;
  bool has_alpha = false;
};
Result<ImageHeaderFacts> read_image_header(const stdfs::path& path);

Result<ImageSequenceScan> scan_image_sequence(const stdfs::path& folder,
                                              const CancellationToken* cancel = nullptr);
// The same scan of images already listed by list_images (in that order), for callers that check
// each listed path before any of its bytes are read.
Result<ImageSequenceScan> scan_listed_images(const std::vector<stdfs::path>& paths,
                                             const CancellationToken* cancel = nullptr);
Result<ImageSequenceInfo> analyze_image_sequence(const stdfs::path& folder);

Result<std::string> normalized_sequence_name(uint64_t position, const stdfs::path& source,
                                             std::string_view prefix);
inline Result<std::string> normalized_image_name(uint64_t position, const stdfs::path& source) {
  return normalized_sequence_name(position, source, "frame_");
}

bool has_native_transparency(const image::Image& img);

// ---- prepared-set checks ------------------------------------------------------------------

Result<PreparedImageSequence> validate_selected_sequence(
    const std::vector<stdfs::path>& frames, const std::vector<stdfs::path>& colmap_frames,
    const stdfs::path& masks, uint64_t expected, bool has_masks,
    const CancellationToken* cancel = nullptr);
Result<PreparedImageSequence> validate_named_sequence_with_cancellation(
    const stdfs::path& frames, const stdfs::path& colmap_frames, const stdfs::path& masks,
    uint64_t expected, bool has_masks, std::string_view prefix,
    const CancellationToken* cancel = nullptr);
Status validate_colmap_frame_copy(const stdfs::path& frame, const stdfs::path& copy);
Status validate_binary_mask(const stdfs::path& mask, uint32_t width, uint32_t height);
// Writes an 8-bit gray mask as a new file (never through an existing one).
Status save_mask(const image::Image& gray8, const stdfs::path& path);

// ---- preparation --------------------------------------------------------------------------
//
// The set is built in a staging folder of the run's own beside the frames folder and moved into
// place only once it has been validated. A destination that overlaps the image folder (the same
// folder, one inside the other) is refused as an unsupported path, and one that already holds an
// image or mask under the prefix with "输出目录 {} 中已有图像；为避免混用残缺结果，任务已停止",
// before anything is written; a failed or cancelled preparation leaves the destinations as they
// were. An export (`modes`) gives the folders it creates and the files of its own (copies and
// masks, not links to the user's photos) the user's umask.

// Absent: the legacy preparation; 1: ordinary SfM derivatives; anything else is refused.
using SourceImagePreparationPolicy = std::optional<uint32_t>;

Result<PreparedImageSequence> prepare_scanned_image_sequence_with_preparation(
    ImageSequenceScan scan, const stdfs::path& frames, const stdfs::path& colmap_frames,
    const stdfs::path& masks, bool reshoot, ProgressCallback progress,
    const CancellationToken* cancel, SourceImagePreparationPolicy policy,
    fs::OutputModes modes = fs::OutputModes::Private);

Result<PreparedImageSequence> validate_image_sequence_with_preparation(
    const stdfs::path& frames, const stdfs::path& colmap_frames, const stdfs::path& masks,
    uint64_t expected, bool has_masks, bool reshoot, const CancellationToken* cancel,
    SourceImagePreparationPolicy policy);

Result<PreparedImageSequence> validate_prepared_image_names(const stdfs::path& frames,
                                                            const stdfs::path& colmap_frames,
                                                            const stdfs::path& masks,
                                                            const std::vector<std::string>& names,
                                                            bool has_masks);

// Replaces `destination` with a hard link to `source`, or with a new copy where linking fails.
// The destination is unlinked first, so a file linked to a user's original is never written.
Status link_or_copy(const stdfs::path& source, const stdfs::path& destination);
// Makes `destination`, which must not exist yet, this run's own copy of a user's file that is
// open as `opened`, which must still be the file that was opened: a hard link to that open file
// made through its descriptor and proven to be that file before it counts, when the file is the
// running user's and nobody else may open it (fs::only_ours, mode 0700 or less), since a link
// keeps the file's own mode; otherwise, or where linking fails, a 0600 copy read from
// the descriptor, refused when the file changed while it was read. The name the file was opened by
// is never used again, so what lands in the project is what was opened and checked, whatever the
// name holds by now. Every road that takes a user's file into a project takes it this way and then
// reads only its own copy.
Status take_opened_input(const fs::OpenedInput& opened, const stdfs::path& destination);
// The same take as a copy always, for a file the run goes on to write (a COLMAP database).
Status copy_opened_input(const fs::OpenedInput& opened, const stdfs::path& destination);
// The same for a path that was canonical when it was checked: it is opened as written without
// following any link (fs::open_exact), then taken as take_opened_input does. Gives the identity of
// the file that was opened.
Result<fs::FileIdentity> link_or_copy_input(const stdfs::path& source,
                                            const stdfs::path& destination);

// ---- taking a user's files --------------------------------------------------------------
//
// Every road that reads a user's photos takes them first: each is opened once by the road's
// opener (which refuses a link and a name outside the allowed folders), taken into a folder of
// the run's own with take_opened_input, and from then on only that copy is read.

struct TakenInput {
  stdfs::path copy;       // this run's own copy
  stdfs::path canonical;  // the name the file was opened by
  fs::FileIdentity identity;
};

// The name of the k-th (from 0) taken input: its position and the extension it has, when text.
stdfs::path taken_input_name(size_t k, const stdfs::path& input);

// The refusal of the k-th (from 0) of n inputs that could not be opened or taken: its code and
// reason and its position, never its path: "{code}: {reason}（第 {k} 张图片，共 {n} 张）".
Error input_refusal(const Error& e, size_t k, size_t n, bool opening);
// The same refusal of an input named otherwise (a model file by its role): "{code}:
// {reason}（{name}）".
Error named_input_refusal(const Error& e, std::string_view name, bool opening);

// Takes `inputs` into `folder` (which exists and is the run's own) under taken_input_name. With
// `expected` (one identity for each input), a file opened as another than the one found there
// before is refused as INPUT_CHANGED before anything of it is taken. The first that cannot be
// opened or taken is refused as input_refusal says; the caller removes the folder when anything
// fails, so nothing of a changed input stays.
Result<std::vector<TakenInput>> take_inputs(
    const fs::InputOpen& open, const std::vector<stdfs::path>& inputs, const stdfs::path& folder,
    const CancellationToken* cancel = nullptr,
    const std::vector<fs::FileIdentity>* expected = nullptr);

// The images (jpg, jpeg, png) of an opened folder in natural order of their lower-cased names, as
// list_images orders them; an image name that holds a link is refused (fs::link_refused: outside
// the roots of a restricted folder, else the link text) with its position (input_refusal), never
// followed; other kinds of entry are left out.
Result<std::vector<fs::FolderEntry>> list_folder_images(const fs::OpenedFolder& folder);

// The name a taken image gets in its destination from its position and listed name.
using TakenName = std::function<Result<std::string>(size_t, const std::string&)>;
// Told after each image is taken: how many, of how many.
using TakeProgress = std::function<void(uint64_t, uint64_t)>;

// Takes the listed images of an opened folder into `destination` (which exists and is the run's
// own): each is opened through the folder without following a link, must be the very file
// listed (else INPUT_CHANGED), and is taken with take_opened_input. Refusals are input_refusal's.
Result<std::vector<TakenInput>> take_folder_images(const fs::OpenedFolder& folder,
                                                   const std::vector<fs::FolderEntry>& listed,
                                                   const stdfs::path& destination,
                                                   const TakenName& name_of,
                                                   const CancellationToken* cancel = nullptr,
                                                   const TakeProgress& progress = {});

// Takes the listed images into `folder` and scans the taken copies: the identity of every listed
// image (device, inode, size, time) is read first, each is then opened once and must be that very
// file (take_inputs with those identities); the scan names the copies (marked taken), so the
// headers, the decode and the preparation read only what was opened.
Result<ImageSequenceScan> take_image_sequence(const fs::InputOpen& open,
                                              const std::vector<stdfs::path>& listed,
                                              const stdfs::path& folder,
                                              const CancellationToken* cancel = nullptr);

}  // namespace tz::media
