/*
 * Picks the COLMAP sparse model of a run and measures a recovered PLY, with the slow file work
 * done on the blocking pool while the caller waits. Every route to a model ends in select, which
 * turns the engine's inspection into a report; the routes differ in whether the image count is
 * read from a folder or given by the caller. For a recovered candidate the state decides the
 * sparse folder, the model is checked next and the PLY last.
 */
#include "pipeline/runner/blocking/steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "core/fs.h"
#include "engines/colmap/mapper_outcome.h"
#include "presets/config_scope.h"
#include "splat/ply.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// One job on the pool, waited for; a job that ends by an exception gives `prefix` and its text.
template <class F>
auto on_pool(std::string_view prefix, F&& job) -> std::invoke_result_t<std::decay_t<F>> {
  auto future = presets::spawn_pipeline_blocking(std::forward<F>(job));
  try {
    // get() waits for the job and rethrows what it threw, so exceptions become failed results
    // here; an error the job returns passes through without the prefix.
    return future.get();
  } catch (const std::exception& e) {
    return fail_message(std::string(prefix) + e.what());
  } catch (...) {
    return fail_message(std::string(prefix) + "blocking job ended abnormally");
  }
}

// Goes by the text after the last dot with ASCII letters lowered: "A.JPEG" passes, "a.png.tmp" and
// a name without a dot do not.
bool is_input_image_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

// An empty optional means no model qualified, and each caller words that failure itself. A
// BelowRatio model is still returned, with the last field of its report set.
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
    // symlink_status does not follow links, so a link to an image is not counted as a regular
    // file.
    const stdfs::file_status st = it->symlink_status(ec);
    if (ec) return fs::fail_at(it->path(), ec.value());
    if (st.type() == stdfs::file_type::regular &&
        is_input_image_name(it->path().filename().string()))
      ++count;
  }
  // A failed increment can leave the end iterator, which stops the loop before its own check;
  // without this one a partial count would pass as complete.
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
  // The lambda copies both paths, so the job does not depend on the caller's references.
  return on_pool("稀疏模型校验任务失败：", [image_folder, sparse] {
    return best_sparse_model_blocking(image_folder, sparse);
  });
}

Result<ChosenSparseModel> best_sparse_model_with_input_count(const stdfs::path& sparse,
                                                             uint64_t input_images) {
  return on_pool("Sparse model validation task failed: ",
                 [sparse, input_images]() -> Result<ChosenSparseModel> {
                   TZ_TRY(chosen, select(sparse, input_images));
                   if (!chosen) return fail_message("COLMAP did not produce a usable sparse model");
                   return std::move(*chosen);
                 });
}

// The order decides when several conditions hold: a work order with inputs and a complete GPS step
// gets gps-v1/model, not authoritative. A GPS record with any other status falls through to the
// later cases.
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
  TZ_TRY(ply, on_pool("PLY inspection task failed: ",
                      [candidate] { return splat::inspect_gaussian_ply(candidate); }));
  project::ProjectOutput output;
  // The path is where the published file belongs, while the size and splat count below are
  // measured on the candidate; nothing is copied here.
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
