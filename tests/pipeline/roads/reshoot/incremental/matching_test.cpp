// Re-shoot matching against the stand-in COLMAP: which matcher runs at the pair and image-count
// limits (read from its argv log), the pair and image lists it is given, the reuse of a finished
// matching step, and the names a COLMAP list refuses.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/records/json.h"
#include "pipeline/roads/reshoot/incremental/matching.h"
#include "pipeline/roads/video/fixture.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_incremental {
namespace {

using video_road::testing::EnvVar;

// The four-digit padding makes alphabetical order equal numeric order up to 9999. For example,
// names("old_", 2) gives old_0000.jpg and old_0001.jpg.
std::vector<std::string> names(std::string_view prefix, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{:04}.jpg", prefix, i));
  return out;
}

class ReshootMatching : public video_road::testing::VideoRoadTest {
 protected:
  void SetUp() override {
    VideoRoadTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // checked before its results are used.
    if (HasFatalFailure()) return;
    working = tmp.path() / "colmap";
    stdfs::create_directories(working);
    run.processes = &processes;
    run.cancel = processes.child_token();
    run.engines = engines.engines();
    run.on_log = [this](project::PipelineStage, std::string_view line) { logs.emplace_back(line); };
    m.run = &run;
    m.working = working;
    m.log = tmp.path() / "logs" / "colmap.log";
  }

  // The subcommand and options of every stand-in run, help queries left out.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : engines::testing::read_lines(tmp.path() / "argv.log")) {
      auto v = json::parse(line);
      if (!v || !v->find("argv")) continue;
      std::vector<std::string> args;
      for (const auto& item : v->find("argv")->items()) args.push_back(item.as_string());
      // Besides help queries, entries whose first argument is stand_in_vocab_tree are dropped, so
      // the counts in the tests cover matcher and retriever commands only.
      if (args.empty() || args[0] == "stand_in_vocab_tree" ||
          std::find(args.begin(), args.end(), "-h") != args.end())
        continue;
      out.push_back(std::move(args));
    }
    return out;
  }
  // Returns the argument after the first match, or an empty string if the option is absent.
  // Writing the bound as i + 1 keeps an empty list from underflowing and a trailing option from
  // reading past the end.
  static std::string option(const std::vector<std::string>& args, std::string_view name) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1];
    return {};
  }
  std::string text(std::string_view file) const {
    return engines::testing::read_text(working / file);
  }
  void write_base_model(size_t images) {
    sfm::Model model = colmap_test::sample_model(images);
    // The sample model's own names are replaced so that its images are the same ones the test
    // passes as old names and inserts into the database.
    for (size_t i = 0; i < images; ++i) model.images[i].name = names("old_", images)[i];
    stdfs::create_directories(working / "base-model");
    colmap_test::write_text_set(model, working / "base-model");
  }

  // The initialiser uses tmp, which belongs to a base class and is therefore constructed already.
  // The variable is in place before SetUp runs.
  EnvVar argv_log{"TZ_STANDIN_COLMAP_ARGV_LOG", (tmp.path() / "argv.log").string()};
  stdfs::path working;
  process::ProcessManager processes;
  RoadRun run;
  MatchingRun m;
  std::vector<std::string> logs;
};

// 100 old × 200 new images is exactly 20000 pairs, the last count that is still matched as a full
// cross product.
TEST_F(ReshootMatching, FullCrossProductUpToTwentyThousandPairs) {
  ASSERT_TRUE(reshoot_matching(m, names("old_", 100), names("new_", 200), false));
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "matches_importer");
  EXPECT_EQ(option(r[0], "--match_list_path"), (working / "reshoot-pairs.txt").string());
  EXPECT_EQ(option(r[0], "--match_type"), "pairs");
  // The old image is the outer loop and the new one the inner loop, so the second line keeps
  // old_0000 and moves on to new_0001. No old-old or new-new pair is listed.
  const auto pairs = engines::testing::read_lines(working / "reshoot-pairs.txt");
  ASSERT_EQ(pairs.size(), 20000u);
  EXPECT_EQ(pairs.front(), "old_0000.jpg new_0000.jpg");
  EXPECT_EQ(pairs[1], "old_0000.jpg new_0001.jpg");
  EXPECT_EQ(pairs.back(), "old_0099.jpg new_0199.jpg");
  // The two lists end differently: the pair list closes with a newline, the image list has none
  // after its last name.
  EXPECT_TRUE(text("reshoot-pairs.txt").ends_with("\n"));
  const std::string list = text("reshoot-images.txt");
  EXPECT_TRUE(list.starts_with("new_0000.jpg\nnew_0001.jpg\n"));
  EXPECT_TRUE(list.ends_with("new_0199.jpg"));
}

