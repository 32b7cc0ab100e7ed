/*
 * Finds results on disk that a run can take up again: a waiting trainer output, a mapper's sparse
 * model, or the best model of a finished project. Candidates are judged from the files themselves,
 * and recorded ids, paths and counts only narrow or name them. The mapper road counts the input
 * images and leaves the choice of model to the engine. The re-shoot road gathers valid models from
 * the project's folders and ranks them here. The variants that go through await_blocking only wrap
 * the same synchronous work as a pool job.
 */
#include "pipeline/artifacts/reuse/reuse.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/text/utf8.h"
#include "engines/colmap/assessment/mapper_outcome.h"
#include "presets/await_blocking.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road {

namespace {

// The error code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file. Links are followed.
bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

std::optional<stdfs::path> brush_candidate(const stdfs::path& folder) {
  for (const char* name : {"final.ply.tmp", "final.ply.tmp.ply"}) {
    // A folder or a dangling link under the first name does not end the search, because only a
    // file is accepted.
    if (is_file(folder / name)) return folder / name;
  }
  return std::nullopt;
}

// The roads' rule: the trainer's first output that exists is the candidate, and a damaged one
// means no candidate, even when the other name holds a sound model. The runner's own summary of
// this step would go on to the second name; the roads, which write these files, decide.
std::optional<stdfs::path> reusable_brush_candidate(const stdfs::path& folder) {
  auto candidate = brush_candidate(folder);
  if (!candidate || !splat::inspect_gaussian_ply(*candidate)) return std::nullopt;
  return candidate;
}

// Only the name, the file type and the size are compared, so a changed file of equal size still
// matches; contents are never read. An empty list matches any snapshot.
bool model_snapshot_matches(const std::vector<stdfs::path>& files, const stdfs::path& snapshot) {
  for (const auto& file : files) {
    // A path that ends in a separator has no file name, and joining it would compare against the
    // snapshot folder itself.
    if (file.filename().empty()) return false;
    const auto copy = snapshot / file.filename();
    std::error_code a, b;
    const auto sa = stdfs::status(file, a);
    const auto sb = stdfs::status(copy, b);
    if (a || b || !stdfs::is_regular_file(sa) || !stdfs::is_regular_file(sb)) return false;
    const auto la = stdfs::file_size(file, a);
    const auto lb = stdfs::file_size(copy, b);
    if (a || b || la != lb) return false;
  }
  return true;
}

// The comparison goes component by component on the normalised paths, so a root /data/proj does
// not claim /data/proj2/x. Nothing on disk is consulted. The root itself gives an empty string,
// which recorded_model_folder refuses.
std::string relative_model_path(const project::ProjectPaths& paths, const stdfs::path& path) {
  const auto base = paths.root.lexically_normal();
  const auto p = path.lexically_normal();
  auto [bi, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  stdfs::path rest;
  // A root written with a trailing slash ends in an empty component. For /data/proj/ and
  // /data/proj/work/colmap/sparse/0 the walk stops at that empty component against "work", and the
  // rest is still work/colmap/sparse/0.
  if (bi == base.end() || (std::next(bi) == base.end() && bi->empty())) {
    for (; pi != p.end(); ++pi) rest /= *pi;
  } else {
    // A model outside the project keeps its whole normalised path. If that path is absolute,
    // recorded_model_folder will not accept it back.
    rest = p;
  }
  std::string text = utf8::lossy(rest.generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The check is on the text alone, so the returned folder need not exist.
Result<stdfs::path> recorded_model_folder(const project::ProjectPaths& paths,
                                          std::string_view recorded) {
  const stdfs::path rel(recorded);
  bool plain =
      !recorded.empty() && rel.is_relative() && recorded.find('\\') == std::string_view::npos;
  // "work/../x" is refused although it would stay inside the project, and "work/" is refused
  // because a trailing slash yields an empty last component.
  for (const auto& c : rel) plain = plain && !c.empty() && c != "." && c != "..";
  if (!plain) return fail(Error::unsupported_path(rel));
  return paths.root / rel;
}

namespace {

// Only the part after the last dot counts and only ASCII letters are folded: "a.b.JPG" is
// accepted, "jpg" without a dot is not.
bool is_input_image_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

// The mapper's own choice: its initialisation-selection record when the folder holds one, else
// the folder and its subfolders in path order, most registered images, a tie to the earlier.
Result<std::optional<SparseModel>> select(const stdfs::path& sparse, uint64_t count) {
  // The input count is handed to the engine with the folder, and the report built below carries
  // the inspection's own figures. An empty optional means no model was chosen, which each caller
  // turns into its own message.
  TZ_TRY(selected, engines::select_reconstruction_model(sparse, count));
  if (!selected) return std::optional<SparseModel>();
  const auto& i = selected->inspection;
  sfm::ReconstructionReport report{i.input_images, i.registered_images, i.registration_ratio,
                                   i.points, i.status == engines::CandidateStatus::BelowRatio};
  return std::optional(SparseModel{selected->path, report});
}

}  // namespace

Result<uint64_t> count_input_images(const stdfs::path& image_folder) {
  std::error_code ec;
  stdfs::directory_iterator it(image_folder, ec);
  if (ec) return fs::fail_at(image_folder, ec.value());
  uint64_t count = 0;
  // A failed increment turns the iterator into the end iterator, so the loop can stop because of
  // an error. The check after the loop is what keeps a partial count from being returned as a full
  // one.
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fs::fail_at(image_folder, ec.value());
    const stdfs::file_status st = it->symlink_status(ec);
    if (ec) return fs::fail_at(it->path(), ec.value());
    if (st.type() == stdfs::file_type::regular &&
        is_input_image_name(it->path().filename().string()))
      ++count;
  }
  if (ec) return fs::fail_at(image_folder, ec.value());
  return count;
}

Result<SparseModel> best_sparse_model_blocking(const stdfs::path& sparse,
                                               const stdfs::path& image_folder) {
  TZ_TRY(count, count_input_images(image_folder));
  TZ_TRY(chosen, select(sparse, count));
  if (!chosen) return fail_message("COLMAP 未生成完整的稀疏模型");
  return std::move(*chosen);
}

Result<SparseModel> best_sparse_model(const stdfs::path& sparse, const stdfs::path& image_folder) {
  // The paths are captured by value, so the job holds its own copies whatever the caller's
  // references do.
  return presets::await_blocking(
      kBestSparseModelJob,
      [sparse, image_folder] { return best_sparse_model_blocking(sparse, image_folder); },
      presets::failure_message("稀疏模型校验任务失败："));
}

Result<SparseModel> best_sparse_model_with_input_count(const stdfs::path& sparse,
                                                       uint64_t input_images) {
  return presets::await_blocking(
      kBestSparseModelWithInputCountJob,
      [sparse, input_images]() -> Result<SparseModel> {
        TZ_TRY(chosen, select(sparse, input_images));
        if (!chosen) return fail_message("COLMAP did not produce a usable sparse model");
        return std::move(*chosen);
      },
      presets::failure_message("Sparse model validation task failed: "));
}

bool safe_candidate_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/:\\") == std::string_view::npos;
}

namespace {

struct ReusableCandidate {
  stdfs::path folder;
  std::optional<std::string> pool;
  sfm::ReconstructionReport report;
};

// Keeps the system's error number, so callers can still tell a missing file from other failures.
Error io_error(const std::error_code& ec) {
  return Error::io(IoError::from_errno(ec.value()));
}

// The candidate id a record of the project prefers, if any.
Result<std::optional<std::string>> preferred_candidate(const stdfs::path& project) {
  // The records are tried in this order and the first that gives a string wins. One that cannot be
  // read or parsed, or whose value is not a string, is passed over.
  for (const char* record : {"state.json", "logs/planner.json"}) {
    auto text = fs::read_file(project / record, 64ull << 20);
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc) continue;
    const json::Value* value = nullptr;
    // The id inside the "planner" object takes precedence; the top-level key is looked at only
    // when the nested one is absent.
    if (const json::Value* planner = doc->find("planner"); planner && planner->is_object())
      value = planner->find("bestReconstructionId");
    if (!value) value = doc->find("bestReconstructionId");
    if (!value || !value->is_string()) continue;
    const std::string id = value->as_string();
    // An unsafe id ends the whole search with an error instead of falling through to the next
    // record, since the id is meant to select a folder.
    if (!safe_candidate_id(id))
      return fail_message("项目记录的 COLMAP 候选模型标识不安全，已拒绝访问");
    return std::optional(id);
  }
  return std::optional<std::string>();
}

// The valid models of one folder: the folder itself, then its immediate subfolders in listing
// order. A folder that is a link adds nothing.
Status collect_reusable_models(const stdfs::path& folder, const std::optional<std::string>& pool,
                               const stdfs::path& image_folder,
                               std::vector<ReusableCandidate>& out) {
  // An absent folder is not an error and adds nothing. is_directory follows links, hence the
  // separate symlink_status below to leave out a linked folder.
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return {};
  const auto own = stdfs::symlink_status(folder, ec);
  if (ec) return fail(io_error(ec));
  if (stdfs::is_symlink(own)) return {};
  // A folder without a usable file set, or one that fails validation, is dropped silently; one
  // broken model must not hide the others.
  auto add = [&](const stdfs::path& model) {
    if (!sfm::reusable_model_files(model)) return;
    auto report = sfm::ReconstructionValidator::validate(image_folder, model);
    if (report) out.push_back({model, pool, *report});
  };
  add(folder);
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec);
    if (ec) break;
    // The type comes from symlink_status, so a linked subfolder is not a directory here and is
    // skipped. Only one level is searched.
    if (stdfs::is_directory(type)) add(it->path());
  }
  if (ec) return fail(io_error(ec));
  return {};
}

}  // namespace

