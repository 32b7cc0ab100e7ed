#include "bin/korvanthium/commands.h"

#include "bin/korvanthium/generate.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/files/staging.h"
#include "core/process/process.h"
#include "engines/check_all.h"
#include "engines/ffmpeg/extraction/extraction.h"
#include "engines/ffmpeg/probe.h"
#include "engines/paths.h"
#include "media/images/image_sequence.h"
#include "media/images/image_set_plan.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/access/invocation_access.h"
#include "presets/quality/quality.h"

namespace tz::cli {

Status ensure_engine(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return {};
  return fail(Error::engine_not_found(p.string()));
}

Result<media::GenerationPolicy> build_policy(const PolicyArgs& a) {
  media::GenerationPolicy p;
  p.version = 7;
  p.auto_retry_enabled = a.auto_retry;
  p.frame_sampling_ratio = a.frame_sampling_ratio;
  p.frame_sampling_fps = a.frame_sampling_fps;
  return p.validate();
}

namespace {

namespace stdfs = std::filesystem;

// An existing folder (links followed) is an image folder; anything else is taken as a video.
bool is_image_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

presets::Quality quality_of(const std::string& word) {
  return presets::quality_from_word(word).value_or(presets::Quality::Balanced);
}

Status print_json(const json::Value& v, std::string& out) {
  out = v.pretty() + "\n";
  return {};
}

// The output folder, absolute and without a trailing separator, so that its parent is really the
// folder holding it ("out/" is "out"); a root, which has no parent, is refused.
struct OutputFolders {
  stdfs::path frames, masks, colmap_frames;
};
Result<OutputFolders> output_folders(const stdfs::path& output) {
  TZ_TRY(frames, fs::destination_folder(output));
  // The masks and COLMAP frames folders sit beside the output folder.
  return OutputFolders{frames, frames.parent_path() / "masks",
                       frames.parent_path() / "colmap_frames"};
}

// What extract writes where the user named it is the user's own export: the preparation and
// the extraction give the folders they create and the files they make the user's umask as they
// make them (fs::OutputModes::Export), and change nothing that was there before.
constexpr fs::OutputModes kExport = fs::OutputModes::Export;

struct Dispatch {
  const Cli& cli;
  engines::EnginePaths paths;
  std::string& out;
  process::ProcessManager manager;

  // Checks the four programs; a missing or failing program is reported inside the document.
  Status operator()(const HealthCmd&) {
    auto statuses =
        engines::check_all_with_policy(paths, engines::AccelerationProbePolicy::ReuseRecent);
    TZ_TRY(doc, engines::statuses_to_json(statuses));
    out = doc.pretty() + "\n";
    return {};
  }
  Status operator()(const ProbeCmd& c) {
    if (is_image_folder(c.input)) {
      TZ_TRY(info, media::analyze_image_sequence(c.input));
      return print_json(info.to_json(), out);
    }
    // The video is opened once; FFprobe and FFmpeg read that open file, not the name.
    TZ_TRY(opened, pipeline::open_outside_input(std::nullopt, c.input));
    const stdfs::path video = opened.descriptor_path();
    TZ_TRY(info, engines::probe_video(manager, paths.ffprobe, video));
    return print_json(info.to_json(), out);
  }

  Status operator()(const PlanCmd& c) {
    TZ_TRY(policy, build_policy(c.policy));
    if (is_image_folder(c.input)) {
      TZ_TRY(info, media::analyze_image_sequence(c.input));
      return print_json(media::every_image_plan(info.image_count).to_json(), out);
    }
    // The video is opened once; FFprobe and FFmpeg read that open file, not the name.
    TZ_TRY(opened, pipeline::open_outside_input(std::nullopt, c.input));
    const stdfs::path video = opened.descriptor_path();
    TZ_TRY(info, engines::probe_video(manager, paths.ffprobe, video));
    TZ_TRY(plan, policy.frame_plan(info, quality_of(c.quality)));
    return print_json(plan.to_json(), out);
  }

  Status operator()(const ExtractCmd& c) {
    TZ_TRY(policy, build_policy(c.policy));
    TZ_TRY(folders, output_folders(c.output));
    const stdfs::path& masks = folders.masks;
    if (is_image_folder(c.input)) {
      // The folder's images are linked from their canonical names, each opened without
      // following a link.
      std::error_code ec;
      const stdfs::path folder = stdfs::canonical(c.input, ec);
      if (ec) return fs::fail_at(c.input, ec.value());
      TZ_TRY(scan, media::scan_image_sequence(folder));
      TZ_TRY(prepared, media::prepare_scanned_image_sequence_with_preparation(
                           std::move(scan), folders.frames, folders.colmap_frames, masks, false, {},
                           nullptr, std::nullopt, kExport));
      out = fmt::format("prepared {} images in {} and {} masks in {}\n", prepared.image_count,
                        c.output.string(), prepared.mask_count, masks.string());
      return {};
    }
    TZ_CHECK(ensure_engine(paths.ffprobe));
    TZ_CHECK(ensure_engine(paths.ffmpeg));
    // The video is opened once; FFprobe and FFmpeg read that open file, not the name.
    TZ_TRY(opened, pipeline::open_outside_input(std::nullopt, c.input));
    const stdfs::path video = opened.descriptor_path();
    TZ_TRY(info, engines::probe_video(manager, paths.ffprobe, video));
    const presets::Quality q = quality_of(c.quality);
    TZ_TRY(plan, policy.frame_plan(info, q));
    // Display size: a quarter turn swaps width and height.
    int32_t turn = ((info.rotation % 180) + 180) % 180;
    uint32_t w = turn == 90 ? info.height : info.width;
    uint32_t h = turn == 90 ? info.width : info.height;
    auto size = policy.resolution(q, std::nullopt, w, h, true);
    engines::ExtractionOptions options;
    options.modes = kExport;
    TZ_TRY(result, engines::extract_selected_frames(
                       paths.ffmpeg, video, folders.frames, folders.colmap_frames, masks,
                       plan.selected_frames, manager,
                       engines::TargetSize{size.working_width, size.working_height}, info.has_alpha,
                       options));
    if (result.has_alpha) {
      out = fmt::format("extracted {} RGBA frames to {} and {} masks to {}\n", result.frame_count,
                        c.output.string(), result.mask_count, masks.string());
    } else {
      out = fmt::format("extracted {} frames to {}\n", result.frame_count, c.output.string());
    }
    return {};
  }
  Status operator()(const GenerateCmd& c) { return run_generate(c, paths, out); }
};
}  // namespace

Status execute(const Cli& cli, std::string& out) {
  // Resolution never fails; whether the programs exist is checked by the subcommands. A relative
  // engine folder is taken against the working folder once, here: the engines are started
  // from other folders.
  std::optional<std::filesystem::path> engine_dir = cli.engine_dir;
  if (engine_dir && engine_dir->is_relative()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*engine_dir, ec);
    if (!ec) engine_dir = absolute.lexically_normal();
  }
  engines::EnginePaths paths =
      engine_dir ? engines::EnginePaths::from_root(*engine_dir) : engines::EnginePaths::discover();
  return std::visit(Dispatch{cli, std::move(paths), out, process::ProcessManager()}, cli.command);
}

}  // namespace tz::cli
