/*
 * Builds mapper argument lists as options followed by their values, tests such a list against the
 * output folder it is meant for, and strips backend options from it. The guard looks up the first
 * occurrence of an option, so it refuses repeated path options before it reads any value. Paths
 * are then resolved against the working directory and compared, in both directions where the input
 * is a folder. No function here starts COLMAP, and they share only the constant option tables.
 */
#include "engines/colmap/mapper/mapper_args.h"

#include <algorithm>

#include <fmt/format.h>

namespace tz::engines {

namespace {

// Options the guard accepts at most once: it checks a single value of each, so a second one would
// go unexamined.
constexpr std::string_view kProtected[] = {"--database_path",
                                           "--output_path",
                                           "--input_path",
                                           "--image_path",
                                           "--Mapper.image_list_path",
                                           "--Mapper.constant_camera_list_path"};
constexpr std::string_view kBackendOptions[] = {
    "--Mapper.ba_gpu_index", "--Mapper.ba_global_backend", "--Mapper.ba_local_backend"};

// The value after the first element equal to `name`, when there is one.
const std::string* first_value(const ColmapArgs& command, std::string_view name) {
  // Stopping one element short keeps the value in range, so a name that stands last counts as
  // absent.
  for (size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == name) return &command[i + 1];
  return nullptr;
}

}  // namespace

// Compares whole components, not text, so /a/b/c is within /a/b while /a/bc is not. Nothing is
// resolved here; pass both paths in the same resolved form.
bool path_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

ColmapArgs mapper_args(const stdfs::path& database, const stdfs::path& image_folder,
                       const std::optional<stdfs::path>& input_model,
                       const stdfs::path& output_folder, bool tri_ignore_two_view_tracks) {
  ColmapArgs a = {"mapper", "--database_path", database.string(), "--image_path",
                  image_folder.string()};
  if (input_model)
    a.insert(a.end(), {"--input_path", input_model->string(), "--Mapper.multiple_models", "0"});
  a.insert(a.end(), {"--output_path", output_folder.string()});
  if (tri_ignore_two_view_tracks) a.insert(a.end(), {"--Mapper.tri_ignore_two_view_tracks", "0"});
  return a;
}

ColmapArgs incremental_mapper_args(const stdfs::path& database, const stdfs::path& image_folder,
                                   const stdfs::path& input_model, const stdfs::path& output_folder,
                                   const stdfs::path& image_list) {
  // Existing frames stay fixed and none of the three intrinsics groups is refined, so the listed
  // images join the input model without changing its poses or calibration.
  return {"mapper",
          "--database_path",
          database.string(),
          "--image_path",
          image_folder.string(),
          "--input_path",
          input_model.string(),
          "--output_path",
          output_folder.string(),
          "--Mapper.image_list_path",
          image_list.string(),
          "--Mapper.fix_existing_frames",
          "1",
          "--Mapper.ba_refine_focal_length",
          "0",
          "--Mapper.ba_refine_principal_point",
          "0",
          "--Mapper.ba_refine_extra_params",
          "0"};
}

Status guard_mapper_output(const stdfs::path& output_folder, const stdfs::path& working_directory,
                           const ColmapArgs& command) {
  if (!command.empty()) {
    for (std::string_view option : kProtected)
      if (std::count(command.begin(), command.end(), option) >= 2)
        return fail_message(fmt::format("Duplicate protected mapper option {}", option));
  }
  TZ_TRY(output, resolved_path(output_folder, working_directory));
  TZ_TRY(working, resolved_path(".", working_directory));
  // A filesystem root has no relative path; it is refused just like the working directory itself.
  if (!output.has_relative_path() || output == working)
    return fail_message("Mapper output must be a separate attempt directory");
  const std::string* given = first_value(command, "--output_path");
  if (!given) return fail_message("Mapper output path is missing");
  TZ_TRY(given_output, resolved_path(*given, working_directory));
  if (given_output != output) return fail_message("Mapper output path does not match its attempt");
  for (std::string_view option :
       {"--database_path", "--input_path", "--image_path", "--Mapper.image_list_path",
        "--Mapper.constant_camera_list_path"}) {
    const std::string* value = first_value(command, option);
    if (!value) continue;
    TZ_TRY(resolved, resolved_path(*value, working_directory));
    const bool folder_input = option == "--input_path" || option == "--image_path";
    // A file input must not lie inside the output; a folder input must not contain it either. With
    // output /w/out, a database /w/a.db passes, but an image folder /w is refused.
    if (path_within(resolved, output) || (folder_input && path_within(output, resolved)))
      return fail_message("Mapper output overlaps its database, source images or input model");
  }
  return {};
}

// {mapper, --Mapper.ba_gpu_index, 0, --log_level, 2} becomes {mapper, --log_level, 2}; the order
// of what remains is kept.
ColmapArgs without_ba_backends(ColmapArgs command) {
  ColmapArgs out;
  out.reserve(command.size());
  for (size_t i = 0; i < command.size(); ++i) {
    if (std::find(std::begin(kBackendOptions), std::end(kBackendOptions), command[i]) !=
        std::end(kBackendOptions)) {
      ++i;  // drop the value too
      continue;
    }
    out.push_back(std::move(command[i]));
  }
  return out;
}

}  // namespace tz::engines
