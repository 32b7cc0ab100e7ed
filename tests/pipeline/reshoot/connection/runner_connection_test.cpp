/*
 * Exercises the proof that a re-shoot's new images were registered in the same model as the source
 * images, from recording it to enforcing it at publication. The fixture holds a re-shoot state
 * with two source names and one new name, and a helper writes a sparse model with or without the
 * new image. Recording stores the proof in the state and saves it; enforcement accepts a proof
 * bound to the candidate's hash or derives one from the model on disk. Two smaller groups cover
 * PLY validation and the file copy used for re-shoots.
 */
#include "pipeline/reshoot/connection/runner_connection.h"

#include <sys/stat.h>

#include <cmath>

#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/reshoot/connection/connection.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"
#include "splat/ply/ply.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;

// Prefers the plain text of an error, so tests can compare it exactly, and falls back to the
// display form when there is none.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

class ConnectionRecord : public project::testing::TempHome {
 protected:
  // Leaves the connection proof unset and writes no state file, so a test that finds either one
  // knows the call under test made it.
  void SetUp() override {
    TempHome::SetUp();
    paths = project::ProjectPaths::existing(project::new_uuid(), dir / "project");
    stdfs::create_directories(paths.colmap);
    state.reshoot = project::ReshootState{};
    state.reshoot->snapshot_v3_identity = "snap";
    project::ReshootRecipe r;
    r.batch_id = "b1";
    r.source_names = {"frame_1.jpg", "frame_2.jpg"};
    r.new_names = {"reshoot_b1_0000000000.jpg"};
    state.reshoot->recipe = r;
  }
  // A model whose third image is the new frame, or another source-only name.
  stdfs::path model(bool with_new_frame) {
    sfm::Model m = colmap_test::sample_model(3);
    // Only the third name varies, and each call rewrites the same sparse/0 folder, so a test can
    // switch between a connected and a disconnected model without touching the state.
    m.images[2].name = with_new_frame ? "reshoot_b1_0000000000.jpg" : "frame_3.jpg";
    const stdfs::path folder = paths.colmap / "sparse" / "0";
    // A gtest ASSERT needs a void function, so a failed write is recorded here and the folder is
    // returned anyway.
    EXPECT_TRUE(m.write(folder));
    return folder;
  }
  project::ProjectPaths paths;
  project::PipelineStateFile state;
  project::ProjectManager manager{dir};
  CancellationToken cancel;
};

TEST_F(ConnectionRecord, StoresTheProofAndWritesTheState) {
  ASSERT_TRUE(record_reshoot_connection_model(model(true), state, manager, paths, cancel));
  ASSERT_TRUE(state.reshoot->connection_proof);
  // The three images of the model split by the recipe's names: two are source names and one is the
  // new name.
  EXPECT_EQ(state.reshoot->connection_proof->old_registered, 2u);
  EXPECT_EQ(state.reshoot->connection_proof->new_registered, 1u);
  // Reads the file back, since a proof that existed only in memory would satisfy the checks above.
  auto saved = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->reshoot->connection_proof, state.reshoot->connection_proof);
}

