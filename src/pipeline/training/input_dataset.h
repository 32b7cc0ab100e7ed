#pragma once
// The training dataset: the folder brush/dataset in COLMAP layout (sparse/0 and images) that the
// trainer reads, derived from a finished sparse model and the project's prepared frames, and
// its record inputs-dataset.json ([identity, Dataset]) written last. Perspective images reach
// the dataset as hard links (or copies) when the trainer reads their camera models natively,
// else through COLMAP's image_undistorter with their alpha restored. A dataset whose record
// still matches the model, the pixels, the reference candidates, the quality and the trainer
// capability, and whose folder passes the structural checks, is reused untouched.
//
// Every file this road writes into the dataset is created new after its name was unlinked, so
// a hard link to a user's photo is never written through.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "media/panorama/cache.h"
#include "pipeline/progress/events/event.h"
#include "presets/quality/quality.h"
#include "project/store/paths.h"

namespace tz::pipeline {

inline constexpr uint32_t kDatasetDerivationVersion = 3;
inline constexpr std::string_view kDatasetIdentityTag = "content-bound-dataset-v1";
inline constexpr std::string_view kDatasetRecordName = "inputs-dataset.json";
// The record's identity lists every reference candidate (a run's frame names), so a large
// project's record holds megabytes; it is read up to the bound of the project's other records.
inline constexpr uint64_t kDatasetRecordMaxBytes = 64ull << 20;

struct Dataset {
  std::filesystem::path path;
  bool has_erp = false;
  uint32_t max_edge = 0;
  std::string reference;
  uint32_t derivation_version = kDatasetDerivationVersion;

  // {path, has_erp, max_edge, reference, derivation_version}; unknown keys skipped when read.
  json::Value to_json() const;
  static Result<Dataset> from_json(const json::Value& v);
  bool operator==(const Dataset&) const = default;
};

// Receives the step's events (stage trainingSplats, engine system, level info).
using DatasetEventSink = std::function<void(PipelineEvent)>;

// One open reporter of a long step of the build (the run's activity display with its heartbeat):
// counted news, news without counts, and its end. Dropping it stops the heartbeat silently.
struct DatasetActivity {
  std::function<void(uint64_t done, uint64_t total)> update;
  std::function<void()> touch;
  std::function<void()> finish;
};
// How a reporter is opened: a step that is an operation of its own and shows counts (the
// training substage is set first), a step inside the current operation with a known total, or an
// observed step that only keeps its heartbeat quiet while progress flows.
enum class DatasetActivityKind { Operation, Step, Observed };
using DatasetActivityOpener =
    std::function<DatasetActivity(DatasetActivityKind kind, std::string_view substage,
                                  std::string_view label, std::optional<uint64_t> total)>;

struct DatasetRequest {
  std::filesystem::path sparse_folder;
  std::vector<std::string> reference_candidates;
  // The carried panorama frame records of the equirectangular images (empty when none).
  std::vector<media::PanoramaFrameRecord> panorama_frames;
  project::ProjectPaths paths;
  presets::Quality quality = presets::Quality::Balanced;
  std::filesystem::path colmap;   // the run's COLMAP program (the undistorter)
  std::filesystem::path trainer;  // the run's trainer program (native camera support)
  // Observes the undistorter's run (start, output, log and exit); empty: it runs unobserved.
  process::UpdateCallback undistortion_observer;
  // Opens the step's reporters (stage trainingSplats); empty: the build keeps no heartbeat.
  DatasetActivityOpener open_activity;
};

// The dataset of a request; the native flag is asked of the trainer for camera model 0. I/O
// failures carry "training_preparation_operation=prepare_training_dataset".
Result<Dataset> input_dataset(const DatasetRequest& request,
                              const process::ProcessManager& processes,
                              const CancellationToken& token, const DatasetEventSink& events);
Result<Dataset> input_dataset_with_native_runtime(const DatasetRequest& request, bool native,
                                                  const process::ProcessManager& processes,
                                                  const CancellationToken& token,
                                                  const DatasetEventSink& events);

// The identity text stored first in a dataset folder's record.
Result<std::string> read_training_dataset_identity(const std::filesystem::path& dataset_folder);

// Removes a file; a missing one counts as removed.
Status unlink_destination(const std::filesystem::path& path);
// Puts the source's content at `destination` as a new name: parent created, the old name
// unlinked, then a hard link, else an exclusive copy.
Status reuse_prepared_image(const std::filesystem::path& source,
                            const std::filesystem::path& destination);

// The identity forms that older builds wrote and a record may still carry: the first, [model
// identity, frames identity, [candidates...], quality, 1], whose frames identity fingerprints the
// prepared frames of the model's images as an "images" source; and the second, [3, first-form
// text, native].
std::string first_form_dataset_identity(const std::string& model_identity,
                                        const std::string& frames_identity,
                                        const std::vector<std::string>& candidates,
                                        presets::Quality quality);
std::string second_form_dataset_identity(const std::string& first_form, bool native);

// The current-form identity: the compact JSON array ["content-bound-dataset-v1", 3, model
// identity, pixel identity, [candidates...], quality, 1, native].
std::string dataset_identity(const std::string& model_identity, const std::string& pixel_identity,
                             const std::vector<std::string>& candidates, presets::Quality quality,
                             bool native);

}  // namespace tz::pipeline
