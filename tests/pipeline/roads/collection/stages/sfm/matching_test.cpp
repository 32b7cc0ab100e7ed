/*
 * Checks which image pairs a collection hands to COLMAP, in what order, and when a list is written
 * at all. The pair tests write a list through PairListWriter and compare its text, or look up a
 * source's names in a small feature database. The matching tests fill `checkpoint` with sources,
 * create a database that holds their names, run the matching and then read the list and the
 * recorded COLMAP command lines. Where one test runs several cases, it has to reset checkpoint,
 * database and run list before each.
 */
#include "pipeline/roads/collection/stages/sfm/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/files/fs.h"
#include "core/result_checks.h"
#include "pipeline/roads/collection/stages/fixture.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline::collection::testing {
namespace {

// Gives a marker for a file that cannot be read, so that a missing list and an empty one compare
// differently.
std::string read(const stdfs::path& p) {
  auto text = fs::read_file(p);
  return text ? *text : std::string("<missing>");
}

// Splits at line ends without adding an empty last entry: "A B\nA C\n" gives two lines. If the
// last line has no line end, find() returns npos, which min() cuts back to the text size, and the
// loop then stops.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A feature database whose images table holds `names` with ids in the given order.
void make_database(const stdfs::path& path, const std::vector<std::string>& names) {
  // The file is created if needed, but CREATE TABLE fails on a database that already has the
  // table. Callers that reuse a path must remove the file first.
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::ReadWrite;
  options.create = true;
  auto db = sqlite::Database::open(path, options);
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(db->exec(
      "CREATE TABLE images(image_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT NOT "
      "NULL UNIQUE, camera_id INTEGER NOT NULL)"));
  // The ids count up from 1 in insertion order, so the order of `names` decides the order by image
  // id.
  for (const std::string& name : names) {
    auto st = db->prepare("INSERT INTO images(name, camera_id) VALUES(?1, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, name));
    ASSERT_TRUE(st->step());
  }
}

// EXPECT is used because ASSERT returns without a value and so does not compile in a function that
// returns a string. The writer is finished before the file is read back.
std::string pairs_text(const std::vector<std::string>& names, bool sequential,
                       const stdfs::path& file) {
  auto writer = PairListWriter::create(file);
  EXPECT_TRUE(writer);
  EXPECT_TRUE(write_collection_source_pairs(*writer, names, sequential));
  EXPECT_TRUE(writer->finish());
  return read(file);
}

TEST(CollectionPairs, WithinSourceOrderFollowsPairMode) {
  TempDir tmp;
  // Sequential mode sorts the names first: C, A, B becomes A, B, C, and A is paired at distance 1
  // and 2, B at distance 1. Exhaustive mode keeps the given order, so Z stays ahead of X. Fewer
  // than two names give an empty list.
  struct Case {
    std::vector<std::string> names;
    bool sequential;
    std::string expected;
  } cases[] = {
      {{"C", "A", "B"}, true, "A B\nA C\nB C\n"},
      {{"X", "Y", "Z"}, false, "X Y\nX Z\nY Z\n"},
      {{"Z", "X"}, false, "Z X\n"},
      {{"only"}, true, ""},
      {{}, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pairs_text(c.names, c.sequential, tmp / "pairs.txt"), c.expected);
}

TEST(CollectionPairs, ExhaustiveBlocksWriteEveryPairOnceWithBlockRule) {
  TempDir tmp;
  // One name more than a block of 50, so the last name stands alone in a second block. In its 50
  // pairs with the first block it has to be written first.
  const auto n = names("e", 51);
  const auto lines = lines_of(pairs_text(n, false, tmp / "pairs.txt"));
  // 51 names give 51 * 50 / 2 = 1275 pairs.
  ASSERT_EQ(lines.size(), 51u * 50u / 2u);
  std::set<std::pair<std::string, std::string>> unordered;
  size_t last_first = 0;
  for (const std::string& line : lines) {
    const std::string a = line.substr(0, line.find(' ')), b = line.substr(line.find(' ') + 1);
    // Puts the smaller name first, so that "a b" and "b a" would fall together and leave the set
    // smaller than the list. minmax returns references; the set copies the strings while `a` and
    // `b` are still alive.
    unordered.insert(std::minmax(a, b));
    if (b == n[50]) ADD_FAILURE() << "the 51st name comes second: " << line;
    if (a == n[50]) ++last_first;
  }
  EXPECT_EQ(unordered.size(), lines.size());
  EXPECT_EQ(last_first, 50u);
}

TEST(CollectionPairs, SequentialStridesReach512) {
  TempDir tmp;
  // The largest stride tested is 512, so more than 512 names are needed for the first one to have
  // a partner there.
  const auto n = names("s", 600);
  std::vector<std::string> partners;
  for (const std::string& line : lines_of(pairs_text(n, true, tmp / "pairs.txt")))
    if (line.starts_with(n[0] + " ")) partners.push_back(line.substr(line.find(' ') + 1));
  std::vector<std::string> expected;
  // Doubling from 1 to 512 gives ten partners: n[1], n[2], n[4] and so on up to n[512].
  for (size_t stride = 1; stride <= 512; stride *= 2) expected.push_back(n[stride]);
  EXPECT_EQ(partners, expected);
}

TEST(CollectionPairs, SourceNamesFollowDatabaseOrderAndMustAllBeThere) {
  TempDir tmp;
  const stdfs::path db = tmp / "database.db";
  // The ids are b.png 1, other.png 2 and a.png 3. The source names a before b, but the result
  // follows the ids, and other.png is left out because the source does not name it.
  make_database(db, {"b.png", "other.png", "a.png"});
  SourceCheckpoint source;
  source.names = {"a.png", "b.png"};
  auto ordered = collection_source_matching_names(db, source);
  ASSERT_TRUE(ordered) << ordered.error().display();
  EXPECT_EQ(*ordered, (std::vector<std::string>{"b.png", "a.png"}));

  // The name is in the database, yet naming it twice is refused with a message of its own.
  source.names = {"a.png", "a.png"};
  EXPECT_EQ(message_of(collection_source_matching_names(db, source)),
            "Duplicate source image name");
  source.names = {"a.png", "gone.png"};
  EXPECT_EQ(message_of(collection_source_matching_names(db, source)),
            "Source matching image names do not match the feature database");
  EXPECT_FALSE(collection_source_matching_names(tmp / "missing.db", source));
}

class CollectionMatchingTest : public CollectionTest {};

TEST_F(CollectionMatchingTest, OneOrdinarySourceRunsTheDirectMatcherWithoutAList) {
  for (const auto strategy :
       {project::ImageMatchingStrategy::Exhaustive, project::ImageMatchingStrategy::Sequential}) {
    // A new checkpoint makes each round start with one source again, and the database is removed
    // because its table cannot be created twice.
    checkpoint = InputCheckpoint::make(GenerationInputs::materials({}));
    add_source("photos", names("p", 3), strategy);
    stdfs::remove(run->database());
    make_database(run->database(), names("p", 3));
    clear_runs();
    ASSERT_TRUE(run_collection_matching(*run, checkpoint, presets::Quality::Fast, false));
    const bool exhaustive = strategy == project::ImageMatchingStrategy::Exhaustive;
    EXPECT_EQ(subcommands(),
              std::vector<std::string>{exhaustive ? "exhaustive_matcher" : "sequential_matcher"});
    // With a single source COLMAP's own matcher picks the pairs, so no list may be left behind.
    EXPECT_FALSE(stdfs::exists(paths.colmap / "input-pairs.txt"));
  }
}

TEST_F(CollectionMatchingTest, ReshootPairsTheNewSourceWithTheFrozenOneAndImportsTheList) {
  add_source(std::string(kReshootSourceId), {"s1.png", "s2.png", "s3.png"},
             project::ImageMatchingStrategy::Exhaustive, false);
  // The source gives n2 before n1, the database n1 before n2. The list shows both orders: the pair
  // within the source is written as n1 n2, while the pairs with the frozen source take n2 first.
  // No pair joins two of the frozen images.
  add_source("new", {"n2.png", "n1.png"});
  make_database(run->database(), {"s1.png", "s2.png", "s3.png", "n1.png", "n2.png"});
  ASSERT_TRUE(run_collection_matching(*run, checkpoint, presets::Quality::Fast, false));
  const stdfs::path list = paths.colmap / "input-pairs.txt";
  EXPECT_EQ(read(list),
            "n1.png n2.png\n"
            "n2.png s1.png\nn2.png s2.png\nn2.png s3.png\n"
            "n1.png s1.png\nn1.png s2.png\nn1.png s3.png\n");
  const auto runs = colmap_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0], "matches_importer");
  EXPECT_EQ(stdfs::path(option(runs[0], "--match_list_path")), list);
}

TEST_F(CollectionMatchingTest, LargeCrossProductsAreRetrievedWithTheNewImagesAsQueries) {
  // The size of the cross product decides: 200 * 100 = 20000 pairs are still listed one by one,
  // 201 * 100 = 20100 go to retrieval. The expanded run asks for 60 neighbours per query instead
  // of 30.
  struct Case {
    size_t earlier;
    bool expanded;
    std::string neighbours;  // empty: every pair listed, no retrieval
  } cases[] = {{200, false, ""}, {201, false, "30"}, {201, true, "60"}};
  for (const Case& c : cases) {
    checkpoint = InputCheckpoint::make(GenerationInputs::materials({}));
    const auto old_names = names("a", c.earlier), new_names = names("b", 100);
    // The frozen source of a re-shoot: paired with, but no pairs of its own.
    add_source(std::string(kReshootSourceId), old_names, project::ImageMatchingStrategy::Exhaustive,
               false);
    add_source("second", new_names);
    std::vector<std::string> all = old_names;
    all.insert(all.end(), new_names.begin(), new_names.end());
    stdfs::remove(run->database());
    make_database(run->database(), all);
    clear_runs();
    ASSERT_TRUE(run_collection_matching(*run, checkpoint, presets::Quality::Fast, c.expanded));
    std::vector<std::vector<std::string>> retrievals;
    for (const auto& argv : colmap_runs())
      if (argv[0] == "vocab_tree_retriever") retrievals.push_back(argv);
    const auto lines = lines_of(read(paths.colmap / "input-pairs.txt"));
    // The 100 new images give 4950 pairs among themselves, and these come first in the list. With
    // 200 earlier images it has 4950 + 20000 = 24950 lines; with 201, the line at index 4950 is
    // the first retrieved one.
    const size_t within = 100 * 99 / 2;
    if (c.neighbours.empty()) {
      EXPECT_TRUE(retrievals.empty());
      EXPECT_EQ(lines.size(), within + c.earlier * 100);
      continue;
    }
    ASSERT_EQ(retrievals.size(), 1u) << c.earlier;
    EXPECT_EQ(option(retrievals[0], "--num_images"), c.neighbours);
    EXPECT_EQ(lines_of(read(option(retrievals[0], "--query_image_list_path"))), new_names);
    ASSERT_GT(lines.size(), within);
    // Retrieved lines: an image of the earlier source first, the query second.
    const std::string& retrieved = lines[within];
    EXPECT_TRUE(retrieved.starts_with("a")) << retrieved;
    EXPECT_NE(retrieved.find(" b"), std::string::npos) << retrieved;
  }
}

// Loop pairs: every sequential source is asked for them, one of a single image too, with its
// sorted names at every tenth place as queries among its own names; an exhaustive source is not.
// A pair of a name with itself is dropped.
TEST_F(CollectionMatchingTest, EverySequentialSourceIsAskedForLoopPairs) {
  add_source("single", {"one.png"}, project::ImageMatchingStrategy::Sequential);
  const auto many = names("q", 12);
  add_source("many", many, project::ImageMatchingStrategy::Sequential);
  add_source("photos", names("p", 3), project::ImageMatchingStrategy::Exhaustive);
  // The database needs the names of each source, as a name it lacks makes the lookup fail.
  std::vector<std::string> all = {"one.png"};
  all.insert(all.end(), many.begin(), many.end());
  for (const auto& n : names("p", 3)) all.push_back(n);
  make_database(run->database(), all);
  ASSERT_TRUE(run_collection_matching(*run, checkpoint, presets::Quality::Fast, false));

  std::vector<std::vector<std::string>> loops;
  // The count of 50 tells loop retrievals from those between sources, which ask for 30 or 60.
  for (const auto& argv : colmap_runs())
    if (argv[0] == "vocab_tree_retriever" && option(argv, "--num_images") == "50") {
      EXPECT_EQ(option(argv, "--num_checks"), "64");
      loops.push_back(argv);
    }
  // Two sequential sources give two retrievals; the exhaustive one adds none. Of the twelve sorted
  // names, those at index 0 and 10 are queries, since the next place would be 20.
  ASSERT_EQ(loops.size(), 2u);
  // The lists of the last retrieval are those of the twelve-image source; the single image's
  // query shows in the COLMAP log.
  EXPECT_EQ(lines_of(read(option(loops[1], "--query_image_list_path"))),
            (std::vector<std::string>{many[0], many[10]}));
  const std::string log = read(paths.logs / "colmap.log");
  EXPECT_NE(log.find("Querying for image one.png [1/1]"), std::string::npos);
  for (const std::string& line : lines_of(read(paths.colmap / "input-pairs.txt"))) {
    const size_t space = line.find(' ');
    EXPECT_NE(line.substr(0, space), line.substr(space + 1)) << line;
  }
}

TEST_F(CollectionMatchingTest, ColmapRequestLeavesAnEmptyListAndRunsNothing) {
  checkpoint = InputCheckpoint::make(GenerationInputs::colmap({}));
  add_source("model", {"m1.png"}, project::ImageMatchingStrategy::Exhaustive, false);
  ASSERT_TRUE(run_collection_matching(*run, checkpoint, presets::Quality::Fast, false));
  // An absent file would read as "<missing>", so this also shows that the list was written.
  EXPECT_EQ(read(paths.colmap / "input-pairs.txt"), "");
  EXPECT_TRUE(colmap_runs().empty());
}

TEST_F(CollectionMatchingTest, NameWithWhiteSpaceIsRefusedBeforeAnyListOrEngine) {
  add_source("one", {"a.png"});
  // A list line holds two names with a space between them, so a name with a space would split into
  // two. It is in the database as well, which rules out a failed lookup as the reason for the
  // refusal.
  add_source("two", {"b c.png"});
  make_database(run->database(), {"a.png", "b c.png"});
  auto done = run_collection_matching(*run, checkpoint, presets::Quality::Fast, false);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text()->starts_with("COLMAP list name is not allowed: "))
      << done.error().display();
  EXPECT_FALSE(stdfs::exists(paths.colmap / "input-pairs.txt"));
  EXPECT_TRUE(colmap_runs().empty());
}

}  // namespace
}  // namespace tz::pipeline::collection::testing
