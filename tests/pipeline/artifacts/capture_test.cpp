/*
 * Captures artifact manifests from a small project on disk and checks what they list, what they
 * count and which inputs they refuse. The fixture supplies paths_ and state_; a test captures once
 * in good condition, then alters one file or argument and captures again, so a refusal can be put
 * down to that alteration. Refusals of inconsistent content share one message, while path, file,
 * JSON and cancellation errors keep kinds of their own. Later steps within a test build on the
 * files left by earlier ones, so their order matters.
 */
#include "pipeline/artifacts/capture.h"

#include "core/result_checks.h"
#include "pipeline/artifacts/identities.h"
#include "project_fixture.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline {
namespace {

using colmap_test::write_file;
using testing::ProjectTest;
namespace stdfs = std::filesystem;

// Compared in full against the error's text, so rewording the message in the capture code fails
// these tests.
const char* const kUntrusted = "Generation artifact is missing, changed, or inconsistent";

// The ASSERTs come first because the error may be read only from a failed result, and its text
// only when the error carries one. They end this helper, not the calling test.
void expect_untrusted(const Result<ArtifactManifest>& r) {
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().text()) << r.error().display();
  EXPECT_EQ(*r.error().text(), kUntrusted);
}

// The identity is derived from the id, so two sources built with different ids also differ in
// identity.
SourceView source(std::string id, std::vector<std::string> names) {
  SourceView s;
  s.id = std::move(id);
  s.identity = s.id + "-identity";
  s.names = std::move(names);
  return s;
}

class CaptureTest : public ProjectTest {
 protected:
  Result<ArtifactManifest> prepared(const std::vector<SourceView>& sources) {
    return capture_prepared_cancellable(paths_, state_, sources, "attempt", "up", cancel_);
  }
  // GoogleTest builds a new fixture for each test, so a token cancelled in one does not reach the
  // next.
  CancellationToken cancel_;
};

TEST_F(CaptureTest, PreparedListsBothFoldersAndMasks) {
  auto r = prepared({source("s1", {"a.png"}), source("s2", {"b.png"})});
  ASSERT_TRUE(r) << r.error().display();
  // Two names, each expected in two folders, make 2 x 2 = 4.
  EXPECT_EQ(r->expected_count, 4u);
  EXPECT_EQ(r->files.front().relative_path, "work/colmap_frames/a.png");
  EXPECT_FALSE(r->files.front().sha256);  // images are trusted by size and time
  EXPECT_FALSE(r->semantic_identity);

  // The mask sits in a subfolder, so the count rises to 2 x 2 + 1 = 5 only if the masks folder is
  // searched recursively.
  write_file(paths_.masks / "nested" / "a.png", "mask");
  r = prepared({source("s1", {"a.png", "b.png"})});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->expected_count, 5u);

  // No sources, a source without names, and one name claimed by two sources are each refused.
  expect_untrusted(prepared({}));
  expect_untrusted(prepared({source("s1", {})}));
  expect_untrusted(prepared({source("s1", {"a.png"}), source("s2", {"a.png"})}));
  // The name is still listed by the source but its file is gone from one of the two folders, which
  // is enough to fail.
  stdfs::remove(paths_.colmap_frames / "b.png");
  EXPECT_FALSE(prepared({source("s1", {"a.png", "b.png"})}));
}

TEST_F(CaptureTest, MasksMustBeAFolder) {
  write_file(paths_.work / "elsewhere" / "m.png", "mask");
  // The first pass puts a plain file where the folder belongs, the second a symbolic link to a
  // real folder that holds a mask. The link is refused although its target would be usable.
  for (bool link : {false, true}) {
    SCOPED_TRACE(link);
    // Clears what the fixture or the previous pass left; creating the link would throw if the
    // plain file were still there.
    stdfs::remove_all(paths_.masks);
    if (link)
      stdfs::create_directory_symlink(paths_.work / "elsewhere", paths_.masks);
    else
      write_file(paths_.masks, "not a folder");
    auto r = prepared({source("s1", {"a.png"})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::UnsupportedPath);
  }
}

TEST_F(CaptureTest, ReshootSnapshotIsVerifiedOnceItExists) {
  state_.reshoot.emplace();
  auto r = prepared({source("s1", {"a.png"})});
  ASSERT_TRUE(r) << r.error().display();  // no snapshot yet: nothing to verify
  // One name in two folders gives 2. The fixture's b.png is not named by a source here, and it is
  // neither counted nor a reason to refuse.
  EXPECT_EQ(r->expected_count, 2u);
  // Marked ready, the snapshot must verify; here it is gone, and the verification's error ends
  // the capture.
  state_.reshoot->snapshot_v3_ready = true;
  auto missing = prepared({source("s1", {"a.png"})});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::Io)) << missing.error().display();
}

