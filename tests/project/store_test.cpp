/*
 * Exercises the project store on a real temporary home: name and path rules, the settings and
 * index files, checks of the projects root, state files, and the creation of projects from a video
 * or an image folder. Tests mostly write raw files, call the store and then read the disk back,
 * because what a failed call leaves behind matters as much as its result. Bound creations go from
 * a reserved intent through a hidden staging folder to the final folder. Hooks that inject faults,
 * answer for publication or swap files are set around a call and cleared before the results are
 * judged. Permission tests give files to an unprivileged user and make the call in a child, since
 * root would pass the mode bits.
 */
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "core/files/user_dirs.h"
#include "core/result_checks.h"
#include "core/text/time.h"
#include "core/threads/job.h"
#include "core/unprivileged.h"
#include "engines/diagnostics.h"
#include "media/panorama/identity.h"
#include "presets/config_scope.h"
#include "project/settings/settings.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/store/paths.h"
#include "project/store/roots.h"
#include "test_env.h"

namespace tz::project {
namespace {

using testing::png;
using testing::TempHome;

// Returns the entries of dir whose file name starts with name followed by ".corrupt-"; rfind with
// position 0 is a prefix test, so the rest of the name is left open. A missing folder gives an
// empty list. Directory order is unspecified, so callers check for exactly one copy before they
// use copies[0].
std::vector<std::filesystem::path> corrupt_copies(const std::filesystem::path& dir,
                                                  std::string_view name) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(std::string(name) + ".corrupt-", 0) == 0)
      out.push_back(e.path());
  return out;
}

TEST(ProjectNames, Sanitize) {
  // Spaces and dots are stripped from the ends, the ideographic space U+3000 included, and a name
  // with nothing left becomes "project". A lone tab gives "_" instead, so a control character is
  // replaced rather than trimmed as white space. U+0085 takes two bytes but yields one underscore.
  // The literal is split because the hex escapes would otherwise swallow the letters e and f that
  // follow them.
  const std::pair<std::string, std::string> cases[] = {
      {"  My: Scan?.. ", "My_ Scan_"},
      {". . .", "project"},
      {" \xe3\x80\x80 ", "project"},
      {" \t ", "_"},
      {"a/b\\c|d\x01"
       "e\xc2\x85"
       "f",
       "a_b_c_d_e_f"},
      {"扫描 客厅", "扫描 客厅"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_project_name(in), out) << in;
}

// Adds nothing to TempHome; it gives these tests a suite name of their own.
class Store : public TempHome {};

// "true", "false" or the error of a durable-completion check.
std::string durably_completed(const std::filesystem::path& folder) {
  // The completion check needs the parsed record as well as the folder, so a record that cannot be
  // read ends here with its own error text.
  auto m = ProjectManager::read_metadata(folder / "project.json");
  if (!m) return m.error().display();
  auto done = project_is_durably_completed(folder, *m);
  // An I/O error carried inside the outer error is preferred, so that a test can compare the bare
  // message without the wrapper's wording.
  if (!done)
    return done.error().io_error() ? done.error().io_error()->display() : done.error().display();
  return *done ? "true" : "false";
}

// A small Gaussian PLY: the properties the model inspection asks for and `rows` zero rows.
std::string gaussian_ply(uint32_t rows) {
  // The header and the body must agree on the size. There are 14 float properties of 4 bytes, 56
  // bytes a row, so 3 rows need 168 zero bytes. The body length is computed from std::size(names),
  // which keeps it right when a property is added to the list.
  std::string text = fmt::format("ply\nformat binary_little_endian 1.0\nelement vertex {}\n", rows);
  const char* names[] = {"x",       "y",       "z",       "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
                         "scale_0", "scale_1", "scale_2", "rot_0",  "rot_1",  "rot_2",  "rot_3"};
  for (const char* name : names) text += fmt::format("property float {}\n", name);
  return text + "end_header\n" + std::string(rows * std::size(names) * 4, '\0');
}

TEST_F(Store, UniquePathAndVideoValidation) {
  const auto root = dir / "root";
  std::filesystem::create_directories(root / "scan");
  std::filesystem::create_directories(root / "scan-2");
  // Numbering starts at 2 and takes the first free name: "scan" and "scan-2" exist, so the answer
  // is "scan-3". A name that is still free comes back without a suffix.
  EXPECT_EQ(unique_project_path(root, "scan"), root / "scan-3");
  EXPECT_EQ(unique_project_path(root, "other"), root / "other");

  // The extension is compared without regard to case, and the content "x" shows that this check
  // does not look inside the file.
  write(dir / "clip.MP4", "x");
  write(dir / "clip.Mov", "x");
  write(dir / "clip.mkv", "x");
  write(dir / "clip", "x");
  // A folder with a video extension has to fail by another error kind than a wrong extension, so
  // callers can tell an unusable path from an unsupported format.
  std::filesystem::create_directories(dir / "folder.mp4");
  EXPECT_TRUE(validate_video_path(dir / "clip.MP4"));
  EXPECT_TRUE(validate_video_path(dir / "clip.Mov"));
  for (const char* bad : {"clip.mkv", "clip"}) {
    auto r = validate_video_path(dir / bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::InvalidVideo));
  }
  auto folder = validate_video_path(dir / "folder.mp4");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(Error::Kind::UnsupportedPath));
  // The folder does not exist; the paths are formed by joining names, so they can be computed
  // before anything is created.
  auto paths = ProjectPaths::existing(new_uuid(), dir / "missing");
  EXPECT_EQ(paths.masks, dir / "missing" / "work" / "masks");
  EXPECT_EQ(paths.logs, dir / "missing" / "logs");
}

TEST_F(Store, RootsFollowTheEnvironment) {
  // The order of the steps matters, since each one changes the environment or the configuration
  // that the following expectations read.
  EXPECT_EQ(value_of(app_data_root()), data / "Korvanthium");
  EXPECT_EQ(value_of(default_projects_root()), home / "Documents" / "Quintavor");
  EXPECT_EQ(value_of(legacy_default_projects_root()),
            home / "Documents" / "Korvanthium" / "Projects");
  // The documents folder comes from the user's own configuration, with $HOME expanded, so a
  // localised folder name moves the default root along with it. The legacy root was asked for
  // before this file existed.
  write(dir / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(value_of(default_projects_root()), home / "Dokumente" / "Quintavor");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(value_of(app_data_root()), home / ".local" / "share" / "Korvanthium");

  // The state home, shared with the engine health log.
  EXPECT_EQ(value_of(fs::state_home()), dir / "state");
  EXPECT_EQ(value_of(engines::engine_health_log_path()),
            dir / "state" / "Korvanthium" / "engine-health.log");
  ::setenv("XDG_STATE_HOME", "", 1);
  // An empty variable counts as unset: the result is the fallback below the home folder, not an
  // empty path.
  EXPECT_EQ(value_of(fs::state_home()), home / ".local" / "state");
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(fs::state_home());  // never a folder under the working directory
  // The log path is built on the state home, so it has to pass the failure on instead of producing
  // a relative path.
  EXPECT_FALSE(engines::engine_health_log_path());
  ::unsetenv("HOME");
  EXPECT_FALSE(fs::state_home());
}

TEST_F(Store, ModelPathIsConfinedToTheProject) {
  const auto project = dir / "p";
  // Both candidates exist with different content, which makes the order visible: final.ply in the
  // project folder wins, and the one under output is used only after the first is removed.
  write(project / "final.ply", "x");
  write(project / "output" / "final.ply", "y");
  EXPECT_EQ(project_model_path(project, std::nullopt), project / "final.ply");
  std::filesystem::remove(project / "final.ply");
  EXPECT_EQ(project_model_path(project, std::nullopt), project / "output" / "final.ply");

  ImportedProjectProvenance imported;
  // The canonical path is relative to the project and takes precedence over the source path.
  // model/copy.ply has not been written at this point, so the lookup answers with the path alone
  // and leaves existence to the caller.
  imported.source_model_path = "/external/model.ply";
  imported.canonical_model_path = "model/copy.ply";
  EXPECT_EQ(project_model_path(project, imported), project / "model" / "copy.ply");  // not checked
  write(dir / "outside.ply", "z");
  std::filesystem::create_directories(project / "model");
  std::filesystem::create_symlink(dir / "outside.ply", project / "model" / "link.ply");
  std::filesystem::create_directory_symlink(dir, project / "escape");
  // Four ways out of the project: a leading "..", a ".." behind a real folder, a link to a file
  // and a link to a folder. A comparison of path text would catch the first two only; the last two
  // require links to be resolved.
  for (const char* bad :
       {"../outside.ply", "model/../../outside.ply", "model/link.ply", "escape/outside.ply"}) {
    imported.canonical_model_path = bad;
    EXPECT_FALSE(project_model_path(project, imported)) << bad;
  }
  // Without a canonical copy the recorded source path is returned, although it lies outside the
  // project: the confinement applies to the canonical path only.
  imported.canonical_model_path = std::nullopt;
  EXPECT_EQ(project_model_path(project, imported), "/external/model.ply");
}

TEST_F(Store, SettingsDefaultsRoundTripAndLegacyRoot) {
  auto s = load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->projects_root, home / "Documents" / "Quintavor");
  EXPECT_TRUE(s->planner_enabled);
  EXPECT_EQ(s->mcp.port, 39877);
  ASSERT_TRUE(save_settings_unlocked(*s));
  const std::string text = read(app_data() / "settings.json");
  // Offset 4 is the first key of the indented text: the opening brace, a line break and two spaces
  // come before it. This pins the key order of the file as well as its indentation.
  EXPECT_EQ(text.find("\"mcp\""), 4u);
  // An unset GPU choice is left out of the file rather than written as null.
  EXPECT_EQ(text.find("defaultGpu"), std::string::npos);
  EXPECT_EQ(value_of(load_settings()), *s);

  // The stored legacy root is judged anew on each load. While the legacy folder is missing the
  // path is kept as written; once it exists, here still empty, the same file yields the current
  // default root.
  write(app_data() / "settings.json", R"({"schemaVersion":2,"projectsRoot":")" +
                                          (home / "Documents/Korvanthium/Projects").string() +
                                          R"("})");
  auto legacy_missing = load_settings();
  EXPECT_EQ(legacy_missing->projects_root, home / "Documents/Korvanthium/Projects");
  std::filesystem::create_directories(home / "Documents/Korvanthium/Projects");
  EXPECT_EQ(load_settings()->projects_root, home / "Documents" / "Quintavor");

  // A record may also be an array with its fields by position; the fourth is the planner switch.
  // Two elements are refused because the projects root is missing, and six because there are more
  // elements than fields.
  auto arr = AppSettings::parse(R"([{}, 2, "/p", false])");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->planner_enabled);
  EXPECT_FALSE(AppSettings::parse(R"([{}, 2])"));
  EXPECT_FALSE(AppSettings::parse(R"([{}, 2, "/p", true, {}, 6])"));

  // Position works for the nested record too: null leaves the GPU unset, the missing second
  // element takes its default of true, and a third element is one too many.
  auto hw = HardwareSettings::from_json(value_of(json::parse("[null]")));
  ASSERT_TRUE(hw);
  EXPECT_FALSE(hw->default_gpu);
  EXPECT_TRUE(hw->ask_on_multiple_gpus);
  EXPECT_FALSE(HardwareSettings::from_json(value_of(json::parse("[null,true,1]"))));
  auto text_arg = HardwareSettings::from_json(value_of(json::parse(R"("gpu")")));
  ASSERT_FALSE(text_arg);
  // A value of the wrong type has to name the record it was meant for, so the message can be
  // traced to its place in the settings.
  EXPECT_NE(text_arg.error().display().find("struct HardwareSettings"), std::string::npos);
}

