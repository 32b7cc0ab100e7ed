/*
 * Prepares what the GPS stage feeds into its reading and its COLMAP runs. It pairs model image
 * names with the files that hold their fixes, turns the mapper's choices into an argument list,
 * and picks a progress reading by command name. The argument list and the observer choice must
 * agree on the two mapper names, or the mapper runs without progress.
 */
#include "pipeline/roads/video/gps/gps.h"

#include <system_error>

#include "core/text/utf8.h"
#include "media/images/image_sequence.h"

namespace tz::pipeline::video_road {

Result<std::vector<GpsImage>> generation_inputs(const RoadRun& run,
                                                const project::ProjectMetadata& metadata,
                                                const project::PipelineStateFile& state) {
  std::vector<GpsImage> images;
  if (state.panorama && state.panorama->image_sources) {
    for (const auto& mapping : *state.panorama->image_sources) {
      const stdfs::path path =
          mapping.original ? mapping.original->path : metadata.source_path / mapping.source_name;
      images.push_back({mapping.prepared_name, path});
    }
  } else {
    TZ_TRY(listed, media::list_images(metadata.source_path));
    // A name follows from the photograph's place in the listing, so the pairs fit the model only
    // while the folder lists the same files in the same order as when the names were given.
    for (size_t i = 0; i < listed.size(); ++i) {
      TZ_TRY(name, media::normalized_sequence_name(i, listed[i], "frame_"));
      images.push_back({std::move(name), listed[i]});
    }
  }
  // The recorded paths come from state.json and the folder listing: each is checked again
  // against what the run may read before its metadata is opened.
  for (auto& image : images) {
    // The path that authorisation returns replaces the recorded one, so later reads use the path
    // that was checked.
    TZ_TRY(allowed, run.authorize_external_path(image.path));
    image.path = std::move(allowed);
  }
  return images;
}

std::vector<std::string> gps_mapper_args(const GpsMapperInput& in) {
  // The gps-v1 paths are spelled out and must stay in step with kGpsFolder and with the database
  // and native folder that gps_attempt sets up.
  std::vector<std::string> a = {in.pose_prior ? "pose_prior_mapper" : "mapper",
                                "--database_path",
                                "gps-v1/database.db",
                                "--image_path",
                                "../colmap_frames",
                                "--input_path",
                                in.fixed_model ? *in.fixed_model : in.model,
                                "--output_path",
                                "gps-v1/native",
                                "--Mapper.ba_refine_principal_point",
                                "0"};
  if (in.two_view_tracks) a.insert(a.end(), {"--Mapper.tri_ignore_two_view_tracks", "0"});
  if (in.pose_prior)
    a.insert(a.end(),
             {"--use_robust_loss_on_prior_position", "1", "--prior_position_loss_scale", "7.815"});
  if (in.fixed_model) a.insert(a.end(), {"--Mapper.fix_existing_frames", "1"});
  if (in.constant_camera_list)
    a.insert(a.end(), {"--Mapper.constant_camera_list_path", *in.constant_camera_list});
  // The presence of the camera file marks a panorama project. Without `paths`, or when the file
  // cannot be examined, the mapper keeps its default initialisation limits.
  std::error_code ec;
  if (in.paths && stdfs::is_regular_file(in.paths->colmap / "panorama-camera.json", ec))
    a.insert(a.end(),
             {"--Mapper.init_min_tri_angle", "1", "--Mapper.init_max_forward_motion", "1"});
  return a;
}

std::optional<ObserverCode> gps_command_observer(const std::vector<std::string>& args) {
  // The emptiness test has to come first, because front() on an empty vector is undefined.
  if (args.empty() || !utf8::valid(args.front())) return std::nullopt;
  if (args.front() == "mapper" || args.front() == "pose_prior_mapper")
    return ObserverCode::MapperCount;
  if (args.front() == "spatial_matcher") return ObserverCode::Matching;
  return std::nullopt;
}

}  // namespace tz::pipeline::video_road
