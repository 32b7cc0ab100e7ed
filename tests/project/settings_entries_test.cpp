// settings.json entry by entry: the MCP entry reads every value the server's configuration
// judges later, one entry that does not read costs only itself (the user's text is kept aside
// before it is replaced), a refused projects root is never written back, what is not a regular
// file is never read or replaced, and a change that changes nothing writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "core/result_checks.h"
#include "engines/gpu/inventory.h"
#include "project/settings/gpu_preference.h"
#include "project/settings/mcp_settings.h"
#include "project/settings/projects_root.h"
#include "project/settings/settings.h"
#include "test_env.h"

namespace tz::project {
namespace {

namespace stdfs = std::filesystem;
using testing::TempHome;

// Finds the copies by file name prefix. The folder must exist, since directory_iterator throws
// otherwise, and the order of the result is unspecified, so a caller may index it only after
// checking the count.
std::vector<stdfs::path> copies_aside(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("settings.json.corrupt-")) out.push_back(e.path());
  return out;
}

TEST(McpSettingsReader, ReadsWhatConfiguringJudgesAndRefusesWrongTypes) {
  // The defaults let a case name only what differs from an untouched McpSettings. For a refused
  // text, the fields after reads are never looked at.
  struct Case {
    const char* text;
    bool reads;
    bool enabled = false;
    uint16_t port = McpSettings::kDefaultPort;
    std::vector<stdfs::path> roots = {};
  };
  // Reading checks types and what a port can hold, not whether the value is usable: 0 and relative
  // roots pass, while 70000 and -1 do not fit a uint16_t, whose largest value is 65535. The array
  // form takes enabled, port and inputRoots in that order and may stop early, but a fourth element
  // is refused.
  const Case cases[] = {
      {"{}", true},
      {R"({"port":0})", true, false, 0},  // refused only when the server is configured
      {R"({"port":65535,"enabled":true})", true, true, 65535},
      {R"({"inputRoots":["relative/inputs","/abs"]})",
       true,
       false,
       McpSettings::kDefaultPort,
       {"relative/inputs", "/abs"}},
      {R"({"extra":{"any":1},"enabled":true})", true, true},
      {"[true, 40000]", true, true, 40000},
      {"[]", true},
      {R"([false, 1, ["/x"]])", true, false, 1, {"/x"}},
      {R"({"port":70000})", false},
      {R"({"port":-1})", false},
      {R"({"enabled":"yes"})", false},
      {R"({"inputRoots":"/x"})", false},
      {R"({"inputRoots":[1]})", false},
      {R"({"inputRoots":["/a\u0000b"]})", false},
      {R"({"port":1,"port":2})", false},
      {"[true, 1, [], 4]", false},
      {R"("on")", false},
  };
  for (const Case& c : cases) {
    auto read = json::from_text<McpSettings>(c.text);
    ASSERT_EQ(read.has_value(), c.reads) << c.text;
    // A refused text has no value, so the dereferences below must be skipped.
    if (!c.reads) continue;
    EXPECT_EQ(read->enabled, c.enabled) << c.text;
    EXPECT_EQ(read->port, c.port) << c.text;
    EXPECT_EQ(read->input_roots, c.roots) << c.text;
  }
  // Pins the whole message. Length 4 counts every element given, and column 15 is where the
  // surplus 4 stands in the text.
  auto longer = json::from_text<McpSettings>("[true, 1, [], 4]");
  ASSERT_FALSE(longer);
  EXPECT_EQ(*longer.error().text(),
            "invalid length 4, expected struct McpSettings with at most 3 elements (enabled, "
            "port, inputRoots) at line 1 column 15");
  auto named = json::from_text<McpSettings>(R"("on")");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().display().find("struct McpSettings"), std::string::npos)
      << named.error().display();
}