TEST_F(Store, SettingsKeepTheDefaultGpuAsASelection) {
  auto s = AppSettings::defaults();
  ASSERT_TRUE(s);
  s->hardware.default_gpu =
      engines::GpuSelection{"pci:0000:01:00.0", engines::BrushDeviceKind::DiscreteGpu,
                            engines::SelectionConfidence::PciIdentity};
  ASSERT_TRUE(save_settings_unlocked(*s));
  const std::string text = read(app_data() / "settings.json");
  // The raw string holds the exact indentation: the members sit at six spaces because defaultGpu
  // is nested inside the hardware record. Reindenting these source lines would change the expected
  // text and break the test.
  EXPECT_NE(text.find(R"("defaultGpu": {
      "localDeviceId": "pci:0000:01:00.0",
      "deviceKind": "discreteGpu",
      "selectionConfidence": "pciIdentity"
    })"),
            std::string::npos)
      << text;
  EXPECT_EQ(value_of(load_settings()), *s);

  // The unknown device kind must be reported by name; falling back to a default would silently
  // drop the user's choice of GPU.
  auto wrong = HardwareSettings::from_json(
      value_of(json::parse(R"({"defaultGpu":{"localDeviceId":"0","deviceKind":"gpu",
                       "selectionConfidence":"ordered"}})")));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().display().find("unknown variant `gpu`"), std::string::npos)
      << wrong.error().display();
}

TEST_F(Store, DamagedSettingsAreSetAsideNotOverwritten) {
  // Three kinds of damage are treated alike: valid JSON without the required keys, a key given
  // twice, and text that is not JSON. Each time loading succeeds with the defaults and the damaged
  // bytes move to a ".corrupt-" copy.
  for (const char* damaged :
       {"{}",
        R"({"schemaVersion":2,"projectsRoot":"/p","plannerEnabled":true,"plannerEnabled":false})",
        "{not json"}) {
    write(app_data() / "settings.json", damaged);
    auto s = load_settings();
    ASSERT_TRUE(s) << damaged;
    EXPECT_EQ(s->projects_root, home / "Documents" / "Quintavor");
    // Loading moves the damaged file away but writes no new one in its place; a fresh file would
    // come only from a later save.
    EXPECT_FALSE(std::filesystem::exists(app_data() / "settings.json"));
    auto copies = corrupt_copies(app_data(), "settings.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), damaged);
    // The copy is removed so that the next pass again finds exactly one.
    std::filesystem::remove(copies[0]);
  }
}

TEST_F(Store, UnreadableSettingsAreAnErrorAndKeptIntact) {
  write(app_data() / "settings.json", R"({"schemaVersion":2,"projectsRoot":"/mine"})");
  // The user is given the folder, so what stands in the way of an update is reading the file. That
  // separates this case from damage: settings that cannot be read may still be good, and replacing
  // them with defaults would lose them.
  ASSERT_TRUE(unprivileged::give(dir));
  ::chmod((app_data() / "settings.json").c_str(), 0);
  // The child reports by its return value: an empty string means the update was refused as
  // expected, other text says what went wrong.
  EXPECT_EQ(unprivileged::run([] {
              auto updated = update_settings([](AppSettings& s) -> Status {
                s.planner_enabled = false;
                return {};
              });
              return updated ? "unreadable settings were updated" : "";
            }),
            "");
  ::chmod((app_data() / "settings.json").c_str(), 0644);
  // The content is compared after the mode is restored, which shows that the failed update neither
  // rewrote the file nor set it aside.
  EXPECT_EQ(read(app_data() / "settings.json"), R"({"schemaVersion":2,"projectsRoot":"/mine"})");
}

TEST_F(Store, IndexRegisterReplacesByIdAndPath) {
  const auto index = app_data() / "project-index.json";
  const Uuid a = new_uuid(), b = new_uuid(), c = new_uuid();
  // Four registrations leave two entries, because an entry with the same id or the same path is
  // replaced. The third call moves a from /p/one to /p/three; the fourth takes the path of b for
  // c, and b disappears from the index.
  ASSERT_TRUE(register_project_in(index, a, "/p/one"));
  ASSERT_TRUE(register_project_in(index, b, "/p/two"));
  ASSERT_TRUE(register_project_in(index, a, "/p/three"));    // same id, new path
  ASSERT_TRUE(register_project_in(index, c, "/p//two/./"));  // same path, new id
  auto loaded = load_index_from(index);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->projects.size(), 2u);
  EXPECT_EQ(loaded->projects[0], (IndexedProject{a, "/p/three"}));
  EXPECT_EQ(loaded->projects[1].id, c);
  // Repeated slashes and "." are ignored in the comparison, but ".." is not folded: if /p/a were a
  // link, /p/a/.. could be a different folder than /p.
  EXPECT_TRUE(same_path("/p//x", "/p/x"));
  EXPECT_FALSE(same_path("/p/a/../x", "/p/x"));

  // Both the index and its entries are accepted by position as well, while an object in place of
  // the projects array is refused.
  auto arr = ProjectIndex::parse(R"([1, [["6f9619ff-8b86-d011-b42d-00c04fc964ff", "/p"]]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->projects.at(0).path, "/p");
  EXPECT_FALSE(ProjectIndex::parse(R"({"schemaVersion":1,"projects":{}})"));
}

// The catalogue and the settings are changed under a lock that the other program holds too (its
// lock file beside the shared file): a change waits while another process holds it.
TEST_F(Store, SharedFilesWaitForTheOtherProgramsLock) {
  const std::filesystem::path index = app_data() / "project-index.json";
  const std::filesystem::path settings = app_data() / "settings.json";
  const Uuid id = new_uuid();
  // Each case pairs the shared file with a change that creates it, so the existence of the file
  // tells whether the change has gone through.
  const std::pair<std::filesystem::path, std::function<Status()>> cases[] = {
      {index, [&] { return register_project_in(index, id, dir / "p"); }},
      {settings, [&]() -> Status {
         // This update returns more than a Status, so the wrapper drops the value and keeps only
         // the error, giving both cases one signature.
         auto s = update_settings_at(settings, [](AppSettings& a) -> Status {
           a.planner_enabled = !a.planner_enabled;
           return {};
         });
         if (!s) return std::unexpected(s.error());
         return {};
       }}};
  for (const auto& [file, change] : cases) {
    std::filesystem::create_directories(file.parent_path());
    // += appends to the file name, giving project-index.json.lock beside the file; the / operator
    // would make a path below it.
    std::filesystem::path lock_file = file;
    lock_file += ".lock";
    // Another open description of the lock file stands for the other program.
    const int other = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    // A flock belongs to the open file description, not to the process. A second open of the same
    // file therefore conflicts with this one just as a lock held by another process would.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    // done is atomic because it is polled while the thread runs. result needs no protection, as it
    // is read only after join().
    std::atomic<bool> done{false};
    Status result;
    std::thread t([&] {
      result = change();
      done = true;
    });
    // A change that ignored the lock would be finished by now. A slow machine can hide such a
    // mistake, but it cannot make a correct implementation fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << file;
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
    ::close(other);
    // Closing the only descriptor of that description released the lock. Joining before the close
    // would wait forever.
    t.join();
    EXPECT_TRUE(result) << file;
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
}

TEST_F(Store, DamagedIndexIsSetAsideUnreadableIndexIsKept) {
  const auto index = app_data() / "project-index.json";
  write(
      index,
      R"({"schemaVersion":1,"projects":[{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","path":"/p","id":"x"}]})");
  // A key given twice inside an entry is damage to the whole index. The registration still
  // succeeds, on a new index that holds only the new project, and the old entries survive in the
  // copy that was set aside.
  ASSERT_TRUE(register_project_in(index, new_uuid(), "/q"));
  auto copies = corrupt_copies(app_data(), "project-index.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(read(copies[0]).find("\"/p\""), std::string::npos);
  EXPECT_EQ(load_index_from(index)->projects.size(), 1u);

  // From here on the index is valid but cannot be read. Starting a new one would forget the
  // registered projects, so the registration has to fail and leave the bytes as they were.
  const std::string before = read(index);
  ASSERT_TRUE(unprivileged::give(dir));
  ::chmod(index.c_str(), 0);
  EXPECT_EQ(unprivileged::run([&] {
              return register_project_in(index, new_uuid(), "/r")
                         ? "an unreadable index was updated"
                         : "";
            }),
            "");
  ::chmod(index.c_str(), 0644);
  EXPECT_EQ(read(index), before);
}

