#pragma once
// The program's own collection road over real materials: a short video (real FFmpeg) and a
// folder of two photos, the stand-in COLMAP and trainer, the catalogue in the test's home.
#include <memory>
#include <optional>

#include "pipeline/roads/collection/creation.h"
#include "pipeline/roads/video/fixture.h"
#include "pipeline/run/work_order/work_order.h"

namespace tz::pipeline::collection::testing {

// A runner over the stand-ins with the collection entry installed; `roads` replaces the
// default roads (its generate_inputs is set too).
PipelineRunner whole_road_runner(const video_road::testing::EnginePaths& engines,
                                 std::optional<json::Value> inputs,
                                 std::shared_ptr<WorkOrderRoads> roads = nullptr);

// The video as material "v" and the photo folder (confirmed small and ordered) as "p".
GenerationInputs video_and_photos(const stdfs::path& video, const stdfs::path& photos);

class WholeRoadTest : public video_road::testing::VideoRoadTest {
 protected:
  void SetUp() override;
  stdfs::path projects() const { return tmp.path() / "projects"; }

  engines::testing::EnvVar data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  engines::testing::EnvVar home{"HOME", tmp.path().string()};
  stdfs::path photos;  // a.png and b.png, opaque
};

}  // namespace tz::pipeline::collection::testing
