// The runner's blocking steps over real folders: the input count of an image folder, the best
// sparse model of a mapper output, the size check of new re-shoot images, and the output of a
// trainer candidate found on resume.
#include "pipeline/run/blocking/steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "engines/colmap/mapper/mapper_selection_record.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"
#include "sfm/gps/gps.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using colmap_test::write_file;

// Prefers the error's bare text, so that the tests can compare exact messages, and falls back to
// the display form when there is none.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// The PNG with the deflate stream of its first IDAT chunk scrambled and the chunk's CRC made
// right again, so that the file's structure stays sound.
std::string damaged_pixels(std::string png) {
  // Finds the chunk by its type field. In a PNG the four bytes before it hold the data length, and
  // the data and then the CRC follow it. The input must contain an IDAT chunk.
  const size_t type = png.find("IDAT");
  // The step through uint8_t matters where char is signed: a byte such as 0xFF would otherwise
  // widen to 0xFFFFFFFF and spoil the length.
  const auto byte = [&](size_t i) { return uint32_t(uint8_t(png[i])); };
  // The length is stored with its highest byte first, so the bytes 00 00 01 02 give 258.
  const uint32_t length =
      byte(type - 4) << 24 | byte(type - 3) << 16 | byte(type - 2) << 8 | byte(type - 1);
  // Skips the 4 type bytes and the 2-byte zlib header, then flips bits up to the end of the data.
  // With a length of 20, the 18 bytes from type + 6 to type + 23 change, while the header still
  // announces a valid stream.
  for (size_t i = type + 4 + 2; i < type + 4 + length; ++i) png[i] = char(png[i] ^ 0x5a);
  // A PNG chunk's CRC covers the type and the data but not the length field, hence length + 4
  // bytes starting at the type.
  const uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + type), length + 4));
  // Writes the CRC highest byte first, with shifts of 24, 16, 8 and 0. A stale CRC would let a
  // reader reject the chunk before it inflated anything.
  for (int k = 0; k < 4; ++k) png[type + 4 + length + k] = char(crc >> (24 - 8 * k));
  return png;
}

// Gives each test its own temporary project with an existing frames folder. Sparse models and
// trainer output are left to the tests, which can therefore also check what happens before a model
// exists.
class BlockingSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = project::ProjectPaths::existing(project::Uuid{}, dir / "project");
    stdfs::create_directories(paths.frames);
  }
  // Writes a sample model with the given number of registered images and 4 points. The tests vary
  // the image count, because that is what the selection compares.
  void model(const stdfs::path& folder, size_t images) {
    stdfs::create_directories(folder);
    ASSERT_TRUE(colmap_test::sample_model(images, 4, 2).write(folder));
  }
  colmap_test::TempDir dir;
  project::ProjectPaths paths;
};

