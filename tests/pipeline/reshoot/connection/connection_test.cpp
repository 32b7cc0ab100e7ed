/*
 * Tests the proof that a re-shoot joined old and new images in one reconstruction. groups() takes
 * both sets of names and an identity from a saved state, using either the re-shoot recipe or the
 * input checkpoint. validate_model() counts how many images of each group a model holds and gives
 * a proof, which candidate_is_proven() accepts only for the candidate it is bound to and for
 * unchanged inputs. States are built in memory, and small sample models are written to a temporary
 * folder.
 */
#include "pipeline/reshoot/connection/connection.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_connection {
namespace {

namespace stdfs = std::filesystem;

// The fixed values set here are part of the hashed text in the first test, so changing one of them
// changes the identity expected there.
project::PipelineStateFile recipe_state(std::vector<std::string> old_names,
                                        std::vector<std::string> new_names) {
  project::PipelineStateFile s;
  s.reshoot = project::ReshootState{};
  s.reshoot->snapshot_v3_identity = "s";
  project::ReshootRecipe r;
  r.actual = {project::ReconstructionMode::Incremental, project::TrainingMode::Warm};
  r.options.source_identity = "si";
  r.options.input_identity = "ii";
  r.batch_id = "bb";
  r.source_names = std::move(old_names);
  r.new_names = std::move(new_names);
  s.reshoot->recipe = r;
  return s;
}

std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// The identity is the SHA-256 (computed with sha256sum) of
// ["reshoot-connection-v1",["a.png","b.png"],["n1.png"],"s",null,null,
//  [{"reconstruction":"incremental","training":"warm"},"si","ii","bb"]]
TEST(ReshootConnection, GroupsAndTheirIdentity) {
  auto g = groups(recipe_state({"b.png", "a.png"}, {"n1.png"}));
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(g->identity, "a1f9e73929b8bfac0a430ec79b0c99bf63c30df825c0e3024722744a4ebc4130");
  EXPECT_EQ(g->old_names, (std::set<std::string>{"a.png", "b.png"}));
  // Order does not count; a changed batch does.
  EXPECT_EQ(groups(recipe_state({"a.png", "b.png"}, {"n1.png"}))->identity, g->identity);
  auto other = recipe_state({"a.png", "b.png"}, {"n1.png"});
  other.reshoot->recipe->batch_id = "bc";
  EXPECT_NE(groups(other)->identity, g->identity);

  // A "." part or a doubled slash is accepted inside a name, whereas "./" at its start is refused
  // below.
  for (const char* ok : {"dir/a.png", "dir/./a.png", "dir//a.png"})
    EXPECT_TRUE(groups(recipe_state({ok}, {"n.png"}))) << ok;
  // The last name, n.png, is well formed but is also the new image's name: one image cannot belong
  // to both groups.
  for (const char* bad :
       {"", "./a.png", "a/../b.png", "/a.png", "..", "a:b.png", "a\\b.png", "n.png"})
    EXPECT_EQ(message(error_of(groups(recipe_state({bad}, {"n.png"})))), kIncompleteHistory) << bad;
  EXPECT_EQ(message(error_of(groups(recipe_state({}, {"n.png"})))), kIncompleteHistory);
  project::PipelineStateFile no_recipe;
  no_recipe.reshoot = project::ReshootState{};
  EXPECT_EQ(message(error_of(groups(no_recipe))), kIncompleteHistory);
}

TEST(ReshootConnection, GroupsFromTheInputCheckpoint) {
  project::PipelineStateFile s;
  InputCheckpoint c;
  c.sources.resize(3);
  c.sources[0].id = "video-1";
  c.sources[0].names = {"v1.png"};
  // The id "__source" marks the old images. The other sources count as new wherever they stand in
  // the list, so v1.png and v2.png both end up in new_names.
  c.sources[1].id = "__source";
  c.sources[1].names = {"old.png"};
  c.sources[2].id = "video-2";
  c.sources[2].names = {"v2.png"};
  c.executionPlan = project::ExecutionPlan::ordinary();
  c.executionPlan->success.requireAnyNewSource = true;
  set_input_checkpoint(s, c);
  auto g = groups(s);
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(g->old_names, (std::set<std::string>{"old.png"}));
  EXPECT_EQ(g->new_names, (std::set<std::string>{"v1.png", "v2.png"}));
  // Without a re-shoot record but with a plan that needs new sources, a proof is needed and
  // there is none.
  EXPECT_FALSE(value_of(candidate_is_proven(s, "c")));
  // With no "__source" entry left there are no old images, and the groups are refused just as for
  // a recipe without old names.
  c.sources[1].id = "video-3";
  set_input_checkpoint(s, c);
  EXPECT_EQ(message(error_of(groups(s))), kIncompleteHistory);
}

TEST(ReshootConnection, ModelsAndCandidates) {
  colmap_test::TempDir dir;
  const stdfs::path model = dir / "sparse";
  auto write_model = [&](std::vector<std::string> names) {
    sfm::Model m = colmap_test::sample_model(names.size(), 3, 2);
    for (size_t i = 0; i < names.size(); ++i) m.images[i].name = names[i];
    // The earlier model is removed first, so that each case reads only the files written for it.
    stdfs::remove_all(model);
    stdfs::create_directories(model);
    ASSERT_TRUE(m.write(model));
  };
  project::PipelineStateFile state = recipe_state({"a.png", "b.png"}, {"n1.png", "n2.png"});
  CancellationToken token;

  // No proof needed: nothing read, even a missing folder.
  project::PipelineStateFile plain;
  EXPECT_FALSE(value_of(validate_model(plain, dir / "none", token)));
  EXPECT_TRUE(value_of(candidate_is_proven(plain, "c")));

  struct Case {
    std::vector<std::string> registered;
    std::string_view refusal;
  };
  // x.png is in neither group, so the third model lacks both kinds of image; the refusal shows
  // that a missing new image is reported before a missing old one.
  for (const Case& c : std::vector<Case>{{{"a.png", "b.png"}, kNoNewImage},
                                         {{"n1.png"}, kNoOldImage},
                                         {{"x.png"}, kNoNewImage}}) {
    write_model(c.registered);
    EXPECT_EQ(message(error_of(validate_model(state, model, token))), c.refusal);
  }
  // a.png is the one old image and n2.png the one new image. x.png belongs to no group and is not
  // counted, which gives 1 and 1.
  write_model({"a.png", "n2.png", "x.png"});
  auto proof = validate_model(state, model, token);
  ASSERT_TRUE(proof && *proof) << (proof ? "none" : proof.error().display());
  EXPECT_EQ((*proof)->old_registered, 1u);
  EXPECT_EQ((*proof)->new_registered, 1u);
  EXPECT_EQ((*proof)->source_identity, groups(state)->identity);
  EXPECT_EQ((*proof)->reconstruction_identity.size(), 64u);
  EXPECT_FALSE((*proof)->candidate_sha256);

  state.reshoot->connection_proof = **proof;
  EXPECT_FALSE(value_of(candidate_is_proven(state, "c")));  // not bound to a candidate yet
  state.reshoot->connection_proof->candidate_sha256 = "c";
  EXPECT_TRUE(value_of(candidate_is_proven(state, "c")));
  EXPECT_FALSE(value_of(candidate_is_proven(state, "d")));
  struct Stale {
    const char* what;
    std::function<void(project::ConnectionProof&)> change;
  };
  // Each change spoils one field of a proof that was just accepted. The old group has two names,
  // so an old_registered of 3 cannot be right. The answer for all of these is false, not an error.
  for (const Stale& c : std::vector<Stale>{
           {"version 2", [](auto& p) { p.version = 2; }},
           {"no reconstruction identity", [](auto& p) { p.reconstruction_identity.clear(); }},
           {"more old images than the group", [](auto& p) { p.old_registered = 3; }},
           {"other inputs", [](auto& p) { p.source_identity = std::string(64, '0'); }},
       }) {
    project::PipelineStateFile s = state;
    c.change(*s.reshoot->connection_proof);
    EXPECT_FALSE(value_of(candidate_is_proven(s, "c"))) << c.what;
  }
  project::PipelineStateFile s = state;
  // A count of zero is treated differently from the stale values above: it gives an error with the
  // same text as a model without old images.
  s.reshoot->connection_proof->old_registered = 0;
  EXPECT_EQ(message(error_of(candidate_is_proven(s, "c"))), kNoOldImage);

  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(error_of(validate_model(state, model, cancelled)).is_cancelled());
}

}  // namespace
}  // namespace tz::pipeline::reshoot_connection