// A generated project folder under the default root with its records and a model.
Uuid make_project(const std::filesystem::path& folder, std::string_view status,
                  std::string_view created, bool with_model, std::string_view state_extra = "") {
  // The project is not registered in the index, so tests can see which entries other calls add.
  // The metadata goes through the store's own writer, the state through JSON, which lets a caller
  // insert a creation record as plain text.
  const Uuid id = new_uuid();
  ProjectMetadata m;
  m.id = id;
  m.name = folder.filename().string();
  m.created_at = value_of(timefmt::parse_rfc3339(created));
  m.status = value_of(project_status_from_json(json::Value(std::string(status))));
  m.source_path = "/videos/clip.mp4";
  m.quality = Quality::High;
  m.project_path = folder;
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(ProjectManager::write_metadata(folder / "project.json", m));
  auto state = PipelineStateFile::created_for(Quality::High, ProjectInputType::Video);
  json::Value sv = state.to_json();
  // state_extra is the JSON text of the creation record; empty text leaves the state as it was
  // built.
  if (!state_extra.empty()) sv.set("creation", value_of(json::parse(state_extra)));
  TempHome::write(folder / "state.json", sv.pretty());
  // The three rows are the splat count that the overview test expects for a completed project.
  if (with_model) TempHome::write(folder / "final.ply", gaussian_ply(3));
  return id;
}

TEST_F(Store, CompletionInspectsTheModelAndAsksPublication) {
  const auto root = home / "Documents" / "Quintavor";
  // A vertex count without the Gaussian properties is no model: the completed project shows as
  // interrupted, without a splat count.
  make_project(root / "plain", "completed", "2026-01-02T00:00:00Z", false);
  // Three vertices of one float are 12 bytes, so the body fits its header. The file fails only for
  // its missing properties, not for its length.
  write(root / "plain" / "final.ply",
        "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nend_header\n" +
            std::string(12, '\0'));
  auto plain = ProjectManager::read_metadata(root / "plain" / "project.json");
  ASSERT_TRUE(plain);
  auto summary = summarize_project_metadata(*plain, root / "plain");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->status, ProjectStatus::Interrupted);
  EXPECT_FALSE(summary->splat_count);
  EXPECT_EQ(durably_completed(root / "plain"), "false");

  // Until publication installs its check, a publish transaction counts as not committed; once it
  // reports the publication committed, a missing model is an error and a present one completes.
  const auto folder = root / "published";
  make_project(folder, "running", "2026-01-03T00:00:00Z", false);
  write(folder / "work" / "publish-transaction.json", "{}");
  EXPECT_EQ(durably_completed(folder), "false");
  // The stub ignores its arguments and reports each publication as committed. It stays in force
  // until it is replaced, hence the reset a few lines below.
  set_publication_checker(
      [](const std::filesystem::path&, const ProjectMetadata&) -> Result<bool> { return true; });
  // The results are collected as text and compared after the checker is removed, so a failed
  // expectation cannot leave the stub installed for the next test.
  const std::string missing = durably_completed(folder);
  write(folder / "final.ply", gaussian_ply(2));
  const std::string present = durably_completed(folder);
  set_publication_checker({});
  EXPECT_EQ(missing, "Published final.ply is missing");
  EXPECT_EQ(present, "true");
}

TEST_F(Store, OverviewRebuildsTheIndexAndKeepsUnavailableProjects) {
  const auto root = home / "Documents" / "Quintavor";
  // The creation dates differ from the order of these calls: broken is the newest, then done, then
  // older. The overview is expected in that order, newest first.
  const Uuid done = make_project(root / "done", "completed", "2026-01-02T00:00:00Z", true);
  const Uuid older = make_project(root / "older", "failed", "2026-01-01T00:00:00Z", false);
  const Uuid broken = make_project(root / "broken", "completed", "2026-01-03T00:00:00Z", false);
  const Uuid gone = new_uuid();
  // The path does not exist, as with a drive that is not mounted. Such a project is missing from
  // the overview but has to keep its index entry, or it would be lost when the drive returns.
  ASSERT_TRUE(register_project(gone, dir / "unmounted" / "project"));
  ASSERT_TRUE(register_project(broken, root / "broken"));
  // Not yet created: a creation record that is not ready.
  CreationRequest req;
  req.task_id = new_uuid();
  req.projects_root = root;
  auto intent = reserve_creation_intent(req, new_uuid());
  make_project(root / "pending", "running", "2026-01-04T00:00:00Z", false,
               ProjectCreationState{*intent, false}.to_json().dump());
  // A link that loops is no folder of a project, not a listing that cannot be read.
  std::filesystem::create_symlink("loop", root / "loop");

  auto overview = get_overview();
  ASSERT_TRUE(overview) << overview.error().display();
  // Five projects were set up and three are listed: the unreachable one and the one still being
  // created are left out, and neither turns the call into an error.
  ASSERT_EQ(overview->projects.size(), 3u);
  EXPECT_EQ(overview->projects[0].id, broken);
  EXPECT_EQ(overview->projects[0].status, ProjectStatus::Interrupted);  // completed, no model
  EXPECT_EQ(overview->projects[0].failure_message,
            "项目产物当前不可访问，可以使用现有恢复入口检查并修复");
  EXPECT_EQ(overview->projects[1].id, done);
  EXPECT_EQ(overview->projects[1].status, ProjectStatus::Completed);
  // The count is read from the three-row model, and the source name is the last part of
  // /videos/clip.mp4, a file that does not exist here.
  EXPECT_EQ(overview->projects[1].splat_count, 3u);
  EXPECT_EQ(overview->projects[1].source_name, "clip.mp4");
  EXPECT_EQ(overview->projects[2].id, older);
  EXPECT_EQ(overview->to_json().dump().rfind(R"({"projectsRoot":)", 0), 0u);

  auto index = load_index_from(app_data() / "project-index.json");
  ASSERT_TRUE(index);
  std::vector<Uuid> ids;
  for (const auto& e : index->projects) ids.push_back(e.id);
  // The unreachable registered project keeps its place; the pending one is not registered.
  EXPECT_EQ(ids.size(), 4u);
  // These two were registered by hand in this order and stay in front. The other two ids come from
  // the overview itself, which adds the projects it finds under the root.
  EXPECT_EQ(ids[0], gone);
  EXPECT_EQ(ids[1], broken);

  // Lookups go through the index and check ownership.
  auto found = load_registered_project(done);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->first, root / "done");
  auto missing = load_registered_project(new_uuid());
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(), "项目索引中不存在该项目");
  // A model path is given out only for a completed project and in canonical form; the failed
  // project is refused because of its status.
  auto ply = registered_final_ply_for_project(done);
  ASSERT_TRUE(ply) << ply.error().display();
  EXPECT_EQ(*ply, std::filesystem::canonical(root / "done" / "final.ply"));
  auto not_done = registered_final_ply_for_project(older);
  ASSERT_FALSE(not_done);
  EXPECT_EQ(*not_done.error().text(), "只有已完成的项目可以预览");
  // As many samples as the overview lists projects.
  EXPECT_EQ(runtime_samples().size(), 3u);
}

