#pragma once
// A finished, registered source project on disk: records written by the project store, three
// real PNG frames with their COLMAP copies, a text sparse model whose camera matches them, a
// real SQLite database with COLMAP's cameras table and a valid Gaussian model.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/reshoot/source/assets.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline::reshoot_source::testing {

namespace stdfs = std::filesystem;

inline std::string message(const Error& e) {
  return colmap_test::message_of(e);
}

class SourceProject : public project::testing::TempHome {
 public:
  static constexpr uint32_t kWidth = 32, kHeight = 24;

  void SetUp() override {
    // The base provides dir, the temporary folder under which everything here is created.
    TempHome::SetUp();
    root = dir / "projects";
    folder = root / "source";
    metadata.id = project::new_uuid();
    metadata.name = "原项目";
    metadata.status = project::ProjectStatus::Completed;
    metadata.project_path = folder;
    state = project::PipelineStateFile::created_for(presets::Quality::High,
                                                    project::ProjectInputType::Video);
    state.creation = project::ProjectCreationState{};
    state.creation->intent.intent_id = project::new_uuid();
    state.creation->intent.project_id = metadata.id;
    state.creation->intent.task_id = project::new_uuid();
    state.creation->intent.creating_run_id = project::new_uuid();
    state.creation->ready = true;
    state.frames = project::FrameState{};
    // Must equal the number of images in the sample model below.
    state.frames->extracted_frames = 3;
    state.planner_enabled = true;
    metadata.quality = presets::Quality::High;

    sfm::Model m = colmap_test::sample_model(3);
    // The sample camera takes the size of the PNG frames; otherwise checks of image size against
    // the camera would refuse the intact project.
    m.cameras[0].width = kWidth;
    m.cameras[0].height = kHeight;
    for (auto& im : m.images) {
      // The files are written as PNG, so the model's names must end in .png too: x.jpg becomes
      // x.png. Names are collected in the model's order, so names[i] belongs to model.images[i].
      im.name = stdfs::path(im.name).replace_extension(".png").string();
      names.push_back(im.name);
    }
    model = m;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string bytes = project::testing::png(kWidth, kHeight, static_cast<uint16_t>(i));
      // The frame and its COLMAP copy have the same name and the same bytes.
      write(folder / "work/frames" / names[i], bytes);
      write(folder / "work/colmap_frames" / names[i], bytes);
    }
    stdfs::create_directories(model_dir());
    colmap_test::write_text_set(model, model_dir());
    write_database(kWidth);
    write(folder / "final.ply", splat::testing::gaussian_model(4).bytes());
    save();
    ASSERT_TRUE(project::register_project(metadata.id, folder));
  }

  // Writes both records as they now stand in memory. A failed ASSERT here leaves only this helper;
  // the calling test is marked as failed but runs on.
  void save() {
    ASSERT_TRUE(project::ProjectManager::write_metadata(folder / "project.json", metadata));
    ASSERT_TRUE(project::ProjectManager(root).write_state(folder / "state.json", state));
  }

  stdfs::path model_dir() const { return folder / "work/colmap/sparse/0"; }

  // The model's camera becomes a panorama camera, in the model and in the database.
  void make_equirectangular() {
    // Id, name and parameters must change together, and the database row has to follow, or model
    // and database would disagree. The two parameters are half the width and half the height, here
    // 16 and 12.
    model.cameras[0].model_id = 17;
    model.cameras[0].model = "EQUIRECTANGULAR";
    model.cameras[0].params = {kWidth / 2.0, kHeight / 2.0};
    colmap_test::write_text_set(model, model_dir());
    write_database(kWidth, 17);
  }

  // Replaces the whole database with one camera row of id 1. The height is fixed to kHeight, and
  // the parameters stay NULL, so this database serves checks of model and size, not of parameters.
  void write_database(uint64_t width, int model_id = 1) {
    stdfs::path db = folder / "work/colmap/database.db";
    stdfs::remove(db);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    std::string sql =
        "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER NOT NULL, width "
        "INTEGER NOT NULL, height INTEGER NOT NULL, params BLOB, prior_focal_length INTEGER);"
        "INSERT INTO cameras VALUES (1, " +
        std::to_string(model_id) + ", " + std::to_string(width) + ", " + std::to_string(kHeight) +
        ", NULL, 0);";
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  }

  // The collaborators of a plain video-road project: its reusable model is sparse/0 and COLMAP
  // was fed work/colmap_frames.
  AssetServices services() const {
    AssetServices s;
    // The path is copied into the callback, so the services do not depend on the fixture for it.
    stdfs::path m = model_dir();
    s.reusable_reconstruction = [m](const stdfs::path&,
                                    const project::PipelineStateFile&) -> Result<stdfs::path> {
      return m;
    };
    // Fails with a text of its own, so a test that reaches this callback by mistake shows which
    // one it was.
    s.best_sparse_model = [](const stdfs::path&) -> Result<stdfs::path> {
      return fail(Error::message("no sparse-full model"));
    };
    // Success without a value: the model has no recorded identity, which is different from failing
    // to read one.
    s.model_identity = [](const stdfs::path&) -> Result<std::optional<std::string>> {
      return std::optional<std::string>{};
    };
    s.resolve_colmap_input =
        [](const stdfs::path& project, const stdfs::path&, const stdfs::path&,
           const project::ProjectMetadata&,
           const project::PipelineStateFile&) -> Result<ColmapInputResolution> {
      ColmapInputResolution r;
      r.image_root = project / "work/colmap_frames";
      return r;
    };
    s.imported_source_assets = [](const stdfs::path&,
                                  const project::ProjectMetadata&) -> Result<SourceAssets> {
      return fail(Error::message("imported check"));
    };
    return s;
  }

  // Path relative to the project folder -> SHA-256 of its bytes, for every regular file.
  std::map<std::string, std::string> file_hashes() const {
    // The map is sorted by path, so two results compare equal whatever order the directory is
    // walked in. An added, removed or altered file shows up; a new empty folder or a changed
    // modification time does not.
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
      if (e.is_regular_file())
        out[e.path().lexically_relative(folder).string()] = crypto::sha256_hex(read(e.path()));
    return out;
  }

  stdfs::path root, folder;
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
  sfm::Model model;
  std::vector<std::string> names;
};

}  // namespace tz::pipeline::reshoot_source::testing
