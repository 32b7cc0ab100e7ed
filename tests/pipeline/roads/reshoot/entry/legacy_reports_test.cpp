/*
 * Runs inspect_reshoot_source and probe_reshoot_input against a LegacyReportServices whose
 * callbacks are lambdas over the fixture. The lambdas read the fixture's fields when they are
 * called, so a test changes a field and asks again without wiring anything anew. Two kinds of
 * outcome are kept apart: an unsuitable source or a wrong size is a successful result carrying a
 * reason, while a probe of an ineligible source, or a reader that throws, gives an Error.
 */
#include "pipeline/roads/reshoot/entry/legacy_reports.h"

#include <gtest/gtest.h>

#include "pipeline/roads/reshoot/entry/novelty.h"
#include "project/test_env.h"

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;

// Expected messages are compared whole, so the bare text is preferred; display() stands in when
// the error carries no text.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// A completed 1920×1080 single-camera source with a database, behind fake catalogue and model
// readers.
class LegacyReports : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder = dir / "source";
    write(folder / "work" / "colmap" / "database.db", "db");
    metadata.name = "garden";
    metadata.output = project::ProjectOutput{};
    // Must equal model.registered_images below: with 5 here and 4 there the source is reported as
    // inconsistent.
    metadata.output->registered_images = 5;
    // One PINHOLE camera: focal lengths 1000 and 1000, then the principal point 960, 540, the
    // centre of 1920×1080.
    model.cameras = {{1, 1, "PINHOLE", 1920, 1080, {1000, 1000, 960, 540}}};
    model.registered_images = 5;
    // The same size as the camera, so an unchanged probe() is compatible.
    capture.width = 1920;
    capture.height = 1080;
    capture.frames = 30;

    // Captures `this` and returns the fields as they stand at the call, so a later edit of folder
    // or metadata shows in the next report.
    s.load_registered_project =
        [this](const project::Uuid&) -> Result<std::pair<stdfs::path, project::ProjectMetadata>> {
      return std::pair{folder, metadata};
    };
    s.durably_completed = [this](const stdfs::path&,
                                 const project::ProjectMetadata&) -> Result<bool> {
      return complete;
    };
    s.read_state = [this](const stdfs::path&) -> Result<project::PipelineStateFile> {
      return state;
    };
    s.reusable_reconstruction = [this](const stdfs::path&,
                                       const project::PipelineStateFile&) -> Result<stdfs::path> {
      return folder / "work/colmap/sparse/0";
    };
    s.resolve_colmap_input = [](const stdfs::path&, const stdfs::path&,
                                const project::ProjectMetadata&,
                                const project::PipelineStateFile&) -> Status { return {}; };
    s.read_model = [this](const stdfs::path&) -> Result<ModelFacts> { return model; };
    // Fails by default; ALostReadFailsWithItsStepsWords looks for this text in the reason of an
    // imported source.
    s.read_imported = [](const project::ImportedColmapProvenance&) -> Result<ModelFacts> {
      return fail_message("unused");
    };
    s.scan_capture = [this](const stdfs::path&, ReshootInputType,
                            presets::Quality) -> Result<CaptureFacts> { return capture; };
    s.runtime_samples = [] { return std::vector<RuntimeSample>{}; };
    // Not a decodable video: the size and frame count of the capture come from scan_capture.
    write(dir / "walk.mp4", "new");
  }
  Result<ReshootInputInfo> probe() {
    return probe_reshoot_input("id", dir / "walk.mp4", ReshootInputType::Video,
                               presets::Quality::Balanced, s);
  }

  stdfs::path folder;
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
  ModelFacts model;
  CaptureFacts capture;
  bool complete = true;
  LegacyReportServices s;
};

TEST_F(LegacyReports, SourceReportNamesWhyASourceCannotTakeAReshoot) {
  // The untouched fixture must be eligible first, or the refusals below could come from the setup
  // instead of the arranged change.
  auto ok = inspect_reshoot_source("id", s);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(ok->eligible);
  EXPECT_EQ(ok->width, 1920u);
  EXPECT_EQ(ok->source_image_count, 5u);

  // `arrange` breaks the fixture in place; `reason` is the complete text expected in the report.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"panorama", [&] { state.video_projection = media::VideoProjection::Equirectangular; },
       "全景项目暂不支持高清补拍。"},
      {"no database", [&] { stdfs::remove(folder / "work/colmap/database.db"); },
       "原项目缺少相机重建数据库，无法进行增量补拍"},
      {"the later reason wins",
       [&] {
         // Two obstacles at once: not completed, and a second camera. The expected reason is the
         // camera one, so the first obstacle found must not end the inspection.
         complete = false;
         model.cameras.push_back(model.cameras[0]);
       },
       "原项目包含多个相机，暂时不能进行同相机增量补拍"},
      {"registered count differs", [&] { model.registered_images = 4; },
       "原项目的注册图片记录与稀疏模型统计不一致"},
      {"imported without COLMAP data",
       [&] { metadata.imported = project::ImportedProjectProvenance{}; },
       "外部项目没有可复用的 COLMAP 数据"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before arrange() and put back after the checks, so that each case starts from an
    // eligible source and shows its own reason.
    const auto saved_state = state;
    const auto saved_metadata = metadata;
    const auto saved_model = model;
    c.arrange();
    auto info = inspect_reshoot_source("id", s);
    // An ineligible source is still a successful inspection; only `eligible` and `reason` tell it
    // apart.
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_FALSE(info->eligible);
    EXPECT_EQ(info->reason, c.reason);
    state = saved_state;
    metadata = saved_metadata;
    model = saved_model;
    // `complete` and the database file are not among the saved copies, so they are restored by
    // hand; one case deletes the file.
    complete = true;
    write(folder / "work" / "colmap" / "database.db", "db");
  }
}

