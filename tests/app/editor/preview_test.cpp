#include "app/editor/preview.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "app/registered_project.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "core/threads/job.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/test_env.h"
#include "splat/edits/deletion_mask.h"

namespace tz::app::editor {
namespace {

namespace stdfs = std::filesystem;

// A Gaussian PLY of `rows` rows: Gaussian i sits at (i, 0, 0), the last one far away from the
// others (a floater), all half opaque and of unit scale.
std::string model_ply(uint32_t rows) {
  return tz::testing::gaussian_ply(rows, [rows](uint32_t i) {
    tz::testing::GaussianRow row{};
    row[0] = i + 1 == rows ? 1000.0f : static_cast<float>(i % 10) * 0.1f;
    row[1] = static_cast<float>(i / 10) * 0.1f;
    row[10] = 1.0f;
    return row;
  });
}

class Preview : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder = home / "Documents" / "Quintavor" / "scan";
    id = make(folder, 100);
  }

  std::string make(const stdfs::path& at, uint32_t rows) {
    return tz::testing::register_completed_project(at, "/videos/clip.mp4", model_ply(rows));
  }

  project::ProjectMetadata metadata() {
    auto m = project::ProjectManager::read_metadata(folder / "project.json");
    EXPECT_TRUE(m) << m.error().display();
    return *m;
  }

  static std::string error_of(const auto& result) {
    EXPECT_FALSE(result);
    if (result) return std::string("(succeeded)");
    const auto text = result.error().text();
    return text ? std::string(*text) : result.error().display();
  }

  AssetScope scope;
  PreviewController controller{scope};
  stdfs::path folder;
  std::string id;
};

TEST_F(Preview, OpensTheModelAsAHardLinkedAssetAndWithdrawsItOnEveryEnd) {
  auto first = controller.prepare_preview(id);
  ASSERT_TRUE(first) << first.error().display();
  const stdfs::path asset = first->find("assetPath")->as_string();
  EXPECT_EQ(asset.parent_path(), folder / "work" / "preview");
  EXPECT_TRUE(first->find("readToken")->is_null());
  EXPECT_TRUE(first->find("editMaskAssetPath")->is_null());
  EXPECT_EQ(first->find("splatCount")->as_uint(), 100u);
  EXPECT_TRUE(first->find("referenceView")->is_null());  // no training dataset here
  EXPECT_EQ(first->find("referenceViewUnavailable")->as_string(), "unavailable");
  EXPECT_TRUE(scope.allowed(asset));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(asset.c_str(), &a), 0);
  ASSERT_EQ(::stat((folder / "final.ply").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // a link, not a copy
  EXPECT_FALSE(scope.allowed(folder / "final.ply"));

  // A second preview (of another project) withdraws the first one's file and empty folder.
  const auto other_folder = home / "Documents" / "Quintavor" / "other";
  const std::string other = make(other_folder, 9);
  auto second = controller.prepare_preview(other);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(scope.allowed(asset));
  EXPECT_FALSE(stdfs::exists(asset));
  EXPECT_FALSE(stdfs::exists(folder / "work" / "preview"));

  // A reload of the page keeps the preview and its files; the next prepare replaces them.
  const stdfs::path second_asset = second->find("assetPath")->as_string();
  controller.page_loaded();
  EXPECT_EQ(controller.preview_project(), other);
  EXPECT_TRUE(stdfs::exists(second_asset));
  EXPECT_TRUE(scope.allowed(second_asset));

  ASSERT_TRUE(controller.prepare_preview(id));
  ASSERT_TRUE(controller.release_preview(id));
  EXPECT_FALSE(controller.has_preview());
  EXPECT_FALSE(stdfs::exists(folder / "work" / "preview"));
  EXPECT_EQ(error_of(controller.prepare_preview("not-a-uuid")), "项目 ID 无效");

  // The reference view and the link are blocking jobs: a lost view is "unavailable", a lost link
  // is a failed link, and the model is then copied.
  pool::set_job_fault([](std::string_view name) {
    if (name == kPreviewLinkJob || name == kReferenceViewJob) throw std::runtime_error("lost");
  });
  auto copied = controller.prepare_preview(id);
  pool::set_job_fault({});
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->find("referenceViewUnavailable")->as_string(), "unavailable");
  struct stat c {};
  ASSERT_EQ(::stat(copied->find("assetPath")->as_string().c_str(), &c), 0);
  EXPECT_NE(c.st_ino, b.st_ino);
  EXPECT_EQ(static_cast<uint64_t>(c.st_size), static_cast<uint64_t>(b.st_size));
}

