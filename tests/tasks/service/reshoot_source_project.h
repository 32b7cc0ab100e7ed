#pragma once
// A finished source project as a re-shoot reads it through the program's own collaborators: the
// registered project of the re-shoot source fixture, with its reusable model in COLMAP's binary
// form, fed from the dedicated COLMAP copies of a current project.
#include <gtest/gtest.h>

#include "pipeline/reshoot/source/source_fixture.h"

namespace tz::tasks::testing {

class ReshootSourceProject : public pipeline::reshoot_source::testing::SourceProject {
 public:
  void SetUp() override {
    SourceProject::SetUp();
    ASSERT_TRUE(model.write(model_dir()));
    state.frames->colmap_input_version = 2;
    save();
  }
};

}  // namespace tz::tasks::testing
