/*
 * Exercises the rules for initialization PLY files in a training dataset: a check of the folder's
 * boundary, a scan, a plan of what to archive, a last check before the start, and the call that
 * moves the planned files away. The fixture lays out a temporary project whose dataset holds two
 * files that are not PLYs. write_gaussian_ply returns the identity of the file it wrote, and a
 * test passes that identity on either as the contract's trusted file or as an owned file that may
 * be moved. Most refusals are compared by their exact text once the common prefix is cut off.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "pipeline/training/brush_initialization/contract.h"
#include "pipeline/training/brush_initialization/owned_dataset.h"
#include "pipeline/training/support.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using splat::testing::TempDir;
using testing::write_gaussian_ply;

const std::string kPrefix = "Brush initialization contract: ";
const std::string kWarm = "init.warm-0b9a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.ply";

// Looks at the innermost error, so context wrapped around a refusal does not matter. A text
// without the prefix comes back whole, and an error without text falls back to its display form.
std::string refusal(const Error& e) {
  const std::string* t = e.innermost().text();
  if (!t) return e.display();
  return t->starts_with(kPrefix) ? t->substr(kPrefix.size()) : *t;
}

class Initialization : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, as dataset is from project. Members are initialized in declaration order, so
  // these three lines must keep theirs.
  stdfs::path project = tmp.path() / "project";
  stdfs::path dataset = project / "work" / "brush" / "dataset";
  CancellationToken token;

  // Also called by hand in the scan test, so it has to work both on a folder that exists and on
  // one that was removed.
  void SetUp() override {
    stdfs::create_directories(dataset / "sparse" / "0");
    splat::testing::write_bytes(dataset / "sparse" / "0" / "cameras.bin", "x");
    splat::testing::write_bytes(dataset / "notes.txt", "ignored");
  }
  InitializationContract contract_for(const GaussianIdentity& id) { return {id, "sparse"}; }
};

TEST_F(Initialization, DatasetBoundary) {
  struct Case {
    stdfs::path project, dataset;
    std::string message;
  };
  stdfs::create_directories(tmp.path() / "elsewhere");
  // The link points at project/work/brush, so linked/dataset reaches the real dataset. It is
  // refused for the link in its path, not for where it ends.
  stdfs::create_directory_symlink(dataset.parent_path(), project / "work" / "linked");
  const std::vector<Case> cases = {
      {"project", "project/work", "project and dataset must use absolute paths"},
      {project, project, "invalid dataset boundary"},
      {project, project / "work" / ".." / "work", "invalid dataset boundary"},
      {project, tmp.path() / "elsewhere", "dataset is outside its owning project"},
      {project, project / "work" / "linked" / "dataset", "redirected or invalid dataset directory"},
  };
  for (const auto& c : cases) {
    auto r = check_dataset_boundary(c.project, c.dataset);
    ASSERT_FALSE(r.has_value()) << c.dataset;
    EXPECT_EQ(refusal(r.error()), c.message) << c.dataset;
  }
  // The plain fixture dataset passes, which shows that the refusals above come from the paths and
  // not from the folder's contents.
  EXPECT_TRUE(check_dataset_boundary(project, dataset).has_value());
}

TEST_F(Initialization, ScanRefusesWhatItCannotAccountFor) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string message;
  };
  // The last four names differ from accepted ones only in letter case or folder. init.PLY is
  // refused rather than skipped, so the extension is recognised in any case while the name must
  // match exactly.
  const std::vector<Case> cases = {
      {"link to a text file",
       [&] { stdfs::create_symlink(dataset / "notes.txt", dataset / "sparse/link"); },
       "redirected entry in training dataset"},
      {"fifo", [&] { ::mkfifo((dataset / "pipe").c_str(), 0600); },
       "unsupported entry in training dataset"},
      {"init.ply in a subfolder", [&] { write_gaussian_ply(dataset / "sparse/init.ply", 2); },
       "unrecognized PLY in training dataset"},
      {"Init.ply", [&] { write_gaussian_ply(dataset / "Init.ply", 2); },
       "unrecognized PLY in training dataset"},
      {"init.PLY", [&] { write_gaussian_ply(dataset / "init.PLY", 2); },
       "unrecognized PLY in training dataset"},
      {"upper-case warm UUID",
       [&] {
         write_gaussian_ply(dataset / "init.warm-0B9A1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D.ply", 2);
       },
       "unrecognized PLY in training dataset"},
  };
  for (const auto& c : cases) {
    // The previous round deleted the whole dataset so that its planted entry cannot refuse this
    // case; the base files have to be laid out again.
    SetUp();
    c.plant();
    auto r = dataset_initializations(project, dataset, token);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(refusal(r.error()), c.message) << c.what;
    stdfs::remove_all(dataset);
  }
  SetUp();
  // A recognised name is not enough, because the scan also reads the file: an init.ply with 0
  // points fails it.
  write_gaussian_ply(dataset / "init.ply", 0);
  auto zero = dataset_initializations(project, dataset, token);
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().display().find("Gaussian output contains zero points"), std::string::npos);
}

TEST_F(Initialization, NameRecognition) {
  EXPECT_TRUE(known_initialization_name("init.ply"));
  EXPECT_TRUE(known_initialization_name(kWarm));
  // In order: an empty UUID, one in braces, one with its 32 digits but no hyphens, and a doubled
  // suffix. Only the hyphenated lower-case form of kWarm counts.
  for (const char* n : {"init.warm-.ply", "init.warm-{0b9a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d}.ply",
                        "init.warm-0b9a1c2d3e4f4a5b8c6d7e8f9a0b1c2d.ply", "init.ply.ply"})
    EXPECT_FALSE(known_initialization_name(n)) << n;
}

TEST_F(Initialization, PlanAndFinalCheck) {
  // Empty dataset: fine without a contract, refused with one.
  const GaussianIdentity fake{std::string(64, 'a'), 5, 0};
  EXPECT_TRUE(preparation_plan(project, dataset, std::nullopt, {}, token)->empty());
  EXPECT_TRUE(verify_before_start(project, dataset, std::nullopt, token).has_value());
  // The fake identity is well formed (64 hex digits, 5 splats, degree 0), so it passes the
  // completeness check and is refused because no file carries it.
  EXPECT_EQ(refusal(error_of(preparation_plan(project, dataset, contract_for(fake), {}, token))),
            "trusted initialization is missing or changed");
  EXPECT_EQ(refusal(error_of(verify_before_start(project, dataset, contract_for(fake), token))),
            "visible initialization does not match the saved route");

  // Only the contract's init.ply: nothing to archive, the start check passes.
  const auto init = write_gaussian_ply(dataset / "init.ply", 3);
  // The contract's own file need not be listed as owned; the empty list is enough here.
  EXPECT_TRUE(preparation_plan(project, dataset, contract_for(init), {}, token)->empty());
  EXPECT_TRUE(verify_before_start(project, dataset, contract_for(init), token).has_value());

  // A trusted warm-start file is planned; an unknown one stops the plan.
  const auto warm = write_gaussian_ply(dataset / kWarm, 4);
  auto plan = preparation_plan(project, dataset, contract_for(init), {warm}, token);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].path, dataset / kWarm);
  // Same folder, but warm is no longer in the owned list. A recognised warm-start name does not
  // prove ownership, and one unproven file refuses the whole plan.
  EXPECT_EQ(refusal(error_of(preparation_plan(project, dataset, contract_for(init), {}, token))),
            "initialization file ownership is unproven");

  // An owned init.ply that is not the contract's is planned, and then the trusted one is missing.
  stdfs::remove(dataset / kWarm);
  EXPECT_EQ(
      refusal(error_of(preparation_plan(project, dataset, contract_for(warm), {init}, token))),
      "trusted initialization is missing or changed");
}

TEST_F(Initialization, IncompleteContractsAreRefusedBeforeTheScan) {
  const GaussianIdentity good{std::string(64, 'a'), 5, 3};
  // Each entry spoils one thing: a blank route, a digest of 63 digits, a digest of 64 characters
  // ending in "g", zero splats, and a spherical harmonics degree of 4.
  std::vector<InitializationContract> bad = {
      {good, "  \t"},
      {{std::string(63, 'a'), 5, 0}, "sparse"},
      {{std::string(63, 'a') + "g", 5, 0}, "sparse"},
      {{good.sha256, 0, 0}, "sparse"},
      {{good.sha256, 5, 4}, "sparse"},
  };
  // A link in the dataset would refuse the scan; the contract is refused first.
  stdfs::create_symlink(dataset / "notes.txt", dataset / "link");
  for (const auto& c : bad) {
    EXPECT_EQ(refusal(error_of(preparation_plan(project, dataset, c, {}, token))),
              "initialization identity is incomplete");
    EXPECT_EQ(refusal(error_of(verify_before_start(project, dataset, c, token))),
              "initialization identity is incomplete");
  }
}

TEST_F(Initialization, IdentityJsonForms) {
  const GaussianIdentity id{std::string(64, 'b'), 7, 2};
  // Compared as text, so the key names and their order are both fixed.
  EXPECT_EQ(id.to_json().dump(),
            "{\"sha256\":\"" + id.sha256 + "\",\"splatCount\":7,\"shDegree\":2}");
  // The array form gives the same three values by position: digest, splat count, degree.
  EXPECT_EQ(
      GaussianIdentity::from_json(value_of(json::parse("[\"" + id.sha256 + "\",7,2]"))).value(),
      id);
  // A degree that is left out is not taken as 0; an array of two items is refused.
  EXPECT_FALSE(
      GaussianIdentity::from_json(value_of(json::parse("[\"" + id.sha256 + "\",7]"))).has_value());
  EXPECT_FALSE(
      GaussianIdentity::from_json(value_of(json::parse("{\"sha256\":\"x\",\"splatCount\":1}")))
          .has_value());
}

TEST_F(Initialization, OwnedFilesAreArchivedAndTheTrustedOneStays) {
  const auto init = write_gaussian_ply(dataset / "init.ply", 3);
  const auto warm = write_gaussian_ply(dataset / kWarm, 4);
  // Here the owned files come before the contract, the reverse of preparation_plan. init is not
  // listed as owned and stays because it matches the contract.
  ASSERT_TRUE(
      prepare_owned_dataset(project, dataset, {warm}, contract_for(init), token).has_value());
  EXPECT_TRUE(stdfs::exists(dataset / "init.ply"));
  EXPECT_FALSE(stdfs::exists(dataset / kWarm));
  std::vector<stdfs::path> batches;
  for (const auto& e : stdfs::directory_iterator(project / "work/initialization-archive"))
    batches.push_back(e.path());
  ASSERT_EQ(batches.size(), 1u);
  // A batch folder's name has the length of a hyphenated UUID, 32 digits and 4 hyphens. The file
  // keeps its own name inside it.
  EXPECT_EQ(batches[0].filename().string().size(), 36u);
  EXPECT_TRUE(stdfs::is_regular_file(batches[0] / kWarm));
}

TEST_F(Initialization, NothingToMoveCreatesNothing) {
  const auto init = write_gaussian_ply(dataset / "init.ply", 3);
  // With an empty plan not even the archive root is made, so a repeated call leaves no empty
  // folders behind.
  ASSERT_TRUE(prepare_owned_dataset(project, dataset, {}, contract_for(init), token).has_value());
  EXPECT_FALSE(stdfs::exists(project / "work/initialization-archive"));
}

TEST_F(Initialization, ArchiveRefusals) {
  const auto warm = write_gaussian_ply(dataset / kWarm, 4);
  // The archive root inside the dataset (the dataset is "work" itself).
  TempDir other;
  const stdfs::path p2 = other.path() / "p";
  stdfs::create_directories(p2 / "work");
  const auto w2 = write_gaussian_ply(p2 / "work" / kWarm, 4);
  auto inside = prepare_owned_dataset(p2, p2 / "work", {w2}, std::nullopt, token);
  ASSERT_FALSE(inside);
  EXPECT_EQ(refusal(inside.error()), "archive must be outside the training dataset");
  // The refusal comes before the archive root is created, so the dataset gains no folder.
  EXPECT_FALSE(stdfs::exists(p2 / "work/initialization-archive"));

  // An archive root that is a link to a folder.
  stdfs::create_directories(tmp.path() / "outside");
  stdfs::create_directory_symlink(tmp.path() / "outside", project / "work/initialization-archive");
  auto linked = prepare_owned_dataset(project, dataset, {warm}, std::nullopt, token);
  ASSERT_FALSE(linked);
  EXPECT_EQ(refusal(linked.error()), "redirected or invalid dataset directory");
  // The warm file stays and the link's target stays empty: nothing was written through the link.
  EXPECT_TRUE(stdfs::exists(dataset / kWarm));
  EXPECT_TRUE(stdfs::is_empty(tmp.path() / "outside"));

  // Cancelled: nothing moves.
  stdfs::remove(project / "work/initialization-archive");
  // The link had to go first, or its refusal could hide the cancellation. Removing a link leaves
  // its target alone.
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(prepare_owned_dataset(project, dataset, {warm}, std::nullopt, cancelled)
                  .error()
                  .is_cancelled());
  EXPECT_TRUE(stdfs::exists(dataset / kWarm));
}

}  // namespace
}  // namespace tz::pipeline