TEST(ProjectsRoot, OnlyAnAbsoluteRootOutsideThePseudoFileSystemsServes) {
  // "/procedures" is accepted although it begins with the letters of "/proc", so the check has to
  // compare whole path components rather than a string prefix.
  for (const char* good : {"/home/u/Documents/Quintavor", "/data/scans", "/procedures"})
    EXPECT_FALSE(projects_root_refusal(good)) << good;
  // "/home/../proc/1" is refused because it leads to /proc/1 once the dots are resolved. The last
  // path passes its length of 9 explicitly, since construction from the bare literal would stop at
  // the NUL and give the acceptable "/data/a".
  for (const std::string& bad :
       {std::string("projects"), std::string("./projects"), std::string("/proc/self"),
        std::string("/sys/kernel"), std::string("/dev/shm/x"), std::string("/home/../proc/1"),
        std::string("/data/a\0b", 9)})
    EXPECT_TRUE(projects_root_refusal(bad)) << bad;
  auto relative = check_projects_root("projects");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().display(), "外部进程执行失败：项目根目录必须为绝对路径");
}

class SettingsEntries : public TempHome {
 protected:
  stdfs::path file() const { return app_data() / "settings.json"; }
  // Inserts its arguments as raw JSON, so a caller must pass strings already quoted, and can
  // equally pass an entry that will not read. The doubled braces are fmt's escape for literal
  // ones. The planner and hardware flags are stored as false, so that a stored value can be told
  // from a default.
  std::string settings_text(std::string_view mcp, std::string_view root,
                            std::string_view hardware = R"({"askOnMultipleGpus":false})") {
    return fmt::format(
        R"({{"mcp":{},"schemaVersion":2,"projectsRoot":{},"plannerEnabled":false,"hardware":{}}})",
        mcp, root, hardware);
  }
};

TEST_F(SettingsEntries, OneEntryThatDoesNotReadCostsOnlyItself) {
  // dump() adds the quotes and any escapes that settings_text leaves to its caller.
  const std::string root = json::Value((dir / "mine").string()).dump();
  const std::string kPort = R"({"port":40000})";
  // Each flag says that the entry is expected to fall back to its default; the other entries must
  // keep what the file holds.
  struct Case {
    std::string text;
    bool default_mcp;
    bool default_root;
    bool default_hardware;
  };
  const Case cases[] = {
      // Values the MCP configuration judges later read as stored.
      {settings_text(R"({"enabled":true,"port":0,"inputRoots":["rel"]})", root), false, false,
       false},
      {settings_text(R"({"port":70000})", root), true, false, false},
      {settings_text(R"({"enabled":"yes"})", root), true, false, false},
      // A key given twice costs only the entry that holds it, as any other unreadable value.
      {settings_text(R"({"port":40000,"port":40001})", root), true, false, false},
      {settings_text("[true, 40000, [], 4]", root), true, false, false},
      {settings_text(kPort, root, R"({"askOnMultipleGpus":false,"askOnMultipleGpus":false})"),
       false, false, true},
      {settings_text(kPort, R"("projects")"), false, true, false},
      {settings_text(kPort, R"("/proc/self")"), false, true, false},
      {settings_text(kPort, R"("/data/a\u0000b")"), false, true, false},
      {settings_text(kPort, root, R"("gpu")"), false, false, true},
      {settings_text(R"({"port":70000})", R"("rel")", R"("gpu")"), true, true, true},
      // The array form, with its bad entry at its place.
      {fmt::format(R"([{{"port":70000}}, 2, {}, false])", root), true, false, true},
  };
  // All cases share one settings path, so each pass must begin with no copies left behind by the
  // pass before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(file(), c.text);
    auto s = load_settings();
    ASSERT_TRUE(s) << s.error().display();
    // The planner flag is stored as false in every case, including at the last place of the array
    // form, so it shows that a bad neighbour did not reset it.
    EXPECT_FALSE(s->planner_enabled);
    EXPECT_EQ(s->projects_root, c.default_root ? home / "Documents" / "Quintavor" : dir / "mine");
    // Compares in both directions: a bad entry must equal the default and a good one must not. The
    // good entries therefore need values other than the default, such as port 40000.
    EXPECT_EQ(s->mcp == McpSettings{}, c.default_mcp);
    // The texts that hold a readable hardware entry store false and the default is true, so true
    // means the default took over. The array form ends before hardware and gets the default for
    // that reason.
    EXPECT_EQ(s->hardware.ask_on_multiple_gpus, c.default_hardware);
    // Reading neither moves nor changes the file.
    EXPECT_EQ(read(file()), c.text);
    EXPECT_TRUE(copies_aside(app_data()).empty());

    // The first save keeps the user's text aside, then writes only values that read.
    ASSERT_TRUE(update_settings([](AppSettings& a) -> Status {
      // Differs from the stored false, so the update has something to save; a change without
      // effect would write nothing and leave no copy.
      a.planner_enabled = true;
      return {};
    }));
    auto copies = copies_aside(app_data());
    const bool salvaged = c.default_mcp || c.default_root || c.default_hardware;
    ASSERT_EQ(copies.size(), salvaged ? 1u : 0u);
    if (salvaged) {
      // The copy must equal the original text byte for byte, unreadable entry included, as the
      // settings file itself no longer holds that entry.
      EXPECT_EQ(read(copies[0]), c.text);
    }
    auto written = AppSettings::parse(read(file()));
    ASSERT_TRUE(written) << written.error().display();
    // Holds for a kept root and for a replaced one: after a refused root such as "/proc/self", the
    // file must hold the default that was loaded.
    EXPECT_EQ(written->projects_root, s->projects_root);
    // Clears the way for the next case, which expects no copy after loading and at most one after
    // saving.
    for (const auto& copy : copies) stdfs::remove(copy);
  }
}

