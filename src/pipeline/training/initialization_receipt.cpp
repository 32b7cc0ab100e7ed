/*
 * Decides which initialisation files in a dataset folder belong to the system and keeps that
 * decision beside them. The link between its parts is a binding computed from the pipeline state:
 * known_owned accepts an existing receipt only when its binding equals the current one, then adds
 * files recognised by digest, and persist_receipt writes the merged list under the same binding.
 * prepare_saved runs those two in that order before handing the list on. Receipt, staging and
 * initialisation paths pass owned_path before they are used.
 */
#include "pipeline/training/initialization_receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "pipeline/road_run/gaussian_validation.h"
#include "pipeline/training/brush_initialization/owned_dataset.h"
#include "presets/await_blocking.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using json::field;

constexpr auto kBinding = json::record<InitializationBinding>(
    "Binding", json::skip_unknown,
    field("source_sha256", &InitializationBinding::source_sha256, json::nullable),
    field("coordinate_frame_id", &InitializationBinding::coordinate_frame_id, json::nullable),
    field("transform", &InitializationBinding::transform, json::nullable),
    field("dataset_identity", &InitializationBinding::dataset_identity, json::nullable));
TZ_JSON_RECORD(InitializationBinding, kBinding)

constexpr auto kReceipt = json::record<InitializationReceipt>(
    "Receipt", json::skip_unknown,
    field("version", &InitializationReceipt::version, json::required),
    field("binding", &InitializationReceipt::binding, json::required),
    field("owned", &InitializationReceipt::owned, json::required));
TZ_JSON_RECORD(InitializationReceipt, kReceipt)

Error invalid_initialization() {
  return Error::message("Training initialization provenance is missing or incompatible");
}

namespace {

stdfs::path receipt_path(const stdfs::path& dataset) {
  return dataset / std::string(kInitializationReceiptName);
}

// The largest receipt that may be bound to `binding`: 65,536 bytes for its own fields, plus the
// dataset identity it carries as written. That identity is the dataset record's text, which
// lists every reference name of the dataset, so for a dataset of a few thousand images it alone
// passes 65,536 bytes and the receipt written for it must still be read back.
uint64_t receipt_limit(const InitializationBinding& binding) {
  // The identity is measured as JSON, quotes and escapes included, as it sits in the file: a dump
  // of 100,000 bytes gives a limit of 165,536.
  if (!binding.dataset_identity) return kReceiptMaxBytes;
  return kReceiptMaxBytes + json::Value(*binding.dataset_identity).dump().size();
}

}  // namespace

// Each part is taken on its own, so a state without recipe or finished GPS gives null fields, and
// these must also be null in a receipt for it to match.
Result<InitializationBinding> InitializationBinding::from_state(
    const project::PipelineStateFile& state) {
  InitializationBinding b;
  if (state.reshoot && state.reshoot->recipe) {
    b.source_sha256 = state.reshoot->recipe->init_sha256;
    b.coordinate_frame_id = state.reshoot->recipe->init_georeference;
  }
  if (state.gps && state.gps->status == "complete" && state.gps->transform)
    b.transform = state.gps->transform->to_json();
  const auto& t = state.brush_training;
  // The legacy identity is used only when the current one is absent.
  b.dataset_identity = t.dataset_identity ? t.dataset_identity : t.legacy_dataset_identity;
  return b;
}

// Matches the root's components by name, then walks the rest on disk. With root /p, the path
// /p/work/a passes if neither part is a link, /p/../x fails at the dots, and /q/a fails at the
// first differing name.
Status owned_path(const stdfs::path& root, const stdfs::path& path) {
  if (!root.is_absolute()) return fail(invalid_initialization());
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r) {
    // A root written with a trailing slash ends in an empty component, which must not be compared.
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return fail(invalid_initialization());
    ++p;
  }
  stdfs::path walk = root;
  bool missing = false;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (*p == "." || *p == ".." || p->has_root_name() || p->has_root_directory())
      return fail(invalid_initialization());
    // Below an absent component there is nothing to look up, but the name checks above still apply
    // to the remaining components.
    if (missing) continue;
    walk /= *p;
    struct stat st {};
    // lstat reports the entry itself; stat would follow a link and hide it.
    if (::lstat(walk.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        missing = true;
        continue;
      }
      return fail_errno(errno);
    }
    if (S_ISLNK(st.st_mode)) return fail(invalid_initialization());
  }
  return {};
}

Result<stdfs::path> staging_path(const project::ProjectPaths& paths) {
  const stdfs::path staging = paths.work / "initialization-staging";
  // Checked before any folder is made, so that nothing gets created through a link.
  TZ_CHECK(owned_path(paths.root, staging));
  TZ_CHECK(fs::make_dirs(staging));
  const stdfs::path folder = staging / crypto::uuid_v4();
  TZ_CHECK(fs::make_dir_exclusive(folder));
  const stdfs::path file = folder / "init.ply";
  TZ_TRY(fd, fs::create_exclusive(file));
  TZ_CHECK(fd.close());
  return file;
}

StagedInitialization::~StagedInitialization() {
  // A moved-from object has an empty path, so just the last holder deletes. The file must go
  // first, since rmdir refuses a folder with content.
  if (file_.empty()) return;
  (void)::unlink(file_.c_str());
  (void)::rmdir(file_.parent_path().c_str());
}

