/*
 * Checks which newly chosen paths and requests are admitted, using real files, links and a named
 * pipe in temporary folders. The tests move from single file names, through marker files found in
 * and below a folder, to whole selections and requests. Results are flattened to short texts, so a
 * table row can tell a refusal by rule from a failure to read the disk. The permission test hands
 * its folder over and runs its check unprivileged, because root is not held back by mode bits.
 */
#include "pipeline/materials/input_admission/admission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/result_checks.h"
#include "core/unprivileged.h"
#include "pipeline/materials/inputs/support.h"

namespace tz::pipeline::input_admission {
namespace {

using namespace pipeline::testing;

// An admission reason is looked for first, then an I/O failure; any other error yields its full
// display text, so an unexpected one is readable in the failed comparison.
std::string outcome(const Status& s) {
  if (s) return "admitted";
  if (const auto* r = s.error().admission_reason()) return std::string(to_json_string(*r));
  return s.error().is(Error::Kind::Io) ? "io" : s.error().display();
}

TEST(InputAdmission, NamesThatAreColmapInputFiles) {
  // Case is ignored and only the last extension counts, so images.bin.bak is not a match. Any
  // named .db file is one, but ".db" alone is a file name without an extension.
  struct Case {
    const char* name;
    bool colmap;
  } cases[] = {{"scene.db", true},     {"scene.DB", true},      {"CAMERAS.BIN", true},
               {"points3D.txt", true}, {"rigs.bin", true},      {"frames.TXT", true},
               {"database.db", true},  {"cameras.json", false}, {"images.bin.bak", false},
               {"x.dbx", false},       {".db", false},          {"photo.jpg", false}};
  for (const auto& c : cases) EXPECT_EQ(is_colmap_input_file(c.name), c.colmap) << c.name;
}

TEST(InputAdmission, SelectionsOfFilesAndFolders) {
  TempDir t;
  const auto p = t.path();
  const auto one = png(p / "one.jpg"), two = png(p / "two.png");
  // Of these four only MOV and Mp4 are admitted below, which shows both the accepted video
  // extensions and that their case does not matter.
  file(p / "clip.MOV");
  file(p / "clip.Mp4");
  file(p / "clip.m4v");
  file(p / "clip.mkv");
  file(p / "notes.txt");
  file(p / "scene.db");
  file(p / "CAMERAS.BIN");
  png(p / "pics" / "a.jpg");
  png(p / "pics" / "b.jpg");
  file(p / "pics" / "readme.txt");
  // One image is too few for a folder, and in "nested" the two images sit a level down, where they
  // do not count towards the selected folder.
  png(p / "single" / "a.jpg");
  png(p / "nested" / "deep" / "a.jpg");
  png(p / "nested" / "deep" / "b.jpg");
  png(p / "linked" / "a.jpg");
  stdfs::create_symlink(one, p / "linked" / "b.jpg");  // an image entry that is a link
  // Unlike a linked image entry, a selected folder that is itself a link is accepted.
  stdfs::create_symlink(p / "pics", p / "pics-link");
  png(p / "upper" / "cameras.jpg");
  png(p / "upper" / "b.jpg");
  file(p / "upper" / "CAMERAS.BIN");  // not a marker: markers are looked up by exact name
  png(p / "withtxt" / "a.jpg");
  png(p / "withtxt" / "b.jpg");
  file(p / "withtxt" / "cameras.txt");
  png(p / "withdb" / "a.jpg");
  png(p / "withdb" / "b.jpg");
  file(p / "withdb" / "database.db");
  png(p / "dangling" / "a.jpg");
  png(p / "dangling" / "b.jpg");
  // The link's target does not exist, yet the folder is refused: a marker counts by its directory
  // entry, so a check that followed links would miss it.
  stdfs::create_symlink(p / "nothing", p / "dangling" / "points3D.bin");
  png(p / "sparse0" / "a.jpg");
  png(p / "sparse0" / "b.jpg");
  file(p / "sparse0" / "sparse" / "0" / "images.bin");
  // Here the selected folder is itself the sparse folder, in capitals. Its child "1" is still
  // searched, so this folder name is matched without regard to case, unlike the marker names.
  file(p / "SPARSE" / "1" / "frames.txt");
  // This marker lies below colmap/sparse/0, deeper than the search goes, so "deeper" is admitted
  // as an ordinary image folder.
  file(p / "deeper" / "colmap" / "sparse" / "0" / "cameras.bin");
  png(p / "deeper" / "a.jpg");
  png(p / "deeper" / "b.jpg");
  png(p / "via-link" / "a.jpg");
  png(p / "via-link" / "b.jpg");
  file(p / "model" / "cameras.bin");
  stdfs::create_directories(p / "via-link" / "sparse");
  // The child "0" is a link to a real model folder; linked children are not searched, so
  // "via-link" is admitted.
  stdfs::create_symlink(p / "model", p / "via-link" / "sparse" / "0");
  ::mkfifo((p / "pipe.jpg").c_str(), 0600);

  // An empty selection passes here, while a request without materials is refused in the last test.
  // Mixing videos, images and folders is refused even if each would be fine alone, and pipe.jpg
  // fails despite its extension because it is not a regular file.
  struct Case {
    std::vector<std::string> paths;
    const char* outcome;
  } cases[] = {
      {{}, "admitted"},
      {{"one.jpg"}, "unsupported_input"},
      {{"one.jpg", "two.png"}, "admitted"},
      {{"clip.MOV", "one.jpg"}, "unsupported_input"},
      {{"pics", "one.jpg"}, "unsupported_input"},
      {{"single"}, "unsupported_input"},
      {{"pics"}, "admitted"},
      {{"nested"}, "unsupported_input"},
      {{"linked"}, "unsupported_input"},
      {{"pics-link"}, "admitted"},
      {{"clip.MOV", "clip.Mp4"}, "admitted"},
      {{"clip.m4v"}, "unsupported_input"},
      {{"clip.mkv"}, "unsupported_input"},
      {{"notes.txt"}, "unsupported_input"},
      {{"pipe.jpg"}, "unsupported_input"},
      {{"scene.db"}, "colmap_disabled"},
      {{"CAMERAS.BIN"}, "colmap_disabled"},
      {{"upper"}, "admitted"},
      {{"withtxt"}, "colmap_disabled"},
      {{"withdb"}, "colmap_disabled"},
      {{"dangling"}, "colmap_disabled"},
      {{"sparse0"}, "colmap_disabled"},
      {{"SPARSE"}, "colmap_disabled"},
      {{"deeper"}, "admitted"},
      {{"via-link"}, "admitted"},
      {{"notes.txt", "withtxt"}, "colmap_disabled"},  // COLMAP refusal outranks a kind refusal
      {{"missing.jpg"}, "io"},
  };
  for (const auto& c : cases) {
    std::vector<stdfs::path> paths;
    for (const auto& s : c.paths) paths.push_back(p / s);
    EXPECT_EQ(outcome(ensure_new_paths_supported(paths)), c.outcome)
        << ::testing::PrintToString(c.paths);
  }
}

TEST(InputAdmission, ChildFoldersBeyondTheFirst256EntriesAreNotSeen) {
  TempDir t;
  const auto sparse = t.path() / "sparse";
  // Directory order is unspecified, so which 44 of the 300 folders fall outside the window cannot
  // be known beforehand; the loop below finds one by comparison.
  for (int i = 0; i < 300; ++i) stdfs::create_directories(sparse / ("d" + std::to_string(i)));
  auto children = child_directories(sparse);
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 256u);
  // A marker in a child folder outside the window stays unseen.
  stdfs::path outside;
  for (int i = 0; i < 300 && outside.empty(); ++i) {
    const auto d = sparse / ("d" + std::to_string(i));
    if (std::find(children->begin(), children->end(), d) == children->end()) outside = d;
  }
  file(outside / "images.txt");
  EXPECT_EQ(value_of(path_contains_colmap_input(t.path())), false);
  // The last child returned is inside the window by definition, so this marker is seen while the
  // earlier one remains hidden.
  file(children->back() / "images.txt");
  EXPECT_EQ(value_of(path_contains_colmap_input(t.path())), true);
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(child_directories(t.path() / "none")->empty());
}

TEST(InputAdmission, APermissionFailureWhileProbingIsAnIoError) {
  TempDir t;
  const auto dir = t.path() / "locked";
  png(dir / "a.jpg");
  png(dir / "b.jpg");
  ASSERT_TRUE(unprivileged::give(t.path()));
  ::chmod(dir.c_str(), 0600);  // listable name, but no search permission for the markers
  // The lambda reports back as text: empty means the expected I/O error, anything else names the
  // outcome that was seen.
  EXPECT_EQ(unprivileged::run([&]() -> std::string {
              auto r = ensure_new_paths_supported({dir});
              return outcome(r) == "io" ? "" : "got " + outcome(r);
            }),
            "");
}

TEST(InputAdmission, Requests) {
  TempDir t;
  const auto a = png(t.path() / "a.jpg"), b = png(t.path() / "b.jpg");
  // Each material gets the same id, which does not affect the outcomes checked here.
  auto m = [](InputSource s) {
    MaterialInput out;
    out.id = "m";
    out.source = std::move(s);
    return out;
  };
  // Neither path exists, yet the answer is not an I/O error: a COLMAP request is refused for its
  // form before its folders are read.
  EXPECT_EQ(outcome(ensure_new_inputs_supported(
                GenerationInputs::colmap({"/no/model", "/no/images", std::nullopt, std::nullopt}))),
            "colmap_disabled");
  EXPECT_EQ(outcome(ensure_new_inputs_supported(GenerationInputs::materials({}))),
            "unsupported_input");
  // The short list is refused before the missing folder of the first material is read.
  EXPECT_EQ(outcome(ensure_new_inputs_supported(GenerationInputs::materials(
                {m(InputSource::image_folder("/no/such")), m(InputSource::images({a}))}))),
            "unsupported_input");
  EXPECT_EQ(outcome(ensure_new_inputs_supported(
                GenerationInputs::materials({m(InputSource::images({a, b}))}))),
            "admitted");
  // The first material is valid this time, so the check goes on to the missing folder and reports
  // the read failure.
  EXPECT_EQ(outcome(ensure_new_inputs_supported(GenerationInputs::materials(
                {m(InputSource::images({a, b})), m(InputSource::image_folder("/no/such"))}))),
            "io");
}

}  // namespace
}  // namespace tz::pipeline::input_admission
