#include "sfm/inputs/reshoot_snapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

#include <map>
#include <stdexcept>

#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "sfm/colmap_test_support.h"
#include "splat/ply_test_support.h"

namespace tz::sfm {
namespace {

using colmap_test::message_of;
using colmap_test::read_file;
using colmap_test::TempDir;
using colmap_test::write_file;
namespace stdfs = std::filesystem;

// A finished source project: two prepared images with COLMAP copies, one mask, a database, a
// binary sparse model and a trained model with degree-1 spherical harmonics.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "source";
    sfm::Model m = colmap_test::sample_model(2, 3, 2);
    m.images[0].name = "img_b.png";
    m.images[1].name = "Img_A.png";
    stdfs::create_directories(src / "sparse");
    ASSERT_TRUE(m.write(src / "sparse"));
    for (const char* name : {"img_b.png", "Img_A.png"}) {
      write_file(src / "frames" / name, std::string("frame ") + name);
      write_file(src / "colmap_frames" / name, std::string("colmap ") + name);
    }
    write_file(src / "masks" / "img_b.png.png", "mask");
    write_file(src / "database.db", "database bytes");
    write_file(src / "context.json", "{}");
    write_file(src / "model.ply", splat::testing::gaussian_model(5, 9).bytes());
    target = dir / "project" / "work" / "reshoot-snapshot-v3";
  }

  ReshootSnapshotBuilder builder() const {
    ReshootSnapshotBuilder b;
    b.root = target;
    for (const char* name : {"img_b.png", "Img_A.png"}) {
      b.asset({src / "frames" / name, stdfs::path("frames") / name, SnapshotAssetRole::Image});
      b.asset({src / "colmap_frames" / name, stdfs::path("colmap_frames") / name,
               SnapshotAssetRole::Other});
    }
    b.mask(src / "masks" / "img_b.png.png", "img_b.png.png")
        .asset({src / "context.json", "source/context.json", SnapshotAssetRole::Other})
        .model(src / "sparse")
        .database(src / "database.db")
        .source_ply(src / "model.ply")
        .coordinate_frame_id(" frame ")
        .source_project_id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    return b;
  }

  Result<ReshootSnapshotV3> build(const CancellationToken& cancel = {}) {
    return build_observed(builder(), target, {}, cancel);
  }

  // Every file below the source, with its contents.
  std::map<std::string, std::string> source_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(src))
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
  }

  size_t staging_folders() const {
    size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(target.parent_path()))
      if (e.path().filename().string().ends_with(".staging")) ++n;
    return n;
  }

  // Rewrites the manifest through `edit` (the snapshot's files are read-only).
  void edit_manifest(const std::function<void(json::Value&)>& edit) {
    const stdfs::path m = target / "snapshot.json";
    auto v = json::parse(read_file(m));
    ASSERT_TRUE(v);
    edit(*v);
    stdfs::permissions(m, stdfs::perms::owner_write, stdfs::perm_options::add);
    write_file(m, v->pretty());
  }

  TempDir dir;
  stdfs::path src, target;
};

