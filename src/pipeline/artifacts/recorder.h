#pragma once
// The artifact recorder of one run: a capture cache that keeps, per stage, the manifest it last
// captured with the file stamps of the stage's folders taken before that capture, and the last
// summary and description of the working database. A stage is captured again only when its key
// or its stamps changed, so recording an unchanged project reads no file contents.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/artifacts/manifest.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"
#include "sfm/database/database_summary.h"

namespace tz::pipeline {

struct DatabaseCapture {
  sfm::DatabaseSummary summary;
  ArtifactFile file;  // "database.db" with its SHA-256
};

// How often the cache had to read from disk (a reused entry counts nothing).
struct CaptureCounts {
  uint64_t stage_captures = 0;
  uint64_t database_reads = 0;
};

class CaptureCache {
 public:
  // Keeps the entries when bound to the same project root and attempt; drops them otherwise.
  void bind(const std::filesystem::path& root, const std::optional<std::string>& attempt);

  // The working database's summary and description, reused while its stamps are unchanged.
  Result<DatabaseCapture> database(const project::ProjectPaths& paths,
                                   const CancellationToken& cancel);

  // One cached stage: reused when the key and the stamps of `roots` are unchanged, else
  // `capture` runs, and its manifest is kept only when the stamps did not change meanwhile.
  Result<ArtifactManifest> stage(std::string_view name, std::string key,
                                 const std::vector<std::filesystem::path>& roots,
                                 const CancellationToken& cancel,
                                 const std::function<Result<ArtifactManifest>()>& capture);

  // Scope 0 (feature extraction, matching) drops the database and keeps "prepared"; scope 1
  // (mapping) keeps the database and "prepared"; scope 2 (dataset undistortion) also keeps
  // "reconstruction". The binding stays.
  void invalidate_colmap(uint8_t scope);

  const CaptureCounts& counts() const { return counts_; }

 private:
  struct CachedDatabase {
    std::vector<FileStamp> stamps;
    DatabaseCapture capture;
  };
  struct CachedStage {
    std::string key;
    std::vector<FileStamp> stamps;
    ArtifactManifest manifest;
  };
  struct Binding {
    std::filesystem::path root;
    std::optional<std::string> attempt;
  };
  std::optional<Binding> binding_;
  std::optional<CachedDatabase> database_;
  std::map<std::string, CachedStage, std::less<>> stages_;
  CaptureCounts counts_;
};

// One capture pass over the stages the state says are complete.
Result<ArtifactManifestSet> capture_with_cache(const project::ProjectPaths& paths,
                                               const project::PipelineStateFile& state,
                                               const std::optional<std::string>& attempt,
                                               CaptureCache& cache,
                                               const CancellationToken& cancel);

// A shared handle (copies share one cache behind one mutex), created empty and unbound.
class ArtifactRecorder {
 public:
  ArtifactRecorder();

  // Empties the cache (a resumed run, or a COLMAP process of another kind).
  void invalidate() const;
  // A COLMAP process starts: drops what its step may change.
  void invalidate_colmap(uint8_t scope) const;

  // The blocking job of recording: binds the cache to the project and attempt and runs one
  // capture pass under the recorder's lock. The caller runs it on the blocking pool.
  Result<ArtifactManifestSet> record(const project::ProjectPaths& paths,
                                     const project::PipelineStateFile& state,
                                     const std::optional<std::string>& attempt,
                                     const CancellationToken& cancel) const;

  // record() as one job of the blocking pool, under the caller's optimisation configuration;
  // the arguments are copied into the job.
  std::future<Result<ArtifactManifestSet>> spawn_record(project::ProjectPaths paths,
                                                        project::PipelineStateFile state,
                                                        std::optional<std::string> attempt,
                                                        CancellationToken cancel) const;

  CaptureCounts counts() const;

 private:
  struct Shared {
    std::mutex mutex;
    CaptureCache cache;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tz::pipeline