TEST_F(ReshootMatching, RetrievalBeyondTwentyThousandPairs) {
  // One old image more than in the previous test gives 101 × 200 = 20200 pairs, just over the
  // limit, so retrieval replaces the cross product.
  write_base_model(101);
  // A COLMAP database laid out by the stand-in's matcher, holding the old images.
  ASSERT_TRUE(reshoot_full_pairs(m, {}, {}));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(m.database().c_str(), &db), SQLITE_OK);
  for (const auto& name : names("old_", 101))
    ASSERT_EQ(
        sqlite3_exec(
            db, fmt::format("INSERT INTO images(name, camera_id) VALUES ('{}', 1)", name).c_str(),
            nullptr, nullptr, nullptr),
        SQLITE_OK);
  sqlite3_close(db);

  for (const bool expanded : {false, true}) {
    SCOPED_TRACE(expanded);
    // Without this the log would still hold the commands of the set-up or of the previous pass,
    // and the count of two runs would be wrong.
    stdfs::remove(tmp.path() / "argv.log");
    m.expanded_matching = expanded;
    auto matched = reshoot_matching(m, names("old_", 101), names("new_", 200), false);
    ASSERT_TRUE(matched) << colmap_test::message_of(matched.error());
    const auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0][0], "vocab_tree_retriever");
    EXPECT_EQ(option(r[0], "--num_images"), expanded ? "60" : "30");
    EXPECT_EQ(r[1][0], "matches_importer");
    // Every retrieved pair names the new image first.
    const auto pairs = engines::testing::read_lines(working / "reshoot-pairs.txt");
    // Each of the 200 new images brings its full number of neighbours: 200 × 30 = 6000 pairs
    // normally and 200 × 60 = 12000 when expanded.
    EXPECT_EQ(pairs.size(), 200u * (expanded ? 60 : 30));
    for (const auto& line : pairs) ASSERT_TRUE(line.starts_with("new_")) << line;
  }
}

// The completed flag in the saved state is enough to skip COLMAP entirely, with one log line to
// say so. Passing true as the last argument overrides the flag and matches again.
TEST_F(ReshootMatching, FinishedMatchingIsReusedUnlessForced) {
  project::ReshootState done;
  done.incremental_matching_complete = true;
  m.reshoot = &done;
  ASSERT_TRUE(reshoot_matching(m, names("old_", 2), names("new_", 2), false));
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(logs, std::vector<std::string>{"复用已完成的补拍缓存：图像匹配"});
  ASSERT_TRUE(reshoot_matching(m, names("old_", 2), names("new_", 2), true));
  EXPECT_EQ(runs().size(), 1u);
}

// Here the limit applies to the sum of both lists, not to their product: 100 + 100 = 200 images
// are matched exhaustively, and 100 + 101 = 201 go through the vocabulary tree.
TEST_F(ReshootMatching, AllPairsExhaustiveUpToTwoHundredImages) {
  ASSERT_TRUE(reshoot_full_pairs(m, names("old_", 100), names("new_", 100)));
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "exhaustive_matcher");
  EXPECT_FALSE(stdfs::exists(working / "all-images.txt"));

  stdfs::remove(tmp.path() / "argv.log");
  ASSERT_TRUE(reshoot_full_pairs(m, names("old_", 100), names("new_", 101)));
  r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "vocab_tree_matcher");
  EXPECT_EQ(option(r[0], "--VocabTreeMatching.match_list_path"),
            (working / "all-images.txt").string());
  // The number of neighbours equals the length of the list, so retrieval is not cut down to a few
  // nearest images and all pairs stay within reach.
  EXPECT_EQ(option(r[0], "--VocabTreeMatching.num_images"), "201");
  const auto all = engines::testing::read_lines(working / "all-images.txt");
  ASSERT_EQ(all.size(), 201u);
  EXPECT_EQ(all.front(), "old_0000.jpg");
  EXPECT_EQ(all.back(), "new_0100.jpg");
}

TEST(ReshootImageList, NamesAreJoinedByNewlinesAndMustBeReadableBack) {
  engines::testing::TempDir tmp;
  const auto list = tmp.path() / "list.txt";
  ASSERT_TRUE(write_image_list(list, {"a.jpg", "b.jpg", "图像.png"}));
  EXPECT_EQ(engines::testing::read_text(list), "a.jpg\nb.jpg\n图像.png");

  // The NUL case passes its length of 8, because a plain C string would end at "nul" and be a
  // valid name. The no-break and ideographic spaces take several bytes in UTF-8, so a bytewise
  // whitespace test would miss them, and \xff is not valid UTF-8 at all.
  for (const std::string& bad :
       {std::string("two words.jpg"), std::string("tab\t.jpg"), std::string("line\n.jpg"),
        std::string("cr\r.jpg"), std::string("nul\0.jpg", 8), std::string("nbsp\u00a0.jpg"),
        std::string("ideographic\u3000space.jpg"), std::string(), std::string("bad\xff.jpg")}) {
    SCOPED_TRACE(bad);
    // The good name comes first, so a writer that checked names while writing would already have
    // replaced the old list.
    auto refused = write_image_list(list, {"ok.jpg", bad});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        colmap_test::message_of(refused.error()).starts_with("图片名称为空或含有空白、控制字符"))
        << colmap_test::message_of(refused.error());
    // Nothing is written for a refused list.
    EXPECT_EQ(engines::testing::read_text(list), "a.jpg\nb.jpg\n图像.png");
  }
}

}  // namespace
}  // namespace tz::pipeline::reshoot_incremental