// A key given 700,000 times inside "mcp" (9.7 MB, under the 16 MiB cap) costs that entry alone,
// as a key given twice does, and the load at start stays linear in the file's size.
TEST_F(SettingsEntries, AKeyRepeatedManyTimesIsReadInLinearTime) {
  std::string mcp = "{";
  for (int i = 0; i < 700000; ++i) mcp += R"("port":40000,)";
  // Ends the object with a last key that has no trailing comma, which keeps the JSON well formed.
  // The repetition is then the only reason for the entry to be refused.
  mcp += R"("port":40001})";
  write(file(), settings_text(mcp, json::Value((dir / "mine").string()).dump()));
  // A steady clock is used because a change of the system time during the load would distort the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  auto s = load_settings();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error().display();
  // Neither the first port, 40000, nor the last, 40001, may win: the entry as a whole falls back
  // to its default.
  EXPECT_EQ(s->mcp, McpSettings{});
  EXPECT_EQ(s->projects_root, dir / "mine");
  // The bound is wide enough for a slow machine, yet comparing each of the 700,001 keys with all
  // those before it would take about 245 billion comparisons.
  EXPECT_LT(took, std::chrono::seconds(20)) << "the load is not linear";
}

TEST_F(SettingsEntries, WhatIsNotARegularFileIsRefusedAndLeftInPlace) {
  // mkfifo does not create parent folders, so the data folder must exist first.
  stdfs::create_directories(app_data());
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none. A
  // load that opened it in the ordinary way would hang here instead of failing.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto loaded = load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().display().find("not a regular file"), std::string::npos)
      << loaded.error().display();
  EXPECT_FALSE(update_settings([](AppSettings& a) -> Status {
    a.planner_enabled = false;
    return {};
  }));
  auto defaults = AppSettings::defaults();
  ASSERT_TRUE(defaults);
  // Saves without loading first, so the refusal has to come from the save itself and not from a
  // failed read, as it could in the update above.
  EXPECT_FALSE(save_settings_unlocked(*defaults));
  struct stat st {};
  // lstat looks at the entry itself, so this would notice a regular file or a link put in the
  // FIFO's place.
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(copies_aside(app_data()).empty());

  ::unlink(file().c_str());
  // Repeats the check with a directory at the same path, which must also survive both calls.
  stdfs::create_directories(file());
  EXPECT_FALSE(load_settings());
  EXPECT_FALSE(save_settings_unlocked(*defaults));
  EXPECT_TRUE(stdfs::is_directory(file()));
}

