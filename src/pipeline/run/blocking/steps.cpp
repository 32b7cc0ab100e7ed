#include "pipeline/run/blocking/steps.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <fstream>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "engines/colmap/assessment/mapper_outcome.h"
#include "image/codecs/image.h"
#include "media/images/image_sequence.h"
#include "pipeline/road_run/context.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

bool is_input_image_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

Result<std::optional<ChosenSparseModel>> select(const stdfs::path& sparse, uint64_t count) {
  TZ_TRY(selected, engines::select_reconstruction_model(sparse, count));
  if (!selected) return std::optional<ChosenSparseModel>();
  const auto& i = selected->inspection;
  sfm::ReconstructionReport report{i.input_images, i.registered_images, i.registration_ratio,
                                   i.points, i.status == engines::CandidateStatus::BelowRatio};
  return std::optional(ChosenSparseModel{selected->path, report});
}

}  // namespace

Result<uint64_t> count_input_images(const stdfs::path& image_folder) {
  std::error_code ec;
  stdfs::directory_iterator it(image_folder, ec);
  if (ec) return fs::fail_at(image_folder, ec.value());
  uint64_t count = 0;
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

Result<ChosenSparseModel> best_sparse_model_blocking(const stdfs::path& image_folder,
                                                     const stdfs::path& sparse) {
  TZ_TRY(count, count_input_images(image_folder));
  TZ_TRY(chosen, select(sparse, count));
  if (!chosen) return fail_message("COLMAP 未生成完整的稀疏模型");
  return std::move(*chosen);
}

Result<ChosenSparseModel> best_sparse_model(const stdfs::path& image_folder,
                                            const stdfs::path& sparse) {
  return run_blocking("稀疏模型校验任务失败：{}", [image_folder, sparse] {
    return best_sparse_model_blocking(image_folder, sparse);
  });
}

Result<ChosenSparseModel> best_sparse_model_with_input_count(const stdfs::path& sparse,
                                                             uint64_t input_images) {
  return run_blocking("Sparse model validation task failed: {}",
                      [sparse, input_images]() -> Result<ChosenSparseModel> {
                        TZ_TRY(chosen, select(sparse, input_images));
                        if (!chosen)
                          return fail_message("COLMAP did not produce a usable sparse model");
                        return std::move(*chosen);
                      });
}

Status validate_image_dimensions(const stdfs::path& folder, std::string_view prefix, uint64_t width,
                                 uint64_t height) {
  return run_blocking(
      "无法校验补拍画面：{}", [folder, wanted = std::string(prefix), width, height]() -> Status {
        TZ_TRY(images, media::list_images(folder));
        for (const stdfs::path& path : images) {
          std::string name = path.filename().string();
          if (!utf8::valid(name)) name.clear();
          if (!name.starts_with(wanted)) continue;
          std::ifstream in(path, std::ios::binary);
          if (!in)
            return fail_message(fmt::format("无法读取补拍画面 {}：{}", path.string(),
                                            IoError::from_errno(errno).display()));
          char leading[16] = {};
          in.read(leading, sizeof leading);
          if (!image::guess_format(std::string_view(leading, static_cast<size_t>(in.gcount()))))
            return fail_message(
                fmt::format("无法识别补拍画面 {}：unsupported image format", path.string()));
          // The whole picture is decoded: a file cut short after a sound header is damaged.
          auto decoded = image::decode_file(path);
          if (!decoded)
            return fail_message(
                fmt::format("补拍画面损坏 {}：{}", path.string(), decoded.error().display()));
          const image::Image& img = decoded->image;
          // Named by its file name: the staging folder is the run's own, not the user's.
          if (img.width != width || img.height != height)
            return fail_message(fmt::format("补拍画面 {} 的分辨率为 {}×{}，需要与原项目保持 {}×{}",
                                            utf8::lossy(path.filename().string()), img.width,
                                            img.height, width, height));
        }
        return {};
      });
}

stdfs::path work_order_sparse_folder(const project::ProjectPaths& paths,
                                     const project::PipelineStateFile& state) {
  if (state.gps && state.gps->status == "complete") return paths.colmap / "gps-v1" / "model";
  if (state.inputs) return paths.colmap / "authoritative";
  if (state.reshoot && state.reshoot->recipe &&
      state.reshoot->recipe->actual.reconstruction == project::ReconstructionMode::Full)
    return paths.colmap / "sparse-full";
  return paths.colmap / "sparse";
}

Result<project::ProjectOutput> recovered_candidate_output(const project::ProjectPaths& paths,
                                                          const project::PipelineStateFile& state,
                                                          const stdfs::path& candidate) {
  TZ_TRY(model, best_sparse_model(paths.frames, work_order_sparse_folder(paths, state)));
  TZ_TRY(ply, run_blocking("PLY inspection task failed: {}",
                           [candidate] { return splat::inspect_gaussian_ply(candidate); }));
  project::ProjectOutput output;
  output.final_ply = paths.root / "final.ply";
  output.file_size = ply.file_size;
  output.splat_count = ply.splat_count;
  output.input_images = model.report.input_images;
  output.registered_images = model.report.registered_images;
  output.registered_ratio = model.report.registered_ratio;
  output.points3d = model.report.points3d;
  return output;
}

}  // namespace tz::pipeline
