#pragma once
// The joint bridge of a collection builds its result in a private bridge folder, work/joint-bridge:
// every frame of the bridged collection with its COLMAP copy and mask, a COLMAP database and the
// re-mapped model. This unit owns what happens once such a result is to be adopted: the
// publication record "publication.json" in the bridge folder (the input checkpoint to adopt, the
// bridged model, the added image names), its proof against the saved run, the adoption that
// copies the added frames, the model and the database into the working set, and the
// reconciliation that finishes an interrupted adoption on resume. An adoption rolls forward:
// once its record exists while the bridge is "running", every resume re-validates and finishes
// it; nothing is discarded. Every write into the project refuses a symbolic link on its way.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/roads/collection/bridge/reconcile.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::joint_bridge {

namespace stdfs = std::filesystem;

struct Adoption {
  InputCheckpoint checkpoint;
  std::string model;  // relative to the bridge folder
  std::vector<std::string> additions;

  bool operator==(const Adoption&) const = default;
  // Pretty JSON; every key required on read, unknown keys skipped, the array form accepted.
  json::Value to_json() const;
  static Result<Adoption> from_json(const json::Value& v);
};

stdfs::path bridge_folder(const project::ProjectPaths& paths);  // work/joint-bridge
stdfs::path adoption_path(
    const project::ProjectPaths& paths);  // .../publication.json (the record keeps its name)

// The adoption record on disk (never through a link): the I/O or the JSON error.
Result<Adoption> read_adoption(const project::ProjectPaths& paths);
Status write_adoption(const project::ProjectPaths& paths, const Adoption& adoption);

// The canonical folder of the bridged model; it must lie in the bridge's "colmap" folder
// ("Invalid bridge publication path").
Result<stdfs::path> adopted_model(const project::ProjectPaths& paths, const Adoption& adoption);

// Makes sure every folder from below the project folder down to `folder` is a real folder (never
// a symbolic link), creating the missing ones, so that no write is redirected out of the project.
Status real_project_folders(const project::ProjectPaths& paths, const stdfs::path& folder);

// Creates or truncates `destination` below the project folder with the bytes of `source`; no
// folder on the way below the project folder and not the file itself may be a symbolic link.
Status copy_into_project(const project::ProjectPaths& paths, const stdfs::path& source,
                         const stdfs::path& destination, const CancellationToken& cancel);

// Stages `source` at `destination`: nothing when something is already there, else a hard link,
// else a copy.
Status link_copy(const stdfs::path& source, const stdfs::path& destination);

// The private copy of a COLMAP database below the work folder (on the blocking pool); an I/O
// failure carries the bridge diagnostic.
// The blocking jobs of the publication, by name; a job that fails is the plain message of its
// failure.
inline constexpr std::string_view kBridgeDatabaseCopyJob = "bridge_database_copy";
inline constexpr std::string_view kBridgePublicationCheckJob = "bridge_publication_check";

Status copy_bridge_database(const project::ProjectPaths& paths, const stdfs::path& source,
                            const stdfs::path& destination, const CancellationToken& cancel);

// Copies the added frames, COLMAP copies and masks into the working set, writes the bridged model
// as work/colmap/authoritative and copies the bridge database over the working one. Running it
// again on the same adoption gives the same working set.
Status adopt(const project::ProjectPaths& paths, const Adoption& adoption,
             const CancellationToken& cancel);

// Proves that the adoption on disk extends exactly the saved checkpoint: the same request and
// settings, each source grown only by its planned bridge frames, every file in place, the bridge
// database and model naming exactly the collection's images. Blocking.
Status validate_pending_adoption(const project::ProjectPaths& paths, const InputCheckpoint& saved,
                                 const Adoption& adoption, const CancellationToken& cancel);

// Steps of the collection runner that the reconciliation uses but that live with their owners;
// an empty one is skipped.
struct CollectionBridgeServices {
  // Puts the checkpoint's planner telemetry back into the run's metrics (preset, policy).
  std::function<void(const InputCheckpoint&, project::Quality,
                     const std::optional<project::GenerationPolicy>&)>
      restore_collection_metrics;
  // Records the artifact manifests of the collection's working set in the state.
  std::function<Status(const project::ProjectPaths&, project::PipelineStateFile&)>
      record_collection_artifacts;
};

// The services as a run binds them: its planner metrics are restored from every checkpoint the
// bridge saves, and its artifact recorder captures the manifests of every adoption.
CollectionBridgeServices runner_bridge_services(const PipelineRunner& runner);

// Adopts the re-mapped model of an attempt: the model folder must lie in the bridge folder
// ("Invalid bridge candidate path", nothing written); the publication record is written (from then
// on a resume finishes it), published, and the state takes the candidate checkpoint with status
// "completed" and is written. `checkpoint` becomes the candidate checkpoint.
Status adopt_bridge_candidate(const CancellationToken& cancel,
                              const project::ProjectManager& manager,
                              const project::ProjectPaths& paths, project::PipelineStateFile& state,
                              InputCheckpoint& checkpoint, InputCheckpoint candidate,
                              const stdfs::path& model, std::vector<std::string> additions,
                              const CollectionBridgeServices& services = {});

// Finishes an adoption left pending by an interrupted run: true when one was completed (the
// state then holds the published checkpoint, status "completed", and is written), false when there
// was nothing to complete. An invalid pending adoption is an error and is left as it is.
Result<bool> reconcile_collection_bridge(const CancellationToken& cancel,
                                         const project::ProjectManager& manager,
                                         const project::ProjectPaths& paths,
                                         project::PipelineStateFile& state,
                                         const CollectionBridgeServices& services);

}  // namespace tz::pipeline::joint_bridge
