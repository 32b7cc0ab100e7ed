// Photo-set projects through the whole video road: real JPEGs with EXIF GPS fixes (tagged by
// exiftool) and equirectangular PNGs, real FFmpeg, the stand-in COLMAP and trainer, a published
// final.ply with the GPS stage's records; and resuming after SIGKILL without preparing the photos
// or aligning GPS again.
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "core/result_checks.h"
#include "pipeline/roads/video/fixture.h"
#include "pipeline/roads/video/frames.h"
#include "pipeline/roads/video/gps/stage.h"
#include "sfm/gps/gps.h"

namespace tz::pipeline::video_road::testing {
namespace {

ino_t inode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

Result<sfm::gps::Manifest> read_manifest(const Project& p) {
  TZ_TRY(text, fs::read_file(p.paths.work / "gps" / "manifest.json", 1 << 20));
  return json::from_text<sfm::gps::Manifest>(text);
}

bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::vector<std::string> folder_digests(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(file_digest(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

class PhotoSetRoad : public VideoRoadTest {
 protected:
  stdfs::path photos() const { return tmp.path() / "photos"; }
};

TEST_F(PhotoSetRoad, GpsPhotosPublishWithTheGpsRecordsAndReuseEverythingAfterwards) {
  make_photos(photos(), 8, true);
  auto p = create_photo_project(tmp.path() / "projects", photos());
  const auto sources = folder_digests(p.metadata.source_path);
  std::vector<std::string> logs;
  auto result = generate(p.paths, engines, &logs);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  EXPECT_EQ(result->inputImages, 8u);

  auto runs = engine_runs(tmp.path() / "calls.log");
  for (const char* stage :
       {"colmap feature_extractor", "colmap exhaustive_matcher", "colmap mapper", "brush_app"})
    EXPECT_EQ(count_runs(runs, stage), 1u) << stage;

  // The prepared frames are links to the project's photos, which stay as they were.
  EXPECT_EQ(inode(p.paths.frames / "frame_000001.jpg"),
            inode(p.metadata.source_path / "frame_000001.jpg"));
  EXPECT_EQ(folder_digests(p.metadata.source_path), sources);

  // Usable fixes on a platform without native GPS acceptance: recorded, then the fallback.
  auto manifest = read_manifest(p);
  ASSERT_TRUE(manifest) << manifest.error().display();
  ASSERT_EQ(manifest->records.size(), 8u);
  EXPECT_EQ(manifest->records.front().name, "frame_000001.jpg");
  ASSERT_TRUE(manifest->origin && manifest->origin->altitude);
  EXPECT_DOUBLE_EQ(*manifest->origin->altitude, 600.0);
  EXPECT_TRUE(sfm::gps::usable(manifest->records, *manifest->origin));
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state && state->gps);
  EXPECT_EQ(state->gps->status, "fallback");
  EXPECT_EQ(state->gps->fingerprint, value_of(sfm::gps::fingerprint(manifest->records)));
  EXPECT_EQ(state->gps->manifest_identity, value_of(sfm::gps::manifest_identity(*manifest)));
  EXPECT_TRUE(state->gps->input_identity);
  EXPECT_TRUE(has_line(logs, "[GPS] detected"));
  // The focal preflight ran once, after the preparation; the stand-in is not the affected build.
  EXPECT_EQ(
      std::count(logs.begin(), logs.end(),
                 "[TemporaryPngFocal] enabled=false (input/runtime not confirmed applicable)"),
      1);
  EXPECT_TRUE(has_line(logs,
                       "[GPS] Reverting to the original non-GPS reconstruction: platform has not "
                       "passed native GPS acceptance"));

  // A second generation of the finished project completes from its records alone.
  const auto digest = file_digest(p.paths.root / "final.ply");
  stdfs::remove(tmp.path() / "calls.log");
  logs.clear();
  auto again = generate(p.paths, engines, &logs);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(engine_runs(tmp.path() / "calls.log").empty());
  EXPECT_EQ(file_digest(p.paths.root / "final.ply"), digest);
  EXPECT_FALSE(has_line(logs, "[GPS] detected"));
  auto after = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(after && after->gps);
  EXPECT_EQ(*after->gps, *state->gps);
}

// A photo replaced after the folder and each photo were checked: by a link to a file elsewhere
// or by another regular file just before the run opens it, refused (the link is not followed,
// the other file is not the one found there); after it was taken, the run goes on from what it
// took. Never does a byte of the other file stay in the project.
TEST_F(PhotoSetRoad, APhotoSwappedDuringPreparationIsRefusedOrTheOriginalIsUsed) {
  enum class Swap { LinkBeforeItsOpen, FileBeforeItsOpen, LinkAfterItsTake };
  struct Case {
    const char* name;
    Swap swap;
    const char* refusal;  // none: the run completes
  };
  const Case cases[] = {
      {"a link, as it is opened", Swap::LinkBeforeItsOpen, "INPUT_CHANGED"},
      {"another file, as it is opened", Swap::FileBeforeItsOpen, "INPUT_CHANGED"},
      // The photos are taken; the hand-off then finds a link where a photo was listed.
      {"a link, once it was taken", Swap::LinkAfterItsTake, "INVALID_PATH"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path folder = tmp.path() / fmt::format("photos-{}", n);
    make_photos(folder, 4, false);
    stdfs::create_directories(tmp.path() / "elsewhere");
    const stdfs::path secret = tmp.path() / "elsewhere" / fmt::format("secret-{}.jpg", n);
    engines::testing::write_text(
        secret, engines::testing::read_text(folder / "photo_02.jpg") + "private bytes");
    const std::string secret_digest = file_digest(secret);
    auto p = create_photo_project(tmp.path() / fmt::format("projects-{}", n++), folder);
    std::vector<stdfs::path> sources;
    for (const auto& e : stdfs::directory_iterator(p.metadata.source_path))
      sources.push_back(e.path());
    ASSERT_EQ(sources.size(), 4u);
    std::sort(sources.begin(), sources.end());
    const stdfs::path last = sources.back();
    bool swapped = false;
    auto plant = [&] {
      swapped = true;
      stdfs::remove(last);
      if (c.swap == Swap::FileBeforeItsOpen)
        stdfs::create_hard_link(secret, last);
      else
        stdfs::create_symlink(secret, last);
    };
    if (c.swap != Swap::LinkAfterItsTake)
      fs::set_input_open_hook([&](const stdfs::path& opened) {
        if (!swapped && opened.filename() == last.filename()) plant();
      });
    auto result = generate(p.paths, engines, nullptr, [&](std::string_view message) {
      if (!swapped && c.swap == Swap::LinkAfterItsTake &&
          message.starts_with("正在建立画面链接或复制"))
        plant();
    });
    fs::set_input_open_hook({});
    ASSERT_TRUE(swapped);
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().display().find(c.refusal), std::string::npos)
          << result.error().display();
      if (c.swap != Swap::LinkAfterItsTake) {
        EXPECT_FALSE(stdfs::exists(p.paths.frames / "frame_000001.jpg"));
      }
      EXPECT_FALSE(stdfs::exists(p.paths.root / "final.ply"));
    } else {
      ASSERT_TRUE(result) << result.error().display();
      expect_published(p, *result);
    }
    // The photo folder itself (where this fixture keeps it, inside the project) holds the
    // planted file; nothing else may.
    for (auto it = stdfs::recursive_directory_iterator(p.paths.root);
         it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path() == p.metadata.source_path) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_symlink() && it->is_regular_file()) {
        EXPECT_NE(file_digest(it->path()), secret_digest) << it->path();
      }
    }
  }
}

TEST_F(PhotoSetRoad, APreparedSetIsReusedOnlyWhileItsCopiesHoldTheSameBytes) {
  make_photos(photos(), 5, false);
  auto p = create_photo_project(tmp.path() / "projects", photos());
  ASSERT_TRUE(generate(p.paths, engines));
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  auto reused = prepared_frames_from_checkpoint(p.paths, *state);
  ASSERT_TRUE(reused) << reused.error().display();
  ASSERT_TRUE(*reused);
  EXPECT_TRUE((*reused)->from_images);
  EXPECT_EQ((*reused)->image_format, "images");
  EXPECT_EQ((*reused)->frame_count, 5u);
  EXPECT_EQ(std::pair((*reused)->width, (*reused)->height), std::pair(160u, 120u));

  // A COLMAP copy replaced by other bytes: the set is prepared again, not trusted.
  const auto copy = p.paths.colmap_frames / "frame_000003.jpg";
  const auto other = engines::testing::read_text(p.paths.colmap_frames / "frame_000001.jpg");
  stdfs::remove(copy);
  engines::testing::write_text(copy, other);
  auto damaged = prepared_frames_from_checkpoint(p.paths, *state);
  ASSERT_TRUE(damaged) << damaged.error().display();
  EXPECT_FALSE(*damaged);
}

TEST_F(PhotoSetRoad, PhotosWithoutGpsEndTheStageAsAbsent) {
  make_photos(photos(), 6, false);
  auto p = create_photo_project(tmp.path() / "projects", photos());
  std::vector<std::string> logs;
  auto result = generate(p.paths, engines, &logs);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state && state->gps);
  EXPECT_EQ(state->gps->status, "absent");
  EXPECT_FALSE(state->gps->input_identity);
  auto manifest = read_manifest(p);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->records.empty());
  EXPECT_FALSE(manifest->origin);
  EXPECT_FALSE(has_line(logs, "[GPS] detected"));
}