TEST_F(LegacyReports, InputMustHaveTheSourceCameraSize) {
  auto same = probe();
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_TRUE(same->compatible);
  EXPECT_FALSE(same->incompatibility_reason);

  // Twice the source in both directions, 3840 = 2 × 1920 and 2160 = 2 × 1080: an equal aspect
  // ratio is not enough, the pixel size must match.
  capture.width = 3840;
  capture.height = 2160;
  auto larger = probe();
  ASSERT_TRUE(larger);
  EXPECT_FALSE(larger->compatible);
  EXPECT_EQ(larger->incompatibility_reason,
            "补拍画面必须与原项目保持相同分辨率：需要 1920×1080，当前为 3840×2160");
}

TEST_F(LegacyReports, ProbeOfAnIneligibleSourceFailsWithItsReason) {
  state.video_projection = media::VideoProjection::Equirectangular;
  // inspect_reshoot_source gives this text as a reason; the probe turns the same text into its
  // error.
  auto panorama = probe();
  ASSERT_FALSE(panorama);
  EXPECT_EQ(message(panorama.error()), "全景项目暂不支持高清补拍。");

  // The source's own material is refused.
  state.video_projection = media::VideoProjection::Perspective;
  // Records the input itself as the source's material. The projection has to be Perspective again
  // by now, or the panorama refusal would be the answer.
  metadata.source_path = dir / "walk.mp4";
  auto repeated = probe();
  ASSERT_FALSE(repeated);
  EXPECT_EQ(message(repeated.error()), kRepeatedMaterial);
}

}  // namespace
// The model reads and the image-folder scan are blocking jobs: a job lost before it answers
// fails the report with the step's own words and the failure's text, where a read error of the
// imported model is only a reason.
TEST_F(LegacyReports, ALostReadFailsWithItsStepsWords) {
  // Takes any arguments, so it can stand in for both read_model and read_imported, which return
  // the same result type.
  auto lost = [](auto&&...) -> Result<ModelFacts> { throw std::runtime_error("worker lost"); };
  s.read_model = lost;
  EXPECT_EQ(message(inspect_reshoot_source("id", s).error()),
            "读取原项目相机信息失败：worker lost");
  // The working reader goes back in, so the failures that follow belong to read_imported.
  s.read_model = [this](const stdfs::path&) -> Result<ModelFacts> { return model; };

  // With COLMAP provenance present, unlike the imported case above, the inspection gets as far as
  // read_imported, which returns its "unused" error.
  metadata.imported = project::ImportedProjectProvenance{};
  metadata.imported->colmap = project::ImportedColmapProvenance{};
  auto unread = inspect_reshoot_source("id", s);
  ASSERT_TRUE(unread) << unread.error().display();
  EXPECT_FALSE(unread->eligible);
  // value_or makes an absent reason fail this check instead of dereferencing an empty optional.
  EXPECT_NE(unread->reason.value_or("").find("unused"), std::string::npos);
  // The same step now throws instead of returning an error, and the outcome changes from a report
  // with a reason to a failed call.
  s.read_imported = lost;
  EXPECT_EQ(message(inspect_reshoot_source("id", s).error()), "读取外部相机信息失败：worker lost");
  // Back to an ordinary project, so that the probe below passes the source inspection and reaches
  // the scan.
  metadata.imported.reset();

  // `lost` yields ModelFacts, so this service needs a throwing lambda with its own result type.
  s.scan_capture = [](const stdfs::path&, ReshootInputType,
                      presets::Quality) -> Result<CaptureFacts> {
    throw std::runtime_error("worker lost");
  };
  stdfs::create_directories(dir / "photos");
  auto scanned = probe_reshoot_input("id", dir / "photos", ReshootInputType::Images,
                                     presets::Quality::Balanced, s);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(message(scanned.error()), "分析补拍图片失败：worker lost");
}

}  // namespace tz::pipeline::reshoot_runner
