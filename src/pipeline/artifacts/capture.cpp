/*
 * Turns the files a pipeline stage left on disk into an ArtifactManifest, with one capture
 * function each for prepared images, the reconstruction, the training dataset and the trained
 * candidate. Each capture checks that its files agree with each other, collects an ArtifactFile
 * per file through describe, and hands the list to make_manifest with the attempt and upstream
 * identities. Models, databases, JSON records and the candidate PLY are described with hashing on,
 * images and masks with it off. The first failed check or a cancellation ends the capture with an
 * error, and the partly filled list is dropped.
 */
#include "pipeline/artifacts/capture.h"

#include "sfm/inputs/reshoot_snapshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "core/files/fs.h"
#include "core/records/json.h"
#include "image/codecs/header.h"
#include "pipeline/artifacts/checks/database_validation.h"
#include "pipeline/artifacts/checks/validation.h"
#include "pipeline/artifacts/identities.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// 64 MiB, or 67108864 bytes.
constexpr uint64_t kDatasetRecordLimit = 64ull << 20;

Error cancelled() {
  return Error::cancelled();
}

// Appends the description of one file below the project root.
Status describe(const project::ProjectPaths& paths, const stdfs::path& file, bool hash,
                const CancellationToken& cancel, std::vector<ArtifactFile>& out) {
  // The entry is appended only after it was described in full, so a failure leaves no half-made
  // entry in out.
  auto d = describe_file_cancellable(paths.root, file, hash, cancel);
  if (!d) return fail(d.error());
  out.push_back(std::move(*d));
  return {};
}

// reusable_model_files decides which files of the folder count as the model; the entries keep the
// order it returns.
Status describe_model_files(const project::ProjectPaths& paths, const stdfs::path& folder,
                            const CancellationToken& cancel, std::vector<ArtifactFile>& out) {
  auto files = sfm::reusable_model_files(folder);
  if (!files) return fail(files.error());
  for (const stdfs::path& f : *files)
    if (auto ok = describe(paths, f, true, cancel, out); !ok) return ok;
  return {};
}

// One prepared image: a safe name inside the folder, an image the projection reader accepts.
Status describe_image(const project::ProjectPaths& paths, const stdfs::path& folder,
                      const std::string& name, const CancellationToken& cancel,
                      std::vector<ArtifactFile>& out) {
  // The inspection comes first, so an unacceptable name or image is refused before anything is
  // added to the list.
  TZ_CHECK(inspect_named_image(folder, name));
  return describe(paths, folder / name, false, cancel, out);
}