// Copies left by a session the program never closed (it exited or was killed) go at the next
// prepare of their project and at the next start; a live session's copies and files of other
// names stay.
TEST_F(Preview, CopiesNoLiveSessionOwnsAreRemovedAtPrepareAndAtStart) {
  const stdfs::path previews = folder / "work" / "preview";
  auto stale = [&](const stdfs::path& at) {
    stdfs::create_directories(at);
    const stdfs::path ply =
        at / fmt::format("preview-{}.ply", json::uuid_simple(crypto::uuid_v4()));
    const stdfs::path mask =
        at / fmt::format("preview-{}.mask.bin", json::uuid_simple(crypto::uuid_v4()));
    std::ofstream(ply) << "left";
    std::ofstream(mask) << "left";
    return std::pair{ply, mask};
  };
  const auto [old_ply, old_mask] = stale(previews);
  std::ofstream(previews / "notes.txt") << "the user's";
  auto opened = controller.prepare_preview(id);
  ASSERT_TRUE(opened) << opened.error().display();
  const stdfs::path live = opened->find("assetPath")->as_string();
  EXPECT_FALSE(stdfs::exists(old_ply));
  EXPECT_FALSE(stdfs::exists(old_mask));
  EXPECT_TRUE(stdfs::exists(previews / "notes.txt"));
  EXPECT_TRUE(stdfs::exists(live));

  // The start's sweep over the catalogue: the open session keeps its copy.
  const auto [again_ply, again_mask] = stale(previews);
  const auto other_folder = home / "Documents" / "Quintavor" / "other";
  make(other_folder, 9);
  const auto [other_ply, other_mask] = stale(other_folder / "work" / "preview");
  EXPECT_EQ(controller.remove_all_stale_previews(), 4u);
  EXPECT_FALSE(stdfs::exists(again_ply));
  EXPECT_FALSE(stdfs::exists(other_mask));
  EXPECT_FALSE(stdfs::exists(other_folder / "work" / "preview"));
  EXPECT_TRUE(stdfs::exists(live));
  EXPECT_TRUE(scope.allowed(live));
  EXPECT_TRUE(stdfs::exists(previews / "notes.txt"));
}

// A published model cut short (a full disk, a copy stopped part-way) is never offered as if
// whole: the preview refuses it before it makes any file for the page.
TEST_F(Preview, AModelCutShortIsRefusedBeforeAnythingIsMade) {
  const auto size = stdfs::file_size(folder / "final.ply");
  stdfs::resize_file(folder / "final.ply", size - 1);
  EXPECT_EQ(error_of(controller.prepare_preview(id)),
            "第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：PLY 数据不完整");
  EXPECT_FALSE(controller.has_preview());
  EXPECT_FALSE(stdfs::exists(folder / "work" / "preview"));
}