TEST_F(SettingsEntries, AChangeThatChangesNothingWritesNothing) {
  const std::string text = settings_text("{}", json::Value((dir / "mine").string()).dump());
  write(file(), text);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_TRUE(update_settings([](AppSettings&) -> Status { return {}; }));
  ASSERT_TRUE(update_settings([](AppSettings& a) -> Status {
    a.planner_enabled = false;  // as it is
    return {};
  }));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // A save that renames a new file into place would change the inode, and the text comparison
  // below catches a rewrite in place that altered the content. Both are needed, since either alone
  // would miss the other.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read(file()), text);
}

TEST(GpuPreference, AListedDefaultIsRefreshedAMissedOneForgottenAndNoneAsks) {
  engines::GpuInventory inventory;
  engines::GpuDeviceOption device;
  device.localDeviceId = "pci:0000:01:00.0";
  device.deviceKind = engines::BrushDeviceKind::DiscreteGpu;
  // The inventory reports PciIdentity while the remembered selection below says Ordered, which
  // gives the first call something to refresh.
  device.selectionConfidence = engines::SelectionConfidence::PciIdentity;
  inventory.devices.push_back(device);

  HardwareSettings listed;
  listed.default_gpu =
      engines::GpuSelection{"pci:0000:01:00.0", engines::BrushDeviceKind::DiscreteGpu,
                            engines::SelectionConfidence::Ordered};
  // Starts as false so that the tests on copies of this value can see it switched back to true.
  listed.ask_on_multiple_gpus = false;
  // The result tells whether the settings were changed: true here for the refreshed confidence,
  // false on the second call, when nothing is left to adjust.
  EXPECT_TRUE(reconcile_gpu_preference(listed, inventory));
  EXPECT_EQ(listed.default_gpu->selectionConfidence, engines::SelectionConfidence::PciIdentity);
  EXPECT_FALSE(reconcile_gpu_preference(listed, inventory));  // already in line

  // Copied after the refresh, so the device id changed on the next line is the only difference
  // from the inventory.
  HardwareSettings missed = listed;
  missed.default_gpu->localDeviceId = "pci:0000:09:00.0";
  EXPECT_TRUE(reconcile_gpu_preference(missed, inventory));
  EXPECT_FALSE(missed.default_gpu);
  // Forgetting the default also turns asking back on; otherwise the settings would hold neither a
  // device nor a request to choose one.
  EXPECT_TRUE(missed.ask_on_multiple_gpus);
  EXPECT_FALSE(reconcile_gpu_preference(missed, inventory));  // already in line

  // The same device listed with the other kind is not the remembered one.
  HardwareSettings other_kind = listed;
  // The id still matches the listed device, so the refusal rests on the kind alone: a device is
  // recognised by both together.
  other_kind.default_gpu->deviceKind = engines::BrushDeviceKind::IntegratedGpu;
  EXPECT_TRUE(reconcile_gpu_preference(other_kind, inventory));
  EXPECT_FALSE(other_kind.default_gpu);

  HardwareSettings none;
  // With no default and asking turned off, nothing would select a device, so asking is turned on
  // even though there is no selection to forget.
  none.ask_on_multiple_gpus = false;
  EXPECT_TRUE(reconcile_gpu_preference(none, inventory));
  EXPECT_TRUE(none.ask_on_multiple_gpus);
}

}  // namespace
}  // namespace tz::project
