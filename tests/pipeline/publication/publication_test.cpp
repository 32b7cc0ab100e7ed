// The publication transaction: record rules, install and commit, verification, and a publisher
// killed at random points that a re-run always finishes with the trained model.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "core/unprivileged.h"
#include "pipeline/publication/publish.h"
#include "project/records/metadata.h"
#include "project/store/catalog_services.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using splat::testing::read_bytes;
using splat::testing::write_bytes;

class Publication : public ::testing::Test {
 protected:
  // Where the project lives; the kill loop tests process death, not power loss, so it may put
  // its project on a memory file system where a sync costs nothing.
  virtual stdfs::path base() const { return stdfs::temp_directory_path(); }
  void SetUp() override {
    std::string tmpl = (base() / "tz-publication-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    project = root / "project";
    stdfs::create_directories(project / "work" / "brush");
    file = transaction_path(project);
  }
  void TearDown() override { stdfs::remove_all(root); }

  // A trained model in the project and its prepared record, written to disk.
  PublicationTransaction prepare(uint64_t splats = 50) {
    model = splat::testing::gaussian_model(splats).bytes();
    write_bytes(project / "work/brush/trained.ply", model);
    PublicationTransaction t;
    t.transaction_id = crypto::uuid_v4();
    t.identity.attempt_id = "attempt-1";
    t.candidate_relative_path = "work/brush/trained.ply";
    t.destination_relative_path = "output/final.ply";
    t.candidate_sha256 = crypto::sha256_hex(model);
    t.output.final_ply = project / "output/final.ply";
    t.output.file_size = model.size();
    t.output.splat_count = splats;
    t.started_at = std::chrono::system_clock::now();
    EXPECT_TRUE(write_transaction(file, t));
    return t;
  }
  PublicationTransaction on_disk() {
    auto t = load_transaction(project, file);
    EXPECT_TRUE(t && *t) << (t ? "absent" : t.error().display());
    return **t;
  }

  stdfs::path root, project, file;
  std::string model;
  CancellationToken token;
};

TEST_F(Publication, RecordRoundTripsWithOptionalKeysLeftOutAndFinalPlyRebased) {
  auto t = prepare();
  std::string text = read_bytes(file);
  for (const char* key :
       {"outputSha256", "committedAt", "projectViewsReconciledAt", "reconciledAt", "runId"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_EQ(text.substr(0, 16), "{\n  \"version\": 1");
  // A moved project resolves its own destination.
  auto moved = root / "moved";
  stdfs::rename(project, moved);
  auto loaded = load_transaction(moved, transaction_path(moved));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->output.final_ply, moved / "output/final.ply");
  EXPECT_EQ((*loaded)->candidate_sha256, t.candidate_sha256);
}

TEST_F(Publication, ValidationRefusesEditedRecords) {
  auto base = prepare();
  struct Case {
    const char* what;
    std::function<void(PublicationTransaction&)> edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"version", [](auto& t) { t.version = 2; }, "Unsupported publication transaction version 2"},
      {"empty", [](auto& t) { t.candidate_relative_path = ""; }, ""},
      {"absolute", [](auto& t) { t.candidate_relative_path = "/etc/passwd"; }, "/etc/passwd"},
      {"dotdot", [](auto& t) { t.destination_relative_path = "output/../../x.ply"; },
       "output/../../x.ply"},
      {"leading dot", [](auto& t) { t.destination_relative_path = "./final.ply"; }, "./final.ply"},
      {"blank attempt", [](auto& t) { t.identity.attempt_id = " \t "; },
       "Publication attempt identity is empty"},
      {"short digest", [](auto& t) { t.candidate_sha256.pop_back(); },
       "Publication fingerprint is malformed"},
      {"long output digest", [](auto& t) { t.output_sha256 = std::string(65, 'a'); },
       "Publication fingerprint is malformed"},
  };
  // The path an unsupported-path refusal carries, or the text of any other.
  auto refusal = [](const Error& e) {
    if (const auto* p = e.path()) return p->string();
    return e.text() ? *e.text() : e.display();
  };
  for (const auto& c : cases) {
    auto t = base;
    c.edit(t);
    EXPECT_EQ(refusal(error_of(validate_transaction(t))), c.text) << c.what;
    // Edited by hand on disk, the record does not load and nothing is installed.
    ASSERT_TRUE(write_transaction(file, t));
    EXPECT_EQ(refusal(error_of(load_transaction(project, file))), c.text) << c.what;
    EXPECT_EQ(refusal(error_of(install_and_commit(project, file, t, token))), c.text) << c.what;
    EXPECT_FALSE(stdfs::exists(project / "output/final.ply")) << c.what;
  }
  // A phase pushed forward by hand is verified, found wanting, and nothing is installed.
  auto forged = base;
  forged.phase = PublicationPhase::Committed;
  forged.output_sha256 = forged.candidate_sha256;
  ASSERT_TRUE(write_transaction(file, forged));
  auto r = install_and_commit(project, file, base, token);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Published final.ply is missing"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(project / "output"));
  auto ok = base;
  ok.destination_relative_path = "output//./final.ply";
  EXPECT_TRUE(validate_transaction(ok));
  // The transaction file itself must lie inside the project.
  EXPECT_TRUE(error_of(load_transaction(project, root / "elsewhere.json"))
                  .is(Error::Kind::UnsupportedPath));
  EXPECT_FALSE(stdfs::exists(root / "elsewhere.json"));
}

TEST_F(Publication, PhaseReadsItsTextAndTheUnitVariantForm) {
  auto t = prepare();
  std::string text = read_bytes(file);
  auto at = text.find("\"prepared\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 10, "{\"committed\": null}");
  write_bytes(file, text);
  EXPECT_EQ(on_disk().phase, PublicationPhase::Committed);
  text.replace(text.find("{\"committed\": null}"), 19, "\"Committed\"");
  write_bytes(file, text);
  EXPECT_TRUE(error_of(load_transaction(project, file)).is(Error::Kind::Json));
}

TEST_F(Publication, InstallCommitsAndARerunOnlyVerifies) {
  auto t = prepare();
  ASSERT_TRUE(install_and_commit(project, file, t, token));
  EXPECT_EQ(read_bytes(project / "output/final.ply"), model);
  auto disk = on_disk();
  EXPECT_EQ(disk.phase, PublicationPhase::Committed);
  EXPECT_EQ(disk.output_sha256, t.candidate_sha256);
  ASSERT_TRUE(disk.committed_at);
  auto first_commit = *disk.committed_at;

  // Reconciled, then installed again from the caller's stale prepared copy: the phase on disk
  // stays where it was and nothing is copied.
  ASSERT_TRUE(mark_project_views_reconciled(project, file, t.transaction_id));
  ASSERT_TRUE(mark_reconciled(project, file, t.transaction_id));
  // Marking the project views again leaves a reconciled record as it is.
  const std::string reconciled_bytes = read_bytes(file);
  auto again = mark_project_views_reconciled(project, file, t.transaction_id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->transaction.phase, PublicationPhase::Reconciled);
  EXPECT_EQ(read_bytes(file), reconciled_bytes);
  auto stale = t;
  stale.phase = PublicationPhase::Prepared;
  stale.output_sha256.reset();
  stale.committed_at.reset();
  auto before = stdfs::last_write_time(project / "output/final.ply");
  ASSERT_TRUE(install_and_commit(project, file, stale, token));
  EXPECT_EQ(stale.phase, PublicationPhase::Reconciled);
  EXPECT_EQ(on_disk().phase, PublicationPhase::Reconciled);
  EXPECT_EQ(*on_disk().committed_at, first_commit);
  EXPECT_EQ(stdfs::last_write_time(project / "output/final.ply"), before);
  // commit_installed_output does not lower a reconciled record either.
  auto reconciled = on_disk();
  ASSERT_TRUE(commit_installed_output(project, file, reconciled));
  EXPECT_EQ(on_disk().phase, PublicationPhase::Reconciled);
  EXPECT_EQ(*on_disk().committed_at, first_commit);
  for (const auto& e : stdfs::directory_iterator(project / "output"))
    EXPECT_EQ(e.path().filename(), "final.ply");
}

TEST_F(Publication, ChangedCandidatesAreRefusedAndTheDestinationKept) {
  stdfs::create_directories(project / "output");
  write_bytes(project / "output/final.ply", "old");
  auto t = prepare();
  std::string changed = model;
  changed.back() ^= 1;
  write_bytes(project / "work/brush/trained.ply", changed);
  auto r = install_and_commit(project, file, t, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "Publication candidate changed after it was prepared");
  write_bytes(project / "work/brush/trained.ply", model);
  t.output.splat_count += 1;
  r = install_and_commit(project, file, t, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(),
            "Publication candidate no longer matches its prepared result summary");
  t.output.splat_count -= 1;
  token.cancel();
  r = install_and_commit(project, file, t, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(read_bytes(project / "output/final.ply"), "old");
  EXPECT_EQ(on_disk().phase, PublicationPhase::Prepared);
  EXPECT_FALSE(
      stdfs::exists(publication_temporary_path(project / "output/final.ply", t.transaction_id)));
}

TEST_F(Publication, LinksOnTheWayOutOfTheProjectAreRefused) {
  auto t = prepare();
  auto outside = root / "outside";
  stdfs::create_directories(outside);
  write_bytes(outside / "victim.ply", "keep");
  // A destination that is a link to a file outside.
  stdfs::create_directories(project / "output");
  stdfs::create_symlink(outside / "victim.ply", project / "output/final.ply");
  auto r = install_and_commit(project, file, t, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::UnsupportedPath));
  EXPECT_EQ(read_bytes(outside / "victim.ply"), "keep");
  // An output folder that is a link to a folder outside.
  stdfs::remove(project / "output/final.ply");
  stdfs::remove(project / "output");
  stdfs::create_directory_symlink(outside, project / "output");
  EXPECT_TRUE(
      error_of(install_and_commit(project, file, t, token)).is(Error::Kind::UnsupportedPath));
  EXPECT_EQ(stdfs::directory_iterator(outside)->path().filename(), "victim.ply");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
  stdfs::remove(project / "output");
  // A temporary name planted as a link is replaced, never written through.
  stdfs::create_directories(project / "output");
  stdfs::create_symlink(outside / "victim.ply",
                        publication_temporary_path(project / "output/final.ply", t.transaction_id));
  ASSERT_TRUE(install_and_commit(project, file, t, token));
  EXPECT_EQ(read_bytes(outside / "victim.ply"), "keep");
  EXPECT_EQ(read_bytes(project / "output/final.ply"), model);
}

// A rename that is not yet on disk must never be followed by a record that trusts it: a folder
// that cannot be synced (write-only for its unprivileged owner, so that its sync cannot open it)
// fails the install.
TEST_F(Publication, AFolderThatCannotBeSyncedFailsTheInstall) {
  struct Case {
    const char* what;
    const char* write_only;  // the folder that cannot be synced
    PublicationPhase left;   // the phase the record keeps
  };
  const std::vector<Case> cases = {
      {"output folder after the rename", "output", PublicationPhase::Prepared},
      {"record folder after the record write", "work", PublicationPhase::OutputInstalled},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(project / "output");
    stdfs::create_directories(project / "output");
    auto t = prepare();
    ASSERT_TRUE(unprivileged::give(root));
    stdfs::permissions(project / c.write_only,
                       stdfs::perms::owner_write | stdfs::perms::owner_exec);
    EXPECT_EQ(unprivileged::run([&]() -> std::string {
                CancellationToken never;
                auto r = install_and_commit(project, file, t, never);
                if (r) return "installed although a folder sync failed";
                const IoError* io = r.error().io_error();
                return io && io->code == EACCES ? "" : r.error().display();
              }),
              "")
        << c.what;
    stdfs::permissions(project / c.write_only, stdfs::perms::owner_all);
    EXPECT_EQ(on_disk().phase, c.left) << c.what;
  }
}

// The inspection and the rename are blocking jobs: a job that is lost fails the step in its own
// words, the destination keeps its old file, and a lost inspection of a committed output is an
// error rather than a finding about the file.
TEST_F(Publication, ALostJobIsTheStepsOwnFailure) {
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  auto lose = [](std::string_view job) {
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("worker lost");
    });
  };
  stdfs::create_directories(project / "output");
  write_bytes(project / "output/final.ply", "old");
  struct Case {
    std::string_view job, text;
  };
  for (const Case& c : {Case{kPlyInspectionJob, "PLY validation task failed: worker lost"},
                        Case{kPublicationRenameJob, "原子发布任务失败：worker lost"}}) {
    auto t = prepare();
    lose(c.job);
    auto r = install_and_commit(project, file, t, token);
    pool::set_job_fault({});
    ASSERT_FALSE(r) << c.job;
    EXPECT_EQ(message_of(r), c.text);
    EXPECT_EQ(read_bytes(project / "output/final.ply"), "old") << c.job;
    EXPECT_EQ(on_disk().phase, PublicationPhase::Prepared) << c.job;
    EXPECT_FALSE(
        stdfs::exists(publication_temporary_path(project / "output/final.ply", t.transaction_id)));
  }
  auto t = prepare();
  ASSERT_TRUE(install_and_commit(project, file, t, token));
  lose(kPlyInspectionJob);
  auto status = committed_publication_status(project, file);
  pool::set_job_fault({});
  EXPECT_EQ(message_of(status), "PLY validation task failed: worker lost");
  EXPECT_TRUE(committed_publication(project, file).has_value());
}

