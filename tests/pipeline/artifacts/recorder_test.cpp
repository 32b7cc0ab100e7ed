/*
 * Checks what a recorder captures again and what it reuses when the same project is recorded
 * repeatedly. Recording yields one manifest per finished stage, each naming the identity of the
 * stage before it, so a change early in the chain reaches the later ones. The tests read the
 * recorder's running counters to tell a fresh capture from a cached one, then touch files, change
 * the database or drop parts of the cache. The final test drives the cache directly, without a
 * recorder.
 */
#include "pipeline/artifacts/recorder.h"

#include <sqlite3.h>

#include "pipeline/artifacts/capture.h"
#include "pipeline/artifacts/identities.h"
#include "project_fixture.h"

namespace tz::pipeline {
namespace {

using testing::ProjectTest;
using testing::sh;
using testing::touch;

// Written in lowercase because attempt labels are lowercased; the recorded attempt_id is compared
// with this text as it stands.
const std::optional<std::string> kAttempt = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

class RecorderTest : public ProjectTest {
 protected:
  // Calls within one test share recorder_, so its cache and counters carry over from one record to
  // the next.
  Result<ArtifactManifestSet> record(const std::optional<std::string>& attempt = kAttempt) {
    return recorder_.record(paths_, state_, attempt, CancellationToken());
  }
  ArtifactRecorder recorder_;
};

TEST_F(RecorderTest, SecondRecordOfAnUnchangedProjectReadsNothing) {
  auto first = record();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->version, 2u);
  ASSERT_EQ(first->entries.size(), 4u);
  // References into the first set stay valid because later records are kept in variables of their
  // own.
  const ArtifactManifest& prepared = first->entries.at("prepared");
  const ArtifactManifest& features = first->entries.at("features");
  const ArtifactManifest& matching = first->entries.at("matching");
  const ArtifactManifest& reconstruction = first->entries.at("reconstruction");
  EXPECT_EQ(prepared.attempt_id, *kAttempt);
  EXPECT_EQ(prepared.expected_count, 4u);  // two names in two folders, no masks
  // From here on the chain is followed link by link: prepared, features, matching, reconstruction.
  EXPECT_EQ(features.upstream_identity, prepared.artifact_identity);
  EXPECT_EQ(features.expected_count, 2u);
  EXPECT_EQ(matching.upstream_identity, features.artifact_identity);
  EXPECT_TRUE(matching.semantic_identity->starts_with("artifact-matches-v2:"));
  EXPECT_EQ(matching.expected_count, 1u);
  EXPECT_EQ(reconstruction.upstream_identity, matching.artifact_identity);
  EXPECT_EQ(reconstruction.expected_count, 2u);
  // Four entries come from two stage captures, prepared and reconstruction, plus one database read
  // that serves both features and matching.
  EXPECT_EQ(recorder_.counts().stage_captures, 2u);
  EXPECT_EQ(recorder_.counts().database_reads, 1u);

  auto second = record();
  ASSERT_TRUE(second);
  // The whole sets are compared, so reuse must return the same manifests and not merely leave the
  // counters still.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(recorder_.counts().stage_captures, 2u);
  EXPECT_EQ(recorder_.counts().database_reads, 1u);

  // Files of the trainer folder guard no stage here.
  colmap_test::write_file(paths_.brush / "log.txt", "x");
  ASSERT_TRUE(record());
  EXPECT_EQ(recorder_.counts().stage_captures, 2u);

