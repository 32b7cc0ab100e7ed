#pragma once
// A collection project for the SfM stage tests: the project folders, prepared PNG images in
// frames and colmap_frames (masks on request), a state whose "inputs" checkpoint lists the
// sources, the stand-in COLMAP in an engines folder with its vocabulary tree and argv log, and
// the stage run that the stages are called with.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "engines/fixture.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/roads/collection/stages/run.h"
#include "project/store/manager.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection::testing {

namespace stdfs = std::filesystem;
using engines::testing::EnvVar;
using engines::testing::TempDir;

// Image names "{prefix}{i:03}.png" for i = 1 ... n.
std::vector<std::string> names(const std::string& prefix, size_t n);

// Writes a model of one 64x48 camera (focal `focal`) and these images, each observing a 3-D
// point of its own, so that the model passes the reader's structural check.
void write_model(const stdfs::path& folder, std::vector<sfm::ModelImage> images,
                 double focal = 100.0);

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes 64x48 opaque PNGs under frames and colmap_frames and adds an image-folder source
  // (and its request item, unless `in_request` is false) with these names.
  SourceCheckpoint& add_source(
      const std::string& id, const std::vector<std::string>& names,
      project::ImageMatchingStrategy strategy = project::ImageMatchingStrategy::Exhaustive,
      bool in_request = true);
  // The checkpoint into the state and state.json.
  void save_checkpoint();
  // The argv lists (subcommand first) of every stand-in COLMAP run, help probes left out.
  std::vector<std::vector<std::string>> colmap_runs() const;
  std::vector<std::string> subcommands() const;
  void clear_runs() const;
  // The value after `option` in a run's argv, empty when absent.
  static std::string option(const std::vector<std::string>& argv, const std::string& option);
  project::PipelineStateFile read_state() const;

  TempDir tmp;
  EnvVar state_home{"XDG_STATE_HOME", (tmp.path() / "state").string()};
  EnvVar path{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
  EnvVar argv_log{"TZ_STANDIN_COLMAP_ARGV_LOG", (tmp.path() / "argv.jsonl").string()};
  EnvVar colmap_mode{"TZ_STANDIN_COLMAP_MODE", std::nullopt};
  stdfs::path colmap;
  project::ProjectPaths paths;
  std::optional<project::ProjectManager> manager;
  process::ProcessManager processes;
  RoadRun road;
  std::optional<StageRun> run;
  project::PipelineStateFile state;
  InputCheckpoint checkpoint;
};

}  // namespace tz::pipeline::collection::testing