TEST_F(Publication, CommittedStatusFindsEveryIssue) {
  auto none = committed_publication_status(project, file);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<CommittedPublicationStatus::NotCommitted>(none->v));
  auto t = prepare();
  t.phase = PublicationPhase::OutputInstalled;
  ASSERT_TRUE(write_transaction(file, t));
  EXPECT_TRUE(std::holds_alternative<CommittedPublicationStatus::NotCommitted>(
      committed_publication_status(project, file)->v));
  EXPECT_EQ(message_of(mark_reconciled(project, file, t.transaction_id)),
            "Publication cannot be reconciled before its result is committed");
  EXPECT_EQ(message_of(mark_project_views_reconciled(project, file, t.transaction_id)),
            "Project views cannot be reconciled before publication commits");
  t.phase = PublicationPhase::Prepared;
  ASSERT_TRUE(install_and_commit(project, file, t, token));
  EXPECT_EQ(message_of(mark_reconciled(project, file, crypto::uuid_v4())),
            "Publication transaction identity changed before reconciliation");
  auto ok = committed_publication(project, file);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->output.final_ply, project / "output/final.ply");

  auto issue = [&]() {
    auto s = committed_publication_status(project, file);
    EXPECT_TRUE(s);
    auto* i = std::get_if<CommittedArtifactIssue>(&s->v);
    EXPECT_NE(i, nullptr);
    return i ? *i : CommittedArtifactIssue{};
  };
  auto other = splat::testing::gaussian_model(50);
  other.trailer = "";
  std::string same_size = model;
  same_size[same_size.size() - 1] ^= 1;
  write_bytes(project / "output/final.ply", same_size);
  EXPECT_EQ(issue().message, "Published final.ply does not belong to this publication attempt");
  write_bytes(project / "output/final.ply", "");
  EXPECT_EQ(issue().kind, CommittedArtifactIssue::Kind::Invalid);
  stdfs::remove(project / "output/final.ply");
  EXPECT_EQ(issue().kind, CommittedArtifactIssue::Kind::Missing);
  auto missing = mark_reconciled(project, file, t.transaction_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().find("Published final.ply is missing") != std::string::npos,
            true);
  EXPECT_TRUE(missing.error().io_error() && missing.error().io_error()->not_found());
  EXPECT_FALSE(value_of(path_exists(project / "output/final.ply")));
  EXPECT_FALSE(stdfs::exists(project / "output/final.ply"));

  t = on_disk();
  t.output_sha256.reset();
  ASSERT_TRUE(write_transaction(file, t));
  EXPECT_EQ(message_of(committed_publication_status(project, file)),
            "Committed publication is missing its output fingerprint");
}

