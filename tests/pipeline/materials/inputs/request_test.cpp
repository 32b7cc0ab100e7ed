/*
 * Exercises GenerationInputs on real temporary files and JSON text. Requests are built in the
 * materials or colmap form, then resolved to canonical paths, listed for authorization, compared
 * with stored identities, or written out and read back. The fixtures create a fresh folder for
 * each test, so tests can add links, remove files and change times without affecting one another.
 * Most checks reduce a Status or Result to "ok" or its exact display text, which makes the wording
 * of the errors part of what is tested.
 */
#include "pipeline/materials/inputs/request.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/materials/inputs/support.h"
#include "record_round_trip.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline {
namespace {

using namespace testing;

// Members initialize in declaration order, so t must stay first: the later ones write files below
// its path and keep the path that the helper returns. The clip holds plain text and has an
// upper-case extension, so tests that accept it show that the extension check ignores case and
// that listing paths does not decode the video.
struct Tree {
  TempDir t;
  stdfs::path dir = t.path() / "set";
  stdfs::path a = png(dir / "a.png");
  stdfs::path b = png(dir / "b.png");
  stdfs::path video = file(t.path() / "clip.MP4", "not really a video");
};

TEST(GenerationInputsPaths, PrimaryPathCanonicalizedAndAuthorizedPathsOfMaterials) {
  Tree f;
  stdfs::create_symlink(f.dir, f.t.path() / "link");
  const auto list = file(f.t.path() / "loose" / "c.jpg");
  // The folder is reached through a link and a ".." step, and the image through a "." step, so the
  // spelling given differs from the canonical one. That lets the checks below tell which of the
  // two each method returns.
  auto request = GenerationInputs::materials(
      {material("v", InputSource::video(f.video)),
       material("d", InputSource::image_folder(f.t.path() / "link" / ".." / "link")),
       material("l", InputSource::images({f.t.path() / "loose" / "." / "c.jpg"}))});
  EXPECT_EQ(request.primary_path(), f.video);

  // canonicalized() returns a new request with ids and item order kept. The source request must
  // keep the user's spelling, because authorized_paths() is called on it next and reports both
  // forms.
  auto canonical = request.canonicalized();
  ASSERT_TRUE(canonical) << canonical.error().display();
  EXPECT_EQ(canonical->items[1].source.path, stdfs::canonical(f.dir));
  EXPECT_EQ(canonical->items[2].source.paths[0], stdfs::canonical(list));
  EXPECT_EQ(canonical->items[0].id, "v");
  EXPECT_EQ(request.items[1].source.path, f.t.path() / "link" / ".." / "link");  // unchanged

  auto paths = request.authorized_paths();
  ASSERT_TRUE(paths) << paths.error().display();
  const auto real = stdfs::canonical(f.dir);
  // Order matters in this comparison. Items follow the request: the video as given and then
  // canonical, the folder as given and then its images in name order below the real folder, the
  // listed image as given and then canonical. The clip's two entries stay even when both spellings
  // are equal.
  EXPECT_EQ(*paths, (std::vector<stdfs::path>{f.video, stdfs::canonical(f.video),
                                              f.t.path() / "link" / ".." / "link", real / "a.png",
                                              real / "b.png", f.t.path() / "loose" / "." / "c.jpg",
                                              stdfs::canonical(list)}));

  // An empty request has an empty primary path and canonicalizes without error, since there is
  // nothing to resolve. Listing paths and checking identities refuse it, so a caller cannot take
  // successful canonicalization as proof that there is input.
  GenerationInputs empty = GenerationInputs::materials({});
  EXPECT_EQ(empty.primary_path(), stdfs::path());
  EXPECT_TRUE(empty.canonicalized().has_value());
  EXPECT_EQ(text(empty.authorized_paths()), kPlain + "请输入视频文件或图片文件夹");
  EXPECT_EQ(text(empty.check_identities()), kPlain + "请输入视频文件或图片文件夹");
  EXPECT_EQ(GenerationInputs::materials({material("l", InputSource::images({}))}).primary_path(),
            stdfs::path());

  // Canonicalizing needs the file to exist, so a missing clip gives an Io error instead of an
  // unresolved path.
  auto missing = GenerationInputs::materials({material("v", InputSource::video("/no/such.mp4"))});
  EXPECT_TRUE(error_of(missing.canonicalized()).is(Error::Kind::Io));
}

TEST(GenerationInputsPaths, RefusesBadIdsRepeatsAndNonVideoExtensions) {
  Tree f;
  stdfs::create_symlink(f.a, f.t.path() / "alias.png");
  const std::string duplicate = kPlain + "素材存在重复输入，请移除重复项。";
  const auto folder = InputSource::image_folder(f.dir);
  // Bad ids and repeated inputs share one message. An id may have 128 characters but not 129, and
  // may not be empty, "__source" or used twice. Repeats are found after links are resolved:
  // alias.png points to a.png, which the folder item already supplies. That row reports the repeat
  // even though x.png was not created.
  struct Case {
    std::vector<MaterialInput> items;
    std::string expected;
  } cases[] = {
      {{material(std::string(128, 'x'), folder)}, "ok"},
      {{material(std::string(129, 'x'), folder)}, duplicate},
      {{material("", folder)}, duplicate},
      {{material("__source", folder)}, duplicate},
      {{material("m", folder), material("m", InputSource::video(f.video))}, duplicate},
      {{material("d", folder),
        material("l", InputSource::images({f.t.path() / "alias.png", f.t.path() / "x.png"}))},
       duplicate},
      {{material("l", InputSource::images({f.a, f.a}))}, duplicate},
      {{material("v", InputSource::video(f.t.path() / "clip.Mov"))},
       "文件读写失败："},  // passes the extension check, then its member is missing
      {{material("v", InputSource::video(f.t.path() / "clip.mkv"))},
       "不支持的文件路径：" + (f.t.path() / "clip.mkv").string()},
      {{material("v", InputSource::video(f.t.path() / "clip.mp4v"))},
       "不支持的文件路径：" + (f.t.path() / "clip.mp4v").string()},
      {{material("v", InputSource::video(f.t.path() / "clip"))},
       "不支持的文件路径：" + (f.t.path() / "clip").string()},
  };
  // Only the start of the text is compared, because the Io message goes on with details after its
  // prefix. The full text is printed on failure.
  for (const auto& c : cases) {
    const std::string got = text(GenerationInputs::materials(c.items).authorized_paths());
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
}

TEST(GenerationInputsIdentities, MaterialsWithIdentityNoticeEveryChange) {
  Tree f;
  // Takes the identity from the files as they are at the moment of the call. Each step below must
  // therefore call it after the previous change and before its own, or it would report an older
  // change.
  auto with_identity = [&] {
    MaterialInput m = material("d", InputSource::image_folder(f.dir));
    m.identity = *m.source.identity();
    return GenerationInputs::materials({m});
  };
  const std::string changed = kPlain + "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成";
  const GenerationInputs untouched = with_identity();
  EXPECT_EQ(text(untouched.check_identities()), "ok");

  const GenerationInputs before_add = with_identity();
  const auto c = png(f.dir / "c.png");
  EXPECT_EQ(text(before_add.check_identities()), changed);

  // This snapshot already includes c.png, so removing the file is a change even though the folder
  // returns to its first two images.
  const GenerationInputs before_remove = with_identity();
  stdfs::remove(c);
  EXPECT_EQ(text(before_remove.check_identities()), changed);

  const GenerationInputs before_resize = with_identity();
  // The new content is not a PNG, yet the expected result is the change message and not a decoding
  // error.
  file(f.a, "longer than a tiny png? no, but different in size");
  EXPECT_EQ(text(before_resize.check_identities()), changed);

  const GenerationInputs before_touch = with_identity();
  // The bytes of b.png stay the same and only its modification time moves, so this shows that time
  // is part of the identity.
  set_mtime(f.b, 1000);
  EXPECT_EQ(text(before_touch.check_identities()), changed);

  // Without an identity nothing is compared.
  auto plain = GenerationInputs::materials({material("d", InputSource::image_folder(f.dir))});
  EXPECT_EQ(text(plain.check_identities()), "ok");
}

// Writes a model and one PNG for each of its images. Fatal gtest assertions cannot be used in a
// constructor, so failures collect in ok and a test must assert it before using input. The camera
// size is set before the model is written, so that the stored 64×48 matches the PNGs.
struct ColmapTree {
  colmap_test::TempDir dir;
  sfm::Model model = colmap_test::sample_model(3, 4, 2);
  ColmapInput input;
  bool ok = true;
  ColmapTree() {
    model.cameras[0].width = 64;
    model.cameras[0].height = 48;
    ok = static_cast<bool>(model.write(dir / "sparse"));
    for (const auto& im : model.images)
      ok = ok && colmap_test::make_png(dir / "images" / im.name, 64, 48);
    input = {dir / "sparse", dir / "images", std::nullopt, std::nullopt};
  }
};

TEST(GenerationInputsPaths, ColmapFormListsFoldersDatabaseOrItsParentAndEveryImage) {
  ColmapTree f;
  ASSERT_TRUE(f.ok);
  ColmapInput in = f.input;
  // The database is relative and does not exist yet. Canonicalizing makes it absolute from the
  // working directory, while authorized_paths() lists its parent folder "not-yet" as given, in
  // third place after the model and image folders.
  in.database = stdfs::path("not-yet") / "database.db";
  auto request = GenerationInputs::colmap(in);
  EXPECT_EQ(request.primary_path(), f.dir / "sparse");

  auto canonical = request.canonicalized();
  ASSERT_TRUE(canonical) << canonical.error().display();
  EXPECT_EQ(*canonical->input.database, stdfs::current_path() / "not-yet" / "database.db");

  auto paths = request.authorized_paths();
  ASSERT_TRUE(paths) << paths.error().display();
  const auto images = stdfs::canonical(f.dir / "images");
  EXPECT_EQ(*paths,
            (std::vector<stdfs::path>{
                f.dir / "sparse", f.dir / "images", "not-yet", images / f.model.images[0].name,
                images / f.model.images[1].name, images / f.model.images[2].name}));

  in.database = f.dir / "sparse" / "cameras.bin";  // an existing file is listed itself
  EXPECT_EQ(GenerationInputs::colmap(in).authorized_paths()->at(2), in.database);
  // An empty path is a present value, unlike nullopt, and is refused instead of being treated as
  // no database.
  in.database = stdfs::path();
  EXPECT_TRUE(error_of(GenerationInputs::colmap(in).canonicalized()).is(Error::Kind::Io));

  // The model still names the deleted image, so listing fails as a whole and does not leave that
  // image out.
  stdfs::remove(f.dir / "images" / f.model.images[1].name);
  EXPECT_FALSE(GenerationInputs::colmap(f.input).authorized_paths().has_value());
}

TEST(GenerationInputsJson, ReadsEveryAcceptedFormAndRefusesTheRest) {
  const std::string materials =
      R"({"mode":"materials","items":[{"id":"m","source":{"kind":"video","path":"/v.mp4"},)"
      R"("identity":null,"projection":"auto","imageMatchingStrategy":"exhaustive",)"
      R"("cameraRelation":null,"confirmedSmallImages":false,"confirmedImageOrder":false,)"
      R"("frameRemovalFps":null}]})";
  const std::string colmap =
      R"({"mode":"colmap","input":{"model":"/m","images":"/i","database":null,"identity":null}})";
  // Each input is parsed and written again in compact form. Keys may come in another order,
  // omitted optional fields take their defaults, and arrays are read by position:
  // ["/m","/i","/d.db"] fills model, images and database and leaves identity null.
  struct Case {
    std::string in, out;
  } cases[] = {
      {materials, materials},
      {R"({"items":[{"id":"m","source":{"kind":"video","path":"/v.mp4"}}],"mode":"materials"})",
       materials},
      {R"(["materials",[["m",["video","/v.mp4"]]]])", materials},
      {colmap, colmap},
      {R"({"mode":"colmap","input":{"images":"/i","model":"/m"}})", colmap},
      {R"(["colmap",["/m","/i",null,null]])", colmap},
      {R"(["colmap",["/m","/i","/d.db"]])",
       R"({"mode":"colmap","input":{"model":"/m","images":"/i","database":"/d.db","identity":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tz::testing::round_trip<GenerationInputs>(c.in), c.out);

  // Parsing is strict: mode is case-sensitive, and unknown keys, repeated keys, missing required
  // fields, wrong array lengths and trailing text all fail with a Json error. The check after the
  // loop picks entry 7, the "note" row, by index, so new rows belong after it.
  const char* refused[] = {
      R"({"mode":"Materials","items":[]})",
      R"({"mode":"other","items":[]})",
      R"({"items":[]})",
      R"({"mode":"materials"})",
      R"({"mode":"materials","mode":"materials","items":[]})",
      R"({"mode":"materials","items":[],"items":[]})",
      R"({"mode":"materials","items":[],"input":{}})",
      R"({"mode":"materials","items":[],"note":1})",
      R"({"mode":"colmap","input":{"model":"/m","images":"/i","extra":1}})",
      R"({"mode":"colmap","input":{"model":"/m"}})",
      R"({"mode":"colmap","input":{"model":"/m","model":"/m","images":"/i"}})",
      R"(["colmap",["/m","/i",null,null,null]])",
      R"(["colmap",["/m"]])",
      R"([])",
      R"(["materials"])",
      R"(["materials",[],1])",
      R"(null)",
      R"("materials")",
      R"(3)",
      R"(true)",
      R"({"mode":"materials","items":[]} x)",
  };
  for (const char* r : refused) {
    auto g = GenerationInputs::from_text(r);
    EXPECT_FALSE(g.has_value()) << r;
    if (!g) {
      EXPECT_TRUE(g.error().is(Error::Kind::Json)) << r;
    }
  }
  EXPECT_NE(
      error_of(GenerationInputs::from_text(refused[7])).display().find("unknown field `note`"),
      std::string::npos);
}

TEST(GenerationInputsJson, WritersFixBytesAndValueKeyOrder) {
  auto request = GenerationInputs::colmap({"/m", "/i", std::nullopt, "id"});
  EXPECT_EQ(
      *request.to_compact(),
      R"({"mode":"colmap","input":{"model":"/m","images":"/i","database":null,"identity":"id"}})");
  // to_compact() keeps the field order model, images, database, identity, while to_value() sorts
  // keys by name, so the two texts differ. Reading the sorted value back still gives an equal
  // request.
  EXPECT_EQ(
      request.to_value().dump(),
      R"({"input":{"database":null,"identity":"id","images":"/i","model":"/m"},"mode":"colmap"})");
  EXPECT_EQ(*request.to_pretty(), request.to_json().pretty());
  auto reread = GenerationInputs::from_json(request.to_value());
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, request);

  // The byte 0xFE cannot occur in UTF-8, so this path has no JSON string form and writing reports
  // an error.
  auto bad = GenerationInputs::materials({material("m", InputSource::video("/\xfe.mp4"))});
  EXPECT_TRUE(error_of(bad.to_compact()).is(Error::Kind::Json));
}

TEST(GenerationInputsAuthorization, EveryReadPathMustLieInsideTheGrantedFolders) {
  Tree f;
  TempDir other;
  const auto outside = png(other.path() / "secret.png");
  // A link inside the granted folder that reaches out is a path the user never handed over.
  stdfs::create_symlink(outside, f.t.path() / "loose.png");
  // The root is canonical so that it can be compared with resolved paths even if the temporary
  // folder itself lies behind a link.
  const std::vector<stdfs::path> roots{stdfs::canonical(f.t.path())};
  auto inside = GenerationInputs::materials({material("d", InputSource::image_folder(f.dir))});
  EXPECT_TRUE(authorize_request(inside, roots).has_value());

  // One path that resolves outside the root refuses the whole request, although a.png is inside.
  auto reaching_out = GenerationInputs::materials(
      {material("l", InputSource::images({f.a, f.t.path() / "loose.png"}))});
  auto refused = authorize_request(reaching_out, roots);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "PATH_NOT_AUTHORIZED");

  // Both entries lie inside the root, so the different code shows that an invalid request is
  // reported apart from a path that was not granted.
  auto duplicate = GenerationInputs::materials({material("l", InputSource::images({f.a, f.a}))});
  EXPECT_EQ(error_of(authorize_request(duplicate, roots)).code, "TASK_ERROR");
}

}  // namespace
}  // namespace tz::pipeline
