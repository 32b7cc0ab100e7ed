#include "pipeline/artifacts/reuse/reuse.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/records/crypto.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road {

namespace {

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

std::optional<stdfs::path> brush_candidate(const stdfs::path& folder) {
  for (const char* name : {"final.ply.tmp", "final.ply.tmp.ply"}) {
    if (is_file(folder / name)) return folder / name;
  }
  return std::nullopt;
}

std::optional<stdfs::path> reusable_brush_candidate(const stdfs::path& folder) {
  auto candidate = brush_candidate(folder);
  if (!candidate || !splat::inspect_gaussian_ply(*candidate)) return std::nullopt;
  return candidate;
}

bool model_snapshot_matches(const std::vector<stdfs::path>& files, const stdfs::path& snapshot) {
  for (const auto& file : files) {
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

std::string relative_model_path(const project::ProjectPaths& paths, const stdfs::path& path) {
  const auto base = paths.root.lexically_normal();
  const auto p = path.lexically_normal();
  auto [bi, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  stdfs::path rest;
  if (bi == base.end() || (std::next(bi) == base.end() && bi->empty())) {
    for (; pi != p.end(); ++pi) rest /= *pi;
  } else {
    rest = p;
  }
  std::string text = rest.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

Result<stdfs::path> recorded_model_folder(const project::ProjectPaths& paths,
                                          std::string_view recorded) {
  const stdfs::path rel(recorded);
  bool plain =
      !recorded.empty() && rel.is_relative() && recorded.find('\\') == std::string_view::npos;
  for (const auto& c : rel) plain = plain && !c.empty() && c != "." && c != "..";
  if (!plain) return fail(Error::unsupported_path(rel));
  return paths.root / rel;
}

namespace {

// The pool folder itself, then its immediate subfolders (not links) in path order.
Result<std::vector<stdfs::path>> pool_folders(const stdfs::path& sparse) {
  std::vector<stdfs::path> folders;
  std::error_code ec;
  if (!stdfs::is_directory(sparse, ec)) return folders;
  folders.push_back(sparse);
  std::vector<stdfs::path> subs;
  for (stdfs::directory_iterator it(sparse, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) subs.push_back(it->path());
  }
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  std::sort(subs.begin(), subs.end());
  folders.insert(folders.end(), subs.begin(), subs.end());
  return folders;
}

template <class Validate>
Result<SparseModel> best_of_pool(const stdfs::path& sparse, Validate&& validate) {
  TZ_TRY(folders, pool_folders(sparse));
  std::optional<SparseModel> best;
  for (const auto& folder : folders) {
    if (!sfm::reusable_model_files(folder)) continue;
    Result<sfm::ReconstructionReport> report = validate(folder);
    if (!report) continue;
    if (!best || report->registered_images > best->report.registered_images ||
        (report->registered_images == best->report.registered_images &&
         report->points3d > best->report.points3d))
      best = SparseModel{folder, *report};
  }
  if (!best) return fail_message(fmt::format("COLMAP 未生成可用的稀疏模型：{}", sparse.string()));
  return *best;
}

}  // namespace

Result<SparseModel> best_sparse_model_with_input_count(const stdfs::path& sparse,
                                                       uint64_t input_images) {
  return best_of_pool(sparse, [&](const stdfs::path& folder) {
    return sfm::ReconstructionValidator::validate_with_input_images(input_images, folder);
  });
}

Result<SparseModel> best_sparse_model(const stdfs::path& sparse, const stdfs::path& image_folder) {
  return best_of_pool(sparse, [&](const stdfs::path& folder) {
    return sfm::ReconstructionValidator::validate(image_folder, folder);
  });
}

Result<std::string> model_identity(const stdfs::path& folder, const CancellationToken& cancel) {
  std::vector<stdfs::path> files;
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
    files.push_back(folder / name);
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
  return crypto::sha256_hex(digests);
}

}  // namespace tz::pipeline::video_road