  // Touching one prepared image recaptures "prepared"; the new identity reaches the
  // reconstruction through its upstream chain, so that is captured again too, while the
  // database is reused.
  touch(paths_.colmap_frames / "a.png", 1'700'000'000);
  auto third = record();
  ASSERT_TRUE(third);
  EXPECT_EQ(recorder_.counts().stage_captures, 4u);
  EXPECT_EQ(recorder_.counts().database_reads, 1u);
  EXPECT_NE(third->entries.at("prepared").artifact_identity, prepared.artifact_identity);
  // The reconstruction was captured again because its upstream changed, not its files, so the file
  // list must come out equal.
  EXPECT_EQ(third->entries.at("reconstruction").files, reconstruction.files);

  // Another attempt sees none of this attempt's captures.
  auto other = record(std::nullopt);
  ASSERT_TRUE(other);
  // The counters keep running across the change of attempt: 4 + 2 stage captures and 1 + 1
  // database reads.
  EXPECT_EQ(recorder_.counts().stage_captures, 6u);
  EXPECT_EQ(recorder_.counts().database_reads, 2u);
  EXPECT_EQ(other->entries.at("prepared").attempt_id, "legacy-run");
  // The attempt is not hashed, so the same files give the same identity under another label.
  EXPECT_EQ(other->entries.at("prepared").artifact_identity,
            third->entries.at("prepared").artifact_identity);
}

TEST_F(RecorderTest, ColmapScopesDropWhatTheirStepMayChange) {
  // Fills the cache first; without this the first case would count the initial captures as its
  // own.
  ASSERT_TRUE(record());
  struct Case {
    uint8_t scope;
    uint64_t stage_captures, database_reads;  // added by the next record
  };
  // A lower scope drops more: 2 keeps everything, 1 costs one stage capture, and 0 costs the
  // database read as well. The record at the end of each round refills the cache for the next
  // case.
  for (Case c : {Case{2, 0, 0}, Case{1, 1, 0}, Case{0, 1, 1}}) {
    SCOPED_TRACE(c.scope);
    // The counters never restart in this loop, so a copy is taken and the differences are checked.
    const CaptureCounts before = recorder_.counts();
    recorder_.invalidate_colmap(c.scope);
    ASSERT_TRUE(record());
    EXPECT_EQ(recorder_.counts().stage_captures - before.stage_captures, c.stage_captures);
    EXPECT_EQ(recorder_.counts().database_reads - before.database_reads, c.database_reads);
  }
  recorder_.invalidate();
  ASSERT_TRUE(record());
  // Compared as a total, not as a difference, because the full invalidation also discards the
  // counters.
  EXPECT_EQ(recorder_.counts().stage_captures, 2u);  // a fresh cache counts from zero
}

TEST_F(RecorderTest, ARecordedManifestDecidesReuse) {
  auto saved = record();
  ASSERT_TRUE(saved);
  // Rewriting the authoritative model with one point moved changes its identity. A VACUUM
  // changes the database bytes but not its rows: the features still match by their semantic
  // identity and the matching identity is unchanged.
  sfm::Model m = testing::two_image_model();
  m.points[0].xyz[0] += 1;
  // The files are rewritten in place while saved keeps the manifests from before, which gives the
  // comparisons below their old side.
  ASSERT_TRUE(m.write(paths_.colmap / "authoritative"));
  const std::string db = (paths_.colmap / "database.db").string();
  ASSERT_EQ(sh("sqlite3 '" + db + "' 'VACUUM'"), 0);
  auto fresh = record();
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_FALSE(exact_manifest_match(saved->entries.at("reconstruction"),
                                    fresh->entries.at("reconstruction")));
  EXPECT_TRUE(
      semantic_manifest_match(saved->entries.at("features"), fresh->entries.at("features")));
  // The features manifest describes the database file itself, so the VACUUM changes its artifact
  // identity even though its semantic identity still matches.
  EXPECT_NE(saved->entries.at("features").artifact_identity,
            fresh->entries.at("features").artifact_identity);
  EXPECT_EQ(saved->entries.at("matching").semantic_identity,
            fresh->entries.at("matching").semantic_identity);

  // A changed geometry row is a different matching identity.
  ASSERT_EQ(sh("sqlite3 '" + db + "' \"UPDATE two_view_geometries SET config=3\""), 0);
  // The update touches one column and leaves the match rows alone, so the geometry must be part of
  // the matching identity for this to differ.
  auto changed = record();
  ASSERT_TRUE(changed);
  EXPECT_NE(saved->entries.at("matching").semantic_identity,
            changed->entries.at("matching").semantic_identity);
}

TEST_F(RecorderTest, RefusalsOfInconsistentStates) {
  struct Case {
    const char* name;
    std::function<void(project::PipelineStateFile&)> edit;
    // An empty value means that recording must succeed without entries, which is the case for a
    // project that has no inputs yet.
    std::optional<Error::Kind> error;  // none: an empty set of version 2
  };
  const Case cases[] = {
      {"matching without features", [](auto& s) { s.features_complete = false; },
       Error::Kind::Message},
      {"a retry cache waits", [](auto& s) { s.retry_cache_pending = {"colmap"}; },
       Error::Kind::Message},
      {"trained without a reconstruction",
       [](auto& s) {
         s.reconstruction_complete = false;
         s.brush_complete = true;
       },
       Error::Kind::Message},
      {"no inputs", [](auto& s) { s.inputs.reset(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a copy and uses a new recorder, so neither an earlier edit nor a cached
    // capture can affect it.
    project::PipelineStateFile state = state_;
    c.edit(state);
    auto r = ArtifactRecorder().record(paths_, state, kAttempt, CancellationToken());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->version, 2u);
      EXPECT_TRUE(r->entries.empty());
    }
  }
  CancellationToken cancelled;
  cancelled.cancel();
  // The state here is the valid one from the fixture, which leaves the cancelled token as the
  // cause of the failure.
  auto r = recorder_.record(paths_, state_, kAttempt, cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST_F(RecorderTest, ImportedReconstructionNeedsNoDatabase) {
  state_.features_complete = false;
  state_.matching_complete = false;
  // With features and matching off, a finished reconstruction would lack the stages before it. The
  // flag marks it as imported, and its upstream then becomes the prepared stage.
  state_.inputs->set("importedReconstruction", true);
  std::filesystem::remove(paths_.colmap / "database.db");
  auto r = record();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->entries.at("reconstruction").upstream_identity,
            r->entries.at("prepared").artifact_identity);
  // The database file was removed above, so this confirms that recording did not turn to it.
  EXPECT_EQ(recorder_.counts().database_reads, 0u);
}

TEST_F(RecorderTest, FilesChangingDuringACaptureAreNotCached) {
  CaptureCache cache;
  // Ties the cache to one project root and one attempt before any stage is asked for.
  cache.bind(paths_.root, kAttempt);
  const std::vector<std::filesystem::path> roots{paths_.frames};
  // Touches a file under the watched root while the capture is running, so the stamps from before
  // and after it differ. The manifest it returns is well formed, which means the refusal comes
  // from the stamps.
  auto changing = [&]() -> Result<ArtifactManifest> {
    touch(paths_.frames / "a.png", 1'600'000'000);
    return make_manifest("x", "u", 0, std::nullopt, {});
  };
  auto r = cache.stage("prepared", "k", roots, CancellationToken(), changing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text() ? *r.error().text() : "",
            "Generation artifact is missing, changed, or inconsistent");
  // Nothing was cached, so a steady capture runs again and is then reused.
  int runs = 0;
  auto steady = [&]() -> Result<ArtifactManifest> {
    ++runs;
    return make_manifest("x", "u", 0, std::nullopt, {});
  };
  ASSERT_TRUE(cache.stage("prepared", "k", roots, CancellationToken(), steady));
  ASSERT_TRUE(cache.stage("prepared", "k", roots, CancellationToken(), steady));
  EXPECT_EQ(runs, 1);
  // The key belongs to the cache entry: the files have not changed, but another key forces a
  // second run.
  ASSERT_TRUE(cache.stage("prepared", "other key", roots, CancellationToken(), steady));
  EXPECT_EQ(runs, 2);
  // An absent output has no stamps to prove it unchanged, so it is never reused.
  ASSERT_TRUE(
      cache.stage("reconstruction", "k", {paths_.root / "missing"}, CancellationToken(), steady));
  ASSERT_TRUE(
      cache.stage("reconstruction", "k", {paths_.root / "missing"}, CancellationToken(), steady));
  // Both calls for the missing folder ran the capture, so the count goes from 2 to 4.
  EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace tz::pipeline
