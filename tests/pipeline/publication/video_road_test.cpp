// Publication of a trainer output and its completion on resume, on a real finished project:
// a candidate that changed after validation is refused before anything is written; a record
// whose payload is gone is set aside and training is redone; a lost candidate is restored from
// an installed final.ply; an interrupted install completes on resume.
#include "pipeline/publication/video_road.h"

#include <cerrno>

#include "core/unprivileged.h"

#include "core/result_checks.h"
#include "pipeline/publication/transaction.h"
#include "pipeline/roads/video/fixture.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road::testing {
namespace {

using project::PipelineStage;

class VideoRoadPublication : public FinishedProjectTest {
 protected:
  void SetUp() override {
    FinishedProjectTest::SetUp();
    if (HasFatalFailure()) return;
    // The trainer's candidate, where the publication record names it.
    auto published =
        value_of(load_transaction(p.paths.root, p.paths.work / "publish-transaction.json"));
    ASSERT_TRUE(published);
    candidate = p.paths.root / published->candidate_relative_path;
    ASSERT_TRUE(stdfs::exists(candidate));
  }

  project::ProjectOutput validated_for(const stdfs::path& ply) {
    auto info = splat::inspect_gaussian_ply(ply);
    EXPECT_TRUE(info);
    auto out = *state.validated_output;
    out.final_ply = ply;
    out.file_size = info->file_size;
    out.splat_count = info->splat_count;
    return out;
  }

  stdfs::path candidate;
};

TEST_F(VideoRoadPublication, ACandidateThatChangedAfterValidationIsRefusedBeforeAnythingIsWritten) {
  auto validated = validated_for(candidate);
  validated.file_size += 1;
  const auto before = engines::testing::read_text(p.paths.state_json);
  const auto record = engines::testing::read_text(p.paths.work / "publish-transaction.json");
  auto r = publish_work_order(run, *manager, p.paths, metadata, state, candidate, validated,
                              "normal-training", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "Validated candidate output has changed");
  EXPECT_EQ(engines::testing::read_text(p.paths.state_json), before);
  EXPECT_EQ(engines::testing::read_text(p.paths.work / "publish-transaction.json"), record);
}

// A re-shoot project whose state holds neither a re-shoot record nor a plan that asks for a new
// source has nothing to prove its candidate with: it is refused before anything is written.
TEST_F(VideoRoadPublication, AReshootProjectWithoutItsStateRecordIsRefusedBeforeAnythingIsWritten) {
  metadata.reshoot = project::ReshootProvenance{};
  ASSERT_FALSE(state.reshoot);
  const auto before = engines::testing::read_text(p.paths.state_json);
  const auto record = engines::testing::read_text(p.paths.work / "publish-transaction.json");
  auto r = publish_work_order(run, *manager, p.paths, metadata, state, candidate,
                              validated_for(candidate), "normal-training", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), kUnrestorable);
  EXPECT_EQ(engines::testing::read_text(p.paths.state_json), before);
  EXPECT_EQ(engines::testing::read_text(p.paths.work / "publish-transaction.json"), record);
}