// Another user who owns the projects root, may write into it, or may replace it through its
// parent could take the user's projects (and the owner lock beside them): such a root is refused
// by its reason before anything is written into it. Judged by the unprivileged user in a child,
// and by this user (root) for a root that the unprivileged user owns.
TEST_F(Store, ARootAnotherUserCouldTakeIsRefused) {
  namespace stdfs = std::filesystem;
  ::chmod(dir.c_str(), 0755);
  // Five layouts, told apart by owner and mode below. "theirs" is not given away and so belongs to
  // another user from the child's view; "open" is the child's own but writable by everyone;
  // "loose/mine" has a parent in which others can rename it; "sticky/mine" has such a parent with
  // the sticky bit, which keeps others from renaming entries they do not own; "fine" has none of
  // these.
  for (const char* d : {"theirs", "open", "loose/mine", "sticky/mine", "fine"})
    stdfs::create_directories(dir / d);
  ASSERT_TRUE(unprivileged::give(dir / "open"));
  ASSERT_TRUE(unprivileged::give(dir / "loose/mine"));
  ASSERT_TRUE(unprivileged::give(dir / "sticky/mine"));
  ASSERT_TRUE(unprivileged::give(dir / "fine"));
  ::chmod((dir / "theirs").c_str(), 0777);
  ::chmod((dir / "open").c_str(), 0777);
  ::chmod((dir / "loose").c_str(), 0777);
  ::chmod((dir / "sticky").c_str(), 01777);
  ::chmod((dir / "fine").c_str(), 0755);
  // Another user's link, in the sticky folder, to this user's folder: the root is that folder.
  stdfs::create_directory_symlink(dir / "fine", dir / "sticky/link");
  EXPECT_EQ(unprivileged::run([&]() -> std::string {
              const std::pair<const char*, std::string> refused[] = {
                  {"theirs", "项目根目录属于其他用户："},
                  {"open", "项目根目录允许其他用户写入："},
                  {"loose/mine", "项目根目录的上级目录可被其他用户替换："},
              };
              // The refusals are told apart by the start of their message, as the rest depends on
              // the path. Checks in the child return a description instead of asserting, so that
              // the parent can report it.
              for (const auto& [d, text] : refused) {
                auto r = ProjectManager::validate_root(dir / d);
                if (r) return std::string(d) + " was accepted";
                if (!r.error().text() || r.error().text()->rfind(text, 0) != 0)
                  return r.error().display();
                // The check must come before a trial write: a refused folder has to stay empty.
                if (!stdfs::is_empty(dir / d)) return std::string(d) + " was written into";
              }
              for (const char* d : {"sticky/mine", "fine"})
                if (auto r = ProjectManager::validate_root(dir / d); !r)
                  return std::string(d) + ": " + r.error().display();
              // prepare_root returns the folder to work with, so the link's target must come back
              // resolved. Going on through the link would leave its owner free to point it
              // elsewhere later.
              auto linked = ProjectManager::prepare_root(dir / "sticky/link");
              if (!linked) return "sticky/link: " + linked.error().display();
              if (*linked != stdfs::canonical(dir / "fine"))
                return "sticky/link resolved to " + linked->string();
              return "";
            }),
            "");
  // As root the roles are reversed. "fine" belongs to the unprivileged user and is refused for its
  // owner. "fine/inner" belongs to root, but the owner of its parent can rename or replace it even
  // though the parent's mode is 0755.
  if (::geteuid() == 0) {
    stdfs::create_directories(dir / "fine/inner");
    auto theirs = ProjectManager::validate_root(dir / "fine");
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().text()->rfind("项目根目录属于其他用户：", 0), 0u);
    auto below = ProjectManager::validate_root(dir / "fine/inner");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().text()->rfind("项目根目录的上级目录可被其他用户替换：", 0), 0u);
  }
}

TEST_F(Store, ValidateRootAndStateWrites) {
  write(dir / "file", "x");
  auto not_dir = ProjectManager::validate_root(dir / "file");
  ASSERT_FALSE(not_dir);
  // The folder cannot be made where a plain file stands: the creation's own error.
  EXPECT_TRUE(not_dir.error().is(Error::Kind::Io));
  // Missing parent folders are created on the way, and the empty folder afterwards shows that the
  // check leaves no trial file behind.
  ASSERT_TRUE(ProjectManager::validate_root(dir / "new" / "root"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "new" / "root"));
  // Mode 0555 does not stop root from writing, so the refusal has to be observed by the
  // unprivileged user.
  std::filesystem::create_directories(dir / "ro");
  ASSERT_TRUE(unprivileged::give(dir));
  ::chmod((dir / "ro").c_str(), 0555);
  EXPECT_EQ(unprivileged::run([&]() -> std::string {
              auto ro = ProjectManager::validate_root(dir / "ro");
              if (ro) return "a read-only root was accepted";
              if (ro.error().text()->rfind("项目根目录不可写：", 0) != 0)
                return ro.error().display();
              return "";
            }),
            "");

  // The observer counts the checkpoints it is told about. Both write variants below must notify it
  // once each, which makes two.
  int calls = 0;
  auto observer = std::make_shared<std::function<void(const PipelineStateFile&)>>(
      [&](const PipelineStateFile&) { ++calls; });
  ProjectManager manager = ProjectManager(dir).with_checkpoint_observer(observer);
  auto state = PipelineStateFile::created_for(Quality::Fast, ProjectInputType::Video);
  ASSERT_TRUE(manager.write_state(dir / "state.json", state));
  ASSERT_TRUE(manager.write_state_for_preparation(dir / "state.json", state));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(value_of(ProjectManager::read_state(dir / "state.json")), state);
  // A folder with an entry inside cannot be replaced by a file, not even by root, so this write
  // fails whoever runs the test.
  std::filesystem::create_directories(dir / "blocked.json" / "x");
  auto failed = manager.write_state_for_training(dir / "blocked.json", state);
  ASSERT_FALSE(failed);
  // The count stays at two: an observer must not hear of a state that did not reach the disk.
  EXPECT_EQ(calls, 2);
  // The training variant appends the operation and the role of the path to the error, each on its
  // own line and at the very end of the text.
  EXPECT_TRUE(failed.error().display().ends_with(
      "training_preparation_operation=save_training_state\npath_role=project_state"))
      << failed.error().display();
  write(dir / "bad.json", "{");
  // Damaged content and an absent file must stay distinguishable: the first is a JSON error, the
  // second an I/O error that says not found.
  EXPECT_TRUE(error_of(ProjectManager::read_state(dir / "bad.json")).is(Error::Kind::Json));
  auto none = ProjectManager::read_state(dir / "none.json");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().io_error() && none.error().io_error()->not_found());
}

