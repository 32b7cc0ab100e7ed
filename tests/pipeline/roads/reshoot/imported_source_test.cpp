/*
 * Checks imported_source_assets against a real model, database and PNG files in a temporary
 * folder; only the revalidation of the import is a stub. SetUp fills in the model and the paths
 * but writes nothing there, so lay_out has to run before check. lay_out always writes the
 * fixture's `model` but takes the database contents as an argument, which lets a test make the two
 * disagree. Consistent files give paths and names, and each broken variant gives one exact
 * message.
 */
#include "pipeline/roads/reshoot/imported_source.h"

#include <gtest/gtest.h>

#include "project/test_env.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;

std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// An imported COLMAP reconstruction: a binary model, its COLMAP database and the image files.
class ImportedSource : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    model = colmap_test::sample_model(3);
    // The same 32×24 as the PNG files that lay_out writes, since image and camera sizes are
    // compared.
    model.cameras[0].width = 32;
    model.cameras[0].height = 24;
    // lay_out writes PNG data, so the names get that extension here, before a test copies the
    // model for its database.
    for (auto& im : model.images) im.name = stdfs::path(im.name).replace_extension(".png").string();
    colmap = project::ImportedColmapProvenance{};
    colmap.sparse_model_path = dir / "import" / "sparse";
    colmap.database_path = dir / "import" / "database.db";
    colmap.images_path = dir / "import" / "images";
    // `metadata` gets a copy of `colmap`. Tests break the copy, while the field stays whole for
    // lay_out's paths and for restoring.
    metadata.imported = project::ImportedProjectProvenance{};
    metadata.imported->colmap = colmap;
  }
  // Writes the model, a database made from `db_model` and an image per database image.
  void lay_out(const sfm::Model& db_model, double kp_offset = 0, int kp_cols = 6) {
    // Clears the previous layout so that no image or database of an earlier case survives. A
    // failed ASSERT below leaves only this function; the calling test goes on.
    stdfs::remove_all(dir / "import");
    ASSERT_TRUE(model.write(colmap.sparse_model_path));
    ASSERT_EQ(
        colmap_test::make_colmap4_database(*colmap.database_path, db_model, kp_offset, kp_cols),
        "");
    // Follows the database's images, not the model's: an image left out of db_model gets no file
    // either.
    for (const auto& im : db_model.images)
      write(*colmap.images_path / im.name,
            project::testing::png(32, 24, static_cast<uint16_t>(im.id)));
  }
  Result<reshoot_source::SourceAssets> check() {
    return imported_source_assets(dir / "project", metadata,
                                  [this](const project::ImportedColmapProvenance&) -> Status {
                                    // Counts the calls, so a test can tell that the import was
                                    // revalidated.
                                    ++revalidated;
                                    return {};
                                  });
  }
  sfm::Model model;
  project::ImportedColmapProvenance colmap;
  project::ProjectMetadata metadata;
  int revalidated = 0;
};

TEST_F(ImportedSource, ConsistentReconstructionGivesItsAssets) {
  // The database gets four images while the written model keeps three, as when COLMAP could not
  // register one.
  sfm::Model with_extra = model;
  sfm::ModelImage extra = model.images[0];
  extra.id = 9;
  // Added last but first in byte order, so the expected list also proves that the names are
  // sorted.
  extra.name = "a_unregistered.png";
  with_extra.images.push_back(extra);
  // Keypoints 0.0009 px away from the model's observations are accepted; Refusals shows 0.0011
  // refused, so the tolerance lies between them.
  lay_out(with_extra, 0.0009);
  auto assets = check();
  ASSERT_TRUE(assets) << assets.error().display();
  EXPECT_EQ(revalidated, 1);
  // A database image the model does not hold is one of the names; names in byte order.
  EXPECT_EQ(assets->names, (std::vector<std::string>{"a_unregistered.png", "frame_1.png",
                                                     "frame_2.png", "frame_3.png"}));
  EXPECT_EQ(assets->frames_dir, *colmap.images_path);
  EXPECT_EQ(assets->colmap_frames_dir, *colmap.images_path);
  EXPECT_EQ(assets->database, *colmap.database_path);
  EXPECT_EQ(assets->model_dir, colmap.sparse_model_path);
  // The masks folder belongs to the project, unlike the other paths, which point into the import.
  EXPECT_EQ(assets->masks_dir, dir / "project" / "work" / "masks");
  EXPECT_FALSE(assets->state);
}

TEST_F(ImportedSource, Refusals) {
  // Used for the database only: the model on disk still holds the image removed here.
  sfm::Model fewer = model;
  fewer.images.pop_back();
  sfm::Model empty = model;
  empty.images.clear();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  // The first three cases edit the provenance in `metadata`; the others lay the files out again
  // with one difference. COLMAP stores keypoints in 2, 4 or 6 columns, so 3 is no valid row.
  const std::vector<Case> cases = {
      {"no COLMAP data", [&] { metadata.imported->colmap.reset(); },
       "外部项目没有可复用的 COLMAP 数据"},
      {"no database", [&] { metadata.imported->colmap->database_path.reset(); },
       "Missing database"},
      {"no images", [&] { metadata.imported->colmap->images_path.reset(); }, "Missing images"},
      {"keypoint 0.0011 px away", [&] { lay_out(model, 0.0011); },
       "Source sparse observations differ from keypoints"},
      {"three keypoint columns", [&] { lay_out(model, 0, 3); },
       "Source feature rows are inconsistent"},
      {"model image missing from the database", [&] { lay_out(fewer); },
       "Source database/model image identity differs"},
      {"empty images table", [&] { lay_out(empty); },
       "Source database/model image identity differs"},
      {"image of another size",
       [&] {
         // The layout comes first because it deletes the folder; afterwards one image is
         // overwritten with twice the camera's width, 64 against 32.
         lay_out(model);
         write(*colmap.images_path / "frame_2.png", project::testing::png(64, 24, 1));
       },
       "Source image/camera dimensions differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the fields an earlier case has reset, and the fresh layout then undoes its file
    // changes.
    metadata.imported->colmap = colmap;
    lay_out(model);
    c.arrange();
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), c.message);
  }
}

TEST_F(ImportedSource, FailedRevalidationIsReturned) {
  // The files are consistent, so the error can only come from the revalidation, and its text must
  // arrive unchanged.
  lay_out(model);
  auto r = imported_source_assets(dir / "project", metadata,
                                  [](const project::ImportedColmapProvenance&) -> Status {
                                    return fail_message("import changed");
                                  });
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "import changed");
}

}  // namespace
}  // namespace tz::pipeline::reshoot_runner
