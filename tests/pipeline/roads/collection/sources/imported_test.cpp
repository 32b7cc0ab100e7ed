// An imported COLMAP model prepared for real: images copied under their model names, the model
// written as the authoritative model, and the checkpoint that sends the run past features,
// matching, mapping and the bridge.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/files/input_access.h"

#include "pipeline/roads/collection/fixture.h"
#include "pipeline/roads/collection/sources/imported.h"
#include "sfm/colmap_test_support.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {
namespace {

class CollectionImported : public testing::CollectionProject {};

TEST_F(CollectionImported, ModelImagesAndPlanArePreparedFromTheImport) {
  auto model = colmap_test::sample_model(3, 4, 2);
  // The camera size is set to that of the 64 by 48 PNGs written below, so model and images agree.
  model.cameras[0].width = 64;
  model.cameras[0].height = 48;
  model.images[0].name = "sub/z.png";  // names may hold folders; the list is sorted by bytes
  const stdfs::path in = dir / "import";
  ASSERT_TRUE(model.write(in / "sparse"));
  for (const auto& im : model.images)
    ASSERT_TRUE(colmap_test::make_png(in / "images" / im.name, 64, 48));
  inputs = InputCheckpoint::make(
      GenerationInputs::colmap({in / "sparse", in / "images", std::nullopt, std::nullopt}));
  auto ctx = context();
  auto r = prepare_imported_model(ctx);
  ASSERT_TRUE(r) << r.error().display();

  for (const auto& im : model.images) {
    EXPECT_TRUE(stdfs::is_regular_file(paths.frames / im.name)) << im.name;
    EXPECT_TRUE(stdfs::is_regular_file(paths.colmap_frames / im.name)) << im.name;
  }
  // The working copy of the import must be gone after success as well as after a refusal.
  EXPECT_FALSE(stdfs::exists(paths.colmap / "imported-model"));
  auto written = sfm::read_model(ctx.authoritative_model());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(sfm::same_model(*written, model));

  ASSERT_EQ(inputs.sources.size(), 1u);
  const auto& s = inputs.sources[0];
  EXPECT_EQ(s.id, "imported");
  // The model lists sub/z.png first, so a list merely copied in model order could fail here.
  EXPECT_TRUE(std::is_sorted(s.names.begin(), s.names.end()));
  EXPECT_EQ(s.names.size(), 3u);
  EXPECT_EQ(s.projection, media::VideoProjection::Perspective);
  EXPECT_EQ(s.cameraIds, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(inputs.importedReconstruction);
  ASSERT_TRUE(inputs.executionPlan);
  EXPECT_EQ(inputs.executionPlan->matching, project::MatchPlan::Imported);
  EXPECT_FALSE(inputs.executionPlan->bridge.enabled);
  EXPECT_EQ(inputs.executionPlan->sourceModel->relativePath, "colmap/authoritative");
  // The plan's digest and the source's identity are the same value, which ties the plan to this
  // very model.
  EXPECT_EQ(inputs.executionPlan->sourceModel->sha256, s.identity);
  EXPECT_TRUE(state.reconstruction_complete);
  bool announced = false;
  for (const auto& e : events) announced = announced || e.message == kImportedAnnouncement;
  EXPECT_TRUE(announced);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The user's model files are read once, from the run's copies: a file swapped for a link to a
// private file, or rewritten, once the inspection is done is refused by its role and nothing of
// it reaches the project.
TEST_F(CollectionImported, AModelFileChangedAfterTheInspectionIsRefusedAndNothingOfItIsKept) {
  const std::string secret_bytes = "PRIVATE-PICTURE-OF-ANOTHER-USER";
  auto model = colmap_test::sample_model(3, 4, 2);
  model.cameras[0].width = 64;
  model.cameras[0].height = 48;
  auto moved = model;
  // The pose is a fixed-size number in the binary file, so the length stays the same and a
  // comparison of sizes alone would miss the change.
  moved.images[0].tvec[0] += 0.5;  // a valid model of another pose, same size
  const stdfs::path in = dir / "import";
  ASSERT_TRUE(model.write(in / "sparse"));
  ASSERT_TRUE(moved.write(dir / "moved"));
  for (const auto& im : model.images)
    ASSERT_TRUE(colmap_test::make_png(in / "images" / im.name, 64, 48));
  const stdfs::path secret = dir / "secret.bin";
  std::ofstream(secret, std::ios::binary) << secret_bytes;
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // The hook compares whole paths, so the cases use the resolved folder; a link in the temporary
  // path would otherwise keep the change from firing.
  const stdfs::path sparse = stdfs::canonical(in / "sparse");
  const std::string original = read_bytes(sparse / "images.bin");

  struct Case {
    const char* name;
    stdfs::path when_opening;  // the change is made as this file is about to be opened
    std::function<void()> change;
    std::string code;
  };
  // The moment decides the code. A link put in place as images.bin itself is being opened gives
  // INPUT_CHANGED; one already there since the opening of cameras.bin gives PATH_NOT_AUTHORIZED.
  // New content in the same regular file gives INPUT_CHANGED.
  const std::vector<Case> cases = {
      {"link made at the open", sparse / "images.bin",
       [&] {
         stdfs::remove(sparse / "images.bin");
         stdfs::create_symlink(secret, sparse / "images.bin");
       },
       "INPUT_CHANGED"},
      {"link made before the open", sparse / "cameras.bin",
       [&] {
         stdfs::remove(sparse / "images.bin");
         stdfs::create_symlink(secret, sparse / "images.bin");
       },
       "PATH_NOT_AUTHORIZED"},
      {"rewritten in place", sparse / "cameras.bin",
       [&] {
         std::ofstream(sparse / "images.bin", std::ios::binary | std::ios::trunc)
             << read_bytes(dir / "moved" / "images.bin");
       },
       "INPUT_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a link here. Writing without removing it first would follow
    // the link and overwrite the secret file instead of restoring the model.
    stdfs::remove(sparse / "images.bin");
    std::ofstream(sparse / "images.bin", std::ios::binary) << original;
    inputs = InputCheckpoint::make(
        GenerationInputs::colmap({in / "sparse", in / "images", std::nullopt, std::nullopt}));
    auto ctx = context();
    // The inspection must see the restored model and finish before the hook is set, so that the
    // change falls after it.
    ASSERT_TRUE(sfm::inspect(inputs.request.input));
    bool changed = false;
    fs::set_input_open_hook([&](const stdfs::path& p) {
      // The change is made once, even if the same file is opened again; the flag also proves later
      // that the hook fired at all.
      if (!changed && p == c.when_opening) {
        changed = true;
        c.change();
      }
    });
    auto r = prepare_imported_model(ctx);
    // The hook holds references to locals of this loop, so it is lifted before an ASSERT can leave
    // the test.
    fs::set_input_open_hook({});
    EXPECT_TRUE(changed);
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    // The message must give the code and the role of the input, but neither the import folder nor
    // the link's target.
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
    EXPECT_NE(text.find("COLMAP 模型"), std::string::npos) << text;
    EXPECT_EQ(text.find(in.string()), std::string::npos) << text;
    EXPECT_EQ(text.find(secret.string()), std::string::npos) << text;
    EXPECT_FALSE(stdfs::exists(ctx.authoritative_model()));
    EXPECT_FALSE(stdfs::exists(paths.colmap / "imported-model"));
    for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(read_bytes(e.path()).find(secret_bytes), std::string::npos) << e.path();
      // Whole files are compared here because the moved model shares most of its bytes with the
      // original; the secret is searched for as a part of any file.
      EXPECT_NE(read_bytes(e.path()), read_bytes(dir / "moved" / "images.bin")) << e.path();
    }
  }
}

}  // namespace
}  // namespace tz::pipeline::collection
