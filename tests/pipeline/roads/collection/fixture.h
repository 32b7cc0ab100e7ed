#pragma once
// A collection project for the preparation tests: a project folder with its work folders, a
// runner with the real FFmpeg and FFprobe, and a context over the project's records, built the
// way the driver builds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image/codecs/image.h"
#include "pipeline/roads/collection/context.h"
#include "project/test_env.h"

namespace tz::pipeline::collection::testing {

namespace stdfs = std::filesystem;

// The error's own text (a message error without the display's prefix), else its display form.
inline std::string text_of(const Error& e) {
  const std::string* t = e.text();
  return t ? *t : e.display();
}

// An RGBA image whose left half is fully transparent, or opaque everywhere.
image::Image rgba(uint32_t w, uint32_t h, bool transparent_half);
image::Image read_image(const stdfs::path& p);
// True when every sample of channel 0 is `value`.
bool all_samples(const image::Image& img, uint16_t value);

class CollectionProject : public project::testing::TempHome {
 protected:
  void SetUp() override;

  // A material of `source` whose identity is confirmed as the files are now.
  static MaterialInput confirmed(std::string id, InputSource source);
  // Writes state.json with `inputs` in it.
  void save();
  project::PipelineStateFile on_disk() const;
  InputCheckpoint inputs_on_disk() const;
  // A context over the fixture's records with a fresh child token of the runner.
  CollectionContext context();

  stdfs::path folder;
  project::ProjectPaths paths;
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
  InputCheckpoint inputs;
  std::optional<project::ProjectManager> manager;
  std::optional<PipelineRunner> runner;
  EngineVerification verification;
  std::optional<ValidatedReconstruction> validated;
  std::vector<PipelineEvent> events;
};

}  // namespace tz::pipeline::collection::testing
