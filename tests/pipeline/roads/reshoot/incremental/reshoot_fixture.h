/*
 * Builds two projects on disk for tests of the legacy re-shoot road: a finished source and a
 * second project whose metadata names it. SetUp generates and registers the source and hashes its
 * files before the re-shoot project is created, so a later comparison reveals what the road did to
 * the source. Tests adjust the saved state, start the road through run_road and then look at the
 * state file, the COLMAP argv log and the recorded hand-off request. The hand-off is replaced by a
 * recorder, so the road's work ends there with a ready result.
 */
#pragma once
// A finished source project made by the real video road (real FFmpeg, stand-in COLMAP and
// trainer) and a re-shoot project for a second real video that names it as its source, with the
// run record, the road's collaborators and the stand-in COLMAP's argv log.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/json.h"
#include "pipeline/roads/reshoot/incremental/road.h"
#include "pipeline/roads/video/fixture.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_incremental::testing {

namespace stdfs = std::filesystem;
using video_road::testing::EnvVar;

// Path relative to the folder -> SHA-256 of the bytes, for every regular file below it.
inline std::map<std::string, std::string> tree_hashes(const stdfs::path& folder) {
  // Keyed by relative path, so an added, removed or renamed file changes the map as much as
  // altered bytes do. Directories have no entry of their own.
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) {
      auto d = crypto::sha256_file(e.path());
      out[e.path().lexically_relative(folder).string()] = d ? crypto::hex(*d) : "unreadable";
    }
  return out;
}

class ReshootRoadTest : public video_road::testing::VideoRoadTest {
 protected:
  void SetUp() override {
    VideoRoadTest::SetUp();
    // The base SetUp may have stopped at a failed ASSERT, which does not stop this function by
    // itself.
    if (HasFatalFailure()) return;
    source = video_road::testing::create_project(tmp.path() / "projects", video);
    auto done = video_road::testing::generate(source.paths, engines);
    ASSERT_TRUE(done) << colmap_test::message_of(done.error());
    ASSERT_TRUE(project::register_project(source.metadata.id, source.paths.root));
    // Taken only after generation and registration, so that their own writes do not count as
    // changes.
    source_hashes = tree_hashes(source.paths.root);

    new_video = tmp.path() / "again.mp4";
    // The horizontal flip gives the second video content of its own, so it is not a copy of the
    // source footage.
    video_road::testing::make_test_video(new_video, 2.0, {"-vf", "hflip"});
    project = video_road::testing::create_project(tmp.path() / "projects", new_video);
    project::ReshootProvenance provenance;
    provenance.source_project_id = source.metadata.id;
    provenance.source_project_path = source.paths.root;
    provenance.source_final_ply = source.paths.root / "final.ply";
    provenance.reshoot_source_path = new_video;
    // The metadata is read back and extended, so everything create_project wrote stays as it was.
    auto m = project::ProjectManager::read_metadata(project.paths.project_json);
    ASSERT_TRUE(m);
    m->reshoot = provenance;
    ASSERT_TRUE(project::ProjectManager::write_metadata(project.paths.project_json, *m));
    // A re-shoot project of the legacy road predates the saved image-preparation version.
    auto s = project::ProjectManager::read_state(project.paths.state_json);
    ASSERT_TRUE(s);
    s->ordinary_image_preparation_version.reset();
    save_state(*s);
    // Generating the source has already filled both logs. They are cleared so that the tests see
    // only the commands of the re-shoot.
    stdfs::remove(tmp.path() / "calls.log");
    stdfs::remove(argv_log);

    run.processes = &processes;
    run.cancel = processes.child_token();
    run.engines = engines.engines();
    services.hand_off_working_set =
        [this](const RoadRun&,
               video_road::HandoffRequest request) -> Result<std::optional<PipelineResult>> {
      // The request is kept for inspection, and handed stays empty if the road stops before this
      // point. The returned result carries the project id and the registered image count of the
      // model handed over.
      handed = request;
      PipelineResult r;
      r.projectId = request.metadata->id;
      r.registeredImages = request.model.report.registered_images;
      return std::optional(r);
    };
  }

  // Metadata and state are read from disk on every call, so edits made through save_state take
  // effect and a second call resumes from what the first one saved.
  Result<PipelineResult> run_road() {
    TZ_TRY(metadata, project::ProjectManager::read_metadata(project.paths.project_json));
    TZ_TRY(state, project::ProjectManager::read_state(project.paths.state_json));
    // Held as a member, so it outlives the call and can be examined afterwards.
    project_metadata = metadata;
    project::ProjectManager manager(tmp.path() / "projects");
    return run_legacy_reshoot(run, manager, project.paths, project_metadata, std::move(state),
                              video_road::testing::cpu_acceleration(), services);
  }

  project::PipelineStateFile saved_state() const {
    auto s = project::ProjectManager::read_state(project.paths.state_json);
    EXPECT_TRUE(s) << colmap_test::message_of(s.error());
    return s ? *s : project::PipelineStateFile{};
  }

  void save_state(const project::PipelineStateFile& s) const {
    project::ProjectManager manager(tmp.path() / "projects");
    ASSERT_TRUE(manager.write_state(project.paths.state_json, s));
  }

  // The argv of every stand-in COLMAP run whose subcommand is `sub`.
  std::vector<std::vector<std::string>> colmap_runs(std::string_view sub) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : engines::testing::read_lines(argv_log)) {
      auto v = json::parse(line);
      if (!v) continue;
      const json::Value* argv = v->find("argv");
      // The first argv element is the subcommand, so it is compared before the rest is copied.
      // Lines that are not JSON or have no arguments are passed over, and help queries are dropped
      // below.
      if (!argv || argv->items().empty() || argv->items()[0].as_string() != sub) continue;
      std::vector<std::string> args;
      for (const auto& item : argv->items()) args.push_back(item.as_string());
      if (std::find(args.begin(), args.end(), "-h") != args.end()) continue;
      out.push_back(std::move(args));
    }
    return out;
  }

  static std::optional<std::string> option(const std::vector<std::string>& args,
                                           std::string_view name) {
    // An absent option gives nullopt, which keeps it apart from an option given with an empty
    // value. The last argument can only be a value, never a name.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1];
    return std::nullopt;
  }

  void expect_source_unchanged() const { EXPECT_EQ(tree_hashes(source.paths.root), source_hashes); }

  video_road::testing::Project source, project;
  std::map<std::string, std::string> source_hashes;
  stdfs::path new_video;
  stdfs::path argv_log = tmp.path() / "argv.log";
  EnvVar argv_env{"TZ_STANDIN_COLMAP_ARGV_LOG", (tmp.path() / "argv.log").string()};
  // Declared before run, which points to it, so it is destroyed after run.
  process::ProcessManager processes;
  RoadRun run;
  LegacyReshootServices services;
  std::optional<video_road::HandoffRequest> handed;
  project::ProjectMetadata project_metadata;
};

}  // namespace tz::pipeline::reshoot_incremental::testing