// A state file as a run leaves it after resolving its hardware: the GPU selection, the resolved
// plan, a panorama projection, the configuration snapshot, the resolution plan and the trainer
// presets, next to checkpoints that are still carried whole.
TEST_F(Store, TypedCheckpointsSurviveTheStateFile) {
  auto config = presets::parse_and_validate(presets::embedded_pipeline_config_text());
  ASSERT_TRUE(config) << config.error();
  const auto plan =
      presets::resolve_planner_resolution_plan(Quality::High, 24564, 5760, 2880, true);
  const auto preset =
      presets::resolve_brush_training_preset(Quality::High, true, 24564, 5760, 250000);
  // The frame count agrees with the other values: 12.5 seconds at 29.97 frames a second are 374.6,
  // rounded to 375.
  const media::VideoInfo video{12.5, 5760, 2880, 29.97, 375, "hevc", 0, "yuv420p", false};
  media::PanoramaCheckpoint panorama;
  panorama.source_sha256 = std::string(64, 'a');
  panorama.sfm_width = 3072;
  panorama.sfm_height = 1536;
  panorama.face_size = 1024;
  // The selection is used twice, at the top level and inside the hardware plan, which is why the
  // two parsed values can be compared with each other below.
  const std::string selection =
      R"({"localDeviceId":"pci:0000:01:00.0","deviceKind":"discreteGpu","selectionConfidence":"pciIdentity"})";
  // The delimiter j is needed because the text contains "DiscreteGpu(0)", whose closing
  // parenthesis and quote would end a plain raw string early.
  const std::string hardware =
      R"({"selection":)" + selection +
      R"j(,"deviceName":"NVIDIA GeForce RTX 4090","deviceVendor":"NVIDIA","brushDevice":"DiscreteGpu(0)","brushTotalMemoryMb":24564,"colmapBackend":"gpu","colmapGpuIndex":0,"baBackend":"casparEligible","deviceSummary":"NVIDIA GeForce RTX 4090 (24564 MB)","selectionConfidence":"pciIdentity"})j";
  // The keys stand in the order in which the state is written, because the output is compared with
  // this text. The modifiedNanos value lies beyond 2 to the 53rd, so it would lose digits if an
  // integer passed through a double on its way.
  const std::string text =
      R"({"gpuSelection":)" + selection + R"(,"resolvedHardware":)" + hardware +
      R"(,"baPolicyVersion":2,"artifactManifests":{"version":3,"entries":{"features":{"attemptId":"legacy-run","upstreamIdentity":"u","expectedCount":2,"semanticIdentity":null,"artifactIdentity":"abc","files":[{"relativePath":"database.db","fileType":"regularFile","fileSize":4096,"modifiedNanos":1767225600123456789}]}}},"gps":{"version":1,"status":"pending","fingerprint":"","transform":null,"outputIdentity":null,"inputIdentity":null,"manifestIdentity":null,"referenceValid":false},"imageMatchingStrategy":"sequential","videoProjection":"equirectangular","panorama":)" +
      panorama.to_json().dump() + R"(,"configuration":)" + config->to_json().dump() +
      R"(,"stage":"trainingSplats","preset":"high","video":)" + video.to_json().dump() +
      R"(,"inputType":"video","imageSequence":null,"frames":null,"plannerEnabled":true,"resolutionPolicyVersion":1,"resolutionPlan":)" +
      plan.to_json().dump() +
      R"(,"bridgeBackfill":{"status":"notEvaluated","plan":null,"initialModel":null,"selectedModel":null,"finalRegisteredImages":null,"finalPoints3d":null,"durationMs":null},"brushTraining":{"initialResolved":)" +
      preset.to_json().dump() + R"(,"resolved":)" + preset.to_json().dump() +
      R"(,"oomRetryUsed":false,"oomRetryStarted":false},"featuresComplete":true,"matchingComplete":true,"reconstructionComplete":true,"brushComplete":false,"reshoot":null})";
  write(dir / "state.json", text);

  auto state = ProjectManager::read_state(dir / "state.json");
  ASSERT_TRUE(state) << state.error().display();
  ASSERT_TRUE(state->gpu_selection && state->resolved_hardware);
  EXPECT_EQ(state->gpu_selection->localDeviceId, "pci:0000:01:00.0");
  EXPECT_EQ(state->resolved_hardware->selection, *state->gpu_selection);
  EXPECT_EQ(state->resolved_hardware->colmapGpuIndex, 0u);
  EXPECT_EQ(state->resolved_hardware->baBackend, engines::BaBackendPlan::CasparEligible);
  EXPECT_EQ(state->video_projection, VideoProjection::Equirectangular);
  EXPECT_EQ(state->video, video);
  EXPECT_EQ(state->panorama, panorama);
  EXPECT_EQ(state->configuration, *config);
  EXPECT_EQ(state->resolution_plan, plan);
  EXPECT_EQ(state->brush_training.resolved, preset);
  EXPECT_EQ(state->brush_training.initial_resolved, preset);
  // What the file held is written back unchanged, key for key.
  EXPECT_EQ(state->compact(), json::parse(text)->dump());

  ProjectManager manager(dir);
  ASSERT_TRUE(manager.write_state(dir / "again.json", *state));
  EXPECT_EQ(value_of(ProjectManager::read_state(dir / "again.json")), *state);

  // A wrongly typed record makes the file unreadable with that record's own error text.
  const std::pair<std::string, std::string> wrong[] = {
      {R"("deviceKind":"discreteGpu")", R"("deviceKind":"gpu")"},
      {R"("colmapBackend":"gpu")", R"("colmapBackend":"cuda")"},
      {R"("colmapGpuIndex":0)", R"("colmapGpuIndex":-1)"},
      {R"("videoProjection":"equirectangular")", R"("videoProjection":"Equirectangular")"},
      {R"("resolutionPlan":{"policyVersion")", R"("resolutionPlan":{"policy":1,"policyVersion")"},
  };
  // The entries belong to those of wrong by position. An empty text marks the case that must still
  // parse.
  const char* expected[] = {"unknown variant `gpu`", "unknown variant `cuda`", "invalid value",
                            "unknown variant `Equirectangular`", ""};
  for (size_t i = 0; i < std::size(wrong); ++i) {
    std::string bad = text;
    // Only the first match is replaced. deviceKind occurs in gpuSelection and again in
    // resolvedHardware, so the damage lands in gpuSelection; the search must succeed, or the case
    // would test an undamaged file.
    size_t at = bad.find(wrong[i].first);
    ASSERT_NE(at, std::string::npos) << wrong[i].first;
    bad.replace(at, wrong[i].first.size(), wrong[i].second);
    auto r = PipelineStateFile::parse(bad);
    if (!*expected[i]) {
      EXPECT_TRUE(r) << wrong[i].second;  // unknown keys inside a record are skipped
      continue;
    }
    ASSERT_FALSE(r) << wrong[i].second;
    EXPECT_NE(r.error().display().find(expected[i]), std::string::npos) << r.error().display();
  }
  // Each case swaps one record for a shorter one, for example a GPU selection without
  // localDeviceId, while the rest of the state stays valid.
  const std::pair<std::string, std::string> missing[] = {
      {"gpuSelection", R"({"deviceKind":"discreteGpu","selectionConfidence":"ordered"})"},
      {"resolvedHardware", R"({"selection":)" + selection + "}"},
      {"resolutionPlan", R"({"policyVersion":1})"},
      {"configuration", "[]"},
      {"video", R"({"duration":1.0,"width":2,"height":2,"fps":30.0,"totalFrames":30})"},
  };
  for (const auto& [key, value] : missing) {
    json::Value v = value_of(json::parse(text));
    v.set(key, value_of(json::parse(value)));
    auto r = PipelineStateFile::from_json(v);
    ASSERT_FALSE(r) << key;
    // Parses the same record on its own to learn the message it gives there. The comparison then
    // holds without the wording being repeated here; keys not named fall through to the
    // configuration.
    auto plain = [](std::string_view k, const json::Value& record) -> std::string {
      if (k == "gpuSelection") {
        auto e = engines::GpuSelection::from_json(record);
        return e ? "" : e.error().display();
      }
      if (k == "resolvedHardware") {
        auto e = engines::ResolvedHardwarePlan::from_json(record);
        return e ? "" : e.error().display();
      }
      if (k == "resolutionPlan") {
        auto e = presets::PlannerResolutionPlan::from_json(record);
        return e ? "" : e.error().display();
      }
      if (k == "video") {
        auto e = media::VideoInfo::from_json(record);
        return e ? "" : e.error().display();
      }
      auto e = presets::PipelineOptimizationConfig::from_json(record);
      return e ? "" : e.error().display();
    };
    const std::string own = plain(key, value_of(json::parse(value)));
    // An empty message would be found in every text and the check below would pass without proving
    // anything.
    ASSERT_FALSE(own.empty()) << key;
    // The record's own message, before the position suffix of the enclosing document.
    EXPECT_NE(r.error().display().find(own.substr(0, own.find(" at line"))), std::string::npos)
        << key << ": " << r.error().display() << " / " << own;
  }
}