TEST_F(SnapshotTest, BuildsAVerifiedReadOnlySnapshotAndLeavesTheSourceAlone) {
  const auto before = source_files();
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto s = build_observed(
      builder(), target, [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); },
      {});
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(source_files(), before);
  EXPECT_EQ(staging_folders(), 0u);

  // Sorted by role, then by path bytes (upper case first).
  std::vector<std::string> paths;
  for (const SnapshotAsset& a : s->assets) paths.push_back(a.relative_path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"frames/Img_A.png", "frames/img_b.png", "masks/img_b.png.png",
                                      "colmap/database.db", "colmap/sparse/cameras.bin",
                                      "colmap/sparse/images.bin", "colmap/sparse/points3D.bin",
                                      "training/init-source.ply", "colmap_frames/Img_A.png",
                                      "colmap_frames/img_b.png", "source/context.json"}));
  ASSERT_EQ(progress.size(), 11u);
  EXPECT_EQ(progress.back(), (std::pair<uint64_t, uint64_t>{11, 11}));
  EXPECT_EQ(s->coordinate_frame_id, " frame ");
  EXPECT_EQ(s->cameras.size(), 1u);
  EXPECT_EQ(s->registered_images.size(), 2u);
  EXPECT_FALSE(s->has_erp);
  ASSERT_TRUE(s->source_ply);
  EXPECT_EQ(s->source_ply->splat_count, 5u);
  EXPECT_EQ(s->source_ply->sh_degree, std::optional<uint8_t>(1));
  EXPECT_EQ(snapshot_image_names(*s), (std::vector<std::string>{"Img_A.png", "img_b.png"}));

  for (const auto& e : stdfs::recursive_directory_iterator(target)) {
    const auto perms = e.status().permissions();
    if (e.is_regular_file())
      EXPECT_EQ(perms & (stdfs::perms::owner_write | stdfs::perms::group_write |
                         stdfs::perms::others_write),
                stdfs::perms::none)
          << e.path();
    else
      EXPECT_NE(perms & stdfs::perms::owner_write, stdfs::perms::none) << e.path();
  }

  auto verified = verify_snapshot(target);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(*verified, *s);
  auto bound = load_bound_snapshot_metadata(target, s->content_identity);
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(message_of(error_of(load_bound_snapshot_metadata(target, std::string(64, '0')))),
            "Reshoot snapshot content identity does not match its manifest");

  // A second build of the unchanged source keeps the first snapshot.
  auto again = build();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->snapshot_id, s->snapshot_id);
  EXPECT_EQ(again->created_at, s->created_at);
  EXPECT_EQ(staging_folders(), 0u);

  // A changed source is refused rather than mixed into the snapshot.
  write_file(src / "database.db", "other database");
  auto changed = build();
  ASSERT_FALSE(changed);
  EXPECT_EQ(message_of(changed.error()),
            "Reshoot snapshot already exists with different source content");
  EXPECT_EQ(staging_folders(), 0u);
}

// The permission change is a blocking job: a lost one is the I/O error "background task failed"
// and the published folder stays, for the next build to take and make read-only.
TEST_F(SnapshotTest, ALostReadOnlyJobIsABackgroundTaskFailure) {
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  pool::set_job_fault([](std::string_view name) {
    if (name == kSnapshotReadOnlyJob) throw std::runtime_error("worker lost");
  });
  auto lost = build();
  pool::set_job_fault({});
  ASSERT_FALSE(lost);
  ASSERT_TRUE(lost.error().io_error()) << lost.error().display();
  EXPECT_EQ(lost.error().io_error()->message, "background task failed");
  ASSERT_TRUE(stdfs::exists(target / "snapshot.json"));
  EXPECT_NE(stdfs::status(target / "snapshot.json").permissions() & stdfs::perms::owner_write,
            stdfs::perms::none);
  auto again = build();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(stdfs::status(target / "snapshot.json").permissions() & stdfs::perms::owner_write,
            stdfs::perms::none);
}

// A build that cannot be published stays in its staging folder: when the rename fails (here the
// target is a file) and when a snapshot already at the target cannot be loaded. Neither target
// is touched.
TEST_F(SnapshotTest, AnUnpublishedBuildKeepsItsStagingFolder) {
  stdfs::create_directories(target.parent_path());
  write_file(target, "not a folder");
  auto onto_file = build();
  ASSERT_FALSE(onto_file);
  EXPECT_TRUE(onto_file.error().io_error()) << onto_file.error().display();
  EXPECT_EQ(staging_folders(), 1u);
  EXPECT_TRUE(stdfs::is_regular_file(target));
  stdfs::remove(target);

  stdfs::create_directories(target);
  write_file(target / "snapshot.json", "{");
  auto unloadable = build();
  ASSERT_FALSE(unloadable);
  EXPECT_EQ(staging_folders(), 2u);
  for (const auto& e : stdfs::directory_iterator(target.parent_path())) {
    if (e.path().filename().string().ends_with(".staging")) {
      EXPECT_TRUE(stdfs::is_regular_file(e.path() / "snapshot.json")) << e.path();
    }
  }
  std::ifstream kept(target / "snapshot.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{");
}

