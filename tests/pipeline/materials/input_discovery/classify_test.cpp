/*
 * Runs classify() on real folders and checks which materials come out, in what order, and which
 * selections are refused. Each test builds its own Tree, turns names into full paths with at(),
 * and flattens the answer to a short string, so that one comparison covers kind, order and file
 * names. The last test takes away a folder's read permission and makes its calls through
 * unprivileged::run, because root is not held back by permission bits.
 */
#include "pipeline/materials/input_discovery/classify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/result_checks.h"
#include "core/unprivileged.h"
#include "pipeline/materials/inputs/support.h"

namespace tz::pipeline::input_discovery {
namespace {

using namespace pipeline::testing;

// A dropped selection's tree: nested folders, a folder of videos and images, links (one to a
// folder outside the tree, one in a loop), hidden files, names without extension or in upper
// case, and a name that is not valid UTF-8.
struct Tree {
  // Must stay above p, whose initialiser calls t.path(): members are initialised in declaration
  // order. The second folder lets far-link really leave the dropped tree.
  TempDir t, outside;
  stdfs::path p = t.path();
  Tree() {
    file(p / "CLIP.MP4");
    png(p / "b10.jpg");
    png(p / "b9.JPG");
    png(p / ".hidden.png");
    file(p / "README");
    file(p / "notes.txt");
    png(p / "mixed" / "a.jpg");
    png(p / "mixed" / "b.jpeg");
    file(p / "mixed" / "take.mp4");
    file(p / "mixed" / ".DS_Store");
    png(p / "nested" / "inner" / "a.png");
    png(p / "nested" / "inner" / "b.png");
    png(p / "nested" / "x.png");
    png(p / "nested" / "y.png");
    png(outside.path() / "far" / "a.png");
    png(outside.path() / "far" / "b.png");
    stdfs::create_symlink(outside.path() / "far", p / "far-link");
    // Creating a link does not check its target, so loop-a can name loop-b before that exists.
    stdfs::create_symlink(p / "loop-b", p / "loop-a");
    stdfs::create_symlink(p / "loop-a", p / "loop-b");
    png(p / "bad" / "\xff\xfe.png");
    png(p / "bad" / "ok.png");
  }
  std::vector<stdfs::path> at(std::initializer_list<const char*> names) const {
    std::vector<stdfs::path> out;
    for (const char* n : names) out.push_back(p / n);
    return out;
  }
};

// Each item ends in a space and each listed path in a comma, so two loose images read
// "images:b9.JPG,b10.jpg, ".
std::string kinds(const std::vector<MaterialInput>& items) {
  std::string out;
  for (const auto& m : items) {
    out += m.source.kind == InputSource::Kind::Video ? "video:" + m.source.path.filename().string()
           : m.source.kind == InputSource::Kind::ImageFolder
               ? "folder:" + m.source.path.filename().string()
               : "images:";
    for (const auto& i : m.source.paths) out += i.filename().string() + ",";
    out += " ";
  }
  return out;
}

TEST(Classify, TurnsARealSelectionIntoMaterials) {
  Tree f;
  auto s = classify(
      f.at({"b10.jpg", "CLIP.MP4", "mixed", "far-link", "nested", "b9.JPG", ".hidden.png"}));
  ASSERT_TRUE(s) << s.error().display();
  // The video leads although it was picked second, the folders keep the order they were picked in,
  // and the loose images are gathered into one last item. Numbers in names sort by value, so b9
  // precedes b10.
  EXPECT_EQ(kinds(s->items),
            "video:CLIP.MP4 folder:mixed folder:far folder:nested "
            "images:.hidden.png,b9.JPG,b10.jpg, ");
  // The link becomes its canonical target; every path is canonical.
  EXPECT_EQ(s->items[2].source.path, stdfs::canonical(f.outside.path() / "far"));
  for (const auto& m : s->items) {
    // The text form of a version 4 UUID: the version digit follows 8 + 1 + 4 + 1 = 14 other
    // characters.
    EXPECT_EQ(m.id.size(), 36u);
    EXPECT_EQ(m.id[14], '4');
    EXPECT_FALSE(m.identity);
    EXPECT_EQ(m.projection, media::VideoProjection::Auto);
    EXPECT_EQ(m.imageMatchingStrategy, project::ImageMatchingStrategy::Exhaustive);
  }
  // The folder of videos and images is an image folder whose members are its images.
  EXPECT_EQ(s->items[1].source.members()->size(), 2u);

  auto again = classify(f.at({"b10.jpg", "b9.JPG"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(kinds(again->items), "images:b9.JPG,b10.jpg, ");
  auto third = classify(f.at({"b10.jpg", "b9.JPG"}));
  // Ids are made afresh on each call, so even the same two files get a different one.
  EXPECT_NE(again->items[0].id, third->items[0].id);
}

TEST(Classify, Refusals) {
  Tree f;
  // An empty selection is an empty answer, not an error.
  EXPECT_EQ(*classify({})->to_compact(), R"({"kind":"materials","items":[]})");

  auto kind_of = [](const Result<GenerationPathSelection>& r) -> std::string {
    if (r) return "ok";
    if (const auto* reason = r.error().admission_reason())
      return std::string(to_json_string(*reason));
    return r.error().display();
  };
  // The length is in bytes: seven characters of three UTF-8 bytes each. The system's own detail
  // after the prefix is not compared.
  EXPECT_EQ(kind_of(classify(f.at({"loop-a"}))).substr(0, 21), "文件读写失败：");
  // README alone is unsupported_input, as the next check shows; next to a missing path the I/O
  // error wins.
  EXPECT_EQ(kind_of(classify(f.at({"pics-missing", "README"}))).substr(0, 21), "文件读写失败：");
  EXPECT_EQ(kind_of(classify(f.at({"README"}))), "unsupported_input");
  EXPECT_EQ(kind_of(classify(f.at({"b9.JPG"}))), "unsupported_input");

  const std::string traces = "外部进程执行失败：" + std::string(kColmapTracesMessage);
  // Two images would make an ordinary image folder, so the refusal comes from the one extra file,
  // matched without regard to case.
  png(f.p / "upper" / "a.jpg");
  png(f.p / "upper" / "b.jpg");
  file(f.p / "upper" / "CAMERAS.BIN");
  EXPECT_EQ(kind_of(classify(f.at({"upper"}))), traces);
  // Here the folder's own name is enough, since it holds nothing but images.
  png(f.p / "set.db" / "a.jpg");
  png(f.p / "set.db" / "b.jpg");
  EXPECT_EQ(kind_of(classify(f.at({"set.db"}))), traces);
  png(f.p / "modelled" / "a.jpg");
  png(f.p / "modelled" / "b.jpg");
  // A complete set of the three model files under sparse/0 gets a different refusal from a lone
  // trace.
  for (const char* n : {"cameras.bin", "images.bin", "points3D.bin"})
    file(f.p / "modelled" / "sparse" / "0" / n);
  EXPECT_EQ(kind_of(classify(f.at({"modelled"}))), "colmap_disabled");

  // A name that is not valid UTF-8 classifies, but its answer cannot be written as JSON.
  auto bad = classify({f.p / "bad" / "\xff\xfe.png", f.p / "bad" / "ok.png"});
  ASSERT_TRUE(bad) << bad.error().display();
  EXPECT_TRUE(error_of(bad->to_compact()).is(Error::Kind::Json));

  auto text = classify_media_paths(f.at({"notes.txt"}));
  ASSERT_FALSE(text);
  EXPECT_EQ(*text.error().path(), f.p / "notes.txt");
  EXPECT_TRUE(error_of(classify_media_paths(f.at({"README"}))).is(Error::Kind::UnsupportedPath));
}

TEST(Classify, AnUnreadableFolderIsAnIoErrorAndHidesNoTrace) {
  Tree f;
  png(f.p / "locked" / "a.jpg");
  png(f.p / "locked" / "b.jpg");
  ASSERT_TRUE(unprivileged::give(f.p));
  ::chmod((f.p / "locked").c_str(), 0300);  // searchable but not listable
  // The lambda returns an empty string for success and otherwise the reason, so a failed
  // comparison prints what went wrong.
  EXPECT_EQ(unprivileged::run([&]() -> std::string {
              auto r = classify({f.p / "locked"});
              if (r) return "classified";
              return r.error().is(Error::Kind::Io) ? "" : r.error().display();
            }),
            "");
  // The traces test itself reports nothing for a folder it cannot list.
  EXPECT_EQ(unprivileged::run([&]() -> std::string {
              return directory_has_colmap_core(f.p / "locked") ? "trace" : "";
            }),
            "");
}

}  // namespace
}  // namespace tz::pipeline::input_discovery