TEST_F(Preview, ChunkReadsCheckTokenRangeAndThatTheOutsideFileStayedTheSame) {
  // An imported project whose model is still the outside file is served by chunk reads.
  const stdfs::path outside = dir / "outside.ply";
  write(outside, model_ply(100));
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  auto m = metadata();
  project::ImportedProjectProvenance imported;
  imported.source_model_path = outside;
  imported.source_fingerprint.sha256 = std::string(64, '0');
  imported.source_fingerprint.file_size = static_cast<uint64_t>(st.st_size);
  imported.source_fingerprint.modified_ms =
      static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  m.imported = imported;
  ASSERT_TRUE(project::ProjectManager::write_metadata(folder / "project.json", m));
  auto d = controller.prepare_preview(id);
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_TRUE(d->find("readToken")->is_string());
  EXPECT_EQ(d->find("assetPath")->as_string(), d->find("modelPath")->as_string());
  EXPECT_EQ(d->find("referenceViewUnavailable")->as_string(), "imported");
  EXPECT_FALSE(stdfs::exists(folder / "work" / "preview"));
  const std::string token = d->find("readToken")->as_string();
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  auto read = [&](std::optional<std::string> offset, std::optional<std::string> length,
                  std::string tok = "") {
    Headers h{{"x-tremozin-preview-token", tok.empty() ? token : tok}};
    if (offset) h["x-tremozin-offset"] = *offset;
    if (length) h["x-tremozin-length"] = *length;
    return controller.read_preview_chunk(h);
  };
  auto whole = read("0", std::nullopt);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->size(), size);
  auto tail = read(std::to_string(size - 10), "100");
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, whole->substr(size - 10));
  auto plus = read("+4", "4");
  ASSERT_TRUE(plus);
  EXPECT_EQ(*plus, whole->substr(4, 4));

  const struct {
    std::optional<std::string> offset, length;
    std::string token, message;
  } refused[] = {
      {"0", "0", "", "Gaussian 预览读取范围无效"},
      {std::to_string(size), std::nullopt, "", "Gaussian 预览读取范围无效"},
      {"18446744073709551616", std::nullopt, "", "Gaussian 预览读取偏移无效"},
      {"-1", std::nullopt, "", "Gaussian 预览读取偏移无效"},
      {std::nullopt, std::nullopt, "", "Gaussian 预览读取偏移无效"},
      {"0", std::nullopt, "token", "Gaussian 预览读取令牌无效"},
      {"0", std::nullopt, crypto::uuid_v4(), "Gaussian 预览读取会话已结束"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(error_of(read(c.offset, c.length, c.token)), c.message) << c.offset.value_or("-");

  // The read runs on the blocking pool; a read job that itself fails answers its failure's text.
  pool::set_job_fault([](std::string_view name) {
    if (name == "preview-read") throw std::runtime_error("disk on fire");
  });
  auto failed = read("0", "10");
  pool::set_job_fault({});
  EXPECT_EQ(error_of(failed), "disk on fire");
  ASSERT_TRUE(read("0", "10"));

  // The outside file is rewritten in place with the same size: the modification time tells.
  struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), times, 0), 0);
  EXPECT_EQ(error_of(read("0", "10")), "外部 Gaussian 文件在预览加载期间发生变化，请重新打开项目");
}

