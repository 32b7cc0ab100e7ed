/*
 * Scans a training dataset for initial point clouds and compares their identities, computed from
 * the files, with those the caller vouches for. A scan first proves the folder boundary, then
 * walks the tree, and only then validates the PLY files it collected. Planning turns a scan into
 * the list of files to move away, and the check before start scans again to confirm what is left.
 * No state is kept between calls, so a result describes the disk only as it was during that scan.
 */
#include "pipeline/training/brush_initialization/contract.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using json::field;

constexpr auto kGaussianIdentity = json::record<GaussianIdentity>(
    "GaussianIdentity", json::skip_unknown | json::array_form,
    field("sha256", &GaussianIdentity::sha256, json::required),
    field("splatCount", &GaussianIdentity::splatCount, json::required),
    field("shDegree", &GaussianIdentity::shDegree, json::required));
TZ_JSON_RECORD(GaussianIdentity, kGaussianIdentity)

bool GaussianIdentity::complete() const {
  // Hexadecimal digits of either case pass here, but equality compares the digest text exactly, so
  // the same digest in another case is a different identity.
  return splatCount != 0 && shDegree <= 3 && sha256.size() == 64 &&
         std::all_of(sha256.begin(), sha256.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool InitializationContract::complete() const {
  return identity.complete() && !utf8::trim(route).empty();
}

Error initialization_refusal(std::string_view message) {
  return Error::message("Brush initialization contract: " + std::string(message));
}

Error initialization_io_context(Error e, std::string_view substep) {
  return std::move(e).with_io_diagnostic(
      "training_preparation_operation=prepare_initialization\n"
      "path_role=training_initialization\n"
      "io_substep=" +
      std::string(substep));
}

namespace {

Result<struct stat> link_status(const stdfs::path& p) {
  struct stat st {};
  // lstat describes a link itself, not its target, so callers see S_ISLNK rather than the
  // directory or file behind it.
  if (::lstat(p.c_str(), &st) != 0) return fail_errno(errno);
  return st;
}

// The path's components without the empty one a trailing separator leaves.
std::vector<stdfs::path> components(const stdfs::path& p) {
  std::vector<stdfs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// `inner` with the leading components of `outer` removed, or none when `outer` is no prefix.
std::optional<std::vector<stdfs::path>> strip_prefix(const stdfs::path& inner,
                                                     const stdfs::path& outer) {
  // Whole components are compared, so /data/proj2 is not inside /data/proj. Equal paths give an
  // empty list, not none, and callers that need strict containment must test for it.
  const auto in = components(inner), out = components(outer);
  if (out.size() > in.size() || !std::equal(out.begin(), out.end(), in.begin()))
    return std::nullopt;
  return std::vector<stdfs::path>(in.begin() + static_cast<ptrdiff_t>(out.size()), in.end());
}

// Purely textual: /a/b/ equals /a/b, but links and dot components are not resolved.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return components(a) == components(b);
}

bool normal_name(const stdfs::path& c) {
  return c != "." && c != ".." && !c.has_root_name() && !c.has_root_directory();
}

// Case is ignored so that init.PLY is noticed too; the name check is case-sensitive and then
// refuses it.
bool ply_extension(const stdfs::path& p) {
  const std::string ext = p.extension().string();
  return utf8::valid(ext) && utf8::ascii_equal_ignoring_case(ext, ".ply");
}

Status stopped(const CancellationToken& token) {
  if (token.cancelled()) return fail(Error::cancelled());
  return {};
}

}  // namespace

// Only the last component is tested for being a link, which is why the boundary check calls this
// for one level after another.
Status checked_directory(const stdfs::path& path) {
  TZ_TRY(st, link_status(path));
  if (!S_ISDIR(st.st_mode))
    return fail(initialization_refusal("redirected or invalid dataset directory"));
  return {};
}

bool known_initialization_name(std::string_view name) {
  if (name == "init.ply") return true;
  constexpr std::string_view prefix = "init.warm-", suffix = ".ply";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // A name that passed both tests has at least 14 characters, since the prefix ends in a hyphen,
  // the suffix starts with a dot and the two cannot overlap; the subtraction therefore never wraps
  // below zero.
  const std::string_view id =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto parsed = json::parse_uuid(id);
  return parsed && *parsed == id;
}

Status check_dataset_boundary(const stdfs::path& project, const stdfs::path& dataset) {
  if (!project.is_absolute() || !dataset.is_absolute())
    return fail(initialization_refusal("project and dataset must use absolute paths"));
  const auto relative = strip_prefix(dataset, project);
  if (!relative) return fail(initialization_refusal("dataset is outside its owning project"));
  // The rest must be plain names: /p/a/../../x begins with /p yet leads out of it. An empty rest
  // means the dataset is the project itself, which is refused too.
  if (relative->empty() || !std::all_of(relative->begin(), relative->end(), normal_name))
    return fail(initialization_refusal("invalid dataset boundary"));
  stdfs::path walk = project;
  TZ_CHECK(checked_directory(walk));
  for (const auto& c : *relative) {
    walk /= c;
    TZ_CHECK(checked_directory(walk));
  }
  std::error_code ec;
  // Resolving both paths applies links above the project to each alike, and the comparison then
  // confirms that the dataset still lies below the project on disk.
  const auto canonical_project = stdfs::canonical(project, ec);
  if (ec) return fail_errno(ec.value());
  const auto canonical_dataset = stdfs::canonical(dataset, ec);
  if (ec) return fail_errno(ec.value());
  const auto inside = strip_prefix(canonical_dataset, canonical_project);
  if (!inside || inside->empty()) return fail(initialization_refusal("dataset boundary changed"));
  return {};
}

Result<std::vector<DatasetInitialization>> dataset_initializations(const stdfs::path& project,
                                                                   const stdfs::path& dataset,
                                                                   const CancellationToken& token) {
  TZ_CHECK(stopped(token));
  TZ_CHECK(check_dataset_boundary(project, dataset));
  std::vector<stdfs::path> found;
  // Folders wait on this stack; links are refused rather than followed, so a link cannot lead the
  // walk in a circle or out of the dataset.
  std::vector<stdfs::path> stack = {dataset};
  while (!stack.empty()) {
    TZ_CHECK(stopped(token));
    const stdfs::path folder = stack.back();
    stack.pop_back();
    TZ_CHECK(checked_directory(folder));
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return fail_errno(ec.value());
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail_errno(ec.value());
      TZ_CHECK(stopped(token));
      const stdfs::path entry = it->path();
      TZ_TRY(st, link_status(entry));
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry);
      } else if (S_ISLNK(st.st_mode)) {
        return fail(initialization_refusal("redirected entry in training dataset"));
      } else if (!S_ISREG(st.st_mode)) {
        return fail(initialization_refusal("unsupported entry in training dataset"));
      } else if (ply_extension(entry)) {
        // Even a well-named PLY is refused in a subfolder: sub/init.ply fails the parent test,
        // init2.ply the name test.
        if (!same_path(entry.parent_path(), dataset) ||
            !known_initialization_name(entry.filename().string()))
          return fail(initialization_refusal("unrecognized PLY in training dataset"));
        found.push_back(entry);
      }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it runs, so the error has to be picked up here.
    if (ec) return fail_errno(ec.value());
  }
  std::stable_sort(found.begin(), found.end());
  std::vector<DatasetInitialization> out;
  for (const auto& path : found) {
    TZ_CHECK(stopped(token));
    TZ_TRY(st, link_status(path));
    if (!S_ISREG(st.st_mode)) return fail(initialization_refusal("initialization entry changed"));
    auto ply = splat::validate_training_ply_classified(path, token);
    if (!ply) return fail(ply.error().into_error());
    out.push_back({path, {ply->sha256, ply->info.splat_count, ply->sh_degree}});
  }
  return out;
}