TEST_F(BlockingSteps, CountsOnlyPlainImageFilesAndPicksTheModelThatRegistersMost) {
  using video_road::best_sparse_model;
  using video_road::best_sparse_model_with_input_count;
  using video_road::count_input_images;
  for (const char* name : {"A.JPG", "b.jpeg", "c.Png", "d.tif"})
    write_file(paths.frames / name, "x");
  // The link's target is a regular file with an accepted extension, so if e.jpg is left out, it is
  // because it is a link.
  write_file(dir / "elsewhere.jpg", "x");
  stdfs::create_symlink(dir / "elsewhere.jpg", paths.frames / "e.jpg");
  auto count = count_input_images(paths.frames);
  ASSERT_TRUE(count) << count.error().display();
  // A.JPG, b.jpeg and c.Png count, whatever the case of their extension; d.tif and the link do
  // not. The files hold just "x", so counting does not decode them.
  EXPECT_EQ(*count, 3u);

  const stdfs::path sparse = paths.colmap / "sparse";
  stdfs::create_directories(sparse);
  // With no model folder yet, both selections fail, each with its own wording, so the two texts
  // are checked separately.
  EXPECT_EQ(message(error_of(best_sparse_model(sparse, paths.frames))),
            "COLMAP 未生成完整的稀疏模型");
  EXPECT_EQ(message(error_of(best_sparse_model_with_input_count(sparse, 3))),
            "COLMAP did not produce a usable sparse model");

  // A tie keeps the earlier folder, even when the later one has more points; more registered
  // images win.
  model(sparse / "0", 3);
  stdfs::create_directories(sparse / "1");
  // Registers the same 3 images as folder 0 but has 9 points against 4, so a tie-break on points
  // would pick this one.
  ASSERT_TRUE(colmap_test::sample_model(3, 9, 2).write(sparse / "1"));
  auto tie = best_sparse_model(sparse, paths.frames);
  ASSERT_TRUE(tie) << tie.error().display();
  EXPECT_EQ(tie->folder, sparse / "0");
  // This count comes from the three accepted files in the frames folder; the other selection is
  // handed its count by the caller.
  EXPECT_EQ(tie->report.input_images, 3u);
  EXPECT_EQ(tie->report.registered_images, 3u);
  auto tie_counted = best_sparse_model_with_input_count(sparse, 3);
  ASSERT_TRUE(tie_counted) << tie_counted.error().display();
  EXPECT_EQ(tie_counted->folder, sparse / "0");
  // Replaces the model in folder 1 with one of 5 images, which now beats the 3 of folder 0
  // although it is the later folder.
  model(sparse / "1", 5);
  auto more = best_sparse_model_with_input_count(sparse, 6);
  ASSERT_TRUE(more) << more.error().display();
  EXPECT_EQ(more->folder, sparse / "1");
  EXPECT_EQ(more->report.registered_images, 5u);

  // The mapper's initialisation-selection record names the answer, also against a model that
  // registers more.
  auto assessed = engines::assess_model(sparse / "0", CancellationToken{});
  // Two layers are checked before the double dereference: that the assessment succeeded, and that
  // it holds a model.
  ASSERT_TRUE(assessed && *assessed);
  // The record is saved in the parent folder and describes folder 0. From here on both selections
  // must return folder 0 with its 3 images, although folder 1 registers 5.
  ASSERT_TRUE(engines::initialization_selection::save(sparse, **assessed, CancellationToken{}));
  for (auto chosen :
       {best_sparse_model_with_input_count(sparse, 6), best_sparse_model(sparse, paths.frames)}) {
    ASSERT_TRUE(chosen) << chosen.error().display();
    EXPECT_EQ(chosen->folder, sparse / "0");
  }

  // A lost job answers with its own text.
  pool::set_job_fault([](std::string_view name) {
    // Throws for the two selection jobs by name and lets other jobs run normally.
    if (name == video_road::kBestSparseModelJob ||
        name == video_road::kBestSparseModelWithInputCountJob)
      throw std::runtime_error("lost");
  });
  // The text of the exception is appended to a prefix that differs between the two selections, so
  // the cause stays readable in both.
  EXPECT_EQ(message(error_of(best_sparse_model(sparse, paths.frames))),
            "稀疏模型校验任务失败：lost");
  EXPECT_EQ(message(error_of(best_sparse_model_with_input_count(sparse, 3))),
            "Sparse model validation task failed: lost");
  // The fault would otherwise stay set and could answer the checks below with "lost" instead of
  // their own errors.
  pool::set_job_fault({});

  // An empty image folder reaches the selection with a count of 0.
  stdfs::path empty = dir / "empty";
  // An existing folder without images counts as 0 and is refused by the selection, even though
  // usable models and a record are present. A folder that does not exist already fails in the
  // count.
  stdfs::create_directories(empty);
  EXPECT_EQ(message(error_of(best_sparse_model(sparse, empty))),
            "Invalid Mapper input image count");
  EXPECT_FALSE(count_input_images(dir / "missing"));
}