// Helpers for tests that create projects. root() is only a path and nothing is made there in
// advance, so tests can also see whether a refused creation left folders behind.
class Creation : public TempHome {
 protected:
  std::filesystem::path root() const { return dir / "projects"; }
  // img1.png … img{n}.png, each a real 8×6 PNG of its own.
  std::filesystem::path images(int n, std::string_view folder = "in") {
    // The index is also passed to png(), so the images differ in their bytes and a test can tell
    // which original ended up in which frame.
    for (int i = 0; i < n; ++i)
      write(dir / folder / fmt::format("img{}.png", i + 1), png(8, 6, static_cast<uint16_t>(i)));
    return dir / folder;
  }
  // Counts finished project folders: plain files and ".creation-" staging folders are left out,
  // and a root that does not exist yet counts as zero.
  size_t project_folders() const {
    size_t n = 0;
    if (std::filesystem::exists(root()))
      for (const auto& e : std::filesystem::directory_iterator(root()))
        n += e.is_directory() && !e.path().filename().string().starts_with(".creation-");
    return n;
  }
};

TEST_F(Creation, VideoIsCopiedAndRecordsWritten) {
  write(dir / "Clip.MOV", "movie");
  ProjectManager manager(root(), true);
  auto made = manager.create_with_progress(dir / "Clip.MOV", Quality::Balanced, nullptr, {});
  ASSERT_TRUE(made) << made.error().display();
  const auto& [paths, meta] = *made;
  // The copy gets a fixed name with the extension in lower case, while the project name keeps the
  // original stem, "Clip".
  EXPECT_EQ(read(paths.source / "input.mov"), "movie");
  EXPECT_EQ(meta.source_path, paths.source / "input.mov");
  EXPECT_TRUE(meta.name.ends_with("_Clip"));
  EXPECT_TRUE(std::filesystem::is_directory(paths.colmap_frames));
  auto state = ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ba_policy_version, 1u);
  EXPECT_EQ(state->camera_grouping_policy_version, 2u);
  ASSERT_TRUE(state->brush_training.execution_options);
  // The returned record must equal the one on disk, so callers may go on with it without reading
  // the file again.
  EXPECT_EQ(value_of(ProjectManager::read_metadata(paths.project_json)), meta);
  EXPECT_EQ(load_index_from(app_data() / "project-index.json")->projects.size(), 1u);
}

// A creation without a reserved folder that fails after its folder was made (here the write of
// state.json) leaves nothing behind: no half-built project for the overview to list.
TEST_F(Creation, AnUnboundCreationThatFailsRemovesItsFolder) {
  write(dir / "clip.mp4", "movie");
  write(root() / "keep.txt", "mine");
  // The hook sees the name of each job, so the count picks out one write: the first sync belongs
  // to project.json, the second to state.json, and only the second throws.
  int syncs = 0;
  pool::set_job_fault([&](std::string_view name) {
    if (name == "atomic-write-sync" && ++syncs == 2) throw std::runtime_error("worker lost");
  });
  auto made = ProjectManager(root(), true)
                  .create_with_progress(dir / "clip.mp4", Quality::Fast, nullptr, {});
  pool::set_job_fault({});
  ASSERT_FALSE(made);
  EXPECT_EQ(syncs, 2);  // project.json was written, state.json was not
  EXPECT_EQ(project_folders(), 0u);
  // The cleanup may remove the folder of this creation but not the root or other files in it.
  EXPECT_EQ(read(root() / "keep.txt"), "mine");
  // A failed creation must not reach the index either, or it would point to a folder that is gone.
  EXPECT_TRUE(load_index_from(app_data() / "project-index.json")->projects.empty());
}

TEST_F(Creation, ImageFolderReportsProgressAndCancelRemovesOnlyItsFolder) {
  auto input = images(3);
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  ProjectManager manager(root());
  auto made = manager.create_with_progress(
      input, Quality::Fast, nullptr,
      [&](const ProjectImportProgress& p) { seen.emplace_back(p.done, p.total); });
  ASSERT_TRUE(made) << made.error().display();
  // Three images give four reports: one with zero done before the first copy, then one after each
  // image.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(read(made->first.source / "images" / "frame_000001.png"), png(8, 6, 0));
  auto origins = json::parse(read(made->first.source / "image-origins.json"));
  ASSERT_TRUE(origins);
  EXPECT_EQ(origins->size(), 3u);

  // A cancelled unbound creation removes the folder it made and nothing else.
  CancellationToken token;
  write(root() / "keep.txt", "mine");
  // Cancelling from the first finished image makes sure that the new folder already has content,
  // so its removal is really put to the test.
  auto cancelled = manager.create_with_progress(input, Quality::Fast, &token,
                                                [&](const ProjectImportProgress& p) {
                                                  if (p.done == 1) token.cancel();
                                                });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // Staging folders would be counted here too. The one folder left is the project of the first,
  // successful call.
  size_t folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(root())) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(read(root() / "keep.txt"), "mine");
}

TEST_F(Creation, BoundCreationAdoptsItsFolderOnce) {
  write(dir / "clip.mp4", "movie");
  CreationRequest req;
  req.task_id = new_uuid();
  req.input_path = dir / "clip.mp4";
  req.projects_root = root();
  // The intent fixes the project id, the folder and the staging name in advance; the runs below
  // share it and so aim at the same place.
  auto intent = reserve_creation_intent(req, new_uuid());
  ASSERT_TRUE(intent);

  // Someone else's folder at the destination is never adopted.
  write(intent->project_path / "notes.txt", "x");
  ProjectManager manager = ProjectManager(root()).with_creation_intent(*intent);
  // The existing folder holds no creation record that would tie it to this intent, so it is
  // refused and its file stays untouched.
  auto refused = manager.create_with_progress(dir / "clip.mp4", Quality::High, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().text(), "Unidentified project directory cannot be adopted");
  EXPECT_EQ(read(intent->project_path / "notes.txt"), "x");
  std::filesystem::remove_all(intent->project_path);

  // The move into place is a blocking job: a lost one is an I/O error with the failure's text,
  // and the staged state waits for the next run.
  pool::set_job_fault([](std::string_view name) {
    // Only the move fails; the jobs before it run normally, so the staging folder is complete when
    // the fault strikes.
    if (name == kCreationMoveJob) throw std::runtime_error("move worker lost");
  });
  auto lost = manager.create_with_progress(dir / "clip.mp4", Quality::High, nullptr, {});
  pool::set_job_fault({});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().io_error());
  EXPECT_NE(lost.error().display().find("move worker lost"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(intent->project_path));
  // The staging name is derived from the intent id, which is how the next run finds the state left
  // here.
  EXPECT_TRUE(std::filesystem::exists(root() / (".creation-" + intent->intent_id) / "state.json"));

  // The same manager and intent now succeed, so the lost move needs no cleanup by the caller. The
  // project carries the ids that the intent reserved, and the staging folder is gone because it
  // became the project.
  auto first = manager.create_with_progress(dir / "clip.mp4", Quality::High, nullptr, {});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->second.id, intent->project_id);
  EXPECT_EQ(first->second.workspace_task_id, intent->task_id);
  EXPECT_FALSE(std::filesystem::exists(root() / (".creation-" + intent->intent_id)));
  auto state = ProjectManager::read_state(first->first.state_json);
  ASSERT_TRUE(state && state->creation);
  // Creation leaves the record not ready; the flag is set by a separate state write, as the test
  // does next.
  EXPECT_FALSE(state->creation->ready);

  // A finished creation is returned as it stands.
  state->creation->ready = true;
  ASSERT_TRUE(manager.write_state(first->first.state_json, *state));
  // Deleting the copied video makes a rebuild visible: if the next call copied again, the file
  // would be back. A ready project is returned without its source being looked at or restored.
  std::filesystem::remove(first->first.source / "input.mp4");
  auto again = manager.create_with_progress(dir / "clip.mp4", Quality::High, nullptr, {});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->second, first->second);
  EXPECT_FALSE(std::filesystem::exists(first->first.source / "input.mp4"));

  // Another intent for the same folder is refused.
  auto other = *intent;
  // The project id and folder are unchanged and only the intent id differs, which alone is enough
  // for a refusal.
  other.intent_id = new_uuid();
  auto mismatch = ProjectManager(root()).with_creation_intent(other).create_with_progress(
      dir / "clip.mp4", Quality::High, nullptr, {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(*mismatch.error().text(), "Project creation identity mismatch");
}

// The folder is reserved when the task starts and the project is made later: the folder keeps
// its reserved name, and the project is named at its creation, after the folder the user chose.
TEST_F(Creation, ABoundProjectIsNamedWhenItIsCreated) {
  auto input = images(2);
  CreationRequest req;
  req.task_id = new_uuid();
  req.input_path = input;
  req.projects_root = root();
  auto intent = reserve_creation_intent(req, new_uuid());
  ASSERT_TRUE(intent);
  const std::string reserved = intent->project_path.filename().string();
  // The reserved name starts with a stamp of 15 characters, eight digits, a dash and six digits,
  // so the kind of input begins at offset 15.
  ASSERT_EQ(reserved.substr(15, 8), "_images_");
  // Reserved a while ago, in another second.
  intent->project_path = root() / ("20200101-000000" + reserved.substr(15));
  // The clock may reach the next second during the creation, so the stamp is taken before and
  // after, and either one is accepted for the project name.
  const std::string before = timefmt::local_stamp(now_utc());
  auto made = ProjectManager(root()).with_creation_intent(*intent).create_with_progress(
      input, Quality::Balanced, nullptr, {});
  const std::string after = timefmt::local_stamp(now_utc());
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->first.root, intent->project_path);
  const std::string& name = made->second.name;
  // 15 characters of stamp and the three of "_in", the name of the chosen folder, make 18.
  ASSERT_EQ(name.size(), 18u) << name;
  EXPECT_EQ(name.substr(15), "_in");
  EXPECT_TRUE(name.substr(0, 15) == before || name.substr(0, 15) == after) << name;
}

