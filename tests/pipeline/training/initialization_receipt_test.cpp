/*
 * Checks how a project proves which initialization files in its dataset are its own.
 * persist_receipt writes their identities to a JSON receipt bound to fields of the pipeline state;
 * known_owned reads it back, adds the identities the caller knows and the files in the folder
 * whose digest the state names, and returns one sorted list. prepare_saved archives owned files
 * and leaves a receipt, after which verify_start accepts the folder. Path rules, size limits,
 * staging and failures of the Gaussian validation are covered as well.
 */
#include "pipeline/training/initialization_receipt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "pipeline/road_run/gaussian_validation.h"
#include "pipeline/training/support.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using splat::testing::TempDir;
using testing::write_gaussian_ply;

// Shared by several different refusals, so a match shows that the receipt was rejected but not by
// which rule.
const std::string kInvalid = "Training initialization provenance is missing or incompatible";
const std::string kWarm = "init.warm-0b9a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.ply";

// The digest is one digit repeated 64 times, so the digit alone decides how identities sort and
// which are equal.
GaussianIdentity identity(char digit) {
  return {std::string(64, digit), 10, 0};
}

class Receipt : public ::testing::Test {
 protected:
  TempDir tmp;
  project::ProjectPaths paths = project::ProjectPaths::existing("p", tmp.path() / "project");
  stdfs::path dataset = paths.brush / "dataset";
  project::PipelineStateFile state;
  CancellationToken token;

  void SetUp() override {
    stdfs::create_directories(dataset);
    // The only binding field the fixture sets. The other three stay empty and appear as null in
    // the handwritten binding further down.
    state.brush_training.dataset_identity = "dataset-1";
  }
  Result<std::vector<GaussianIdentity>> owned(std::vector<GaussianIdentity> known = {}) {
    return known_owned(dataset, std::move(known), paths, state, token);
  }
  // Reads the error's own text, not that of an inner cause, and falls back to the display form.
  static std::string refusal(const Error& e) { return e.text() ? *e.text() : e.display(); }
};

TEST_F(Receipt, OwnedPathRule) {
  const stdfs::path root = paths.root;
  EXPECT_TRUE(owned_path(root, root).has_value());
  // The path need not exist yet, so a destination can be checked before it is created.
  EXPECT_TRUE(owned_path(root, root / "work/not-yet/file").has_value());
  stdfs::create_directories(tmp.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", root / "work/linked");
  // The sibling shares the root's spelling as a string prefix without lying below it. The path
  // with ".." is refused even though it would resolve to a place inside the root.
  for (const stdfs::path& p : {stdfs::path(root.string() + "-sibling/x"), root / "work/../x",
                               root / "work/linked/x", stdfs::path("relative")}) {
    auto r = owned_path(root, p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(refusal(r.error()), kInvalid) << p;
  }
  EXPECT_FALSE(owned_path("relative-root", "relative-root/x").has_value());
}

TEST_F(Receipt, RoundTripSortsDeduplicatesAndBindsToTheState) {
  ASSERT_TRUE(persist_receipt({identity('b'), identity('a')}, paths, state, dataset).has_value());
  // The receipt holds a and b, the caller adds a and c. The result is a, b, c: sorted, with a
  // once.
  auto r = owned({identity('a'), identity('c')});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, (std::vector<GaussianIdentity>{identity('a'), identity('b'), identity('c')}));

  // Bound to another state in any one field (null on one side counts): refused.
  for (auto change : std::vector<std::function<void(project::PipelineStateFile&)>>{
           [](auto& s) { s.brush_training.dataset_identity = "dataset-2"; },
           [](auto& s) { s.brush_training.dataset_identity.reset(); },
       }) {
    project::PipelineStateFile other = state;
    change(other);
    auto refused = known_owned(dataset, {}, paths, other, token);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refusal(refused.error()), kInvalid);
  }
}

TEST_F(Receipt, ReceiptShapeAndSizeLimits) {
  const stdfs::path receipt = dataset / ".tremozin-initialization.json";
  const std::string binding =
      R"({"source_sha256":null,"coordinate_frame_id":null,"transform":null,"dataset_identity":"dataset-1"})";
  auto write = [&](const std::string& text) { splat::testing::write_bytes(receipt, text); };

  write(R"({"version":2,"binding":)" + binding + R"(,"owned":[]})");
  EXPECT_EQ(refusal(error_of(owned())), kInvalid);
  // A receipt without "owned" fails as a JSON error, unlike the wrong version above, which gives
  // the general refusal.
  write(R"({"version":1,"binding":)" + binding + "}");
  EXPECT_TRUE(error_of(owned()).is(Error::Kind::Json));
  // Unknown keys are ignored; a receipt padded to 65,536 bytes beyond the written dataset
  // identity ("dataset-1" with its quotes: 11 bytes) is read, one more is not.
  std::string text = R"({"version":1,"extra":true,"binding":)" + binding + R"(,"owned":[]})";
  // Pads with spaces, which JSON allows at the end, to exactly 65,547 bytes. The write after the
  // next one makes it 65,548 and is refused.
  text += std::string(65536 + 11 - text.size(), ' ');
  write(text);
  EXPECT_TRUE(owned().has_value());
  write(text + " ");
  EXPECT_EQ(refusal(error_of(owned())), kInvalid);

  stdfs::remove(receipt);
  // The link's target does not exist. It must still be refused as a link and not taken for an
  // absent receipt, which is allowed.
  stdfs::create_symlink(tmp.path() / "x.json", receipt);
  EXPECT_EQ(refusal(error_of(owned())), kInvalid);
}