TEST_F(PhotoSetRoad, EquirectangularPngsAreReconstructedFromTheirPanoramaCheckpoint) {
  make_photos(photos(), 4, false, "png", "512x256");
  auto p = create_photo_project(tmp.path() / "projects", photos(),
                                media::VideoProjection::Equirectangular);
  std::vector<std::string> logs;
  auto result = generate(p.paths, engines, &logs);
  ASSERT_TRUE(result) << result.error().display() << "\n"
                      << fmt::format("{}", fmt::join(logs, "\n"));
  expect_published(p, *result);
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state && state->panorama && state->panorama->image_sources);
  EXPECT_EQ(state->panorama->image_sources->size(), 4u);
  EXPECT_EQ(state->video_projection, media::VideoProjection::Equirectangular);
  ASSERT_TRUE(state->frames);
  EXPECT_EQ(state->frames->extracted_frames, 4u);
  EXPECT_EQ(engines::testing::read_text(p.paths.colmap / "panorama-camera.json"),
            state->panorama->to_bytes());
}

TEST_F(PhotoSetRoad, AnUndecidableImageKindIsRefusedBeforeAnythingIsPrepared) {
  // 2:1 photos without panorama metadata, projection left to detection.
  make_photos(photos(), 3, false, "png", "512x256");
  auto p = create_photo_project(tmp.path() / "projects", photos());
  auto result = generate(p.paths, engines);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::InvalidVideo);
  EXPECT_NE(result.error().display().find("无法判断图片类型"), std::string::npos);
  EXPECT_TRUE(engine_runs(tmp.path() / "calls.log").empty());
}