TEST_F(SnapshotTest, BuildRefusalsLeaveNoStagingFolder) {
  CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* what;
    std::function<void(ReshootSnapshotBuilder&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no model", [](ReshootSnapshotBuilder& b) { b.model_folder.reset(); },
       "Reshoot snapshot is missing a COLMAP model"},
      {"blank frame id", [](ReshootSnapshotBuilder& b) { b.coordinate_frame_id("  "); },
       "Reshoot snapshot coordinate frame id is empty"},
      {"case-folded duplicate",
       [&](ReshootSnapshotBuilder& b) {
         b.asset({src / "context.json", "FRAMES/img_b.png", SnapshotAssetRole::Image});
       },
       "Reshoot snapshot contains duplicate destination paths"},
  };
  for (const Case& c : cases) {
    ReshootSnapshotBuilder b = builder();
    c.change(b);
    auto r = build_observed(b, target, {}, {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(message_of(r.error()), c.message) << c.what;
    EXPECT_EQ(staging_folders(), 0u) << c.what;
    EXPECT_FALSE(stdfs::exists(target)) << c.what;
  }

  // A linked source file is refused even though it points at a regular file.
  stdfs::create_symlink(src / "context.json", src / "link.json");
  ReshootSnapshotBuilder linked = builder();
  linked.asset({src / "link.json", "other/link.json", SnapshotAssetRole::Other});
  auto r = build_observed(linked, target, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::UnsupportedPath));

  auto c = build_observed(builder(), target, {}, cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_EQ(message_of(error_of(build_observed(builder(), "", {}, {}))),
            "Reshoot snapshot path has no parent directory");
}

TEST_F(SnapshotTest, VerificationFindsEveryChange) {
  auto s = build();
  ASSERT_TRUE(s) << s.error().display();
  auto writable = [](const stdfs::path& p) {
    stdfs::permissions(p, stdfs::perms::owner_write, stdfs::perm_options::add);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
  };
  const stdfs::path frame = target / "frames" / "img_b.png";
  const std::string original = read_file(frame);
  const std::vector<Case> cases = {
      {"same size, one byte changed",
       [&] {
         writable(frame);
         std::string b = original;
         b[0] ^= 1;
         write_file(frame, b);
       },
       "Reshoot snapshot asset content has changed"},
      {"truncated",
       [&] {
         writable(frame);
         write_file(frame, original.substr(1));
       },
       "Reshoot snapshot asset is missing or changed"},
      {"replaced by a link to an identical file",
       [&] {
         write_file(dir / "copy.png", original);
         stdfs::remove(frame);
         stdfs::create_symlink(dir / "copy.png", frame);
       },
       "Reshoot snapshot asset is missing or changed"},
      {"upper-case digest in the manifest",
       [&] {
         edit_manifest([](json::Value& v) {
           auto* assets = v.find("assets");
           std::string h = assets->items()[0].find("sha256")->as_string();
           for (char& ch : h) ch = static_cast<char>(std::toupper(ch));
           assets->items()[0].set("sha256", h);
         });
       },
       "Reshoot snapshot asset content has changed"},
  };
  for (const Case& c : cases) {
    c.change();
    auto r = verify_snapshot(target);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(message_of(r.error()), c.message) << c.what;
    // Put the snapshot back as it was built.
    stdfs::remove(frame);
    write_file(frame, original);
    edit_manifest([&](json::Value& v) { v = s->to_json(); });
    ASSERT_TRUE(verify_snapshot(target)) << c.what;
  }

  // A cancelled token stops before the first file; the observer is never called.
  CancellationToken cancelled;
  cancelled.cancel();
  bool observed = false;
  auto r =
      verify_snapshot_observed(target, cancelled, [&](uint64_t, uint64_t) { observed = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(observed);

  // A link anywhere inside makes the read-only pass refuse the folder.
  stdfs::create_symlink(dir / "copy.png", target / "source" / "extra");
  EXPECT_EQ(message_of(error_of(make_snapshot_read_only(target))),
            "Reshoot snapshot contains an unsupported filesystem entry");
}

TEST_F(SnapshotTest, ManifestRefusals) {
  auto s = build();
  ASSERT_TRUE(s) << s.error().display();
  const json::Value good = s->to_json();
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
    std::string message;
  };
  auto asset = [](json::Value& v, size_t i) -> json::Value& {
    return v.find("assets")->items()[i];
  };
  const std::string invalid = "Reshoot snapshot manifest is invalid or unsupported";
  const std::string bad_asset = "Reshoot snapshot manifest contains an invalid asset";
  const std::vector<Case> cases = {
      {"version 2", [](json::Value& v) { v.set("version", 2); }, invalid},
      {"version 4", [](json::Value& v) { v.set("version", 4); }, invalid},
      {"no assets", [](json::Value& v) { v.set("assets", json::Value::array()); }, invalid},
      {"blank frame id", [](json::Value& v) { v.set("coordinateFrameId", "   "); }, invalid},
      {"63-digit identity", [](json::Value& v) { v.set("contentIdentity", std::string(63, 'a')); },
       invalid},
      {"unclean path",
       [&](json::Value& v) { asset(v, 0).set("relativePath", "frames//Img_A.png"); }, bad_asset},
      {"interior dot",
       [&](json::Value& v) { asset(v, 0).set("relativePath", "frames/./Img_A.png"); }, bad_asset},
      {"case-folded duplicate",
       [&](json::Value& v) { asset(v, 1).set("relativePath", "frames/IMG_A.png"); }, bad_asset},
      {"short digest", [&](json::Value& v) { asset(v, 0).set("sha256", "abc"); }, bad_asset},
      {"source PLY size differs", [](json::Value& v) { v.find("sourcePly")->set("fileSize", 1); },
       "Reshoot snapshot source PLY identity is inconsistent"},
      {"source PLY names an asset of another role",
       [](json::Value& v) { v.find("sourcePly")->set("relativePath", "colmap/database.db"); },
       "Reshoot snapshot source PLY identity is inconsistent"},
  };
  for (const Case& c : cases) {
    edit_manifest([&](json::Value& v) {
      v = good;
      c.edit(v);
    });
    auto r = load_snapshot(target);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(message_of(r.error()), c.message) << c.what;
  }

  // Unknown keys anywhere are skipped; a role with a capital letter and a missing key are the
  // reader's errors; a path that cannot be portable is the unsupported-path error.
  edit_manifest([&](json::Value& v) {
    v = good;
    v.set("extra", 1);
    asset(v, 0).set("note", "x");
    v.find("sourcePly")->set("shDegree", json::Value());
  });
  auto extra = load_snapshot(target);
  ASSERT_TRUE(extra) << extra.error().display();
  EXPECT_FALSE(extra->source_ply->sh_degree);
  edit_manifest([&](json::Value& v) {
    v = good;
    asset(v, 0).set("role", "Image");
  });
  EXPECT_TRUE(error_of(load_snapshot(target)).is(Error::Kind::Json));
  edit_manifest([&](json::Value& v) {
    v = good;
    asset(v, 0).set("relativePath", "../escape.png");
  });
  EXPECT_TRUE(error_of(load_snapshot(target)).is(Error::Kind::UnsupportedPath));
  edit_manifest([&](json::Value& v) {
    v = good;
    asset(v, 0).set("role", "transform");
  });
  EXPECT_TRUE(load_snapshot(target));
}

TEST(PortableRelativePath, CleanFormsAndRefusals) {
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"frames/a.png", "frames/a.png"},
           {"frames//a.png", "frames/a.png"},
           {"frames/./a.png", "frames/a.png"},
           {"frames/a/", "frames/a"},
           {".hidden/a", ".hidden/a"},
       }) {
    auto r = portable_relative_path(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  for (const char* bad : {"", "/frames/a", "./a", "a/../b", "..", "a\\b", "c:/a", "a\nb"}) {
    auto r = portable_relative_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(Error::Kind::UnsupportedPath)) << bad;
  }
  EXPECT_EQ(value_of(portable_relative_path(std::string("bad\xff.png"))), "bad\xEF\xBF\xBD.png");
}