Result<std::vector<DatasetInitialization>> preparation_plan(
    const stdfs::path& project, const stdfs::path& dataset,
    const std::optional<InitializationContract>& contract,
    const std::vector<GaussianIdentity>& trusted, const CancellationToken& token) {
  if (contract && !contract->complete())
    return fail(initialization_refusal("initialization identity is incomplete"));
  TZ_TRY(scan, dataset_initializations(project, dataset, token));
  const stdfs::path visible = dataset / "init.ply";
  bool found = !contract;
  std::vector<DatasetInitialization> plan;
  for (auto& entry : scan) {
    // Both path and identity must match for the file to stay in place. An init.ply with other
    // trusted content goes into the plan, but with a contract the call then fails because found
    // stays false.
    if (contract && same_path(entry.path, visible) && entry.identity == contract->identity) {
      found = true;
      continue;
    }
    if (!entry.identity.complete())
      return fail(initialization_refusal("initialization file ownership is unproven"));
    const bool owned = std::any_of(trusted.begin(), trusted.end(), [&](const auto& t) {
      return t.sha256.size() == 64 && t == entry.identity;
    });
    // The contract's own content under another name, such as a warm-start copy, also counts as
    // owned and is moved away.
    if (!owned && !(contract && entry.identity == contract->identity))
      return fail(initialization_refusal("initialization file ownership is unproven"));
    plan.push_back(std::move(entry));
  }
  if (!found) return fail(initialization_refusal("trusted initialization is missing or changed"));
  return plan;
}

Status verify_before_start(const stdfs::path& project, const stdfs::path& dataset,
                           const std::optional<InitializationContract>& contract,
                           const CancellationToken& token) {
  if (contract && !contract->complete())
    return fail(initialization_refusal("initialization identity is incomplete"));
  auto scan = dataset_initializations(project, dataset, token);
  if (!scan) return fail(initialization_io_context(std::move(scan).error(), "verify_before_start"));
  // With a contract the scan must hold one entry; a correct init.ply beside a leftover warm-start
  // file gives two and is refused.
  const bool matches = contract ? scan->size() == 1 &&
                                      same_path(scan->front().path, dataset / "init.ply") &&
                                      scan->front().identity == contract->identity
                                : scan->empty();
  if (!matches)
    return fail(initialization_refusal("visible initialization does not match the saved route"));
  return {};
}

}  // namespace tz::pipeline