Result<std::vector<GaussianIdentity>> known_owned(const stdfs::path& dataset,
                                                  std::vector<GaussianIdentity> known,
                                                  const project::ProjectPaths& paths,
                                                  const project::PipelineStateFile& state,
                                                  const CancellationToken& token) {
  const stdfs::path& root = paths.root;
  TZ_CHECK(owned_path(root, dataset));
  TZ_TRY(binding, InitializationBinding::from_state(state));
  const stdfs::path receipt = receipt_path(dataset);
  TZ_CHECK(owned_path(root, receipt));
  std::vector<GaussianIdentity> owned = std::move(known);

  // The limit comes from the current state, not from the receipt, so a file cannot raise its own
  // limit.
  const uint64_t limit = receipt_limit(binding);
  struct stat st {};
  if (::stat(receipt.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit)
      return fail(invalid_initialization());
    TZ_TRY(text, fs::read_file(receipt, limit));
    auto value = json::parse(text);
    if (!value) return fail(Error::json(value.error().display()));
    TZ_TRY(parsed, InitializationReceipt::from_json(*value));
    // A receipt bound to another state ends the call; it does not fall back to the digest scan.
    if (parsed.version != 1 || !(parsed.binding == binding)) return fail(invalid_initialization());
    owned.insert(owned.end(), parsed.owned.begin(), parsed.owned.end());
  } else if (errno != ENOENT) {
    return fail_errno(errno);
  }

  std::vector<std::string> expected;
  if (state.brush_training.legacy_initialization_sha256)
    expected.push_back(*state.brush_training.legacy_initialization_sha256);
  // Once the state has a transform, the source digest no longer identifies a file here.
  if (binding.source_sha256 && !binding.transform) expected.push_back(*binding.source_sha256);

  std::error_code ec;
  stdfs::directory_iterator it(dataset, ec);
  if (ec) return fail_errno(ec.value());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_errno(ec.value());
    if (token.cancelled()) return fail(Error::cancelled());
    const std::string name = utf8::lossy(it->path().filename().string());
    if (name != "init.ply" && !(name.size() >= 10 && name.starts_with("init.warm-"))) continue;
    TZ_CHECK(owned_path(root, it->path()));
    const stdfs::path file = it->path();
    // Validation comes before the digest test, so a malformed candidate fails the call even if its
    // digest would not have matched.
    TZ_TRY(ply, validate_gaussian_ply(file, token));
    if (std::find(expected.begin(), expected.end(), ply.sha256) != expected.end())
      owned.push_back({ply.sha256, ply.info.splat_count, ply.sh_degree});
  }
  // A failed increment turns the iterator into the end one and leaves the loop, so that error is
  // caught here.
  if (ec) return fail_errno(ec.value());

  // Makes the list independent of directory order. Among equal digests, given identities precede
  // the receipt's, and those precede scanned ones.
  std::stable_sort(owned.begin(), owned.end(),
                   [](const auto& a, const auto& b) { return a.sha256 < b.sha256; });
  std::vector<GaussianIdentity> unique;
  for (auto& id : owned)
    if (std::find(unique.begin(), unique.end(), id) == unique.end())
      unique.push_back(std::move(id));
  // Counted after repeats are dropped, so duplicates do not use up the limit.
  if (unique.size() > kMaxOwnedIdentities) return fail(invalid_initialization());
  return unique;
}

Status persist_receipt(const std::vector<GaussianIdentity>& owned,
                       const project::ProjectPaths& paths, const project::PipelineStateFile& state,
                       const stdfs::path& dataset) {
  const stdfs::path receipt = receipt_path(dataset);
  TZ_CHECK(owned_path(paths.root, receipt));
  TZ_TRY(binding, InitializationBinding::from_state(state));
  const InitializationReceipt record{1, std::move(binding), owned};
  return fs::atomic_write_json(receipt, record.to_json());
}

Status prepare_saved(const project::ProjectPaths& paths, const project::PipelineStateFile& state,
                     const stdfs::path& dataset,
                     const std::optional<InitializationContract>& contract,
                     const CancellationToken& token) {
  std::vector<GaussianIdentity> seed;
  // Makes the contract's file count as owned even when neither receipt nor digest names it.
  if (contract) seed.push_back(contract->identity);
  TZ_TRY(owned, known_owned(dataset, std::move(seed), paths, state, token));
  // Written before the dataset is prepared, so a failure there still leaves the ownership
  // recorded.
  if (!owned.empty()) TZ_CHECK(persist_receipt(owned, paths, state, dataset));
  return prepare_owned_dataset(paths.root, dataset, owned, contract, token);
}

Status verify_start(const project::ProjectPaths& paths, const stdfs::path& dataset,
                    const std::optional<InitializationContract>& contract,
                    const CancellationToken& token) {
  const stdfs::path root = paths.root;
  return presets::await_blocking(
      "",
      [root, dataset, contract, token] {
        return verify_before_start(root, dataset, contract, token);
      },
      presets::failure_message("Initialization validation worker: "));
}

}  // namespace tz::pipeline
