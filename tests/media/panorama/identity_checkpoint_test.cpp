/*
 * Checks how a panorama source, either a video file or a folder of images, is identified, analysed
 * and recorded in a checkpoint. Two kinds of hash are kept apart: the fingerprint covers file
 * contents, while the source identity covers path, inode, size and times and so notices a swap
 * without reading the data. Expected digests are rebuilt here field by field, which pins the byte
 * layout. Size rules turn quality and source width into working dimensions, and the checkpoint
 * joins those sizes with content hashes and optional records of where the images came from.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "image/metadata/inspect.h"
#include "media/panorama/checkpoint.h"
#include "media/panorama/frames/folder.h"
#include "media/panorama/identity.h"
#include "media/panorama/pano_support.h"

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;
using presets::Quality;
using testing::TempDir;

// Sets access and modification time alike, in whole seconds; negative values mean before 1970. An
// ASSERT in this helper ends only the helper, so the calling test would carry on after a failure.
void set_mtime(const stdfs::path& p, time_t seconds) {
  struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(Fingerprint, ContentAndCancellation) {
  TempDir dir;
  auto empty = dir.path() / "empty";
  testing::write_bytes(empty, "");
  EXPECT_EQ(panorama::fingerprint(empty).value(), crypto::sha256_hex(""));
  std::string big(200000, 'x');
  testing::write_bytes(dir.path() / "big", big);
  EXPECT_EQ(panorama::fingerprint(dir.path() / "big").value(), crypto::sha256_hex(big));
  CancellationToken token;
  token.cancel();
  // The file is empty, so this shows that a cancelled token is noticed even when there is no data
  // to read.
  auto c = panorama::fingerprint_cancellable(empty, token);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
  EXPECT_TRUE(error_of(panorama::fingerprint(dir.path() / "none")).is(Error::Kind::Io));
}

TEST(SourceIdentity, FilesFollowPathsAndTimes) {
  TempDir dir;
  auto f = dir.path() / "a.mp4";
  testing::write_bytes(f, "video");
  set_mtime(f, 1700000000);
  stdfs::create_symlink(f, dir.path() / "link.mp4");
  auto id = panorama::source_identity(f).value();
  // The path is resolved before hashing, so a symlink or a "." component leads to the same
  // identity. A copy with equal bytes and time still differs, because its path and inode do.
  EXPECT_EQ(panorama::source_identity(dir.path() / "link.mp4").value(), id);
  EXPECT_EQ(panorama::source_identity(dir.path() / "." / "a.mp4").value(), id);
  stdfs::copy_file(f, dir.path() / "copy.mp4");
  set_mtime(dir.path() / "copy.mp4", 1700000000);
  EXPECT_NE(panorama::source_identity(dir.path() / "copy.mp4").value(), id);

  // The digest is defined over path text, u64 device, u64 inode, u64 size, u128 nanoseconds and
  // the change time the file identity holds (u64 nanoseconds; none for a file only we may write).
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  crypto::Sha256 h;
  h.update(stdfs::canonical(f).string());
  h.update_u64_le(static_cast<uint64_t>(st.st_dev));
  h.update_u64_le(static_cast<uint64_t>(st.st_ino));
  h.update_u64_le(5);
  // The 128-bit nanosecond value goes in as two little-endian halves, low half first. 1.7e18 fits
  // in 64 bits, so the high half is 0.
  h.update_u64_le(1700000000ull * 1000000000ull);
  h.update_u64_le(0);
  h.update_u64_le(static_cast<uint64_t>(fs::FileIdentity::of(st).changed_ns));
  EXPECT_EQ(id, h.finish_hex());

  // Another file of the same size, given the same name and modification time, is not the one
  // analysed.
  const auto swapped = dir.path() / "swapped.mp4";
  // "other" has five bytes like "video", so path, size and modification time all match and the
  // inode is what tells the files apart.
  testing::write_bytes(swapped, "other");
  set_mtime(swapped, 1700000000);
  stdfs::rename(f, dir.path() / "kept.mp4");
  stdfs::rename(swapped, f);
  EXPECT_NE(panorama::source_identity(f).value(), id);
  stdfs::rename(f, swapped);
  stdfs::rename(dir.path() / "kept.mp4", f);
  // A rename can update a file's change time on common file systems. The identity still returns to
  // its first value because a file only we may write contributes no change time.
  EXPECT_EQ(panorama::source_identity(f).value(), id);

  // A new modification time alters the identity but not the fingerprint, which depends on contents
  // alone.
  auto fingerprint = panorama::fingerprint(f).value();
  set_mtime(f, 1700000001);
  EXPECT_NE(panorama::source_identity(f).value(), id);
  EXPECT_EQ(panorama::fingerprint(f).value(), fingerprint);

  // The time is hashed as an unsigned count since 1970, so an earlier one is reported as an error
  // instead of wrapping round.
  set_mtime(f, -100);
  auto before = panorama::source_identity(f);
  ASSERT_FALSE(before);
  EXPECT_EQ(*before.error().text(), "second time provided was later than self");
  EXPECT_TRUE(error_of(panorama::source_identity(dir.path() / "nothing")).is(Error::Kind::Io));
}

TEST(SourceIdentity, FoldersHashListedImagesInNaturalOrder) {
  TempDir dir;
  auto folder = dir.path() / "imgs";
  stdfs::create_directory(folder);
  // A folder without images hashes to its resolved path alone.
  crypto::Sha256 empty;
  empty.update(stdfs::canonical(folder).string());
  EXPECT_EQ(panorama::source_identity(folder).value(), empty.finish_hex());

  // Natural order puts 2.jpg before 10.jpg, where plain text order would reverse them. The
  // contents are not real JPEG data, so listing for the identity goes by file name.
  testing::write_bytes(folder / "10.jpg", "ten");
  testing::write_bytes(folder / "2.jpg", "2");
  set_mtime(folder / "10.jpg", 1000);
  set_mtime(folder / "2.jpg", 2000);
  crypto::Sha256 h;
  h.update(stdfs::canonical(folder).string());
  for (auto [name, size, secs] : {std::tuple{"2.jpg", 1, 2000}, std::tuple{"10.jpg", 3, 1000}}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
    // Entries add their bare name, since the folder path was hashed once at the start. The
    // remaining fields follow the same layout as for a single file.
    h.update_field(name);
    h.update_u64_le(static_cast<uint64_t>(st.st_dev));
    h.update_u64_le(static_cast<uint64_t>(st.st_ino));
    h.update_u64_le(size);
    h.update_u64_le(uint64_t(secs) * 1000000000ull);
    h.update_u64_le(0);
    h.update_u64_le(static_cast<uint64_t>(fs::FileIdentity::of(st).changed_ns));
  }
  auto id = image_projection::source_identity(folder).value();
  EXPECT_EQ(id, h.finish_hex());
  // Adding a file changes the folder's own modification time, so the unchanged identity also shows
  // that this time is not hashed.
  testing::write_bytes(folder / "notes.txt", "ignored");
  EXPECT_EQ(image_projection::source_identity(folder).value(), id);
  set_mtime(folder / "2.jpg", 2001);
  EXPECT_NE(image_projection::source_identity(folder).value(), id);
  EXPECT_EQ(panorama::training_cache_signature(1, Quality::High, 48), R"([1,"high",48])");
}

TEST(PanoramaSizes, RuleAndGuards) {
  // Values are width, height and face size, each half the one before: 1001 drops to 1000, then 500
  // and 250. The last argument lifts the 4096 cap for High, while Fast stays at 2048 either way.
  EXPECT_EQ(panorama_sizes(Quality::Fast, 1001, false), (PanoramaSizes{1000, 500, 250}));
  EXPECT_EQ(panorama_sizes(Quality::Balanced, 3000, false), (PanoramaSizes{3000, 1500, 750}));
  EXPECT_EQ(panorama_sizes(Quality::High, 7680, false), (PanoramaSizes{4096, 2048, 1024}));
  EXPECT_EQ(panorama_sizes(Quality::High, 7680, true), (PanoramaSizes{7680, 3840, 1920}));
  EXPECT_EQ(panorama_sizes(Quality::Fast, 3840, true), (PanoramaSizes{2048, 1024, 512}));

  // Six faces per image must fit a 32-bit count: 715827882 * 6 = 4294967292 fits, and one more
  // image gives 4294967298, which does not.
  EXPECT_TRUE(validate_cache_size(715827882, 0, 0, 0));
  EXPECT_FALSE(validate_cache_size(715827883, 0, 0, 0));
  // Here the face count, about 2.29 billion, is well within 32 bits, so it is the total size that
  // limits the images. 381774870 is the last count accepted at these dimensions.
  EXPECT_TRUE(validate_cache_size(381774870, 65536, 65536, 16384));
  auto over = validate_cache_size(381774871, 65536, 65536, 16384);
  ASSERT_FALSE(over);
  EXPECT_TRUE(image::is_unsupported_panorama(over.error()));

  // 16384 * 8192 pixels at 4 bytes each is exactly 512 MiB, so the limit itself is allowed. Zero
  // dimensions are refused with the same message as oversized ones.
  EXPECT_TRUE(validate_training_cache_size(1, 16384, 8192, 4096));
  EXPECT_EQ(message_of(validate_training_cache_size(1, 16386, 8193, 4096)),
            "Panorama image exceeds the 512 MiB decode limit");
  EXPECT_EQ(message_of(validate_training_cache_size(1, 0, 0, 0)),
            "Panorama image exceeds the 512 MiB decode limit");
  // A face side of 2^32 squares to 2^64, one past the largest 64-bit value, and must be caught
  // before it wraps to 0.
  EXPECT_EQ(message_of(validate_training_cache_size(1, 4, 2, uint64_t{1} << 32)),
            "Panorama cache size overflow");
  EXPECT_EQ(message_of(validate_training_cache_size(715827883, 4, 2, 1)),
            "Panorama image count overflow");
}

TEST(NewForPolicy, VideoCheckpoints) {
  TempDir dir;
  auto video = dir.path() / "v.mp4";
  // The file holds plain text because the dimensions come from the facts passed in; the file
  // itself supplies only the content hash.
  testing::write_bytes(video, "frames");
  VideoInfo facts;
  facts.width = 3840;
  CancellationToken token;
  auto c = new_for_policy(video, Quality::Fast, facts, token, false).value();
  EXPECT_EQ(c.to_bytes(),
            R"({"version":1,"sourceSha256":")" + crypto::sha256_hex("frames") +
                R"(","sfmWidth":2048,"sfmHeight":1024,"faceSize":512,"fieldOfViewDegrees":92.0})");
  // Trailing white space is accepted when reading back, but any other trailing text is refused.
  EXPECT_EQ(PanoramaCheckpoint::from_bytes(c.to_bytes() + " \n").value(), c);
  EXPECT_FALSE(PanoramaCheckpoint::from_bytes(c.to_bytes() + "x"));

  // 16384 wide lands exactly on the decode limit and 16386 passes it. Without the last flag the
  // same source is capped to 4096, so it is accepted.
  facts.width = 16384;
  EXPECT_TRUE(new_for_policy(video, Quality::High, facts, token, true));
  facts.width = 16386;
  EXPECT_EQ(message_of(new_for_policy(video, Quality::High, facts, token, true)),
            "Panorama image exceeds the 512 MiB decode limit");
  EXPECT_EQ(new_for_policy(video, Quality::High, facts, token, false).value().sfm_width, 4096u);
  // Width 3 becomes 2, height 1 and face size 0, which cannot be used.
  facts.width = 3;
  EXPECT_FALSE(new_for_policy(video, Quality::Fast, facts, token, false));
  token.cancel();
  // A valid width is restored so that the error can only come from the cancelled token.
  facts.width = 3840;
  EXPECT_TRUE(error_of(new_for_policy(video, Quality::Fast, facts, token, false)).is_cancelled());
}

// Gives each test a folder of two 256x128 JPEGs with full panorama metadata. The folder sits one
// level below the temporary directory, leaving room beside it for image-origins.json.
class PanoramaFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path() / "source";
    stdfs::create_directory(folder);
    auto xmp = testing::xmp_app1(testing::gpano_attributes(testing::full_erp_props(256, 128)));
    testing::write_jpeg(folder / "a.jpg", 256, 128, {xmp}, "red");
    testing::write_jpeg(folder / "b.jpg", 256, 128, {xmp}, "green");
  }
  TempDir dir;
  stdfs::path folder;
  CancellationToken token;
};

TEST_F(PanoramaFolder, AnalysisVerdicts) {
  auto a = analyze_impl(folder, false);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_TRUE(a->detection.confirmed_erp);
  EXPECT_TRUE(a->detection.supported_erp);
  EXPECT_FALSE(a->detection.requires_choice);
  EXPECT_EQ(a->detection.source_identity, image_projection::source_identity(folder).value());
  EXPECT_EQ(a->info.image_count, 2u);
  EXPECT_EQ(a->images[1].path.filename(), "b.jpg");

  // The third image differs in size and has no metadata. The strict call names the file and both
  // sizes; the permissive one succeeds but withdraws support and asks for a choice, reporting the
  // width of the first image.
  testing::write_jpeg(folder / "c.jpg", 128, 64, {});
  auto mixed = analyze_impl(folder, false);
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().display().find("c.jpg 为 128×64，预期 256×128"), std::string::npos);
  auto allowed = analyze_impl(folder, true);
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(allowed->detection.supported_erp);
  EXPECT_TRUE(allowed->detection.requires_choice);
  EXPECT_EQ(allowed->info.width, 256u);

  // Both are removed so that a single image remains, one below the minimum of two.
  stdfs::remove(folder / "b.jpg");
  stdfs::remove(folder / "c.jpg");
  auto one = analyze_impl(folder, false);
  ASSERT_FALSE(one);
  EXPECT_EQ(*one.error().text(), "图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片");
}

TEST_F(PanoramaFolder, ManyImagesOnFourWorkers) {
  for (int i = 0; i < 9; ++i)
    stdfs::copy_file(folder / "a.jpg", folder / fmt::format("m{}.jpg", i));
  // Sorted, the files are a, b, m0 to m8, which puts m5 at index 7; results must keep that order
  // however the work is divided. One image without metadata is enough to lose confirmation for the
  // whole folder, though its 2:1 shape keeps it supported.
  testing::write_jpeg(folder / "m5.jpg", 256, 128, {});  // no XMP: only a clue
  auto a = analyze_impl(folder, false).value();
  EXPECT_EQ(a.images.size(), 11u);
  EXPECT_EQ(a.images[0].path.filename(), "a.jpg");
  EXPECT_EQ(a.images[7].path.filename(), "m5.jpg");
  EXPECT_FALSE(a.detection.confirmed_erp);
  EXPECT_TRUE(a.detection.requires_choice);
  EXPECT_TRUE(a.detection.supported_erp);
}

TEST_F(PanoramaFolder, CheckpointMappingsAndOrigins) {
  auto c = checkpoint_for_policy(folder, Quality::Fast, token, false);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(c->image_sources);
  ASSERT_EQ(c->image_sources->size(), 2u);
  const auto& second = (*c->image_sources)[1];
  EXPECT_EQ(second.source_image_index, 1u);
  // The prepared name is the zero-based source index padded to ten digits, so index 1 gives
  // 0000000001.
  EXPECT_EQ(second.prepared_name, "frame_0000000001.png");
  EXPECT_EQ(second.source_name, "b.jpg");
  EXPECT_EQ(second.source_sha256, panorama::fingerprint(folder / "b.jpg").value());
  EXPECT_FALSE(second.original);
  // An absent origin is left out of the JSON entirely, not written as null.
  EXPECT_EQ(second.to_json().find("original"), nullptr);
  EXPECT_EQ((PanoramaSizes{c->sfm_width, c->sfm_height, c->face_size}),
            (PanoramaSizes{256, 128, 64}));

  // The folder's content hash runs over the images in order, taking for each the name as a field,
  // the hash as hex text and a single byte of 1.
  crypto::Sha256 digest;
  for (const auto& m : *c->image_sources) {
    digest.update_field(m.source_name);
    digest.update(m.source_sha256);
    uint8_t o = 1;
    digest.update(&o, 1);
  }
  EXPECT_EQ(c->source_sha256, digest.finish_hex());
  EXPECT_EQ(PanoramaCheckpoint::from_bytes(c->to_bytes()).value(), *c);

  // Only a.jpg has an entry, so a partial map is enough. Origins leave source_sha256 alone but do
  // count in checkpoint equality. The nanoseconds stay text because 19 digits exceed what a double
  // can hold exactly.
  ImageOrigins origins{{"a.jpg", {"/orig/a.jpg", 10, "1700000000000000001"}}};
  testing::write_bytes(dir.path() / "image-origins.json", origins_to_pretty_json(origins));
  auto with = checkpoint_for_policy(folder, Quality::Fast, token, false).value();
  ASSERT_TRUE((*with.image_sources)[0].original);
  EXPECT_EQ((*with.image_sources)[0].original->modified_nanos, "1700000000000000001");
  EXPECT_EQ(with.source_sha256, c->source_sha256);
  EXPECT_NE(with, *c);
  auto other = with;
  (*other.image_sources)[0].original->modified_nanos = "1700000000000000002";
  EXPECT_NE(other, with);

  testing::write_bytes(dir.path() / "image-origins.json", "[]");
  EXPECT_TRUE(
      error_of(checkpoint_for_policy(folder, Quality::Fast, token, false)).is(Error::Kind::Json));
  // This is 16 MiB plus one byte of blanks. It is reported as unsupported rather than as bad JSON,
  // so the size is checked before parsing.
  testing::write_bytes(dir.path() / "image-origins.json", std::string(16777217, ' '));
  EXPECT_TRUE(image::is_unsupported_panorama(
      error_of(checkpoint_for_policy(folder, Quality::Fast, token, false))));
  stdfs::remove(dir.path() / "image-origins.json");
  // A directory under that name is treated as having no origins file, so the checkpoint still
  // succeeds.
  stdfs::create_directory(dir.path() / "image-origins.json");
  EXPECT_TRUE(checkpoint_for_policy(folder, Quality::Fast, token, false));

  // Cancelled last, because every call in this test shares the fixture's token.
  token.cancel();
  EXPECT_TRUE(error_of(checkpoint_for_policy(folder, Quality::Fast, token, false)).is_cancelled());
}

TEST(OriginsJson, PrettySortedForm) {
  // Entries are given out of order to show that the text comes out sorted by name.
  ImageOrigins o{{"b.jpg", {"/x/b.jpg", 2, "5"}}, {"a.jpg", {"/x/a.jpg", 1, "4"}}};
  std::string text = origins_to_pretty_json(o);
  EXPECT_LT(text.find("a.jpg"), text.find("b.jpg"));
  EXPECT_EQ(origins_from_json(text).value(), o);
  EXPECT_EQ(origins_to_pretty_json({}), "{}");
}

TEST(OriginsJson, ARepeatedNameTakesItsLaterIdentityAndRecordsStayStrict) {
  const OriginalImageIdentity old_one{"/x/old.jpg", 1, "4"};
  const OriginalImageIdentity new_one{"/x/new.jpg", 2, "5"};
  const OriginalImageIdentity b{"/x/b.jpg", 3, "6"};
  const std::string first = origins_to_pretty_json({{"a.jpg", old_one}});
  const std::string later = origins_to_pretty_json({{"a.jpg", new_one}, {"b.jpg", b}});
  // Joins the two objects into one by dropping the first one's closing brace and the second one's
  // opening brace, which leaves "a.jpg" in it twice. The later entry must win.
  const std::string text =
      first.substr(0, first.rfind('}')) + "," + later.substr(later.find('{') + 1);
  auto read = origins_from_json(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (ImageOrigins{{"a.jpg", new_one}, {"b.jpg", b}}));

  // Inside one identity a repeated field is still an error.
  auto nested = origins_from_json(
      R"({"a.jpg":{"path":"/x/a.jpg","path":"/x/b.jpg","size":1,"modified_nanos":"4"}})");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().display().find("duplicate field `path`"), std::string::npos);
}

}  // namespace
}  // namespace tz::media
