/*
 * Runs the persistence layer of the phone link against real files in a throwaway directory. The
 * fixture's tests build short-lived Store objects over the same two paths, so whatever one call
 * hands to the next has to travel through the disk. Beside those calls they plant and read files
 * directly, which pins the exact JSON bytes, the permissions and the recovery from damaged or
 * missing files. The token test at the end needs no directory.
 */
#include "app/phone_link/state/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/records/crypto.h"

namespace tz::app::phone_link {
namespace {

namespace stdfs = std::filesystem;

struct StoreTest : ::testing::Test {
  stdfs::path dir;
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("phone-link-store-" + crypto::uuid_v4());
    stdfs::create_directories(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }
  // A new object per call, so a second load cannot be answered from members of the first. SetUp
  // creates only the parent of these two folders.
  Store store() const { return Store(dir / "phone-link", dir / "captures"); }
  std::string read(const stdfs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(const stdfs::path& p, std::string_view text) const {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

TEST_F(StoreTest, FirstLoadCreatesTheStateAndLaterLoadsReadIt) {
  auto first = store().load_state();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::regex_match(first->pcId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                       "[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(first->pcName, default_pc_name());
  EXPECT_TRUE(first->devices.empty());
  // The first load must write what it returns, byte for byte in the pretty form.
  EXPECT_EQ(read(dir / "phone-link/state.json"), first->to_json().pretty());
  auto second = store().load_state();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pcId, first->pcId);
}

TEST_F(StoreTest, ReadingRules) {
  const auto path = dir / "phone-link/state.json";
  // No device list means none; unknown keys are dropped at the next save.
  write(path, R"({"pcId":"p","pcName":"n","extra":1})");
  auto state = store().load_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->devices.empty());
  ASSERT_TRUE(store().save_state(*state));
  EXPECT_EQ(read(path), "{\n  \"pcId\": \"p\",\n  \"pcName\": \"n\",\n  \"devices\": []\n}");
}

TEST_F(StoreTest, ACorruptStateIsKeptAsideAndPairingStartsAgain) {
  const auto path = dir / "phone-link/state.json";
  // Three kinds of damage: required keys missing, a device time given as a word, and a valid
  // object followed by stray text.
  for (std::string_view bad : {"{}",
                               R"({"pcId":"p","pcName":"n","devices":[{"deviceId":"d","name":"x",)"
                               R"("keySha256":"k","pairedAt":"soon"}]})",
                               R"({"pcId":"p","pcName":"n"} x)"}) {
    // Removes the copy set aside in the round before, so the search below can only find this
    // round's.
    stdfs::remove_all(dir / "phone-link");
    write(path, bad);
    auto state = store().load_state();
    ASSERT_TRUE(state) << bad;
    EXPECT_NE(state->pcId, "p");
    bool kept = false;
    for (const auto& e : stdfs::directory_iterator(dir / "phone-link"))
      if (e.path().filename().string().starts_with("state.json.corrupt-"))
        kept = read(e.path()) == bad;
    EXPECT_TRUE(kept) << bad;
  }
}

TEST_F(StoreTest, TwoFirstLoadsAtOnceLeaveOneState) {
  for (int round = 0; round < 20; ++round) {
    stdfs::remove_all(dir / "phone-link");
    // One slot per thread, so no lock is needed. A failed load leaves its slot empty, and if all
    // eight failed the comparison with final_state would still catch it.
    std::string ids[8];
    std::vector<std::thread> threads;
    for (auto& id : ids)
      threads.emplace_back([&] {
        auto s = store().load_state();
        if (s) id = s->pcId;
      });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    auto final_state = store().load_state();
    ASSERT_TRUE(final_state);
    EXPECT_EQ(final_state->pcId, ids[0]);
  }
}

TEST_F(StoreTest, TheKeyIsOwnerOnlyWhateverAnOldTemporaryLeft) {
  const auto root = dir / "phone-link";
  // Opening an existing file keeps its mode, so a key written straight into this leftover would
  // end up readable by others.
  write(root / "key.tmp", "old");
  ::chmod((root / "key.tmp").c_str(), 0644);
  auto pair = store().certificate();
  ASSERT_TRUE(pair) << pair.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((root / "key.der").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(root / "key.der"), pair->key);
  EXPECT_EQ(read(root / "cert.der"), pair->certificate);
  // Both files present: returned as they are.
  auto again = store().certificate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certificate, pair->certificate);
  // The key gone: a new pair with a new fingerprint.
  stdfs::remove(root / "key.der");
  // cert.der is still there, but a certificate without its key is no use: both halves are replaced
  // together.
  auto renewed = store().certificate();
  ASSERT_TRUE(renewed);
  EXPECT_NE(crypto::sha256_hex(renewed->certificate), crypto::sha256_hex(pair->certificate));
}

// 43 characters is the length of 32 bytes in Base64url without padding.
TEST(RandomToken, Is43UrlSafeCharacters) {
  for (int i = 0; i < 50; ++i) {
    auto t = random_token();
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::regex_match(*t, std::regex("[A-Za-z0-9_-]{43}"))) << *t;
  }
}

}  // namespace
}  // namespace tz::app::phone_link