TEST_F(Preview, AnEditSaveStoresExactlyTheSentBitmapAndIsUsedUpOnce) {
  auto draft = [](uint64_t base) {
    json::Value v = json::Value::object();
    v.set("baseRevision", json::Value(base));
    return v;
  };
  EXPECT_EQ(error_of(controller.begin_edit_save(id, draft(0))),
            "项目当前未在预览中打开，无法保存编辑");
  ASSERT_TRUE(controller.prepare_preview(id));
  EXPECT_EQ(error_of(controller.begin_edit_save(id, draft(3))),
            "Gaussian 编辑状态已更新（当前修订 0，提交基于 3），请重新加载后再试");
  auto reservation = controller.begin_edit_save(id, draft(0));
  ASSERT_TRUE(reservation) << reservation.error().display();
  EXPECT_EQ(reservation->find("expectedMaskBytes")->as_uint(), 13u);
  EXPECT_EQ(error_of(controller.begin_edit_save(id, draft(0))), "已有 Gaussian 编辑正在保存");
  const std::string edit_id = reservation->find("editId")->as_string();

  std::string bitmap(13, '\0');
  for (int i : {2, 3, 50, 98}) bitmap[i / 8] |= static_cast<char>(1 << (i % 8));
  // Refusals before the reservation is taken out leave it in place.
  EXPECT_EQ(error_of(controller.commit_edit_save({}, bitmap, true)), "Gaussian 编辑保存令牌无效");
  EXPECT_EQ(
      error_of(controller.commit_edit_save({{"x-tremozin-edit-id", "caf\xc3\xa9"}}, bitmap, true)),
      "Gaussian 编辑保存令牌无效");
  EXPECT_EQ(error_of(controller.commit_edit_save({{"x-tremozin-edit-id", edit_id}}, {}, false)),
            "Gaussian 编辑位图必须通过原始二进制 IPC 提交");
  EXPECT_EQ(error_of(controller.commit_edit_save({{"x-tremozin-edit-id", crypto::uuid_v4()}},
                                                 bitmap, true)),
            "Gaussian 编辑保存会话不存在或已结束");
  ASSERT_TRUE(controller.has_pending_edit_save());

  auto saved = controller.commit_edit_save({{"x-tremozin-edit-id", edit_id}}, bitmap, true);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->dump(),
            R"({"crop":null,"revision":1,"sourceSplatCount":100,"deletedCount":4,"cleanup":null})");
  const auto m = metadata();
  EXPECT_EQ(m.schema_version, 9u);
  EXPECT_EQ(m.editing.revision, 1u);
  auto back = splat::read_mask(folder, m.editing);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, bitmap);
  EXPECT_EQ(error_of(controller.commit_edit_save({{"x-tremozin-edit-id", edit_id}}, bitmap, true)),
            "Gaussian 编辑保存会话不存在或已结束");

  // The reopened preview hands the page the saved bitmap.
  auto reopened = controller.prepare_preview(id);
  ASSERT_TRUE(reopened);
  const stdfs::path mask_asset = reopened->find("editMaskAssetPath")->as_string();
  EXPECT_TRUE(scope.allowed(mask_asset));
  auto mask_bytes = fs::read_file(mask_asset, 1 << 20);
  ASSERT_TRUE(mask_bytes);
  EXPECT_EQ(*mask_bytes, bitmap);

  // A wrong length uses the reservation up; a spare bit past the last Gaussian is refused.
  auto again = controller.begin_edit_save(id, draft(1));
  ASSERT_TRUE(again);
  const std::string again_id = again->find("editId")->as_string();
  EXPECT_EQ(error_of(controller.commit_edit_save({{"x-tremozin-edit-id", again_id}}, "x", true)),
            "Gaussian 编辑位图长度与源文件不一致");
  EXPECT_EQ(error_of(controller.commit_edit_save({{"x-tremozin-edit-id", again_id}}, bitmap, true)),
            "Gaussian 编辑保存会话不存在或已结束");
  auto spare = controller.begin_edit_save(id, draft(1));
  ASSERT_TRUE(spare);
  std::string spare_bits = bitmap;
  spare_bits[12] |= static_cast<char>(0x80);
  EXPECT_FALSE(controller.commit_edit_save(
      {{"x-tremozin-edit-id", spare->find("editId")->as_string()}}, spare_bits, true));
  EXPECT_EQ(metadata().editing.revision, 1u);

  // A reload of the page ends an abandoned reservation: the next save can begin.
  ASSERT_TRUE(controller.prepare_preview(id));
  ASSERT_TRUE(controller.begin_edit_save(id, draft(1)));
  controller.page_loaded();
  EXPECT_FALSE(controller.has_pending_edit_save());
  ASSERT_TRUE(controller.prepare_preview(id));
  auto after_reload = controller.begin_edit_save(id, draft(1));
  ASSERT_TRUE(after_reload) << after_reload.error().display();
  ASSERT_TRUE(controller.commit_edit_save(
      {{"x-tremozin-edit-id", after_reload->find("editId")->as_string()}}, bitmap, true));
  // Only the newest revision's bitmap stays.
  EXPECT_FALSE(stdfs::exists(splat::mask_path(folder, 1)));
  EXPECT_TRUE(stdfs::exists(splat::mask_path(folder, 2)));
}

TEST_F(Preview, TransformsAreStoredAsGivenAndInvalidOnesWriteNothing) {
  auto transform = [](double scale, double x = 1.5) {
    return *splat::GaussianTransform::from_json(*json::parse(
        fmt::format(R"({{"position":[{},2,3],"rotation":[0,90,0],"scale":{}}})", x, scale)));
  };
  for (double scale : {0.001, 10000.0, 2.0}) {
    auto stored = controller.save_transform(id, transform(scale));
    ASSERT_TRUE(stored) << stored.error().display();
    const auto m = metadata();
    EXPECT_EQ(m.transform.scale, scale);
    EXPECT_EQ(m.transform.position[0], 1.5);
    EXPECT_EQ(m.transform.rotation[1], 90.0);
    EXPECT_EQ(m.schema_version, 9u);
    EXPECT_EQ(m.model, "final.ply");
  }
  EXPECT_EQ(error_of(controller.save_transform(id, transform(0.0009))),
            "Uniform Scale 必须位于 0.001–10000 之间");
  EXPECT_EQ(metadata().transform.scale, 2.0);
}

