/*
 * Sets up the project folder and the records that the collection tests share. SetUp fills the
 * members but writes no state.json; a test changes `state` and `inputs`, calls save(), and checks
 * the result through on_disk() or inputs_on_disk(). context() passes those same members to the
 * code under test.
 */
#include "pipeline/roads/collection/fixture.h"

namespace tz::pipeline::collection::testing {

using image::Image;
using image::PixelLayout;

Image rgba(uint32_t w, uint32_t h, bool transparent_half) {
  Image img = Image::blank(w, h, PixelLayout::Rgba8);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The weights make neighbouring pixels and channels differ: at x=10, y=5, channel 2 holds
      // (130 + 35 + 100) % 256 = 9.
      for (unsigned c = 0; c < 3; ++c) img.set_sample(x, y, c, (x * 13 + y * 7 + c * 50) % 256);
      // The half is rounded down: with w=5 columns 0 and 1 are transparent and 2 to 4 opaque.
      img.set_sample(x, y, 3, transparent_half && x < w / 2 ? 0 : 255);
    }
  return img;
}

Image read_image(const stdfs::path& p) {
  auto d = image::decode_file(p);
  // A failed decode marks the test failed but does not stop it, so the caller goes on with an
  // empty image.
  EXPECT_TRUE(d) << p;
  return d ? d->image : Image{};
}

// An image without pixels gives true, since no sample differs.
bool all_samples(const Image& img, uint16_t value) {
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (img.sample(x, y, 0) != value) return false;
  return true;
}

void CollectionProject::SetUp() {
  TempHome::SetUp();
  folder = dir / "projects" / "p1";
  paths = project::ProjectPaths::existing("0b7d8a34-8f4e-4a53-9d56-3a5d1c0b9e11", folder);
  for (const auto& f :
       {paths.frames, paths.colmap_frames, paths.masks, paths.colmap, paths.brush, paths.logs})
    stdfs::create_directories(f);
  metadata.id = paths.identifier;
  metadata.project_path = folder;
  metadata.quality = presets::Quality::Fast;
  state =
      project::PipelineStateFile::created_for(metadata.quality, project::ProjectInputType::Images);
  state.generation_policy = media::GenerationPolicy{};
  manager.emplace(folder.parent_path());
  engines::EnginePaths engines;
  engines.ffmpeg = "/usr/bin/ffmpeg";
  engines.ffprobe = "/usr/bin/ffprobe";
  runner.emplace(engines, [this](PipelineEvent e) { events.push_back(std::move(e)); });
}

MaterialInput CollectionProject::confirmed(std::string id, InputSource source) {
  MaterialInput m;
  m.id = std::move(id);
  m.source = std::move(source);
  // The identity is taken at this moment, so the source's files have to be written before the
  // call.
  auto identity = m.source.identity();
  EXPECT_TRUE(identity) << identity.error().display();
  if (identity) m.identity = *identity;
  return m;
}

void CollectionProject::save() {
  // Changes to `inputs` reach state.json only through this copy into `state`.
  set_input_checkpoint(state, inputs);
  ASSERT_TRUE(manager->write_state(paths.state_json, state));
}

project::PipelineStateFile CollectionProject::on_disk() const {
  return *project::ProjectManager::read_state(paths.state_json);
}

InputCheckpoint CollectionProject::inputs_on_disk() const {
  return **input_checkpoint_of(on_disk());
}

CollectionContext CollectionProject::context() {
  return CollectionContext::begin(*runner, *manager, paths, metadata, state, inputs, verification,
                                  validated);
}

}  // namespace tz::pipeline::collection::testing