Result<SparseModel> reusable_reconstruction(const stdfs::path& project,
                                            const stdfs::path& image_folder,
                                            const std::optional<project::ProjectOutput>& recorded) {
  return presets::await_blocking(
      kReusableReconstructionJob,
      [project, image_folder, recorded] {
        return reusable_reconstruction_blocking(project, image_folder, recorded);
      },
      presets::failure_message("读取可复用重建模型失败："));
}

Result<SparseModel> reusable_reconstruction_blocking(
    const stdfs::path& project, const stdfs::path& image_folder,
    const std::optional<project::ProjectOutput>& recorded) {
  TZ_TRY(preferred, preferred_candidate(project));
  const stdfs::path colmap = project / "work" / "colmap";
  std::vector<ReusableCandidate> all;
  // Models from "sparse" carry no pool name, so a preferred id can never select them.
  TZ_CHECK(collect_reusable_models(colmap / "sparse", std::nullopt, image_folder, all));
  const stdfs::path pools = colmap / "candidates";
  std::error_code ec;
  if (stdfs::is_directory(pools, ec) && !stdfs::is_symlink(stdfs::symlink_status(pools, ec))) {
    for (stdfs::directory_iterator it(pools, ec), end; !ec && it != end; it.increment(ec)) {
      const auto type = it->symlink_status(ec);
      if (ec) break;
      const std::string name = utf8::lossy(it->path().filename().native());
      if (!stdfs::is_directory(type) || !safe_candidate_id(name)) continue;
      TZ_CHECK(collect_reusable_models(it->path(), name, image_folder, all));
    }
    if (ec) return fail(io_error(ec));
  }
  if (all.empty())
    return fail_message("原项目缺少可复用的 COLMAP 稀疏重建模型（已检查 sparse 与 candidates）");
  // Listing order is up to the file system. Sorting by path makes the result repeatable and lets
  // the ranking below settle ties.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.folder < b.folder; });

  std::vector<ReusableCandidate> pool;
  // Both narrowings are preferences: if the preferred pool holds no valid model, or no model has
  // the recorded counts, the wider set stays in play. The list is therefore never empty when the
  // ranking starts.
  if (preferred)
    for (const auto& c : all)
      if (c.pool == *preferred) pool.push_back(c);
  if (pool.empty()) pool = all;
  if (recorded) {
    std::vector<ReusableCandidate> matching;
    for (const auto& c : pool)
      if (c.report.registered_images == recorded->registered_images &&
          c.report.points3d == recorded->points3d)
        matching.push_back(c);
    if (!matching.empty()) pool = std::move(matching);
  }
  const ReusableCandidate* best = &pool.front();
  // Only a strictly better model replaces the current one, so a full tie keeps the smallest path.
  // With 90 images and 5000 points, 90 and 6000, and 80 and 9000, the second wins.
  for (const auto& c : pool)
    if (c.report.registered_images > best->report.registered_images ||
        (c.report.registered_images == best->report.registered_images &&
         c.report.points3d > best->report.points3d))
      best = &c;
  return SparseModel{best->folder, best->report};
}

Status validate_legacy_v1_preparation_policy(
    std::optional<uint32_t> ordinary_image_preparation_version) {
  if (ordinary_image_preparation_version)
    return fail_message(
        "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。");
  return {};
}

Result<std::string> model_identity(const stdfs::path& folder, const CancellationToken& cancel) {
  std::vector<stdfs::path> files;
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
    files.push_back(folder / name);
  // The binary set is used only when complete; with two of the three files present the folder's
  // reusable set decides instead.
  const bool binary = std::all_of(files.begin(), files.end(), is_file);
  if (!binary) {
    TZ_TRY(set, sfm::reusable_model_files(folder));
    files = std::move(set);
  }
  // The identity follows the contents and their order only, never names, paths or times.
  std::string digests;
  for (const auto& file : files) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    TZ_TRY(digest, crypto::sha256_file(file, &cancel));
    digests += crypto::hex(digest);
  }
  // Each digest adds 64 hex characters, so three files give a 192-character text that is hashed
  // once more.
  return crypto::sha256_hex(digests);
}

}  // namespace tz::pipeline::video_road
