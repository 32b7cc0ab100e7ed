/*
 * Produces the summary a client sees before starting a re-shoot from an existing project. Access
 * to locations outside the project is authorised first, then the assets are verified, and after
 * that the cameras, the published model and the source identity are read. A failure in these steps
 * is returned as an error, except that an unreadable published model merely turns off the warm
 * option. The summary is therefore filled in only for a source that passed verification.
 */
#include "pipeline/reshoot/source/inspection.h"

#include <algorithm>

#include "core/records/record.h"
#include "project/store/catalog.h"
#include "project/store/roots.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::reshoot_source {

namespace stdfs = std::filesystem;

namespace {

// This table ties each member to its JSON key, and the record writer below is generated from it.
// Changing a key here changes the format that clients receive.
constexpr auto kSourceInfo = json::record<ReshootSourceInfo>(
    "ReshootSourceInfo", json::refuse_unknown,
    json::field("sourceIdentity", &ReshootSourceInfo::source_identity, json::required),
    json::field("projection", &ReshootSourceInfo::projection, json::required),
    json::field("warmAvailable", &ReshootSourceInfo::warm_available, json::required),
    json::field("projectId", &ReshootSourceInfo::project_id, json::required),
    json::field("projectName", &ReshootSourceInfo::project_name, json::required),
    json::field("quality", &ReshootSourceInfo::quality, json::required),
    json::field("plannerEnabled", &ReshootSourceInfo::planner_enabled, json::required),
    json::field("cameraId", &ReshootSourceInfo::camera_id, json::required),
    json::field("cameraModel", &ReshootSourceInfo::camera_model, json::required),
    json::field("width", &ReshootSourceInfo::width, json::required),
    json::field("height", &ReshootSourceInfo::height, json::required),
    json::field("sourceImageCount", &ReshootSourceInfo::source_image_count, json::required),
    json::field("eligible", &ReshootSourceInfo::eligible, json::required),
    json::field("reason", &ReshootSourceInfo::reason, json::nullable),
    json::field("imported", &ReshootSourceInfo::imported, json::required));

// Gives no value for a path that cannot be resolved, such as one that does not exist, so callers
// need no exception handling.
std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Component-wise: "/a/bc" does not lie under "/a/b".
bool lies_under(const stdfs::path& path, const stdfs::path& folder) {
  // The walk stops at the first differing component, and the path lies under the folder if all
  // folder components were consumed. "/a/b/c" lies under "/a/b", and a folder also counts as lying
  // under itself.
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

TZ_JSON_RECORD_WRITER(ReshootSourceInfo, kSourceInfo)

Status authorize_reshoot_source(const project::Uuid& id, const InspectionServices& services) {
  // With no access service there are no restrictions to apply, and the project is not loaded here.
  if (!services.access) return {};
  const SourceAccess& access = *services.access;
  TZ_TRY(loaded, project::load_registered_project(id));
  const auto& [folder, metadata] = loaded;

  if (auto model = project::project_model_path(folder, metadata.imported)) {
    // Both sides are resolved, so a model linked from inside the project to a file elsewhere is
    // treated as external. A path that cannot be resolved also counts as external and needs
    // authorisation.
    auto canonical_folder = canonical_or_none(folder);
    auto canonical_model = canonical_or_none(*model);
    bool inside =
        canonical_folder && canonical_model && lies_under(*canonical_model, *canonical_folder);
    if (!inside) TZ_CHECK(access.authorize_external_path(*model));
  }
  // An imported COLMAP project refers to its data by path, so the sparse model is authorised,
  // along with the database and image folder where they are recorded. The first refusal ends the
  // check.
  if (metadata.imported && metadata.imported->colmap) {
    const project::ImportedColmapProvenance& colmap = *metadata.imported->colmap;
    TZ_CHECK(access.authorize_model(colmap.sparse_model_path));
    if (colmap.database_path) TZ_CHECK(access.authorize_external_path(*colmap.database_path));
    if (colmap.images_path) TZ_CHECK(access.authorize_external_images(*colmap.images_path));
  }
  return {};
}

Result<ReshootSourceInfo> inspect_reshoot_source_v2(const project::Uuid& id,
                                                    const InspectionServices& services) {
  // Must stay ahead of the asset checks, which open the files whose use is being authorised here.
  TZ_CHECK(authorize_reshoot_source(id, services));
  TZ_TRY(assets, source_assets(id, services.assets));
  TZ_TRY(cameras, sfm::read_cameras(assets.model_dir));
  // Also protects the code below: front() needs at least one camera, and all_of over an empty list
  // would report a panorama.
  if (cameras.empty()) return fail(invalid("Missing cameras"));

  const bool imported = assets.metadata.imported.has_value();
  bool warm = false;
  // Warm start is offered to internal projects whose published model parses as a Gaussian PLY. A
  // missing or unreadable model gives false rather than failing the inspection.
  if (!imported) {
    if (auto model = project::project_model_path(assets.project_dir, assets.metadata.imported))
      warm = splat::inspect_gaussian_ply(*model).has_value();
  }
  TZ_TRY(identity, source_identity(assets));

  // One camera of another model is enough to make the projection perspective, so a mixed source is
  // not reported as a panorama.
  const bool all_panorama = std::all_of(cameras.begin(), cameras.end(), [](const auto& c) {
    return c.model_id == kEquirectangularCameraModel;
  });
  ReshootSourceInfo info;
  info.source_identity = std::move(identity);
  info.projection =
      all_panorama ? media::VideoProjection::Equirectangular : media::VideoProjection::Perspective;
  info.warm_available = warm;
  info.project_id = id;
  info.project_name = assets.metadata.name;
  info.quality = assets.metadata.quality;
  // Without a state record, as for an imported project, the planner is reported as disabled.
  info.planner_enabled = assets.state ? assets.state->planner_enabled : false;
  // The first camera speaks for the source; if the model has several, the others do not appear in
  // the summary.
  info.camera_id = cameras.front().id;
  info.camera_model = cameras.front().model;
  info.width = cameras.front().width;
  info.height = cameras.front().height;
  info.source_image_count = assets.names.size();
  // Ineligible sources have already returned an error above, so this result reports true with an
  // empty reason.
  info.eligible = true;
  info.reason = std::string();
  info.imported = imported;
  return info;
}

}  // namespace tz::pipeline::reshoot_source