TEST_F(BlockingSteps, RecoveredCandidateOutputUsesTheWorkOrdersModelAndThePly) {
  // Each case changes a default state through arrange and names the expected folder relative to
  // the project's colmap folder.
  struct Case {
    const char* name;
    std::function<void(project::PipelineStateFile&)> arrange;
    stdfs::path folder;
  };
  const std::vector<Case> cases = {
      {"ordinary", [](auto&) {}, "sparse"},
      {"reshoot with a full reconstruction",
       [](auto& s) {
         // The recipe is an optional inside another optional, so both are filled before the
         // reconstruction mode can be set.
         s.reshoot = project::ReshootState{};
         s.reshoot->recipe = project::ReshootRecipe{};
         s.reshoot->recipe->actual.reconstruction = project::ReconstructionMode::Full;
       },
       "sparse-full"},
      {"materials", [](auto& s) { s.inputs = json::Value::object(); }, "authoritative"},
      {"georeferenced materials",
       [](auto& s) {
         // Differs from the case before it only in the completed GPS checkpoint, which moves the
         // answer from the authoritative model to the georeferenced one.
         s.inputs = json::Value::object();
         s.gps = sfm::gps::Checkpoint::pending();
         s.gps->status = "complete";
       },
       "gps-v1/model"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps one arrangement from leaking into the next. Only paths are
    // compared, and none of these model folders has been created yet.
    project::PipelineStateFile s;
    c.arrange(s);
    EXPECT_EQ(work_order_sparse_folder(paths, s), paths.colmap / c.folder) << c.name;
  }

  for (int i = 0; i < 3; ++i) write_file(paths.frames / ("f" + std::to_string(i) + ".jpg"), "x");
  // The default state resolves to "sparse", so the model goes into its folder 0. Its 3 images and
  // 4 points are the registered_images and points3d expected below.
  model(paths.colmap / "sparse" / "0", 3);
  const stdfs::path candidate = paths.brush / "final.ply.tmp";
  write_file(candidate, splat::testing::gaussian_model(7).bytes());
  auto output = recovered_candidate_output(paths, project::PipelineStateFile{}, candidate);
  ASSERT_TRUE(output) << output.error().display();
  // The output names the final place in the project root, while the splat count and the file size
  // are read from the candidate in the trainer's folder.
  EXPECT_EQ(output->final_ply, paths.root / "final.ply");
  EXPECT_EQ(output->splat_count, 7u);
  EXPECT_EQ(output->file_size, stdfs::file_size(candidate));
  EXPECT_EQ(output->input_images, 3u);
  EXPECT_EQ(output->registered_images, 3u);
  EXPECT_EQ(output->points3d, 4u);

  // Spoils just the candidate; frames and sparse model stay valid, so the failure comes from
  // reading the PLY.
  write_file(candidate, "not a model");
  EXPECT_FALSE(recovered_candidate_output(paths, project::PipelineStateFile{}, candidate));
}

TEST_F(BlockingSteps, ImageDimensionsAreCheckedOnlyForThePrefixAndOnTheWholePicture) {
  const stdfs::path folder = paths.frames;
  write_file(folder / "frame_000001.png", project::testing::png(8, 8, 1));  // not checked
  write_file(folder / "reshoot_000001.png", project::testing::png(16, 12, 1));
  ASSERT_TRUE(validate_image_dimensions(folder, "reshoot_", 16, 12));

  // The width still matches and only the height differs, 9 against 12, so one wrong side is enough
  // to refuse the picture.
  write_file(folder / "reshoot_000002.png", project::testing::png(16, 9, 2));
  auto wrong = validate_image_dimensions(folder, "reshoot_", 16, 12);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      message(wrong.error()),
      fmt::format("补拍画面 {} 的分辨率为 16×9，需要与原项目保持 16×12", "reshoot_000002.png"));
  // Removed so that the next call meets a single faulty picture and its message cannot be about
  // this one.
  stdfs::remove(folder / "reshoot_000002.png");

  // A sound file structure over pixel data that does not inflate is a damaged picture: only a
  // whole decode finds it, the header walk does not.
  write_file(folder / "reshoot_000003.png", damaged_pixels(project::testing::png(16, 12, 3)));
  // The header still says 16×12, so the size comparison alone would accept this file.
  auto damaged = validate_image_dimensions(folder, "reshoot_", 16, 12);
  ASSERT_FALSE(damaged);
  // Only the beginning is compared, because the decoder's own reason follows the colon.
  EXPECT_TRUE(message(damaged.error())
                  .starts_with("补拍画面损坏 " + (folder / "reshoot_000003.png").string() + "："))
      << message(damaged.error());

  // Reuses the same file name with content that has no picture signature. This must be reported as
  // unrecognised, which is a different message from a damaged picture.
  write_file(folder / "reshoot_000003.png", "not a picture at all");
  auto unknown = validate_image_dimensions(folder, "reshoot_", 16, 12);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(message(unknown.error()).starts_with("无法识别补拍画面 "))
      << message(unknown.error());
}

}  // namespace
}  // namespace tz::pipeline