TEST_F(ConnectionRecord, NoProofForAPlainRunAndNoneForDisconnectedCaptures) {
  // A state without re-shoot data makes both calls succeed without doing anything: no state file
  // is written, and any candidate hash is accepted.
  project::PipelineStateFile plain;
  ASSERT_TRUE(record_reshoot_connection_model(model(true), plain, manager, paths, cancel));
  EXPECT_FALSE(stdfs::exists(paths.state_json));
  ASSERT_TRUE(ensure_reshoot_candidate_connection(paths, plain, "x", cancel));

  auto refused = record_reshoot_connection_model(model(false), state, manager, paths, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), reshoot_connection::kNoNewImage);
  // A refusal leaves neither a proof in memory nor a state file, so a later run cannot mistake the
  // attempt for a proven one.
  EXPECT_FALSE(state.reshoot->connection_proof);
  EXPECT_FALSE(stdfs::exists(paths.state_json));

  // The model is connected this time, so the failure can only come from the token, and it must be
  // reported as a cancellation.
  CancellationToken stopped;
  stopped.cancel();
  auto cancelled = record_reshoot_connection_model(model(true), state, manager, paths, stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

TEST_F(ConnectionRecord, EnforcementAcceptsAStoredProofOrProvesTheAuthoritativeModel) {
  ASSERT_TRUE(record_reshoot_connection_model(model(true), state, manager, paths, cancel));
  // Binds the stored proof to one candidate by hand. Enforcement compares this value with the hash
  // it is given: "cand" matches, while "other" below does not.
  state.reshoot->connection_proof->candidate_sha256 = "cand";
  // With a stored proof for this candidate nothing is read: the model may be gone.
  stdfs::remove_all(paths.colmap / "sparse");
  ASSERT_TRUE(ensure_reshoot_candidate_connection(paths, state, "cand", cancel));

  // Another candidate: the legacy sparse model is proven afresh, in memory only.
  model(true);
  state.frames = project::FrameState{};
  state.frames->extracted_frames = 3;
  auto fresh = ensure_reshoot_candidate_connection(paths, state, "other", cancel);
  ASSERT_TRUE(fresh) << fresh.error().display();
  // The stored proof said "cand", so an empty hash shows that it was replaced by the new one,
  // which is not yet bound to any candidate.
  EXPECT_FALSE(state.reshoot->connection_proof->candidate_sha256);

  // A GPS model whose identity is not the recorded one proves nothing.
  state.gps = sfm::gps::Checkpoint::pending();
  // A completed GPS step makes its own model the one to prove. The connected model in sparse/0 is
  // still on disk, but it is not used as a fallback when the GPS identity does not match.
  state.gps->status = "complete";
  state.gps->output_identity = std::string(64, '0');
  const stdfs::path gps = paths.colmap / "gps-v1" / "model";
  stdfs::create_directories(gps);
  colmap_test::write_text_set(colmap_test::sample_model(3), gps);
  auto changed = ensure_reshoot_candidate_connection(paths, state, "other", cancel);
  ASSERT_FALSE(changed);
  EXPECT_EQ(message(changed.error()), reshoot_connection::kIncompleteHistory);
}

// The publication of a re-shoot's trained model: refused while the new images are not in the
// model, published once they are, with the proof bound to the published bytes.
TEST_F(ConnectionRecord, PublicationOfADisconnectedReshootIsRefused) {
  state.frames = project::FrameState{};
  state.frames->extracted_frames = 3;
  project::ProjectMetadata metadata;
  metadata.id = paths.identifier;
  metadata.reshoot = project::ReshootProvenance{};
  stdfs::create_directories(paths.brush);
  const stdfs::path candidate = paths.brush / "export_30000.ply";
  splat::testing::write_bytes(candidate, splat::testing::gaussian_model(3).bytes());
  auto ply = splat::inspect_gaussian_ply(candidate);
  ASSERT_TRUE(ply) << ply.error().display();
  // Both attempts below share this output and the same candidate file; only the sparse model
  // changes between them, so it alone decides the outcome.
  const auto output = video_road::validated_output(candidate, *ply, {});
  RoadRun run;

  model(false);
  auto refused = video_road::publish_work_order(run, manager, paths, metadata, state, candidate,
                                                output, "attempt", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), reshoot_connection::kNoNewImage);
  // The refusal has to come before the final file is put in place, or a disconnected result would
  // already be visible.
  EXPECT_FALSE(stdfs::exists(paths.root / "final.ply"));

  model(true);
  auto published = video_road::publish_work_order(run, manager, paths, metadata, state, candidate,
                                                  output, "attempt", std::nullopt);
  ASSERT_TRUE(published) << published.error().display();
  ASSERT_TRUE(state.reshoot->connection_proof);
  // The expected hash is computed from the published file itself, so the proof can be checked
  // later against the bytes that were delivered.
  EXPECT_EQ(state.reshoot->connection_proof->candidate_sha256,
            crypto::sha256_hex(splat::testing::read_bytes(paths.root / "final.ply")));
}

class ReshootPly : public project::testing::TempHome {};

TEST_F(ReshootPly, NonFiniteAttributeIsTheUnsupportedPlyError) {
  const stdfs::path file = dir / "nan.ply";
  splat::testing::PlyModel m = splat::testing::gaussian_model(3);
  // Only the opacity of row 1 is NaN, so validation has to read the values of the rows; the header
  // and layout stay valid.
  m.value = [](uint64_t r, const std::string& p) {
    return r == 1 && p == "opacity" ? std::nanf("") : splat::testing::PlyModel::default_value(r, p);
  };
  splat::testing::write_bytes(file, m.bytes());
  auto r = validate_ply(file, CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Non-finite Gaussian attributes"), std::string::npos)
      << r.error().display();
}

class ReshootCopy : public project::testing::TempHome {};

TEST_F(ReshootCopy, CopiesWholeFilesAndRefusesToFollowALinkAtTheDestination) {
  struct Case {
    const char* name;
    size_t size;
  };
  // The sizes cover an empty file, exactly 262144 bytes, and 600001 bytes, which is two blocks of
  // that size plus 75713.
  for (const Case& c : {Case{"empty", 0}, Case{"one-chunk", 262144}, Case{"three", 600001}}) {
    std::string bytes(c.size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 262144: the second block starts
    // at position 100 of the pattern. Blocks that were swapped or written twice would therefore
    // change the content.
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    write(dir / c.name, bytes);
    ASSERT_TRUE(copy_reshoot_file(dir / c.name, dir / (std::string(c.name) + ".copy"),
                                  CancellationToken()));
    EXPECT_EQ(read(dir / (std::string(c.name) + ".copy")), bytes) << c.name;
  }

  // A link planted where the copy goes must not carry the bytes onto its target.
  write(dir / "precious", "keep");
  stdfs::create_symlink(dir / "precious", dir / "planted");
  EXPECT_FALSE(copy_reshoot_file(dir / "three", dir / "planted", CancellationToken()));
  EXPECT_EQ(read(dir / "precious"), "keep");

  CancellationToken stopped;
  stopped.cancel();
  auto cancelled = copy_reshoot_file(dir / "three", dir / "cancelled", stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // The destination is created before the cancellation takes effect, so a cancelled copy leaves an
  // empty file behind. Its existence does not mean that the copy finished.
  EXPECT_TRUE(stdfs::exists(dir / "cancelled"));
  EXPECT_EQ(stdfs::file_size(dir / "cancelled"), 0u);
}

}  // namespace
}  // namespace tz::pipeline::reshoot_runner
