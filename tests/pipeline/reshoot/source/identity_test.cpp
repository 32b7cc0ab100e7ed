#include "pipeline/reshoot/source/identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_source {
namespace {

namespace stdfs = std::filesystem;
using colmap_test::write_file;

std::string message(const Error& e) {
  return colmap_test::message_of(e);
}

// Sets a file's modification time without touching its bytes.
void set_mtime(const stdfs::path& p, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A source folder with records, a text model, a database, a published model, two prepared
// images (listed by name, as a project with an inputs checkpoint does) and their COLMAP copies.
struct SourceFolder {
  colmap_test::TempDir tmp;
  SourceAssets assets;

  explicit SourceFolder(std::string_view leaf = "src") {
    stdfs::path dir = tmp.path() / leaf;
    write_file(dir / "project.json", R"({"name":"a"})");
    write_file(dir / "state.json", R"({"stage":"completed"})");
    stdfs::path model = dir / "work/colmap/sparse/0";
    stdfs::create_directories(model);
    colmap_test::write_text_set(colmap_test::sample_model(), model);
    write_file(dir / "work/colmap/database.db", "db");
    write_file(dir / "final.ply", "ply");
    for (const char* n : {"a.png", "b.png"}) {
      write_file(dir / "work/frames" / n, std::string("frame-") + n);
      write_file(dir / "work/colmap_frames" / n, std::string("colmap-") + n);
    }
    assets.state = project::PipelineStateFile{};
    assets.state->inputs = json::Value::object();
    assets.project_dir = dir;
    assets.names = {"b.png", "a.png"};
    assets.frames_dir = dir / "work/frames";
    assets.colmap_frames_dir = dir / "work/colmap_frames";
    assets.masks_dir = dir / "work/masks";
    assets.database = dir / "work/colmap/database.db";
    assets.model_dir = model;
  }
  stdfs::path dir() const { return assets.project_dir; }
  std::string identity() const {
    auto id = source_identity(assets);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : std::string();
  }
};

TEST(SourceIdentity, ErrorBuilders) {
  EXPECT_EQ(changed().text()->size(), 57u);
  EXPECT_EQ(*changed().text(), "素材文件已发生变化，请重新分析后再生成");
  EXPECT_EQ(*invalid("x y").text(), "x y");
}

TEST(SourceIdentity, IsStableAndFollowsEveryHashedInput) {
  SourceFolder s;
  const std::string base = s.identity();
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.identity(), base);

  // Duplicates and order of the names do not matter.
  SourceFolder dup;
  std::string dup_base = dup.identity();
  dup.assets.names = {"a.png", "b.png", "a.png"};
  EXPECT_EQ(dup.identity(), dup_base);

  // Every touch of a hashed file, bytes unchanged, is a change.
  for (const char* rel : {"work/colmap/sparse/0/images.txt", "work/colmap/database.db", "final.ply",
                          "work/frames/a.png", "work/colmap_frames/b.png"}) {
    SourceFolder t;
    std::string before = t.identity();
    set_mtime(t.dir() / rel, 1'000'000'000, 5);
    EXPECT_NE(t.identity(), before) << rel;
  }
  // The same meaning in other bytes is a change.
  SourceFolder r;
  std::string before = r.identity();
  write_file(r.dir() / "state.json", R"({ "stage": "completed" })");
  EXPECT_NE(r.identity(), before);
}

TEST(SourceIdentity, FolderPathIsHashed) {
  SourceFolder a("one"), b("two");
  for (SourceFolder* s : {&a, &b}) {
    for (const auto& e : stdfs::recursive_directory_iterator(s->dir()))
      if (e.is_regular_file()) set_mtime(e.path(), 1'700'000'000, 0);
  }
  // The records are byte-equal; only the paths differ.
  EXPECT_NE(a.identity(), b.identity());
}

TEST(SourceIdentity, MasksAndImportedSources) {
  SourceFolder s;
  std::string none = s.identity();
  stdfs::create_directories(s.assets.masks_dir);
  std::string empty_masks = s.identity();
  EXPECT_NE(empty_masks, none);
  write_file(s.assets.masks_dir / "a.png.png", "mask");
  EXPECT_NE(s.identity(), empty_masks);

  // An imported source hashes its fixed tag in place of state.json, whatever the file says.
  SourceFolder imp;
  imp.assets.state.reset();
  std::string tagged = imp.identity();
  write_file(imp.dir() / "state.json", "anything else");
  EXPECT_EQ(imp.identity(), tagged);
}

TEST(SourceIdentity, Refusals) {
  {
    SourceFolder s;
    s.assets.legacy_shared_frames = true;
    EXPECT_EQ(message(error_of(source_identity(s.assets))),
              "Missing legacy COLMAP content identity");
    s.assets.legacy_content_identity = std::array<uint8_t, 32>{};
    EXPECT_TRUE(source_identity(s.assets));
  }
  {
    SourceFolder s;
    stdfs::remove(s.dir() / "work/frames/a.png");
    EXPECT_FALSE(source_identity(s.assets));
  }
  {
    SourceFolder s;
    set_mtime(s.dir() / "final.ply", -5, 0);
    EXPECT_EQ(message(error_of(source_identity(s.assets))), message(changed()));
  }
  {
    SourceFolder s;
    stdfs::remove(s.dir() / "work/colmap/database.db");
    auto r = source_identity(s.assets);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_TRUE(r.error().io_error()->not_found());
  }
}

TEST(SourceIdentity, FolderIdentitiesWithoutInputsCheckpoint) {
  SourceFolder s;
  s.assets.state->inputs.reset();
  s.assets.names.clear();
  std::string before = s.identity();
  // An extra frame that no name lists changes the folder identity.
  write_file(s.dir() / "work/frames/c.png", "c");
  EXPECT_NE(s.identity(), before);
}

}  // namespace
}  // namespace tz::pipeline::reshoot_source
