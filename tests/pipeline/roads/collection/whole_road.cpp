/*
 * Sets up the pieces shared by tests that run the collection road from start to end: a runner
 * whose roads include the collection entry, a request with one video and one photo folder, and a
 * fixture that writes the two photos. SetUp must finish before photos is passed to
 * video_and_photos.
 */
#include "pipeline/roads/collection/whole_road.h"
#include "pipeline/program/roads.h"

#include "image/codecs/image.h"
#include "pipeline/roads/collection/fixture.h"

namespace tz::pipeline::collection::testing {

PipelineRunner whole_road_runner(const video_road::testing::EnginePaths& engines,
                                 std::optional<json::Value> inputs,
                                 std::shared_ptr<WorkOrderRoads> roads) {
  // The defaults are copied because generate_inputs is overwritten just below; roads passed in by
  // the caller are changed in place.
  if (!roads) roads = std::make_shared<WorkOrderRoads>(*default_work_order_roads());
  roads->generate_inputs = generate_inputs_entry;
  return PipelineRunner::new_with_planner(engines.runner(), true, [](PipelineEvent) {})
      .with_inputs(std::move(inputs))
      .with_work_order_roads(std::move(roads));
}

GenerationInputs video_and_photos(const stdfs::path& video, const stdfs::path& photos) {
  MaterialInput clip;
  clip.id = "v";
  clip.source = InputSource::video(video);
  MaterialInput photo_set;
  photo_set.id = "p";
  photo_set.source = InputSource::image_folder(photos);
  photo_set.confirmedSmallImages = true;
  photo_set.confirmedImageOrder = true;
  return GenerationInputs::materials({clip, photo_set});
}

void WholeRoadTest::SetUp() {
  VideoRoadTest::SetUp();
  photos = tmp.path() / "photos";
  stdfs::create_directories(photos);
  for (const char* n : {"a.png", "b.png"})
    ASSERT_TRUE(image::save_image(photos / n, rgba(64, 48, false)));
}

}  // namespace tz::pipeline::collection::testing