TEST_F(VideoRoadPublication, ARepeatedPublicationWritesANewRecordAndAddsToTheDuration) {
  const auto first = load_transaction(p.paths.root, p.paths.work / "publish-transaction.json");
  ASSERT_TRUE(first && *first);
  metadata.duration_ms = 5000;
  metadata.started_at = project::now_utc() - std::chrono::seconds(2);
  auto r =
      publish_work_order(run, *manager, p.paths, metadata, state, candidate,
                         validated_for(candidate), "normal-training", std::string("a warning"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->warning, "a warning");
  EXPECT_GE(*metadata.duration_ms, 7000u);
  const auto second = load_transaction(p.paths.root, p.paths.work / "publish-transaction.json");
  ASSERT_TRUE(second && *second);
  EXPECT_NE((*second)->transaction_id, (*first)->transaction_id);
  EXPECT_EQ((*second)->phase, PublicationPhase::ProjectViewsReconciled);
  EXPECT_EQ((*second)->identity.configuration_identity, (*first)->identity.configuration_identity);
}

TEST_F(VideoRoadPublication, APreparedRecordIsInstalledOnResumeOrSetAsideWhenNothingIsLeft) {
  // A record written just before the install: the candidate is there, final.ply is not.
  const auto file = p.paths.work / "publish-transaction.json";
  auto t = value_of(value_of(load_transaction(p.paths.root, file)));
  t.phase = PublicationPhase::Prepared;
  t.committed_at.reset();
  t.project_views_reconciled_at.reset();
  t.output_sha256.reset();
  ASSERT_TRUE(write_transaction(file, t));
  stdfs::remove(p.paths.root / "final.ply");
  state.stage = PipelineStage::TrainingSplats;
  auto done = reconcile_publish_transaction(run, *manager, p.paths, metadata, state);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(*done);
  EXPECT_TRUE(splat::inspect_gaussian_ply(p.paths.root / "final.ply"));
  EXPECT_EQ(state.stage, PipelineStage::Completed);

  // Neither the candidate nor final.ply: the state goes back to training, the record aside.
  ASSERT_TRUE(write_transaction(file, t));
  stdfs::remove(p.paths.root / "final.ply");
  stdfs::remove(candidate);
  auto aside = reconcile_publish_transaction(run, *manager, p.paths, metadata, state);
  ASSERT_TRUE(aside) << aside.error().display();
  EXPECT_FALSE(*aside);
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_TRUE(stdfs::exists(
      p.paths.work / ("publish-transaction.rebuild-required-" + t.transaction_id + ".json")));
  auto saved = project::ProjectManager::read_state(p.paths.state_json);
  EXPECT_EQ(saved->stage, PipelineStage::TrainingSplats);
  EXPECT_FALSE(saved->brush_complete);
  EXPECT_FALSE(saved->validated_output);

  // No record at all: nothing to finish.
  auto nothing = reconcile_publish_transaction(run, *manager, p.paths, metadata, state);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// On resume the rename that a crashed process made is trusted only once its folder is synced,
// and a record set aside stays aside only once its folder is synced: a folder that cannot be
// synced (write-only for "nobody") stops the resume with the record as it was.
TEST_F(VideoRoadPublication, AResumeSyncsTheFolderOfEachRenameItReliesOn) {
  const auto file = p.paths.work / "publish-transaction.json";
  auto loaded = load_transaction(p.paths.root, file);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().display());
  auto t = **loaded;
  t.phase = PublicationPhase::Prepared;
  t.committed_at.reset();
  t.project_views_reconciled_at.reset();
  t.output_sha256.reset();
  state.stage = PipelineStage::TrainingSplats;
  struct Case {
    const char* what;
    bool installed;          // whether the crashed run had installed final.ply
    stdfs::path write_only;  // the folder that cannot be synced
  };
  const std::vector<Case> cases = {
      {"installed by the crashed run", true, p.paths.root},
      {"nothing left, record set aside", false, p.paths.work},
  };
  stdfs::remove(candidate);
  for (const auto& c : cases) {
    ASSERT_TRUE(write_transaction(file, t)) << c.what;
    if (!c.installed) stdfs::remove(p.paths.root / "final.ply");
    ASSERT_TRUE(unprivileged::give(tmp.path()));
    stdfs::permissions(c.write_only, stdfs::perms::owner_write | stdfs::perms::owner_exec);
    EXPECT_EQ(unprivileged::run([&]() -> std::string {
                auto r = reconcile_publish_transaction(run, *manager, p.paths, metadata, state);
                if (r) return "finished although a folder sync failed";
                const IoError* io = r.error().io_error();
                return io && io->code == EACCES ? "" : r.error().display();
              }),
              "")
        << c.what;
    stdfs::permissions(c.write_only, stdfs::perms::owner_all);
    if (c.installed) {
      auto kept = load_transaction(p.paths.root, file);
      ASSERT_TRUE(kept && *kept) << c.what;
      EXPECT_EQ((*kept)->phase, PublicationPhase::Prepared) << c.what;
    }
  }
}

// A resume meets a committed record whose final.ply was replaced: it is refused before the
// project's records say completed again.
TEST_F(VideoRoadPublication, ACommittedRecordIsVerifiedBeforeTheProjectViewsAreWritten) {
  auto bytes = engines::testing::read_text(p.paths.root / "final.ply");
  bytes.back() ^= 1;
  engines::testing::write_text(p.paths.root / "final.ply", bytes);
  state.stage = PipelineStage::TrainingSplats;
  metadata.status = project::ProjectStatus::Running;
  ASSERT_TRUE(manager->write_state(p.paths.state_json, state));
  ASSERT_TRUE(project::ProjectManager::write_metadata(p.paths.project_json, metadata));
  const auto state_before = engines::testing::read_text(p.paths.state_json);
  const auto metadata_before = engines::testing::read_text(p.paths.project_json);
  auto r = reconcile_publish_transaction(run, *manager, p.paths, metadata, state);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().text()) << r.error().display();
  EXPECT_EQ(*r.error().text(), "Published final.ply does not belong to this publication attempt");
  EXPECT_EQ(engines::testing::read_text(p.paths.state_json), state_before);
  EXPECT_EQ(engines::testing::read_text(p.paths.project_json), metadata_before);
}

// A committed publication whose final.ply was removed by hand sends the project back to
// training (the record kept aside), so that a resume publishes the model again; a final.ply that
// is there but changed is still refused, never replaced.
TEST_F(VideoRoadPublication, ACommittedModelRemovedByHandIsTrainedAgainOnResume) {
  const auto file = p.paths.work / "publish-transaction.json";
  auto t = value_of(value_of(load_transaction(p.paths.root, file)));
  ASSERT_GE(t.phase, PublicationPhase::Committed);
  ASSERT_TRUE(stdfs::remove(p.paths.root / "final.ply"));
  auto rebuilt = reconcile_publish_transaction(run, *manager, p.paths, metadata, state);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_FALSE(*rebuilt);
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_TRUE(stdfs::exists(
      p.paths.work / ("publish-transaction.rebuild-required-" + t.transaction_id + ".json")));
  auto saved = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->stage, PipelineStage::TrainingSplats);
  EXPECT_FALSE(saved->brush_complete);
}

TEST_F(VideoRoadPublication, ALostCandidateIsRestoredOnlyFromAValidFinalPly) {
  // The candidate of the road's own trainer folder.
  const stdfs::path candidate = p.paths.brush / "final.ply.tmp";
  state.stage = PipelineStage::TrainingSplats;
  stdfs::remove(candidate);
  ASSERT_TRUE(recover_interrupted_publish(p.paths, state));
  EXPECT_EQ(engines::testing::read_text(candidate),
            engines::testing::read_text(p.paths.root / "final.ply"));

  // A completed project, or a corrupt final.ply, restores nothing and is no error.
  stdfs::remove(candidate);
  state.stage = PipelineStage::Completed;
  ASSERT_TRUE(recover_interrupted_publish(p.paths, state));
  EXPECT_FALSE(stdfs::exists(candidate));
  state.stage = PipelineStage::TrainingSplats;
  engines::testing::write_text(p.paths.root / "final.ply", "ply\nbroken");
  ASSERT_TRUE(recover_interrupted_publish(p.paths, state));
  EXPECT_FALSE(stdfs::exists(candidate));
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
