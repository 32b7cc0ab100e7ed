#pragma once
// Engine-failure classification: turns the output of a failed external-program run into an
// EngineProcessFailure (which engine, operation, attempt, termination, bounded detail, failure
// kind and evidence lines), and classifies any error for a pipeline stage.
//
// The COLMAP and trainer drivers feed every output line of a run into an EngineFailureEvidence
// while the run goes on (observe() locks per line, so the run's update callback may call it from
// both stream threads) and build the failure from it when the run fails.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process_records.h"

namespace tz {

// Engine codes, shared with the pipeline event's engine.
enum EngineCode : uint8_t {
  kEngineSystem = 0,
  kEngineFfmpeg = 1,
  kEngineColmap = 2,
  kEngineTrainer = 3
};
std::string_view engine_display_name(uint8_t engine);  // "COLMAP", "Brush", else "Engine"

class EngineFailureEvidence;

// The trainer's report that its final export failed: the operating-system error number when the
// line gave one as "(os error N)", the export iteration and the first 1024 characters of the line.
struct TrainerExportFailure {
  std::optional<int32_t> os_error;
  uint64_t iteration = 0;
  std::string line;
  bool operator==(const TrainerExportFailure&) const = default;
};

struct EngineProcessFailure {
  std::string label;
  std::string detail;
  std::vector<EngineProcessFailure> earlier_attempts;  // oldest first
  process::ProcessTermination termination;
  std::optional<std::string> kind;  // one of the failure kinds
  uint8_t engine = kEngineSystem;
  bool heuristic = false;
  // Set by the COLMAP driver on a mapper failure that ended without a sparse model for geometric
  // reasons (no initial pair, "Failed to create any sparse model"), which the initialisation
  // recovery may cure.
  bool geometric_no_model = false;
  // The trainer's last reported splat count before it failed (filled by the trainer driver).
  std::optional<uint64_t> last_reported_splats;
  // Set when the trainer's console reported that its final export failed.
  std::optional<TrainerExportFailure> export_failure;

  std::string display() const;

  // Observes every stdout line, then every stderr line, of `output` and builds the failure.
  static EngineProcessFailure from_output(uint8_t engine, std::string label,
                                          const process::ProcessOutput& output);
  // Builds the failure from evidence gathered while the run was going on.
  static EngineProcessFailure from_output_with_evidence(uint8_t engine, std::string label,
                                                        const process::ProcessOutput& output,
                                                        const EngineFailureEvidence& evidence);
};

namespace failure {

// The failure kinds.
inline constexpr std::string_view kColmapCrash = "colmap_crash";
inline constexpr std::string_view kMapperStorage = "mapper_storage";
inline constexpr std::string_view kMapperSource = "mapper_source";
inline constexpr std::string_view kBrushOutOfMemory = "brush_out_of_memory";
inline constexpr std::string_view kBrushResourceLimit = "brush_resource_limit";
inline constexpr std::string_view kBrushDeviceLost = "brush_device_lost";
inline constexpr std::string_view kBrushGpu = "brush_gpu";
inline constexpr std::string_view kBrushDataset = "brush_dataset";

// The canonical kind when `text` is exactly one of the kinds above.
std::optional<std::string_view> known_kind(std::string_view text);

// Phrase matchers; each tests the text lower-cased in ASCII.
bool gpu_oom(std::string_view text);
bool gpu_resource_limit(std::string_view text);
bool device_lost(std::string_view text);
bool mapper_source(std::string_view text);
bool dataset(std::string_view text);
bool storage(std::string_view text);
bool exact_no_sparse_model(std::string_view text);
// A glog line ("E0101 12:00:00.123456 4242 mapper.cc:12] text"): its severity letter and the
// trimmed text after the "]".
std::optional<std::pair<char, std::string>> glog_severity_and_message(std::string_view line);
// The iteration N of a trainer line "Export at iteration N failed[: ...]".
std::optional<uint64_t> brush_export_failure_iteration(std::string_view line);

struct Classification {
  std::optional<std::string> kind;
  uint8_t engine = kEngineSystem;
  bool heuristic = false;
  bool operator==(const Classification&) const = default;
};
// Classifies an error for a pipeline stage, given by its stage name ("probingVideo",
// "extractingFrames", "extractingFeatures", "matching", "reconstructing",
// "validatingReconstruction", "trainingSplats", ...). Never fails.
Classification classify(std::string_view stage, const Error& error);

}  // namespace failure

// What the output lines of one run showed, gathered line by line while it runs.
class EngineFailureEvidence {
 public:
  static constexpr size_t kMaxLines = 4;
  static constexpr size_t kMaxLineChars = 512;

  using FinalExportFailure = TrainerExportFailure;

  struct Data {
    std::optional<uint64_t> expected_final_export_iteration;
    std::vector<std::string> gpu_oom, resource_limit, device_lost, gpu_feature_crash, storage,
        dataset, mapper_source, divergence;
    std::optional<FinalExportFailure> final_export_failure;
    bool no_sparse_model = false;
    bool failure_line = false;
    bool gpu_init_started = false;
    bool gpu_init_completed = false;
    bool export_failure = false;
  };

  EngineFailureEvidence() = default;
  explicit EngineFailureEvidence(std::optional<uint64_t> expected_final_export_iteration);

  void set_expected_final_export_iteration(std::optional<uint64_t> iteration);
  // Takes one output line; safe to call from several threads.
  void observe(std::string_view line);
  // A copy of what was gathered so far.
  Data snapshot() const;

 private:
  mutable std::mutex mu_;
  Data d_;
};

}  // namespace tz