TEST_F(Creation, StagingWithForeignEntriesIsRefused) {
  write(dir / "clip.mp4", "movie");
  CreationRequest req;
  req.task_id = new_uuid();
  req.projects_root = root();
  auto intent = reserve_creation_intent(req, new_uuid());
  const auto staging = root() / (".creation-" + intent->intent_id);
  // A temporary file of an interrupted state write is recognised by its name pattern and does not
  // block the adoption of the staging folder.
  write(staging / (".state.json." + new_uuid() + ".tmp"), "partial");
  ProjectManager manager = ProjectManager(root()).with_creation_intent(*intent);
  auto paths = ProjectPaths::existing(intent->project_id, intent->project_path);
  auto adopted = manager.begin_creation(paths, Quality::High, ProjectInputType::Video);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_TRUE(std::filesystem::exists(intent->project_path / "state.json"));

  auto intent2 = reserve_creation_intent(req, new_uuid());
  // A subfolder is not something a state write leaves behind, so the staging folder counts as
  // foreign and is refused rather than cleared.
  std::filesystem::create_directories(root() / (".creation-" + intent2->intent_id) / "sub");
  auto refused = ProjectManager(root()).with_creation_intent(*intent2).begin_creation(
      ProjectPaths::existing(intent2->project_id, intent2->project_path), Quality::High,
      ProjectInputType::Video);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().text(), "Unidentified creation staging cannot be adopted");
}

TEST_F(Creation, ImageFolderIntakeIsTheImageSequenceScan) {
  // Natural order (img2 before img10); files that are not JPEG or PNG are not listed.
  for (int i : {10, 2, 1}) write(dir / "in" / fmt::format("img{}.png", i), png(8, 6, i));
  write(dir / "in" / "c.webp", "RIFF");
  write(dir / "in" / "notes.txt", "x");
  auto made = ProjectManager(root()).create_with_progress(dir / "in", Quality::Fast, nullptr, {});
  ASSERT_TRUE(made) << made.error().display();
  const auto images = made->first.source / "images";
  // The order img1, img2, img10 makes img10 the third frame. Sorted as plain text it would come
  // before img2 and take frame 2.
  EXPECT_EQ(read(images / "frame_000002.png"), png(8, 6, 2));
  EXPECT_EQ(read(images / "frame_000003.png"), png(8, 6, 10));
  EXPECT_FALSE(std::filesystem::exists(images / "frame_000004.png"));
  auto state = ProjectManager::read_state(made->first.state_json);
  ASSERT_TRUE(state && state->image_sequence);
  EXPECT_EQ(state->image_sequence->dump(),
            R"({"imageCount":3,"width":8,"height":6,"hasAlpha":false,)"
            R"("requiresLargeSequenceConfirmation":false})");

  // Folders the scan refuses end the creation before a project folder exists.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string message_start;
  };
  // The two sizes in the last case are 8 by 6 and 6 by 8. Their pixel counts are equal, so width
  // and height have to be compared separately.
  const Case cases[] = {
      {"one image",
       {{"a.png", png(8, 6, 0)}},
       "图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片"},
      {"a damaged header",
       {{"a.png", png(8, 6, 0)}, {"b.jpg", "not a jpeg at all"}},
       "无法读取图片头 "},
      {"mixed sizes", {{"a.png", png(8, 6, 0)}, {"b.png", png(6, 8, 1)}}, "图片序列分辨率不一致"},
  };
  for (const auto& c : cases) {
    const auto folder = dir / c.what;
    for (const auto& [name, bytes] : c.files) write(folder / name, bytes);
    // The first project already exists, so the count is compared with its earlier value, not with
    // zero.
    const size_t before = project_folders();
    auto refused = ProjectManager(root()).create_with_progress(folder, Quality::Fast, nullptr, {});
    ASSERT_FALSE(refused) << c.what;
    const std::string text = refused.error().text() ? *refused.error().text() : "";
    EXPECT_TRUE(text.starts_with(c.message_start)) << c.what << ": " << refused.error().display();
    EXPECT_EQ(project_folders(), before) << c.what;
  }
}

TEST_F(Creation, InputBoundaryRefusesInTheServiceErrorForm) {
  auto input = images(2);
  write(dir / "outside.png", png(8, 6, 9));
  // The link lies inside the permitted folder but leads out of it, so checking the folder alone
  // would not be enough; the message names the third of three images.
  std::filesystem::create_symlink(dir / "outside.png", input / "img3.png");
  auto manager = ProjectManager(root()).with_input_boundary(std::filesystem::canonical(input));
  auto refused = manager.create_with_progress(input, Quality::Fast, nullptr, {});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().text());
  EXPECT_EQ(*refused.error().text(),
            "PATH_NOT_AUTHORIZED: 素材路径不在设置中授权的目录内（第 3 张图片，共 3 张）");
  EXPECT_EQ(project_folders(), 0u);
  // A folder outside the boundary is refused before anything of it is listed.
  auto outside = manager.create_with_progress(dir, Quality::Fast, nullptr, {});
  ASSERT_FALSE(outside);
  // No image position is given here, in contrast to the refusal above, since the folder itself
  // fails before there is a list.
  EXPECT_EQ(*outside.error().text(), "PATH_NOT_AUTHORIZED: 素材路径不在设置中授权的目录内");

  std::filesystem::remove(input / "img3.png");
  // With the link gone the same manager accepts the folder, so the refusal was due to that entry
  // alone and left nothing that blocks a second attempt.
  auto made = manager.create_with_progress(input, Quality::Fast, nullptr, {});
  EXPECT_TRUE(made) << made.error().display();
}

// A run of a bound creation that stopped part-way (a crash, a cancellation) leaves copies behind;
// the next run of the task removes them and builds the folder again.
TEST_F(Creation, BoundCreationRunAgainAfterAStopBuildsTheFolderAgain) {
  auto input = images(3);
  write(dir / "clip.mp4", "the whole movie");
  for (bool video : {false, true}) {
    const std::filesystem::path source = video ? dir / "clip.mp4" : input;
    CreationRequest req;
    req.task_id = new_uuid();
    req.input_path = source;
    req.projects_root = root();
    auto intent = reserve_creation_intent(req, new_uuid());
    ASSERT_TRUE(intent);
    ProjectManager manager = ProjectManager(root()).with_creation_intent(*intent);
    // The paths are worked out from the intent, because the interrupted run returns none.
    const auto paths = ProjectPaths::existing(intent->project_id, intent->project_path);

    if (video) {
      // The earlier run wrote its state and died in the middle of the copy.
      ASSERT_TRUE(manager.begin_creation(paths, Quality::Fast, ProjectInputType::Video));
      // Seven of the fifteen bytes stand for a copy that was cut off. If the next run took an
      // existing file as done, the short one would remain.
      write(paths.source / "input.mp4", "the who");
    } else {
      CancellationToken token;
      auto stopped = manager.create_with_progress(input, Quality::Fast, &token,
                                                  [&](const ProjectImportProgress& p) {
                                                    // The stop comes after two of three images. Unlike
                                                    // an unbound creation, a bound one keeps its folder,
                                                    // which the check after it relies on.
                                                    if (p.done == 2) token.cancel();
                                                  });
      ASSERT_FALSE(stopped);
      ASSERT_TRUE(std::filesystem::exists(paths.source / "images" / "frame_000002.png"));
    }
    // The next run clears its own earlier copies but must leave a file it did not make.
    write(paths.source / "notes.txt", "not a copy");

    auto again = manager.create_with_progress(source, Quality::Fast, nullptr, {});
    ASSERT_TRUE(again) << (video ? "video: " : "images: ") << again.error().display();
    if (video) {
      EXPECT_EQ(read(paths.source / "input.mp4"), "the whole movie");
    } else {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read(paths.source / "images" / fmt::format("frame_{:06}.png", i + 1)),
                  png(8, 6, static_cast<uint16_t>(i)));
      // Three origins, not five: the list is written anew and does not carry on from the two
      // images of the stopped run.
      EXPECT_EQ(json::parse(read(paths.source / "image-origins.json"))->size(), 3u);
    }
    EXPECT_EQ(read(paths.source / "notes.txt"), "not a copy");
    EXPECT_EQ(again->second.workspace_task_id, intent->task_id);
  }
}