// The dataset identity lists the dataset's reference names, so the receipt of a dataset of a few
// thousand images passes 65,536 bytes; the receipt written for it is read back.
TEST_F(Receipt, AReceiptBoundToALargeDatasetIsReadBack) {
  std::string named = R"(["content-bound-dataset-v1",3,)";
  // Each entry takes 19 bytes with quotes and comma, so 5,000 of them give 95,000 bytes even
  // before the quotes are escaped in the receipt.
  for (int i = 0; i < 5000; ++i) named += fmt::format(R"("frame_{:06}.png",)", i);
  named += "1]";
  state.brush_training.dataset_identity = named;
  ASSERT_TRUE(persist_receipt({identity('a')}, paths, state, dataset).has_value());
  // Guards the test itself: a receipt below the plain limit would prove nothing about large
  // datasets.
  ASSERT_GT(stdfs::file_size(dataset / ".tremozin-initialization.json"), 65536u);
  auto r = owned();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, std::vector<GaussianIdentity>{identity('a')});
}

TEST_F(Receipt, FolderFilesOwnedByTheirLegacyOrSourceDigest) {
  const auto warm = write_gaussian_ply(dataset / kWarm, 3);
  write_gaussian_ply(dataset / "init.ply.old", 4);  // not a candidate name
  // Without a receipt the list is empty rather than an error, and warm's recognised name alone
  // does not make it owned.
  EXPECT_TRUE(owned()->empty());
  state.brush_training.legacy_initialization_sha256 = warm.sha256;
  EXPECT_EQ(value_of(owned()), std::vector<GaussianIdentity>{warm});

  // A re-shoot source digest owns a file only while no GPS transform is bound.
  state.brush_training.legacy_initialization_sha256.reset();
  state.reshoot = project::ReshootState{};
  state.reshoot->recipe = project::ReshootRecipe{};
  state.reshoot->recipe->init_sha256 = warm.sha256;
  EXPECT_EQ(value_of(owned()), std::vector<GaussianIdentity>{warm});
  state.gps = sfm::gps::Checkpoint::pending();
  state.gps->status = "complete";
  state.gps->transform = sfm::gps::Similarity{};
  EXPECT_TRUE(owned()->empty());

  // Seventeen different identities are too many.
  std::vector<GaussianIdentity> many;
  // Hashing 0 to 16 gives 17 different digests, so dropping duplicates cannot bring the list down
  // to an allowed size.
  for (int i = 0; i < 17; ++i) many.push_back({crypto::sha256_hex(std::to_string(i)), 1, 0});
  EXPECT_EQ(refusal(error_of(owned(many))), kInvalid);
}

// A candidate is judged by the shared Gaussian validation: a read failure carries its three
// diagnostic lines, and a lost job is that job's failure.
TEST_F(Receipt, CandidatesAreJudgedByTheGaussianValidation) {
  // A folder with a candidate's name is found by the scan but cannot be read as a PLY.
  stdfs::create_directories(dataset / "init.ply");
  auto unreadable = owned();
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().display().find(
                "training_preparation_operation=validate_gaussian\npath_role=training_gaussian\n"
                "io_substep=read_and_validate"),
            std::string::npos)
      << unreadable.error().display();
  stdfs::remove(dataset / "init.ply");
  write_gaussian_ply(dataset / "init.ply", 3);
  // The hook throws for the validation job alone, so other jobs run as usual.
  pool::set_job_fault([](std::string_view name) {
    if (name == kGaussianValidationJob) throw std::runtime_error("worker lost");
  });
  auto lost = owned();
  // Cleared before the assertion, since a failing ASSERT leaves the test at once and the hook
  // would stay set for later tests.
  pool::set_job_fault({});
  ASSERT_FALSE(lost);
  EXPECT_EQ(refusal(lost.error()), "Gaussian validation worker: worker lost");
}

TEST_F(Receipt, StagingAreaAndItsCleanup) {
  auto staged = staging_path(paths);
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  EXPECT_EQ(staged->filename(), "init.ply");
  // staging_path already creates the file, empty, in a folder of its own below the shared staging
  // root.
  EXPECT_EQ(stdfs::file_size(*staged), 0u);
  EXPECT_EQ(staged->parent_path().parent_path(), paths.work / "initialization-staging");
  const stdfs::path folder = staged->parent_path();
  {
    // At the end of the scope the guard removes the private folder even though the file has been
    // moved out of it. The shared root stays.
    StagedInitialization guard(*staged);
    stdfs::rename(*staged, dataset / "init.ply");  // installed
  }
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_TRUE(stdfs::exists(dataset / "init.ply"));
  EXPECT_TRUE(stdfs::exists(paths.work / "initialization-staging"));
}

TEST_F(Receipt, PrepareSavedArchivesOwnedFilesAndVerifyStartChecksTheRest) {
  const auto init = write_gaussian_ply(dataset / "init.ply", 3);
  const auto warm = write_gaussian_ply(dataset / kWarm, 4);
  state.brush_training.legacy_initialization_sha256 = warm.sha256;
  const InitializationContract contract{init, "saved"};
  // Refused at first because the warm file lies beside the contract's init.ply. Once prepare_saved
  // has archived it, the same call passes.
  EXPECT_FALSE(verify_start(paths, dataset, contract, token).has_value());
  ASSERT_TRUE(prepare_saved(paths, state, dataset, contract, token).has_value());
  EXPECT_FALSE(stdfs::exists(dataset / kWarm));
  EXPECT_TRUE(stdfs::exists(dataset / ".tremozin-initialization.json"));
  EXPECT_TRUE(verify_start(paths, dataset, contract, token).has_value());
  // The same folder fails without a contract, because then no init.ply is expected in it.
  EXPECT_FALSE(verify_start(paths, dataset, std::nullopt, token).has_value());
}

}  // namespace
}  // namespace tz::pipeline