TEST_F(Publication, CatalogueCountsOnlyAVerifiedCommit) {
  install_publication_checker();
  project::ProjectMetadata metadata;
  EXPECT_FALSE(value_of(project::committed_publication(project, metadata)));
  auto t = prepare();
  ASSERT_TRUE(install_and_commit(project, file, t, token));
  EXPECT_TRUE(value_of(project::committed_publication(project, metadata)));
  write_bytes(project / "output/final.ply", "");
  EXPECT_FALSE(value_of(project::committed_publication(project, metadata)));
  project::set_publication_checker({});
}

class PublicationKills : public Publication {
 protected:
  stdfs::path base() const override {
    return stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : Publication::base();
  }
};

// A publisher killed anywhere leaves a state that a re-run finishes with the trained bytes.
TEST_F(PublicationKills, KilledPublisherIsAlwaysFinishedByARerun) {
  // About 1.5 MiB, so that the copy spans two chunks.
  auto prepared = prepare(25000);
  auto publish_child = [&]() {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto t = prepared;
      CancellationToken never;
      _exit(install_and_commit(project, file, t, never) ? 0 : 3);
    }
    return pid;
  };
  // The shortest of three undisturbed runs times the window that the kills fall into, so a
  // loaded machine still kills most rounds before the publisher is done.
  long window = 0;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = publish_child();
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const long took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    window = i == 0 ? took : std::min(window, took);
  }
  std::mt19937 rng(20261231);
  std::uniform_int_distribution<long> delay(0, 2 * window);
  int killed_midway = 0;
  int seen[5] = {};
  for (int round = 0; round < 200; ++round) {
    stdfs::remove(project / "output/final.ply");
    ASSERT_TRUE(write_transaction(file, prepared));
    pid_t pid = publish_child();
    ASSERT_GT(pid, 0);
    // Every eighth round waits well past a whole run, so some kills land after the commit
    // however loaded the machine is.
    ::usleep(static_cast<useconds_t>(round % 8 == 7 ? 10 * window : delay(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killed_midway;

    auto loaded = load_transaction(project, file);
    ASSERT_TRUE(loaded && *loaded) << "round " << round;
    auto t = **loaded;
    ++seen[static_cast<int>(t.phase)];
    ASSERT_TRUE(install_and_commit(project, file, t, token)) << "round " << round;
    ASSERT_EQ(read_bytes(project / "output/final.ply"), model) << "round " << round;
    auto disk = on_disk();
    ASSERT_EQ(disk.phase, PublicationPhase::Committed) << "round " << round;
    ASSERT_EQ(disk.output_sha256, prepared.candidate_sha256);
    ASSERT_TRUE(verify_installed_output(project, disk));
    for (const auto& e : stdfs::directory_iterator(project / "output"))
      ASSERT_EQ(e.path().filename(), "final.ply") << "round " << round;
    // A record write killed midway may leave its temporary; a later write removes it once it
    // is old enough to be surely abandoned.
    for (const auto& e : stdfs::directory_iterator(project / "work")) {
      std::string name = e.path().filename().string();
      ASSERT_TRUE(name == "publish-transaction.json" || name == "brush" ||
                  name.starts_with(".publish-transaction.json."))
          << e.path();
    }
  }
  // The kills fall before, during and after the install.
  EXPECT_GE(killed_midway, 10) << "undisturbed run took " << window << " us";
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[2], 0);
  std::printf("kills midway %d; prepared %d, installed %d, committed %d\n", killed_midway, seen[0],
              seen[1], seen[2]);
}

}  // namespace
}  // namespace tz::pipeline