// Every byte of every regular file below `folder` (links not followed), for the check that a
// planted file left nothing in a project.
bool holds_bytes(const std::filesystem::path& folder, const std::string& bytes) {
  if (!std::filesystem::exists(folder)) return false;
  // is_regular_file() follows links, so links are excluded first. Otherwise a link to the planted
  // file would count as a copy of it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (!e.is_symlink() && e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      // Whole files are compared, so a file that merely contains the bytes among others does not
      // match.
      if (std::string(std::istreambuf_iterator<char>(in), {}) == bytes) return true;
    }
  return false;
}

// A photo of the folder replaced by a link to a file only its owner may read, or by a hard link
// to another file, before the creation lists the folder, as the creation opens it or once it was
// taken: refused, or the taken original is used. No byte of the planted file reaches the project.
TEST_F(Creation, APhotoSwappedAroundTheTakeIsRefusedOrTheOriginalIsUsed) {
  // The values name the moment at which img2.png is replaced and by what; the moments matter
  // because each is caught at a different step.
  enum class Swap { LinkBeforeTheListing, LinkAsItOpens, OtherFileAsItOpens, LinkOnceTaken };
  struct Case {
    const char* what;
    Swap swap;
    const char* refusal;  // none: the creation completes with the original
  };
  const Case cases[] = {
      {"a link before the listing", Swap::LinkBeforeTheListing,
       "INVALID_PATH: 输入是符号链接，不会跟随读取（第 2 张图片，共 3 张）"},
      {"a link as it is opened", Swap::LinkAsItOpens,
       "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成（第 2 张图片，共 3 张）"},
      {"another file as it is opened", Swap::OtherFileAsItOpens,
       "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成（第 2 张图片，共 3 张）"},
      {"a link once it was taken", Swap::LinkOnceTaken, nullptr},
  };
  // The planted file starts as a proper PNG of the same size as the others, so it would pass the
  // header and size checks and has to be refused for other reasons. The added text makes its bytes
  // unique for the final search.
  const std::string secret = png(8, 6, 99) + "private";
  write(dir / "victim" / "secret.png", secret);
  ASSERT_EQ(::chmod((dir / "victim" / "secret.png").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Input and projects root are rebuilt for each case, so the folder count and the byte search
    // see only the current run.
    std::filesystem::remove_all(dir / "in");
    std::filesystem::remove_all(root());
    const auto input = images(3);
    const auto photo = input / "img2.png";
    // A hard link is an ordinary file, so a check for links cannot notice it; only a comparison
    // with the file that was listed can.
    auto plant = [&] {
      std::filesystem::remove(photo);
      if (c.swap == Swap::OtherFileAsItOpens)
        std::filesystem::create_hard_link(dir / "victim" / "secret.png", photo);
      else
        std::filesystem::create_symlink(dir / "victim" / "secret.png", photo);
    };
    bool planted = false;
    if (c.swap == Swap::LinkBeforeTheListing) {
      plant();
      planted = true;
    } else {
      fs::set_input_open_hook([&](const std::filesystem::path& opened) {
        // The hook runs as a file is opened. Waiting for img3.png means that img2.png has already
        // been taken, so the swap comes too late to matter and the original must be used.
        const bool at = c.swap == Swap::LinkOnceTaken ? opened.filename() == "img3.png"
                                                      : opened.filename() == "img2.png";
        // The swap is made once only; a repeated opening must find the planted file and not
        // replace it again.
        if (!planted && at) {
          plant();
          planted = true;
        }
      });
    }
    auto made = ProjectManager(root()).create_with_progress(input, Quality::Fast, nullptr, {});
    // The hook holds references to locals of this pass, so it is removed before an assertion can
    // leave the function.
    fs::set_input_open_hook({});
    // Without a swap the case would prove nothing, so the run must have reached the opening the
    // hook waits for.
    ASSERT_TRUE(planted);
    if (c.refusal) {
      EXPECT_EQ(message_of(made), c.refusal);
      EXPECT_EQ(project_folders(), 0u);
    } else {
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_EQ(read(made->first.source / "images" / "frame_000002.png"), png(8, 6, 1));
    }
    EXPECT_FALSE(holds_bytes(root(), secret));
  }
}

// The creation checks what it opened against the identity the input had when it was inspected,
// for a photo folder and a video: another file in its place is refused before anything is taken.
TEST_F(Creation, TheOpenedInputMustBeTheOneInspected) {
  const auto input = images(2);
  write(dir / "clip.mp4", "movie");
  for (const std::filesystem::path& source : {input, dir / "clip.mp4"}) {
    SCOPED_TRACE(source.filename().string());
    auto inspected = media::panorama::source_identity(source);
    ASSERT_TRUE(inspected) << inspected.error().display();
    // Replaced in place by another file under the same name since the inspection.
    const auto member = source == input ? input / "img1.png" : source;
    // The replacement has the same name and the same bytes, so equal content is not enough to pass
    // as the inspected input. Removing the file first makes write() create a new one instead of
    // refilling the old.
    const std::string bytes = read(member);
    std::filesystem::remove(member);
    write(member, bytes);
    const size_t before = project_folders();
    auto refused = ProjectManager(root())
                       .with_expected_identity(*inspected)
                       .create_with_progress(source, Quality::Fast, nullptr, {});
    EXPECT_EQ(message_of(refused), "素材文件已发生变化，请重新分析后再生成");
    EXPECT_EQ(project_folders(), before);
    // A fresh inspection of the same replacement is accepted, which shows that only the outdated
    // identity caused the refusal.
    auto again = media::panorama::source_identity(source);
    ASSERT_TRUE(again);
    auto made = ProjectManager(root()).with_expected_identity(*again).create_with_progress(
        source, Quality::Fast, nullptr, {});
    EXPECT_TRUE(made) << made.error().display();
  }
  // The photo folder's name flipped to a file, and to a folder of one photo: the creation refuses
  // the changed input, never taking the file for a video nor the folder for too small a set.
  const auto flipped = images(2, "flipped");
  auto inspected = media::panorama::source_identity(flipped);
  ASSERT_TRUE(inspected) << inspected.error().display();
  // The inspected folder is moved aside rather than deleted, because one of its photos is needed
  // again for the second half.
  std::filesystem::rename(flipped, dir / "flipped-aside");
  write(flipped, "not a video");
  const size_t before = project_folders();
  auto as_file = ProjectManager(root())
                     .with_expected_identity(*inspected)
                     .create_with_progress(flipped, Quality::Fast, nullptr, {});
  EXPECT_EQ(message_of(as_file), "素材文件已发生变化，请重新分析后再生成");
  std::filesystem::remove(flipped);
  std::filesystem::create_directory(flipped);
  std::filesystem::copy_file(dir / "flipped-aside/img1.png", flipped / "img1.png");
  // A single photo would normally give the message about at least two images. Getting the
  // changed-input message instead shows that the identity decides first.
  auto as_one = ProjectManager(root())
                    .with_expected_identity(*inspected)
                    .create_with_progress(flipped, Quality::Fast, nullptr, {});
  EXPECT_EQ(message_of(as_one), "素材文件已发生变化，请重新分析后再生成");
  EXPECT_EQ(project_folders(), before);
}

// Photos and a video that belong to another user of the machine become copies of the run's own:
// no file of the project belongs to that user, who could otherwise rewrite it in place.
TEST_F(Creation, AnotherUsersFilesLeaveNoProjectFileOwnedByThem) {
  // Changing the owner of a file needs root, so other users skip the test instead of failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
  const auto input = images(3);
  write(dir / "clip.mp4", "movie");
  ASSERT_TRUE(unprivileged::give(input));
  const unprivileged::User other = unprivileged::user();
  ASSERT_EQ(::chown((dir / "clip.mp4").c_str(), other.uid, other.gid), 0);
  for (const std::filesystem::path& source : {input, dir / "clip.mp4"}) {
    auto made = ProjectManager(root()).create_with_progress(source, Quality::Fast, nullptr, {});
    ASSERT_TRUE(made) << made.error().display();
    // Walks the whole project folder, records and subfolders included. lstat judges an entry
    // itself, so a link owned by the other user would be found even if its target belonged to the
    // run.
    for (const auto& e : std::filesystem::recursive_directory_iterator(made->first.root)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid()) << e.path();
    }
  }
}

}  // namespace
}  // namespace tz::project