// Masks are optional: a missing folder adds nothing and succeeds, while any other lstat error
// fails the capture.
Status describe_masks(const project::ProjectPaths& paths, const CancellationToken& cancel,
                      std::vector<ArtifactFile>& out) {
  struct stat st {};
  if (::lstat(paths.masks.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(errno);
  }
  // lstat does not follow links, so a symbolic link in place of the masks folder is refused even
  // if it points to a folder.
  if (!S_ISDIR(st.st_mode)) return fail(Error::unsupported_path(paths.masks));
  auto files = regular_files_recursive(paths.masks);
  if (!files) return fail(files.error());
  for (const stdfs::path& f : *files)
    if (auto ok = describe(paths, f, false, cancel, out); !ok) return ok;
  return {};
}

// Covers two independent parts, the v3 snapshot and the base database with its model. Either, both
// or neither may apply, depending on the state and on what is on disk.
Status describe_reshoot(const project::ProjectPaths& paths, const project::ReshootState& reshoot,
                        const CancellationToken& cancel, const SnapshotVerifier& verify_snapshot,
                        std::vector<ArtifactFile>& out) {
  const stdfs::path snapshot = paths.work / "reshoot-snapshot-v3";
  // With snapshot_v3_ready set, the snapshot is taken as present without looking, so a missing one
  // is not quietly skipped. Without the flag, the existence of snapshot.json decides.
  bool present = true;
  if (!reshoot.snapshot_v3_ready) {
    auto exists = optional_file(snapshot / "snapshot.json");
    if (!exists) return fail(exists.error());
    present = *exists;
  }
  if (present) {
    // A verifier given by the caller replaces the default one. Either runs before any snapshot
    // file is described, so a snapshot that fails leaves no entries.
    if (verify_snapshot) {
      if (auto ok = verify_snapshot(snapshot, cancel); !ok) return ok;
    } else if (auto verified = sfm::verify_snapshot_observed(snapshot, cancel); !verified) {
      return fail(std::move(verified).error());
    }
    if (auto ok = describe(paths, snapshot / "snapshot.json", true, cancel, out); !ok) return ok;
    // The database may be absent from a snapshot, but the sparse model is described in every case.
    auto database = optional_file(snapshot / "colmap" / "database.db");
    if (!database) return fail(database.error());
    if (*database)
      if (auto ok = describe(paths, snapshot / "colmap" / "database.db", true, cancel, out); !ok)
        return ok;
    if (auto ok = describe_model_files(paths, snapshot / "colmap" / "sparse", cancel, out); !ok)
      return ok;
  }
  if (reshoot.source_snapshot_complete) {
    const stdfs::path base_database = paths.colmap / "base-database.db";
    // The database is validated and the model parsed before they are listed; the parsed model is
    // then discarded, since reading it serves only as the check.
    if (auto s = validate_database_cancellable(base_database, cancel); !s) return fail(s.error());
    if (auto ok = describe(paths, base_database, true, cancel, out); !ok) return ok;
    if (auto model = sfm::read_model(paths.colmap / "base-model"); !model)
      return fail(model.error());
    if (auto ok = describe_model_files(paths, paths.colmap / "base-model", cancel, out); !ok)
      return ok;
  }
  return {};
}

// The dataset record ["identity", {"path", "has_erp", "max_edge", "reference"}]: the reference
// image name, or the untrusted-artifact error for any other shape.
Result<std::string> read_dataset_record(const stdfs::path& record, const stdfs::path& dataset) {
  // The record names every reference candidate (a run's frame names), so a large project's
  // record holds megabytes; one beyond the bound of the project's records is refused unread.
  auto text = fs::read_file(record, kDatasetRecordLimit);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  const auto& items = v->items();
  // The identity string must be present and not empty, but its value is not compared with anything
  // here.
  if (!v->is_array() || items.size() != 2 || !items[0].is_string() ||
      items[0].as_string().empty() || !items[1].is_object())
    return fail(sfm::untrusted_artifact());
  const json::Value& o = items[1];
  const json::Value* path = o.find("path");
  const json::Value* erp = o.find("has_erp");
  const json::Value* edge = o.find("max_edge");
  const json::Value* reference = o.find("reference");
  // The parser may hold a whole number as either type, so both are accepted; zero and negative
  // edges are refused under each.
  const bool edge_ok =
      edge != nullptr && ((edge->type() == json::Type::UInt && edge->as_uint() > 0) ||
                          (edge->type() == json::Type::Int && edge->as_int() > 0));
  if (path == nullptr || !path->is_string() || erp == nullptr || !erp->is_bool() || !edge_ok ||
      reference == nullptr || !reference->is_string() || reference->as_string().empty())
    return fail(sfm::untrusted_artifact());
  std::error_code ec;
  // Both paths are resolved, so a different spelling or a symbolic link to the same folder still
  // matches. Both must exist for that, so a record carried over from another dataset folder fails
  // either here or at the comparison.
  const stdfs::path named = stdfs::canonical(path->as_string(), ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  const stdfs::path real = stdfs::canonical(dataset, ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  if (named != real) return fail(sfm::untrusted_artifact());
  return reference->as_string();
}

}  // namespace

// Every name must exist in both the frames and the COLMAP frames folder and gives one entry for
// each. Masks and re-shoot files follow, so the order of the list is images, masks, re-shoot
// inputs.
Result<ArtifactManifest> capture_prepared_cancellable(const project::ProjectPaths& paths,
                                                      const project::PipelineStateFile& state,
                                                      const std::vector<SourceView>& sources,
                                                      std::string attempt, std::string upstream,
                                                      const CancellationToken& cancel,
                                                      const SnapshotVerifier& verify_snapshot) {
  if (sources.empty()) return fail(sfm::untrusted_artifact());
  std::vector<ArtifactFile> files;
  std::set<std::string> seen;
  for (const SourceView& source : sources) {
    if (source.names.empty()) return fail(sfm::untrusted_artifact());
    for (const std::string& name : source.names) {
      if (cancel.cancelled()) return fail(cancelled());
      // The set spans all sources: they share the same two folders, so a name used by two sources
      // would stand for one file and is refused.
      if (!seen.insert(name).second) return fail(sfm::untrusted_artifact());
      for (const stdfs::path* folder : {&paths.frames, &paths.colmap_frames})
        if (auto ok = describe_image(paths, *folder, name, cancel, files); !ok)
          return fail(ok.error());
    }
  }
  if (auto ok = describe_masks(paths, cancel, files); !ok) return fail(ok.error());
  if (state.reshoot)
    if (auto ok = describe_reshoot(paths, *state.reshoot, cancel, verify_snapshot, files); !ok)
      return fail(ok.error());
  // Taken before files is moved from, because the order in which call arguments are evaluated is
  // not fixed. This count covers every listed file: 3 names and 2 masks without a re-shoot give 8.
  const uint64_t count = files.size();
  return make_manifest(std::move(attempt), std::move(upstream), count, std::nullopt,
                       std::move(files));
}

// Accepts the model only if it has cameras and images and each image refers to a camera that
// exists. With a database summary, names and camera ids must agree with it as well; without one,
// only the model's own consistency is checked.
Result<ArtifactManifest> capture_reconstruction_cancellable(
    const project::ProjectPaths& paths, std::string attempt, std::string upstream,
    const std::optional<sfm::DatabaseSummary>& summary, const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(cancelled());
  const stdfs::path folder = paths.colmap / "authoritative";
  auto model = sfm::read_model(folder);
  if (!model) return fail(model.error());
  if (model->cameras.empty() || model->images.empty()) return fail(sfm::untrusted_artifact());
  std::set<uint32_t> cameras;
  for (const auto& c : model->cameras) cameras.insert(c.id);
  for (const auto& image : model->images) {
    if (cancel.cancelled()) return fail(cancelled());
    if (!cameras.contains(image.camera_id)) return fail(sfm::untrusted_artifact());
    if (summary) {
      // The check runs from model to database only: an image the summary knows but the model lacks
      // is accepted. An image with camera 2 in the model and 1 in the summary is refused.
      auto it = summary->images.find(image.name);
      if (it == summary->images.end() || it->second.second != image.camera_id)
        return fail(sfm::untrusted_artifact());
    }
  }
  std::vector<ArtifactFile> files;
  if (auto ok = describe_model_files(paths, folder, cancel, files); !ok) return fail(ok.error());
  // The count is the number of images in the model, not the number of files listed.
  return make_manifest(std::move(attempt), std::move(upstream), model->images.size(), std::nullopt,
                       std::move(files));
}

// Ties three things together: the dataset record must name this folder, its reference image must
// be in the sparse model, and each model image must be on disk at its camera's size.
Result<ArtifactManifest> capture_training_dataset_cancellable(const project::ProjectPaths& paths,
                                                              std::string attempt,
                                                              std::string upstream,
                                                              const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(cancelled());
  const stdfs::path dataset = paths.brush / "dataset";
  const stdfs::path record = dataset / "inputs-dataset.json";
  auto reference = read_dataset_record(record, dataset);
  if (!reference) return fail(reference.error());
  const stdfs::path sparse = dataset / "sparse" / "0";
  auto model = sfm::read_model(sparse);
  if (!model) return fail(model.error());
  bool has_reference = false;
  // Names are compared exactly, so a reference that differs in case or folder prefix is not found.
  for (const auto& image : model->images) has_reference |= image.name == *reference;
  if (model->cameras.empty() || model->images.empty() || !has_reference)
    return fail(sfm::untrusted_artifact());
  // The pointers refer into model->cameras, so the model must stay alive and unchanged while the
  // map is used.
  std::map<uint32_t, const sfm::ColmapCamera*> cameras;
  for (const auto& c : model->cameras) cameras[c.id] = &c;

  std::vector<ArtifactFile> files;
  if (auto ok = describe(paths, record, true, cancel, files); !ok) return fail(ok.error());
  if (auto ok = describe_model_files(paths, sparse, cancel, files); !ok) return fail(ok.error());
  for (const auto& image : model->images) {
    if (cancel.cancelled()) return fail(cancelled());
    auto camera = cameras.find(image.camera_id);
    // Must come before the size comparison, which dereferences the camera found here.
    if (camera == cameras.end()) return fail(sfm::untrusted_artifact());
    auto path = sfm::image_path(dataset / "images", image.name);
    if (!path) return fail(path.error());
    auto header = image::read_header_file(*path);
    if (!header) return fail(image_validation_error(header.error()));
    // Camera parameters are in pixels of the camera's own size, so an image of another size would
    // not fit them: 1600x1199 under a 1600x1200 camera is refused.
    if (header->width != camera->second->width || header->height != camera->second->height)
      return fail(sfm::untrusted_artifact());
    if (auto ok = describe(paths, dataset / "images" / image.name, false, cancel, files); !ok)
      return fail(ok.error());
  }
  return make_manifest(std::move(attempt), std::move(upstream), model->images.size(), std::nullopt,
                       std::move(files));
}

// The folder depends on the fallback count in the state: a count of 1 gives
// "collection-training-1". The state must therefore be the one the candidate was trained under, or
// another folder is searched.
stdfs::path candidate_folder(const project::ProjectPaths& paths,
                             const project::PipelineStateFile& state) {
  return paths.brush / ("collection-training-" + std::to_string(training_fallbacks(state)));
}

Result<ArtifactManifest> capture_candidate_cancellable(const project::ProjectPaths& paths,
                                                       const project::PipelineStateFile& state,
                                                       std::string attempt, std::string upstream,
                                                       const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(cancelled());
  const stdfs::path folder = candidate_folder(paths, state);
  std::optional<std::pair<stdfs::path, splat::PlyInfo>> chosen;
  // The order is the precedence: the second name is looked at only if the first holds no usable
  // file.
  for (const char* name : {"final.ply.tmp", "final.ply.tmp.ply"}) {
    // Three outcomes are kept apart: an error ends the capture, an empty value moves on to the
    // next name, and a value selects this file.
    auto usable = usable_validation(splat::inspect_gaussian_ply(folder / name), cancel);
    if (!usable) return fail(usable.error());
    if (*usable) {
      chosen.emplace(folder / name, **usable);
      break;
    }
  }
  if (!chosen) return fail(sfm::untrusted_artifact());
  auto recipe = candidate_recipe_identity(state);
  if (!recipe) return fail(recipe.error());
  std::vector<ArtifactFile> files;
  if (auto ok = describe(paths, chosen->first, true, cancel, files); !ok) return fail(ok.error());
  // The count here is the number of splats in the chosen PLY. This is also the one capture that
  // passes a recipe identity; the others pass none.
  return make_manifest(std::move(attempt), std::move(upstream), chosen->second.splat_count,
                       std::move(*recipe), std::move(files));
}

// An empty artifact identity matches nothing, not even another empty one, so two manifests without
// an identity are not taken for equal. The file lists are not compared.
bool exact_manifest_match(const ArtifactManifest& a, const ArtifactManifest& b) {
  return !a.artifact_identity.empty() && a.artifact_identity == b.artifact_identity &&
         a.upstream_identity == b.upstream_identity;
}

// The cast keeps the two's complement bits, so negative values have a fixed form: -1 is hashed as
// 2^64 - 1.
void hash_i64(crypto::Sha256& h, int64_t value) {
  h.update_u64_le(static_cast<uint64_t>(value));
}

}  // namespace tz::pipeline
