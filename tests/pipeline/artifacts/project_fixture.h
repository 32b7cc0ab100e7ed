/*
 * Gives each test its own project on disk together with a pipeline state that marks features,
 * matching and reconstruction as complete. The image names tie the parts together: the same two
 * appear as frame files, database rows, model images and source names, so a change to one needs
 * the others changed too. The trainer's dataset is not part of the setup; a test that needs it
 * calls for it afterwards.
 */
#pragma once
// A small prepared project for the capture and recorder tests: two PNG frames in both prepared
// folders, a working database made by Debian's COLMAP 3.8 that names them, and an authoritative
// sparse model of the same two images.
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "project/checkpoints/state.h"
#include "project/store/paths.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::testing {

namespace stdfs = std::filesystem;
using colmap_test::TempDir;

// Returns the raw status of std::system, not an exit code, so callers compare it with zero and
// nothing else.
inline int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// Sets a file's modification time (seconds since the epoch), keeping its bytes.
inline void touch(const stdfs::path& p, time_t when) {
  // The two values are access time and modification time, in that order.
  struct utimbuf t {
    when, when
  };
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

// The sample model's own image names are replaced, because the model has to name the same images
// as the database rows.
inline sfm::Model two_image_model() {
  sfm::Model m = colmap_test::sample_model(2, 3, 2);
  m.images[0].name = "a.png";
  m.images[1].name = "b.png";
  return m;
}

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp, and the test body does not run either. Nothing has been written
    // to the project at this point.
    if (sh("command -v colmap >/dev/null && command -v sqlite3 >/dev/null && "
           "command -v ffmpeg >/dev/null") != 0)
      GTEST_SKIP() << "Debian's colmap, sqlite3 and ffmpeg are needed";
    paths_ = project::ProjectPaths::existing("6c1f5d4e-9a1b-4c2d-8e3f-0a1b2c3d4e5f", t_ / "p");
    for (const auto& d : {paths_.frames, paths_.colmap_frames, paths_.colmap, paths_.brush})
      stdfs::create_directories(d);
    for (const char* n : {"a.png", "b.png"}) {
      ASSERT_TRUE(colmap_test::make_png(paths_.frames / n, 64, 48));
      ASSERT_TRUE(colmap_test::make_png(paths_.colmap_frames / n, 64, 48, "blue"));
    }
    const stdfs::path db = paths_.colmap / "database.db";
    // This creates the tables, so it must come before the rows are inserted.
    ASSERT_EQ(sh("colmap database_creator --database_path '" + db.string() + "' >/dev/null 2>&1"),
              0);
    // The rows contain single quotes, so the SQL is passed in double quotes. A double quote,
    // dollar sign or backtick added to kRows would be taken by the shell.
    ASSERT_EQ(sh("sqlite3 '" + db.string() + "' \"" + kRows + "\""), 0);
    ASSERT_TRUE(two_image_model().write(paths_.colmap / "authoritative"));

    json::Value source = json::Value::object();
    source.set("id", "s1");
    source.set("identity", "source-identity-1");
    // These names decide how many prepared files are expected: two names in two folders make four.
    source.set("names", json::Value::array({json::Value("a.png"), json::Value("b.png")}));
    json::Value inputs = json::Value::object();
    inputs.set("sources", json::Value::array({source}));
    inputs.set("prepared", true);
    state_.inputs = inputs;
    state_.features_complete = true;
    state_.matching_complete = true;
    state_.reconstruction_complete = true;
  }

  // The trainer's dataset: its record naming "a.png" as reference, the model and its images.
  void make_dataset() {
    const stdfs::path dataset = paths_.brush / "dataset";
    ASSERT_TRUE(two_image_model().write(dataset / "sparse" / "0"));
    for (const char* n : {"a.png", "b.png"})
      ASSERT_TRUE(colmap_test::make_png(dataset / "images" / n, 640, 480));
    colmap_test::write_file(dataset / "inputs-dataset.json", dataset_record("1600"));
  }
  // max_edge goes into the text unquoted, so the caller controls how the number is spelled. The
  // other values pass through json::Value and come out quoted and escaped.
  std::string dataset_record(const std::string& max_edge, const std::string& identity = "id",
                             const std::string& reference = "a.png") const {
    return "[" + json::Value(identity).dump() + R"(,{"path":)" +
           json::Value((paths_.brush / "dataset").string()).dump() +
           R"(,"has_erp":false,"max_edge":)" + max_edge + R"(,"reference":)" +
           json::Value(reference).dump() + "}]";
  }

  // The blob lengths must fit the rows and columns beside them: 2 x 128 one-byte values are 256
  // bytes, and one match of two 4-byte indices is 8. COLMAP's pair id is 2147483647 times the
  // first image id plus the second, so images 1 and 2 give 2147483649.
  static constexpr const char* kRows =
      "INSERT INTO cameras VALUES(1,1,640,480,X'00',0);"
      "INSERT INTO images(image_id,name,camera_id) VALUES(1,'a.png',1),(2,'b.png',1);"
      "INSERT INTO keypoints VALUES(1,2,2,X'0000803F000000400000404000008040'),"
      "(2,2,2,X'0000803F000000400000404000008040');"
      "INSERT INTO descriptors VALUES(1,2,128,zeroblob(256)),(2,2,128,zeroblob(256));"
      "INSERT INTO matches VALUES(2147483649,1,2,X'0000000001000000');"
      "INSERT INTO two_view_geometries VALUES(2147483649,1,2,X'0000000001000000',2,NULL,NULL,"
      "NULL,NULL,NULL);";

  TempDir t_;
  project::ProjectPaths paths_;
  // Tests edit this state before recording, to turn stages off or add inputs.
  project::PipelineStateFile state_;
};

}  // namespace tz::pipeline::testing