TEST(GaussianShDegree, FromTheRestProperties) {
  TempDir dir;
  auto degree = [&](size_t rest_from, size_t rest_to) {
    std::vector<std::string> props = {"x", "y", "z"};
    for (size_t i = rest_from; i < rest_to; ++i) props.push_back("f_rest_" + std::to_string(i));
    write_file(dir / "m.ply", splat::testing::ply_header(props, 1));
    return gaussian_sh_degree(dir / "m.ply");
  };
  using D = std::optional<uint8_t>;
  EXPECT_EQ(value_of(degree(0, 0)), D(0));
  EXPECT_EQ(value_of(degree(0, 9)), D(1));
  EXPECT_EQ(value_of(degree(0, 24)), D(2));
  EXPECT_EQ(value_of(degree(0, 45)), D(3));
  EXPECT_EQ(value_of(degree(1, 10)), D());
  EXPECT_EQ(value_of(degree(0, 15)), D());

  // The size limit counts every header byte up to and including the end_header line.
  auto sized = [&](size_t total) {
    const std::string end = "end_header\n";
    std::string head = "ply\ncomment ";
    head += std::string(total - head.size() - 1 - end.size(), 'x') + "\n" + end;
    write_file(dir / "big.ply", head + "rows");
    return gaussian_sh_degree(dir / "big.ply");
  };
  EXPECT_TRUE(sized(262'144));
  EXPECT_EQ(message_of(error_of(sized(262'145))), "PLY header is too large");
  write_file(dir / "open.ply", "ply\nproperty float x\n");
  EXPECT_EQ(message_of(error_of(gaussian_sh_degree(dir / "open.ply"))),
            "PLY is missing end_header");
  write_file(dir / "bad.ply", "ply\ncomment \xff\nend_header\n");
  EXPECT_TRUE(error_of(gaussian_sh_degree(dir / "bad.ply")).is(Error::Kind::Io));
}

// The identities are digests of exact bytes: the expected values were computed with sha256sum
// over the texts in the comments.
TEST(SnapshotIdentities, AreDigestsOfExactBytes) {
  const std::string a(64, 'a');
  // [[{"role":"image","relativePath":"frames/a.png","sha256":"aaa…","fileSize":3}],
  //  [{"id":1,"modelId":1,"model":"PINHOLE","width":640,"height":480,
  //    "params":[500.0,1e-7,320.5,1e16]}],
  //  [{"id":7,"cameraId":1,"name":"a\"/é\u0001\t.png"}],null]
  EXPECT_EQ(snapshot_content_identity({{SnapshotAssetRole::Image, "frames/a.png", a, 3}},
                                      {{1, 1, "PINHOLE", 640, 480, {500.0, 1e-7, 320.5, 1e16}}},
                                      {{7, 1, "a\"/é\x01\t.png"}}, std::nullopt),
            "629e7d7880fd0d646860667bf201920541f9fe7a64ea5eee930d9e49320edac7");
  // [[],[],[],{"relativePath":"training/init-source.ply","sha256":"bbb…","fileSize":10,
  //  "splatCount":2,"shDegree":null}]
  EXPECT_EQ(
      snapshot_content_identity(
          {}, {}, {}, SnapshotPly{"training/init-source.ply", std::string(64, 'b'), 10, 2, {}}),
      "0051c1409255ae56064afdb05e3509b274cf9faa24e0148150df056eddaec18d");

  // The tag alone, then the tag followed by path and digest of each sparse model file.
  EXPECT_EQ(coordinate_frame_identity({{SnapshotAssetRole::Image, "frames/a.png", a, 3}}),
            "colmap-sha256:ee07afd0b7fdff6aaecb39e86ba71a6f11610ceda8e5835d0bd51120091acab5");
  const std::vector<SnapshotAsset> model = {
      {SnapshotAssetRole::SparseModel, "colmap/sparse/cameras.bin", std::string(64, 'c'), 1},
      {SnapshotAssetRole::Image, "frames/a.png", a, 3},
      {SnapshotAssetRole::SparseModel, "colmap/sparse/images.bin", std::string(64, 'd'), 1}};
  EXPECT_EQ(coordinate_frame_identity(model),
            "colmap-sha256:2208aa6ce0f987ae900c7e8f6583c278aa6d8a0e715807b57428dfd419302952");
  EXPECT_NE(coordinate_frame_identity({model[2], model[1], model[0]}),
            coordinate_frame_identity(model));
}

}  // namespace
}  // namespace tz::sfm