// A cleanup at a strength makes its own mask the edit state: the user's earlier deletions and
// crop are replaced, a stronger strength marks at least what a lighter one marks, and a lighter
// one after a stronger one brings back what only the stronger one took.
TEST_F(Preview, CleanupReplacesTheSavedEditsAndResetBringsEverythingBack) {
  // The user deleted Gaussian 0 (no floater) and cropped to a sphere before the cleanup.
  ASSERT_TRUE(controller.prepare_preview(id));
  auto draft = json::parse(
      R"({"baseRevision":0,"crop":{"kind":"sphere","center":[0,0,0],"radius":500,"inverted":false}})");
  ASSERT_TRUE(draft);
  auto reservation = controller.begin_edit_save(id, *draft);
  ASSERT_TRUE(reservation) << reservation.error().display();
  std::string user(13, '\0');
  user[0] = 1;
  ASSERT_TRUE(controller.commit_edit_save(
      {{"x-tremozin-edit-id", reservation->find("editId")->as_string()}}, user, true));
  ASSERT_TRUE(metadata().editing.crop);

  uint64_t revision = 1;
  std::map<splat::CleanupStrength, std::string> masks;
  for (auto strength : {splat::CleanupStrength::Strong, splat::CleanupStrength::Light,
                        splat::CleanupStrength::Normal, splat::CleanupStrength::Strong}) {
    auto outcome = controller.apply_cleanup(id, strength);
    ASSERT_TRUE(outcome) << outcome.error().display();
    ++revision;
    const auto m = metadata();
    EXPECT_EQ(m.editing.revision, revision);
    EXPECT_EQ(m.editing.cleanup, strength);
    EXPECT_FALSE(m.editing.crop) << "the crop is replaced";
    EXPECT_EQ(*outcome->find("editing"), m.editing.to_json());
    auto mask = splat::read_mask(folder, m.editing);
    ASSERT_TRUE(mask) << mask.error().display();
    const auto& items = outcome->find("mask")->items();
    ASSERT_EQ(items.size(), mask->size());
    uint64_t bits = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].as_uint(), static_cast<unsigned char>((*mask)[i]));
      bits += static_cast<uint64_t>(__builtin_popcount(items[i].as_uint()));
    }
    EXPECT_EQ(bits, m.editing.deleted_count);
    EXPECT_EQ((*mask)[0] & 1, 0) << "the user's deletion is replaced";
    EXPECT_TRUE(stdfs::exists(splat::mask_path(folder, revision)));
    EXPECT_FALSE(stdfs::exists(splat::mask_path(folder, revision - 1)));
    // The same strength gives the same mask, whatever came before it.
    if (masks.contains(strength)) {
      EXPECT_EQ(masks[strength], *mask);
    }
    masks[strength] = *mask;
  }
  // A stronger cleanup marks at least what the lighter ones marked.
  const auto& light = masks[splat::CleanupStrength::Light];
  const auto& normal = masks[splat::CleanupStrength::Normal];
  const auto& strong = masks[splat::CleanupStrength::Strong];
  EXPECT_NE(strong[12] & 0x08, 0);  // the far-away Gaussian is a floater
  for (size_t i = 0; i < strong.size(); ++i) {
    EXPECT_EQ(light[i] & ~normal[i], 0) << i;
    EXPECT_EQ(normal[i] & ~strong[i], 0) << i;
  }

  // Clearing keeps no bitmap file; the preview still opens on that revision.
  auto cleared = controller.apply_cleanup(id, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(metadata().editing.deleted_count, 0u);
  EXPECT_FALSE(stdfs::exists(splat::mask_path(folder, revision)));
  auto reopened = controller.prepare_preview(id);
  ASSERT_TRUE(reopened) << reopened.error().display();

  auto reset = controller.reset_edits(id);
  ASSERT_TRUE(reset) << reset.error().display();
  EXPECT_EQ(reset->dump(),
            R"({"crop":null,"revision":0,"sourceSplatCount":100,"deletedCount":0,"cleanup":null})");
  EXPECT_FALSE(stdfs::exists(folder / "edits"));
  EXPECT_EQ(metadata().editing.revision, 0u);
}

TEST(PreviewClientPath, DropsTheExtendedLengthPrefixes) {
  EXPECT_EQ(preview_client_path("\\\\?\\UNC\\server\\share\\a.ply"), "\\\\server\\share\\a.ply");
  EXPECT_EQ(preview_client_path("\\\\?\\C:\\a.ply"), "C:\\a.ply");
  EXPECT_EQ(preview_client_path("/home/u/a.ply"), "/home/u/a.ply");
}

}  // namespace
}  // namespace tz::app::editor