struct PhotoKill {
  const char* name;
  const char* running;
  const char* colmap_mode;
  const char* brush_mode;
  std::vector<const char*> finished;
  std::vector<const char*> rerun;
  bool gps_decided;  // the kill came after the GPS decision
};

void PrintTo(const PhotoKill& c, std::ostream* os) {
  *os << c.name;
}

class PhotoSetKill : public PhotoSetRoad, public ::testing::WithParamInterface<PhotoKill> {};

// Killed right after the photos were prepared, or in training after the GPS decision: the resume
// keeps the prepared photos (the same files) and the GPS records, and runs only what was left.
TEST_P(PhotoSetKill, ResumesWithoutPreparingOrAligningAgain) {
  const auto& c = GetParam();
  make_photos(photos(), 8, true);
  auto p = create_photo_project(tmp.path() / "projects", photos());
  const auto log = tmp.path() / "calls.log";
  ASSERT_TRUE(kill_generation_in(p, engines, log, c.running, c.colmap_mode, c.brush_mode))
      << "the stage never started";

  const auto frame = p.paths.frames / "frame_000001.jpg";
  const ino_t prepared = inode(frame);
  auto killed = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(killed);
  const auto manifest = p.paths.work / "gps" / "manifest.json";
  const std::string manifest_before =
      stdfs::exists(manifest) ? engines::testing::read_text(manifest) : "";

  stdfs::remove(log);
  std::vector<std::string> logs;
  auto result = generate(p.paths, engines, &logs);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  EXPECT_EQ(inode(frame), prepared);
  const auto runs = engine_runs(log);
  for (const char* r : c.finished) EXPECT_EQ(count_runs(runs, r), 0u) << r << " ran again";
  for (const char* r : c.rerun) EXPECT_EQ(count_runs(runs, r), 1u) << r;
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state && state->gps);
  EXPECT_EQ(state->gps->status, "fallback");
  if (c.gps_decided) {
    ASSERT_EQ(killed->gps->status, "fallback");
    EXPECT_EQ(*state->gps, *killed->gps);
    EXPECT_EQ(engines::testing::read_text(manifest), manifest_before);
    EXPECT_FALSE(has_line(logs, "[GPS] detected"));
  }
}

INSTANTIATE_TEST_SUITE_P(EachStage, PhotoSetKill,
                         ::testing::Values(PhotoKill{"AfterPreparation",
                                                     "colmap feature_extractor",
                                                     "hang-run=feature_extractor",
                                                     "",
                                                     {},
                                                     {"colmap feature_extractor",
                                                      "colmap exhaustive_matcher", "colmap mapper",
                                                      "brush_app"},
                                                     false},
                                           PhotoKill{"AfterGps",
                                                     "brush_app",
                                                     "",
                                                     "slow=2000",
                                                     {"colmap feature_extractor",
                                                      "colmap exhaustive_matcher", "colmap mapper"},
                                                     {"brush_app"},
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tz::pipeline::video_road::testing
