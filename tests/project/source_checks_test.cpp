// The checks that a project's source is still the one it was made from: an image folder that
// changes while it is copied into a new project, and the external model file of an imported
// project compared with its recorded fingerprint.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/result_checks.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/store/roots.h"
#include "project/test_env.h"

namespace tz::project {
namespace {

namespace stdfs = std::filesystem;
using testing::png;
using testing::TempHome;

class SourceChecks : public TempHome {
 protected:
  stdfs::path root() const { return dir / "projects"; }
};

// Files that change between the first reading of the folder and the end of the copy make the
// creation fail with the user's message; the unbound creation removes the folder it made.
TEST_F(SourceChecks, ImageFolderChangedDuringCopyFailsTheCreation) {
  for (int i = 0; i < 3; ++i)
    write(dir / "in" / fmt::format("img{:04}.png", i), png(8, 6, static_cast<uint16_t>(i)));
  write(root() / "keep.txt", "mine");
  ProjectManager manager(root());
  auto made = manager.create_with_progress(dir / "in", Quality::Fast, nullptr,
                                           [&](const ProjectImportProgress& p) {
                                             if (p.done == 1)
                                               write(dir / "in" / "img0002.png", png(8, 6, 9));
                                           });
  ASSERT_FALSE(made);
  ASSERT_NE(made.error().text(), nullptr) << made.error().display();
  // The photo is not the one listed when it is opened; it is named by position.
  EXPECT_EQ(*made.error().text(),
            "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成（第 3 张图片，共 3 张）");
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(root())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read(dir / "in" / "img0002.png"), png(8, 6, 9));
}

// A completed imported project whose model is an external file, registered in the index.
class ImportedSource : public SourceChecks {
 protected:
  void SetUp() override {
    SourceChecks::SetUp();
    external = dir / "external" / "model.ply";
    write(external,
          "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
          "end_header\n" +
              std::string(12, '\0'));
    set_time(1'700'000'000, 250'000'000);
    folder = root() / "imported";
    stdfs::create_directories(folder);
    meta.id = new_uuid();
    meta.name = "imported";
    meta.created_at = value_of(timefmt::parse_rfc3339("2026-01-02T00:00:00Z"));
    meta.status = ProjectStatus::Completed;
    meta.source_path = external;
    meta.quality = Quality::High;
    meta.project_path = folder;
    ImportedProjectProvenance p;
    p.source_model_path = external;
    p.source_fingerprint = {std::string(64, 'a'), stdfs::file_size(external),
                            uint64_t{1'700'000'000'250}};
    meta.imported = p;
    save();
    auto state = PipelineStateFile::created_for(Quality::High, ProjectInputType::Video);
    write(folder / "state.json", state.to_json().pretty());
    ASSERT_TRUE(register_project(meta.id, folder));
  }
  void save() { ASSERT_TRUE(ProjectManager::write_metadata(folder / "project.json", meta)); }
  void set_time(int64_t sec, int64_t nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, external.c_str(), times, 0), 0);
  }
  std::optional<bool> available() {
    auto s = summarize_project_metadata(meta, folder);
    EXPECT_TRUE(s) << s.error().display();
    return s ? s->source_available : std::nullopt;
  }
  std::string preview() {
    auto r = registered_final_ply_for_project(meta.id);
    if (r) return r->string();
    return r.error().text() ? *r.error().text() : r.error().display();
  }

  stdfs::path external, folder;
  ProjectMetadata meta;
};

TEST_F(ImportedSource, FingerprintDecidesWhetherTheExternalModelIsUsable) {
  EXPECT_TRUE(imported_source_matches(std::nullopt));
  EXPECT_TRUE(imported_source_matches(meta.imported));
  EXPECT_EQ(available(), true);
  EXPECT_EQ(preview(), stdfs::canonical(external).string());

  // Another modification time (same size, same millisecond count apart from one): changed.
  set_time(1'700'000'000, 251'000'000);
  EXPECT_FALSE(imported_source_matches(meta.imported));
  EXPECT_EQ(available(), false);
  EXPECT_EQ(preview(), "只有已完成的项目可以预览");
  // Within the recorded millisecond it still matches.
  set_time(1'700'000'000, 250'999'999);
  EXPECT_TRUE(imported_source_matches(meta.imported));
  // Another size at the recorded time: changed.
  write(external, read(external) + "x");
  set_time(1'700'000'000, 250'000'000);
  EXPECT_FALSE(imported_source_matches(meta.imported));
  EXPECT_EQ(available(), false);
}

TEST_F(ImportedSource, MissingSourceAndKeptCopies) {
  // An import that keeps its own copy is usable whatever happened to the original's bytes, but
  // not once the original is gone.
  write(folder / "model" / "copy.ply", read(external));
  meta.imported->canonical_model_path = "model/copy.ply";
  save();
  write(external, "changed");
  EXPECT_TRUE(imported_source_matches(meta.imported));
  EXPECT_EQ(preview(), stdfs::canonical(folder / "model" / "copy.ply").string());
  stdfs::remove(external);
  EXPECT_FALSE(imported_source_matches(meta.imported));
  EXPECT_EQ(available(), false);
}

// A source fingerprinted without a time (its time lay before the epoch) that now reads as the
// epoch itself has changed: the preview check counts the epoch as a usable time and refuses the
// file with the changed-file message.
TEST_F(ImportedSource, EpochTimeReachesTheChangedFileMessage) {
  meta.imported->source_fingerprint.modified_ms.reset();
  save();
  set_time(0, 0);
  EXPECT_TRUE(imported_source_matches(meta.imported));
  EXPECT_EQ(preview(),
            "外部 Gaussian 文件已发生变化。为避免把旧编辑应用到不同的 Gaussian "
            "顺序，请重新定位原文件或作为新项目导入。");
}

}  // namespace
}  // namespace tz::project