TEST_F(CaptureTest, ReconstructionAgreesWithTheDatabase) {
  // Without a database summary there is nothing to cross-check, and the model is captured by
  // itself.
  auto r = capture_reconstruction_cancellable(paths_, "attempt", "up", std::nullopt, cancel_);
  ASSERT_TRUE(r) << r.error().display();
  // The count is of images, not files: two images are described by three model files.
  EXPECT_EQ(r->expected_count, 2u);
  EXPECT_EQ(r->files.size(), 3u);
  for (const auto& f : r->files) EXPECT_TRUE(f.sha256);

  sfm::DatabaseSummary summary;
  summary.images = {{"a.png", {1, 1}}, {"b.png", {2, 1}}};
  EXPECT_TRUE(capture_reconstruction_cancellable(paths_, "attempt", "up", summary, cancel_));
  // The name still matches; one differing number in its entry is enough for a refusal.
  summary.images["b.png"] = {2, 2};
  expect_untrusted(capture_reconstruction_cancellable(paths_, "attempt", "up", summary, cancel_));
  // An image of the model that the database does not know is refused as well.
  summary.images.erase("b.png");
  expect_untrusted(capture_reconstruction_cancellable(paths_, "attempt", "up", summary, cancel_));
}

TEST_F(CaptureTest, TrainingDatasetRecordAndImages) {
  make_dataset();
  const stdfs::path dataset = paths_.brush / "dataset";
  // Overwrites the record on each call, so a bad record never carries over into the next case.
  auto record = [&](const std::string& text) {
    write_file(dataset / "inputs-dataset.json", text);
    return capture_training_dataset_cancellable(paths_, "attempt", "up", cancel_);
  };
  const std::string good = dataset_record("1600");
  auto r = record(good);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->expected_count, 2u);
  EXPECT_EQ(r->files.size(), 6u);  // record, three model files, two images

  // The nine characters replaced are /dataset and its closing quote. Putting the quote back keeps
  // the JSON valid while the path now names the parent folder.
  std::string other_folder = good;
  other_folder.replace(other_folder.find("/dataset\""), 9, "\"");
  // These are all well-formed JSON, so they fail on content: sizes that are zero, fractional in
  // form or negative, an empty identity, a wrong or empty image name, another folder, and an array
  // where an object is needed.
  for (const std::string& bad : {
           dataset_record("0"),
           dataset_record("1600.0"),
           dataset_record("-5"),
           dataset_record("1600", ""),
           dataset_record("1600", "id", "c.png"),
           dataset_record("1600", "id", ""),
           other_folder,
           std::string(R"(["id"])"),
       }) {
    SCOPED_TRACE(bad);
    expect_untrusted(record(bad));
  }
  // An unterminated array fails in the parser, before the content checks, and so keeps the Json
  // kind.
  auto not_json = record("[\"id\",");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), Error::Kind::Json);

  // An image whose size differs from its camera.
  ASSERT_TRUE(colmap_test::make_png(dataset / "images" / "b.png", 320, 240));
  // The good record is written again, leaving the resized image as the one thing wrong.
  expect_untrusted(record(good));
}

TEST_F(CaptureTest, CandidatePicksTheFirstUsablePly) {
  const stdfs::path folder = candidate_folder(paths_, state_);
  EXPECT_EQ(folder.filename(), "collection-training-0");
  stdfs::create_directories(folder);
  // The folder exists but holds no model yet.
  expect_untrusted(capture_candidate_cancellable(paths_, state_, "attempt", "up", cancel_));

  splat::testing::write_bytes(folder / "final.ply.tmp.ply",
                              splat::testing::gaussian_model(7).bytes());
  splat::testing::write_bytes(folder / "final.ply.tmp", "");  // empty: not usable
  auto r = capture_candidate_cancellable(paths_, state_, "attempt", "up", cancel_);
  ASSERT_TRUE(r) << r.error().display();
  // For a candidate the expected count is the number of splats in the model, not the number of
  // files.
  EXPECT_EQ(r->expected_count, 7u);
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].relative_path, "work/brush/collection-training-0/final.ply.tmp.ply");
  EXPECT_EQ(r->semantic_identity, value_of(candidate_recipe_identity(state_)));

  // Once final.ply.tmp has content it wins over final.ply.tmp.ply, which is still there: the count
  // changes from 7 to 3.
  splat::testing::write_bytes(folder / "final.ply.tmp", splat::testing::gaussian_model(3).bytes());
  r = capture_candidate_cancellable(paths_, state_, "attempt", "up", cancel_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->expected_count, 3u);

  // Two captures of two attempts: one identity; an exact match still needs equal upstreams.
  auto again = capture_candidate_cancellable(paths_, state_, "other attempt", "up", cancel_);
  EXPECT_TRUE(exact_manifest_match(*r, *again));
  auto moved = capture_candidate_cancellable(paths_, state_, "attempt", "other up", cancel_);
  EXPECT_FALSE(exact_manifest_match(*r, *moved));
  // An empty identity must not count as a match, even when a manifest is compared with itself.
  ArtifactManifest blank = *r;
  blank.artifact_identity.clear();
  EXPECT_FALSE(exact_manifest_match(blank, blank));
}

TEST_F(CaptureTest, CancelledCapturesEndCancelled) {
  // The token is cancelled before any capture starts, so the inputs are good and cancellation is
  // the only cause of failure.
  cancel_.cancel();
  EXPECT_TRUE(error_of(prepared({source("s1", {"a.png"})})).is_cancelled());
  EXPECT_TRUE(capture_reconstruction_cancellable(paths_, "a", "u", std::nullopt, cancel_)
                  .error()
                  .is_cancelled());
  EXPECT_TRUE(
      error_of(capture_candidate_cancellable(paths_, state_, "a", "u", cancel_)).is_cancelled());
}

}  // namespace
}  // namespace tz::pipeline
