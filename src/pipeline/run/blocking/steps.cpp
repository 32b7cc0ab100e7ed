/*
 * Checks pictures against a required size, and builds an output record for a trainer candidate.
 * The size check runs as one pool job and stops at the first matching picture that cannot be
 * opened, recognised or decoded, or that has another size. The output record joins two sources:
 * PLY facts read from the candidate in a pool job, and the counts of the best sparse model, whose
 * folder is chosen from the work order's saved state.
 */
#include "pipeline/run/blocking/steps.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <fstream>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "image/codecs/image.h"
#include "media/images/image_sequence.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/road_run/context.h"
#include "presets/await_blocking.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

Status validate_image_dimensions(const stdfs::path& folder, std::string_view prefix, uint64_t width,
                                 uint64_t height) {
  return run_blocking("{}", [folder, wanted = std::string(prefix), width, height]() -> Status {
    TZ_TRY(images, media::list_images(folder));
    for (const stdfs::path& path : images) {
      std::string name = path.filename().string();
      // A name that is not UTF-8 becomes empty, so the picture is passed over unless the prefix is
      // empty too.
      if (!utf8::valid(name)) name.clear();
      if (!name.starts_with(wanted)) continue;
      std::ifstream in(path, std::ios::binary);
      if (!in)
        return fail_message(fmt::format("无法读取补拍画面 {}：{}", path.string(),
                                        IoError::from_errno(errno).display()));
      char leading[16] = {};
      in.read(leading, sizeof leading);
      // A file shorter than 16 bytes puts the stream in a failed state, but gcount still tells how
      // many bytes arrived, so only those reach the format guess.
      if (!image::guess_format(std::string_view(leading, static_cast<size_t>(in.gcount()))))
        return fail_message(
            fmt::format("无法识别补拍画面 {}：unsupported image format", path.string()));
      // The whole picture is decoded: a file cut short after a sound header is damaged.
      auto decoded = image::decode_file(path);
      if (!decoded)
        return fail_message(
            fmt::format("补拍画面损坏 {}：{}", path.string(), decoded.error().display()));
      const image::Image& img = decoded->image;
      // The size refusal names the picture by its file name, the three above by its path: the
      // rule of this blocking step, where the check is specified in full (the re-shoot road's
      // summary of the check names the path in all four).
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
  // The order of the tests is the precedence: a completed GPS step wins over recorded inputs, and
  // these win over a full re-shoot reconstruction. A GPS checkpoint with any other status falls
  // through to the next tests.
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
  // The model comes first, so when its lookup fails the candidate is not read at all.
  TZ_TRY(model,
         video_road::best_sparse_model(work_order_sparse_folder(paths, state), paths.frames));
  TZ_TRY(ply, presets::await_blocking(
                  kCandidateInspectionJob,
                  [candidate] { return splat::inspect_gaussian_ply(candidate); },
                  presets::failure_message()));
  project::ProjectOutput output;
  // The record names final.ply in the project root, while size and splat count come from the
  // candidate; nothing here moves or copies the file.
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
