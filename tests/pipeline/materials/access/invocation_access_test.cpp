// Invocation access: which outside paths an invocation may read, with real folders and links.
#include <gtest/gtest.h>

#include "pipeline/materials/access/invocation_access.h"
#include "project/test_env.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;

class Access : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Roots are compared in canonical form, so a temporary folder that itself lies behind a link
    // would otherwise make every check below fail.
    root = stdfs::canonical(dir) / "allowed";
    outside = stdfs::canonical(dir) / "outside";
    stdfs::create_directories(root / "images");
    stdfs::create_directories(outside);
    write(root / "images" / "a.png", project::testing::png(4, 4, 1));
    write(outside / "secret.png", project::testing::png(4, 4, 2));
  }
  // Turns a result into text so that a failed expectation shows which refusal was given. It
  // dereferences the error's text, so it suits only errors that carry one.
  static std::string refusal(const Status& s) { return s ? "admitted" : *s.error().text(); }

  stdfs::path root, outside;
};

constexpr const char* kNotAuthorized = "PATH_NOT_AUTHORIZED: 素材路径不在设置中授权的目录内";
constexpr const char* kInvalid = "INVALID_PATH: 输入不存在或不可访问";

TEST_F(Access, RootsAdmitWhatLiesBelowThemOnly) {
  // Without roots nothing is admitted, yet a missing path is still reported as invalid rather than
  // unauthorized, so existence is settled before the roots are consulted.
  EXPECT_EQ(refusal(InvocationAccess().authorize(root)), kNotAuthorized);
  EXPECT_EQ(refusal(InvocationAccess().authorize(root / "missing")), kInvalid);
  InvocationAccess access({root});
  EXPECT_EQ(refusal(access.authorize(root / "images" / "a.png")), "admitted");
  EXPECT_EQ(refusal(access.authorize(outside / "secret.png")), kNotAuthorized);
  // A link inside a root that leads out is refused; one that leads back in is admitted.
  stdfs::create_symlink(outside / "secret.png", root / "out.png");
  stdfs::create_symlink(root / "images" / "a.png", root / "in.png");
  // The resolved target decides: root/out.png is spelled as if below the root but ends at
  // outside/secret.png.
  EXPECT_EQ(refusal(access.authorize(root / "out.png")), kNotAuthorized);
  EXPECT_EQ(refusal(access.authorize(root / "in.png")), "admitted");
  // A single-file root admits that file only.
  InvocationAccess file_root({root / "images" / "a.png"});
  EXPECT_EQ(refusal(file_root.authorize(root / "images" / "a.png")), "admitted");
  EXPECT_EQ(refusal(file_root.authorize(root / "images")), kNotAuthorized);
}

TEST_F(Access, NonCanonicalRootsAdmitNothingUnlessAddedAsOwnedProject) {
  stdfs::create_directory_symlink(root, dir / "via-link");
  // A root given to the constructor is not resolved, so the canonical root/images does not lie
  // below dir/via-link. with_owned_project does resolve its folder, and the same link then yields
  // root.
  InvocationAccess linked({dir / "via-link"});
  EXPECT_EQ(refusal(linked.authorize(root / "images")), kNotAuthorized);
  auto owned = InvocationAccess().with_owned_project(dir / "via-link");
  EXPECT_EQ(owned.roots(), std::vector<stdfs::path>{root});
  EXPECT_EQ(refusal(owned.authorize(root / "images")), "admitted");
  // Adding a folder that is already a root creates no duplicate, and a missing folder is dropped
  // without an error, so the count stays at one both times.
  EXPECT_EQ(owned.with_owned_project(root).roots().size(), 1u);
  EXPECT_EQ(owned.with_owned_project(dir / "missing").roots().size(), 1u);
}

TEST_F(Access, ModelsFoldersAndRequests) {
  InvocationAccess access({root});
  stdfs::path model = root / "sparse";
  for (const char* f : {"cameras.txt", "images.txt", "points3D.txt"}) write(model / f, "# x\n");
  EXPECT_EQ(refusal(access.authorize_model(model)), "admitted") << "missing .bin files are fine";
  // One model file that leads outside refuses the whole folder, even though the three text files
  // are still fine.
  stdfs::create_symlink(outside / "secret.png", model / "cameras.bin");
  EXPECT_EQ(refusal(access.authorize_model(model)), kNotAuthorized);

  EXPECT_EQ(refusal(access.authorize_image_directory(root / "images")), "admitted");
  // The same holds for images: a.png is still acceptable, but b.png resolves outside and the
  // folder is refused.
  stdfs::create_symlink(outside / "secret.png", root / "images" / "b.png");
  EXPECT_EQ(refusal(access.authorize_image_directory(root / "images")), kNotAuthorized);

  InputsAccessRequest request;
  // A fresh sparse2 is used because sparse now holds a link leading out. The folder root passes
  // although root/images/b.png links outside, so links in its nested folders do not count here.
  request.colmap = InputsAccessRequest::Colmap{root / "sparse2", root, root / "db" / "new.db"};
  stdfs::create_directories(root / "sparse2");
  stdfs::create_directories(root / "db");
  EXPECT_EQ(refusal(access.authorize_inputs(request)), "admitted")
      << "a database still to be made is checked through its folder";
  // The COLMAP part is unchanged and was just admitted, so a single outside read path is enough to
  // refuse the whole request.
  request.read_paths = {outside / "secret.png"};
  EXPECT_EQ(refusal(access.authorize_inputs(request)), kNotAuthorized);
}

}  // namespace
}  // namespace tz::pipeline
