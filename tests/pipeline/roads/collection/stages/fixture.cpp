#include "fixture.h"

#include <fmt/format.h>

#include <fstream>

#include "core/records/json.h"
#include "pipeline/training/support.h"

namespace tz::pipeline::collection::testing {

// Three digits is a minimum width: names("p", 2) gives p001.png and p002.png, while image 1000
// gets four digits and no longer sorts after 999 as text.
std::vector<std::string> names(const std::string& prefix, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= n; ++i) out.push_back(fmt::format("{}{:03}.png", prefix, i));
  return out;
}

void write_model(const stdfs::path& folder, std::vector<sfm::ModelImage> images, double focal) {
  sfm::Model model;
  model.cameras.push_back({1, 2, "SIMPLE_RADIAL", 64, 48, {focal, 32, 24, 0}});
  uint64_t point = 0;
  // Observation and point refer to each other: the image's only observation holds the point's id,
  // and the point's track names the image with observation index 0. Observations the caller put in
  // are replaced.
  for (sfm::ModelImage& image : images) {
    image.observations = {{10, 10, ++point}};
    model.points.push_back({point, {0, 0, 1.0 * point}, {1, 2, 3}, 0.5, {{image.id, 0}}});
  }
  model.images = std::move(images);
  // A fatal assertion in a helper returns only from the helper, so the calling test continues
  // after a failed write.
  ASSERT_TRUE(model.write(folder)) << folder;
}

// A failed assertion here ends only this function. A derived SetUp that goes on to use paths or
// run has to check HasFatalFailure first.
void CollectionTest::SetUp() {
  const stdfs::path engines = tmp.path() / "engines";
  engines::testing::make_engines_dir(engines);
  colmap = engines / "linux" / "colmap" / "bin" / "colmap";
  process::ProcessSpec spec;
  spec.program = colmap;
  spec.args = {
      "stand_in_vocab_tree",
      (engines / "linux/colmap/lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin").string()};
  auto out = processes.run(std::move(spec));
  ASSERT_TRUE(out && out->success);
  // Drops the setup's own call from the log, so that a test counts only the runs its stage
  // started.
  clear_runs();

  const stdfs::path projects = tmp.path() / "projects";
  paths = project::ProjectPaths::existing(project::new_uuid(), projects / "collection");
  for (const auto& dir :
       {paths.frames, paths.colmap_frames, paths.masks, paths.colmap, paths.brush, paths.logs})
    stdfs::create_directories(dir);
  manager.emplace(projects);
  road.processes = &processes;
  road.cancel = processes.child_token();
  road.engines = {"/usr/bin/ffmpeg", "/usr/bin/ffprobe", colmap, engines / "brush_app"};
  run.emplace(
      StageRun{road,
               *manager,
               paths,
               engines::cpu_status(engines::AccelerationReasonCode::NoNvidiaGpu, "no GPU here", {}),
               {}});
  state.preset = presets::Quality::Fast;
  checkpoint = InputCheckpoint::make(GenerationInputs::materials({}));
  checkpoint.cameraGroupingPolicyVersion = 1;
  checkpoint.prepared = true;
}

// The reference points into checkpoint.sources, and a later add_source may move the elements, so
// finish with it before adding the next source.
SourceCheckpoint& CollectionTest::add_source(const std::string& id,
                                             const std::vector<std::string>& names,
                                             project::ImageMatchingStrategy strategy,
                                             bool in_request) {
  for (const std::string& name : names) {
    pipeline::testing::write_rgb_png(paths.frames / name, 64, 48);
    pipeline::testing::write_rgb_png(paths.colmap_frames / name, 64, 48);
  }
  const stdfs::path folder = tmp.path() / ("in-" + id);
  stdfs::create_directories(folder);
  if (in_request) {
    for (const std::string& name : names)
      stdfs::copy_file(paths.frames / name, folder / name, stdfs::copy_options::overwrite_existing);
    MaterialInput item = new_material(InputSource::image_folder(folder));
    // Request item and source share one id, which replaces the one new_material chose.
    item.id = id;
    item.imageMatchingStrategy = strategy;
    checkpoint.request.items.push_back(std::move(item));
  }
  SourceCheckpoint source;
  source.id = id;
  source.projection = media::VideoProjection::Perspective;
  source.names = names;
  checkpoint.sources.push_back(std::move(source));
  return checkpoint.sources.back();
}

void CollectionTest::save_checkpoint() {
  set_input_checkpoint(state, checkpoint);
  ASSERT_TRUE(manager->write_state(paths.state_json, state));
}

// A missing log gives an empty list, which is also the result right after clear_runs. Help probes
// are recognised by length and last word: "feature_extractor -h" is dropped, a longer command
// ending in -h is kept.
std::vector<std::vector<std::string>> CollectionTest::colmap_runs() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(tmp.path() / "argv.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (!v) continue;
    std::vector<std::string> argv;
    for (const auto& a : v->find("argv")->items()) argv.push_back(a.as_string());
    // The logged argv leaves out the program: the subcommand comes first.
    if (argv.size() <= 2 && (argv.back() == "-h" || argv.back() == "--help")) continue;
    out.push_back(std::move(argv));
  }
  return out;
}

std::vector<std::string> CollectionTest::subcommands() const {
  std::vector<std::string> out;
  for (const auto& argv : colmap_runs()) out.push_back(argv.empty() ? "" : argv[0]);
  return out;
}

// The error code overload keeps an absent log from throwing, so clearing twice is fine.
void CollectionTest::clear_runs() const {
  std::error_code ec;
  stdfs::remove(tmp.path() / "argv.jsonl", ec);
}

std::string CollectionTest::option(const std::vector<std::string>& argv,
                                   const std::string& option) {
  // The bound i + 1 < size keeps an option in last place from reading past the end, and an empty
  // argv from wrapping below zero. The first match wins.
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == option) return argv[i + 1];
  return "";
}

project::PipelineStateFile CollectionTest::read_state() const {
  auto s = project::ProjectManager::read_state(paths.state_json);
  // EXPECT rather than ASSERT, because a fatal assertion can't return from a function with a
  // result. After a failure the caller gets a default state.
  EXPECT_TRUE(s) << s.error().display();
  return s ? *s : project::PipelineStateFile{};
}

}  // namespace tz::pipeline::collection::testing
