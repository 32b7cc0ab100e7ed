#pragma once
// Where the shared files live: the application-data root (settings, catalogue, task registry),
// the default and legacy projects roots, and the model file of one project.
#include <filesystem>
#include <optional>

#include "core/errors/error.h"
#include "project/records/provenance.h"

namespace tz::project {

// The local data dir (core/files/user_dirs.h) + "Korvanthium"; "无法定位本机应用数据目录" without
// one. The folder is judged and mended as mend_own_folder does ("应用数据目录…") once per process
// before it is given; settings.json and tasks.json are judged by their readers.
Result<std::filesystem::path> app_data_root();
// documents + "Quintavor"; "无法定位 Documents 目录" without documents.
Result<std::filesystem::path> default_projects_root();
// documents + "Korvanthium/Projects".
std::optional<std::filesystem::path> legacy_default_projects_root();

// A path recorded in a project record, confined to the project folder: relative, without ".."
// or root components, no symbolic link at or below the folder, and (when it exists) canonically
// inside the folder. None when the path breaks any of these.
std::optional<std::filesystem::path> confined_project_path(const std::filesystem::path& folder,
                                                           const std::filesystem::path& relative);

// The model of a project: final.ply, else output/final.ply (regular files only) for a generated
// project; for an imported one its model path relative to the project (confined, not checked
// for existence) or else the external source path.
std::optional<std::filesystem::path> project_model_path(
    const std::filesystem::path& folder, const std::optional<ImportedProjectProvenance>& imported);

// True when the import keeps its own model copy inside the project.
bool import_keeps_model_copy(const ImportedProjectProvenance& imported);

}  // namespace tz::project
